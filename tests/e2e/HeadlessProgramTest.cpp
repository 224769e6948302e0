// The program as a viewer meets it: lumasrv --headless started from a copy of
// the program folder, its page fetched over HTTP and its stream played by
// ffmpeg, an independent client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/ProgramPath.h"
#include "diag/TrailLines.h"
#include "media/CapLib.h"
#include "platform/ListenSocket.h"
#include "platform/UniqueHandle.h"
#include "settings/AppSettings.h"
#include "settings/ConfigFile.h"
#include "tests/support/Commands.h"
#include "tests/support/DecodedStream.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/Skip.h"
#include "tests/support/Sockets.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestDevices.h"
#include "tests/support/Wait.h"
#include "web/ViewerAccess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ConnectLoopback;
using testsupport::Fetch;
using testsupport::FreeTcpPort;
using testsupport::ReadWholeFile;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

struct LaunchOptions {
    // Open-file limit of the program, soft and hard alike, when not 0.
    rlim_t openFiles = 0;
    // Run the program file after an update has put a new file in its place,
    // as a program that was running during the update does.
    bool afterUpdate = false;
    // Wait for the line that names the stream.
    bool waitForStream = true;
};

class HeadlessProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = testsupport::CopyStagedProgram(folder_);
        ASSERT_FALSE(program_.empty()) << "the staged program folder is missing";
        setenv("LUMACAST_FAKE_DEVICES", "1", 1);

        // A configuration of the test devices on free ports, written the way
        // the program writes it.
        SetProgramPath((program_ / "lumasrv.bin").string());
        g_settings = AppSettings{};
        ASSERT_TRUE(testsupport::ChooseTestDevices(g_settings));
        g_settings.httpPort = FreeTcpPort();
        g_settings.asfPort = FreeTcpPort();
        g_settings.videoBitrateKbps = 1000;
        g_settings.videoFramesPerSecond = 10;
        ASSERT_TRUE(SaveConfig());
        ASSERT_EQ(fs::file_size(program_ / "lumasrv.cfg"), 356u);
        SetProgramPath("");
        fs::remove(program_ / "caplib.txt");
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the program, its standard error going to stderr.txt, and waits
    // for the line that names the stream.
    void Launch(const LaunchOptions& options = {}) {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        UniqueFd reader(out[0]);
        UniqueFd writer(out[1]);
        UniqueFd errors(
            open((folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(errors);
        const std::string path = (program_ / "lumasrv").string();
        UniqueFd programFile;
        if (options.afterUpdate) {
            // The running file is the old one; a new copy takes its name.
            const fs::path file = program_ / "lumasrv.bin";
            programFile.Reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(programFile);
            fs::copy_file(file, program_ / "lumasrv.bin.new");
            fs::rename(program_ / "lumasrv.bin.new", file);
        }
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--headless"), nullptr};

        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(writer.Get(), STDOUT_FILENO);
            dup2(errors.Get(), STDERR_FILENO);
            if (options.openFiles != 0) {
                const rlimit limit{options.openFiles, options.openFiles};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            if (programFile) {
                fexecve(programFile.Get(), argv, environ);
            } else {
                execve(path.c_str(), argv, environ);
            }
            _exit(127);
        }
        writer.Reset();
        char buffer[1024];
        const auto streamLinePrinted = [this] {
            const std::size_t at = stdout_.find("/MyFile.wma");
            return at != std::string::npos && stdout_.find('\n', at) != std::string::npos;
        };
        while (options.waitForStream && !streamLinePrinted()) {
            pollfd event{reader.Get(), POLLIN, 0};
            ASSERT_GT(poll(&event, 1, 30000), 0) << "no stream address printed: " << stdout_;
            const ssize_t got = read(reader.Get(), buffer, sizeof buffer);
            ASSERT_GT(got, 0) << "the program ended early: " << stdout_
                              << ReadWholeFile(folder_ / "stderr.txt");
            stdout_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Waits up to timeoutMs for the program to end; its wait status, or -1.
    int WaitForExit(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Rewrites the configuration file with change applied.
    void ChangeSettings(const std::function<void(AppSettings&)>& change) {
        SetProgramPath((program_ / "lumasrv.bin").string());
        change(g_settings);
        ASSERT_TRUE(SaveConfig());
        SetProgramPath("");
    }

    testsupport::TempFolder temp_{"lumacast-e2e"};
    fs::path folder_ = temp_.Path();
    fs::path program_;
    pid_t pid_ = -1;
    std::string stdout_;
};

TEST_F(HeadlessProgramTest, ViewersGetThePageAndACaptionedStreamWithTheTone) {
    Launch();
    const std::size_t streamAt = stdout_.find("Stream: ");
    ASSERT_NE(streamAt, std::string::npos) << stdout_;
    const std::string streamLine =
        stdout_.substr(streamAt + 8, stdout_.find('\n', streamAt) - streamAt - 8);
    const std::string url =
        streamLine.substr(0, streamLine.size() - std::string("/MyFile.wma").size());
    EXPECT_NE(stdout_.find("Viewer page: http://"), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find(":" + std::to_string(g_settings.httpPort) + "/\n"), std::string::npos)
        << stdout_;

    // The page, from the program's own web server.
    const std::string page = Fetch(g_settings.httpPort, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(Count(page, url + "/MyFile.wma"), 2u) << page;
    // Its private files stay private.
    EXPECT_NE(Fetch(g_settings.httpPort, "GET /lumasrv.cfg HTTP/1.0\r\n\r\n").find("404"),
              std::string::npos);

    // Three seconds of the stream through ffmpeg: pictures and sound.
    const std::string source =
        "http://127.0.0.1:" + std::to_string(g_settings.asfPort) + "/MyFile.wma";
    testsupport::DecodedStream stream;
    ASSERT_TRUE(testsupport::DecodeStream(source, 3, folder_, {}, &stream));
    ASSERT_GE(stream.FrameCount(), 10u) << "too few frames decoded";
    // In a frame from the middle, the caption's white letters on their black
    // shadow stand in the top-left corner over the light left bar; below
    // them the bar has no dark pixel.
    const std::size_t frame = stream.FrameCount() / 2;
    int dark = 0, darkBelow = 0;
    for (int y = 2; y < 14; ++y) {
        for (int x = 2; x < 40; ++x) dark += stream.Luma(frame, x, y) < 60;
    }
    for (int y = 40; y < 80; ++y) {
        for (int x = 2; x < 40; ++x) darkBelow += stream.Luma(frame, x, y) < 60;
    }
    EXPECT_GT(stream.WhitePixels(frame, 2, 2, 40, 14), 10);
    EXPECT_GT(dark, 10);
    EXPECT_EQ(darkBelow, 0);

    // The sound is the test tone (440 Hz), not silence.
    ASSERT_GT(stream.samples.size(), 44100u);
    const testsupport::Tone tone =
        testsupport::MeasureTone(stream.samples, stream.samples.size() / 3, 44100);
    EXPECT_GT(tone.rms, 1000.0);
    EXPECT_NEAR(tone.hertz, 440.0, 30.0);

    // Both servers answer over IPv6 as well.
    const std::string v6page = testsupport::RunCommand(
        "curl -sS -g --max-time 10 'http://[::1]:" + std::to_string(g_settings.httpPort) + "/'");
    EXPECT_NE(v6page.find("My Webcam Page"), std::string::npos) << v6page;
    testsupport::DecodedStream v6stream;
    ASSERT_TRUE(testsupport::DecodeStream(
        "http://[::1]:" + std::to_string(g_settings.asfPort) + "/MyFile.wma", 2, folder_, {},
        &v6stream));
    EXPECT_GE(v6stream.FrameCount(), 5u);

    // Of every file in the folder after a broadcast (the program's own,
    // its libraries, what it wrote in the run), viewers get only the page,
    // the status pages, the page's scripts and help.
    int served = 0;
    for (const auto& entry : fs::recursive_directory_iterator(program_)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = fs::relative(entry.path(), program_).string();
        const bool viewers = name == "index.htm" || name == "fnf.html" || name == "mna.html" ||
                             name == "hls.min.js" || name == "player.js" ||
                             name.rfind("help/", 0) == 0;
        const std::string reply = Fetch(g_settings.httpPort, "GET /" + name + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0, viewers) << name;
        served += viewers;
    }
    EXPECT_GE(served, 6) << "the page, the status pages, the scripts and help";
}

// The fragmented MP4 as independent readers see it: ffprobe finds H.264 at
// the broadcast's size and AAC; a viewer who joins while another watches
// begins with a key frame of the running encode (not at its start), and
// ffmpeg decodes its pictures with the caption and the tone.
TEST_F(HeadlessProgramTest, TheFragmentedMp4IsH264AndAacAndALateViewerBeginsOnAKeyFrame) {
    Launch();
    const std::string address = "http://127.0.0.1:" + std::to_string(g_settings.asfPort);
    const fs::path first = folder_ / "first.mp4", late = folder_ / "late.mp4";
    std::thread watching([&] {
        testsupport::RunCommand("curl -s --max-time 6 -o '" + first.string() + "' " + address +
                                "/live.mp4");
    });
    std::this_thread::sleep_for(2500ms);
    testsupport::RunCommand("curl -s --max-time 2 -o '" + late.string() + "' " + address +
                            "/live.mp4");
    testsupport::DecodedStream decoded;
    const bool played = testsupport::DecodeStream(address + "/live.mp4", 2, folder_, {}, &decoded);
    watching.join();
    ASSERT_TRUE(played);

    const std::string probe = "ffprobe -v error -of compact=p=0 ";
    for (const fs::path& file : {first, late}) {
        SCOPED_TRACE(file.filename().string());
        const std::string streams = testsupport::RunCommand(
            probe + "-show_entries stream=codec_name,width,height '" + file.string() + "'");
        EXPECT_NE(streams.find("codec_name=h264|width=320|height=240"), std::string::npos)
            << streams;
        EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    }
    // The first picture it was sent, as sent (a decoder would pass over
    // pictures before a key frame).
    const std::string begins = testsupport::RunCommand(
        probe + "-select_streams v -read_intervals %+#1 -show_entries packet=pts_time,flags '" +
        late.string() + "'");
    EXPECT_EQ(begins.rfind("pts_time=", 0), 0u) << begins;
    EXPECT_NE(begins.find("|flags=K"), std::string::npos) << "not a key frame: " << begins;
    EXPECT_GT(std::atof(begins.c_str() + 9), 1.5) << "the late viewer joins the running encode";

    ASSERT_GE(decoded.FrameCount(), 10u);
    EXPECT_GT(decoded.WhitePixels(decoded.FrameCount() / 2, 2, 2, 40, 14), 10) << "the caption";
    ASSERT_GT(decoded.samples.size(), 22050u);
    const testsupport::Tone tone =
        testsupport::MeasureTone(decoded.samples, decoded.samples.size() / 3, 44100);
    EXPECT_NEAR(tone.hertz, 440.0, 30.0);
}

// Each access rule against each thing a viewer opens, as curl-like requests
// and ffmpeg see them: the page, the ASF stream and the browser rendition,
// with nothing, a wrong credential and the right one.
TEST_F(HeadlessProgramTest, EachAccessRuleCoversThePageAndBothStreams) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string wrongToken = "fedcba9876543210fedcba9876543210";
    const std::string right = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";  // viewer:s3cret
    const std::string wrong = "Authorization: Basic dmlld2VyOmd1ZXNz\r\n";      // viewer:guess
    struct Rule {
        const char* viewers;
        const char* printedQuery;  // what the printed addresses carry
    };
    for (const Rule rule : {Rule{"invite", "?invite="}, Rule{"password", ""}}) {
        SCOPED_TRACE(rule.viewers);
        testsupport::WriteWholeFile(program_ / "access.cfg",
                                    std::string("viewers=") + rule.viewers + "\ntoken=" + token +
                                        "\npassword=" + HashViewerPassword("s3cret") + "\n");
        stdout_.clear();
        Launch();
        EXPECT_NE(stdout_.find(std::string("/MyFile.wma") + rule.printedQuery +
                               (*rule.printedQuery ? token : "") + "\n"),
                  std::string::npos)
            << stdout_;
        const bool password = std::string(rule.viewers) == "password";
        const std::string refused = password ? "HTTP/1.0 401 " : "HTTP/1.0 403 ";
        struct Ask {
            const char* what;
            std::string query;
            std::string lines;
            bool admitted;
        };
        const std::vector<Ask> asks = {
            {"nothing", "", "", false},
            {"a wrong link", "?invite=" + wrongToken, "", false},
            {"the link", "?invite=" + token, "", true},
            {"a wrong password", "", wrong, false},
            {"the password", "", right, password},
        };
        // An address has two slow password checks a second: each request
        // gets a second of its own.
        const auto fetch = [password](int port, const std::string& request) {
            if (password) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            return Fetch(port, request);
        };
        for (const Ask& ask : asks) {
            SCOPED_TRACE(ask.what);
            const std::string page = fetch(
                g_settings.httpPort, "GET /" + ask.query + " HTTP/1.0\r\n" + ask.lines + "\r\n");
            EXPECT_EQ(page.rfind(ask.admitted ? "HTTP/1.0 200 OK\r\n" : refused, 0), 0u) << page;
            // The page hands the link to the stream port itself.
            if (ask.admitted) {
                EXPECT_EQ(Count(page, "/MyFile.wma?invite=" + token), 2u);
            }
            for (const std::string stream :
                 {"/MyFile.wma", "/live.webm", "/live.mp4", "/live.m3u8"}) {
                // Ten wrong tries in a minute shut the address out: the
                // HLS address is tried with nothing and with the right ones.
                const bool wrongTry = !ask.admitted && (!ask.query.empty() || !ask.lines.empty());
                if (stream == "/live.m3u8" && wrongTry) continue;
                const std::string reply =
                    fetch(g_settings.asfPort,
                          "HEAD " + stream + ask.query + " HTTP/1.0\r\n" + ask.lines + "\r\n");
                EXPECT_EQ(reply.rfind(ask.admitted ? "HTTP/1.0 200 OK\r\n" : refused, 0), 0u)
                    << stream << ": " << reply;
            }
        }
        // The status pages stay open to all.
        EXPECT_EQ(Fetch(g_settings.httpPort, "GET /fnf.html HTTP/1.0\r\n\r\n")
                      .rfind("HTTP/1.0 200 OK\r\n", 0),
                  0u);
        // A player plays with the link, and with the password in its address.
        const std::string stream =
            "127.0.0.1:" + std::to_string(g_settings.asfPort) + "/MyFile.wma";
        testsupport::DecodedStream played;
        EXPECT_TRUE(testsupport::DecodeStream("http://" + stream + "?invite=" + token, 2, folder_,
                                              {}, &played));
        EXPECT_GE(played.FrameCount(), 5u);
        if (password) {
            testsupport::DecodedStream withPassword;
            EXPECT_TRUE(testsupport::DecodeStream("http://viewer:s3cret@" + stream, 2, folder_, {},
                                                  &withPassword));
            EXPECT_GE(withPassword.FrameCount(), 5u);
        }
        kill(pid_, SIGTERM);
        EXPECT_NE(WaitForExit(10000), -1);
        // Nothing a viewer sent is in the program's output, and the page
        // that holds the link is the user's alone.
        EXPECT_EQ(ReadWholeFile(folder_ / "stderr.txt").find(token), std::string::npos);
        EXPECT_EQ(fs::status(program_ / "index.htm").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// The SHA-256 fingerprint of the certificate a port presents, as openssl
// prints it ("AB:CD:..."), and the subject's common name.
std::string PresentedFingerprint(int port) {
    return testsupport::RunCommand(
        "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " < /dev/null 2> /dev/null | openssl x509 -noout -fingerprint -sha256 2>&1 | "
        "sed -n 's/^.*Fingerprint=//p' | tr -d '\\n'");
}
std::string PresentedSubject(int port) {
    return testsupport::RunCommand(
        "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " < /dev/null 2> /dev/null | openssl x509 -noout -subject "
        "-nameopt multiline 2>&1 | sed -n 's/^ *commonName *= *//p' | "
        "tr -d '\\n'");
}

// With HTTPS on, both ports speak TLS 1.2 and 1.3 with this computer's own
// certificate (its fingerprint printed), the page, the ASF stream and the
// browser rendition all come through it, and a client that speaks plain
// HTTP is sent to the https:// address instead of hanging.
TEST_F(HeadlessProgramTest, HttpsCarriesThePageAndBothStreamsAndPlainHttpIsSentThere) {
    testsupport::WriteWholeFile(program_ / "access.cfg", "viewers=everyone\ntls=1\n");
    Launch();
    const std::string errors = ReadWholeFile(folder_ / "stderr.txt");
    const std::size_t at = errors.find("SHA-256 fingerprint ");
    ASSERT_NE(at, std::string::npos) << errors;
    const std::string fingerprint = errors.substr(at + 20, 95);
    EXPECT_NE(stdout_.find("Viewer page: https://"), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find("Stream: https://"), std::string::npos) << stdout_;
    EXPECT_EQ(fs::status(program_ / "tls-key.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string http = std::to_string(g_settings.httpPort);
    const std::string asf = std::to_string(g_settings.asfPort);
    for (const std::string& port : {http, asf}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(PresentedFingerprint(std::stoi(port)), fingerprint);
        // Nothing below TLS 1.2 is spoken; 1.2 and 1.3 are.
        int exitCode = 0;
        testsupport::RunCommand("timeout 20 openssl s_client -tls1_1 -connect 127.0.0.1:" + port +
                                    " < /dev/null > /dev/null 2>&1",
                                &exitCode);
        EXPECT_NE(exitCode, 0) << "TLS 1.1 was spoken";
        for (const char* version : {"-tls1_2", "-tls1_3"}) {
            testsupport::RunCommand(std::string("timeout 20 openssl s_client ") + version +
                                        " -connect 127.0.0.1:" + port +
                                        " < /dev/null > /dev/null 2>&1",
                                    &exitCode);
            EXPECT_EQ(exitCode, 0) << version;
        }
        // Through curl, whose time limit also ends a stream served instead.
        const std::string redirect = testsupport::RunCommand(
            "curl -s -0 -D - -o /dev/null --max-time 5 'http://127.0.0.1:" + port +
            "/MyFile.wma?x=1'");
        EXPECT_EQ(redirect.rfind("HTTP/1.0 301 ", 0), 0u) << redirect;
        EXPECT_NE(redirect.find("\r\nLocation: https://127.0.0.1:" + port + "/MyFile.wma?x=1\r\n"),
                  std::string::npos)
            << redirect;
    }
    const std::string page =
        testsupport::RunCommand("curl -sSk --max-time 20 https://127.0.0.1:" + http + "/");
    EXPECT_NE(page.find("https://"), std::string::npos) << page;
    EXPECT_NE(page.find(":" + asf + "/MyFile.wma"), std::string::npos) << page;
    const std::string webm = testsupport::RunCommand(
        "curl -sSk --max-time 3 https://127.0.0.1:" + asf + "/live.webm | head -c 4 | od -An -tx1");
    EXPECT_NE(webm.find("1a 45 df a3"), std::string::npos) << "no WebM over TLS: " << webm;
    testsupport::DecodedStream stream;
    ASSERT_TRUE(testsupport::DecodeStream("https://127.0.0.1:" + asf + "/MyFile.wma", 2, folder_,
                                          {}, &stream));
    EXPECT_GE(stream.FrameCount(), 5u);
}

// Debian's testssl.sh against both ports: no protocol below TLS 1.2, no
// weak cipher, none of the vulnerabilities it checks.
TEST_F(HeadlessProgramTest, TestsslFindsNoOldProtocolNoWeakCipherAndNoVulnerability) {
    int exitCode = 0;
    testsupport::RunCommand("command -v testssl > /dev/null", &exitCode);
    if (exitCode != 0) LUMACAST_SKIP() << "testssl.sh is not installed";
    testsupport::WriteWholeFile(program_ / "access.cfg", "viewers=everyone\ntls=1\n");
    Launch();
    for (const int port : {g_settings.httpPort, g_settings.asfPort}) {
        SCOPED_TRACE(port);
        const std::string report = testsupport::RunCommand(
            "timeout 300 testssl --quiet --color 0 --warnings off -p -s -U 127.0.0.1:" +
            std::to_string(port) + " 2>&1");
        for (const char* line :
             {"SSLv2      not offered", "SSLv3      not offered", "TLS 1      not offered",
              "TLS 1.1    not offered", "TLS 1.2    offered", "TLS 1.3    offered",
              "Strong encryption (AEAD ciphers)              offered (OK)"})
            EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        EXPECT_EQ(report.find("VULNERABLE"), std::string::npos) << report;
        EXPECT_EQ(report.find("NOT ok"), std::string::npos) << report;
        EXPECT_NE(report.find("LUCKY13"), std::string::npos)
            << "the checks did not all run: " << report;
    }
}

// The user's own certificate, replaced on disk while the program runs: new
// connections get the new one, with no restart; and a thousand handshakes
// begun and never finished from one address leave another served.
TEST_F(HeadlessProgramTest, AReplacedCertificateIsTakenUpAndHalfHandshakesLeaveOthersServed) {
    const auto make = [&](const std::string& name) {
        int exitCode = 0;
        const std::string output = testsupport::RunCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
            "-subj /CN=" +
                name + " -keyout '" + (folder_ / (name + ".key")).string() + "' -out '" +
                (folder_ / (name + ".pem")).string() + "' 2>&1",
            &exitCode);
        ASSERT_EQ(exitCode, 0) << output;
    };
    ASSERT_NO_FATAL_FAILURE(make("first"));
    ASSERT_NO_FATAL_FAILURE(make("second"));
    fs::copy_file(folder_ / "first.pem", folder_ / "cert.pem");
    fs::copy_file(folder_ / "first.key", folder_ / "key.pem");
    testsupport::WriteWholeFile(
        program_ / "access.cfg",
        "viewers=everyone\ntls=1\ncertificate=" + (folder_ / "cert.pem").string() +
            "\nkey=" + (folder_ / "key.pem").string() + "\n");
    Launch();
    EXPECT_EQ(PresentedSubject(g_settings.httpPort), "first");
    EXPECT_EQ(PresentedSubject(g_settings.asfPort), "first");
    fs::copy_file(folder_ / "second.key", folder_ / "key.new");
    fs::copy_file(folder_ / "second.pem", folder_ / "cert.new");
    fs::rename(folder_ / "key.new", folder_ / "key.pem");
    fs::rename(folder_ / "cert.new", folder_ / "cert.pem");
    for (const int port : {g_settings.httpPort, g_settings.asfPort}) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return PresentedSubject(port) == "second"; },
                                           std::chrono::seconds(10)));
    }
    EXPECT_EQ(WaitForExit(0), -1) << "the program ended";

    // A thousand connections from 127.0.0.2 that begin a handshake (a
    // record header and no more) and wait.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (const int port : {g_settings.httpPort, g_settings.asfPort}) {
        SCOPED_TRACE(port);
        std::vector<UniqueFd> halfDone;
        for (int i = 0; i < 1000; ++i) {
            UniqueFd connection = ConnectLoopback(port, "127.0.0.2");
            if (!connection) continue;  // turned away: that is the point
            const char start[] = {0x16, 0x03, 0x01};
            ::send(connection.Get(), start, sizeof start, MSG_NOSIGNAL);
            halfDone.push_back(std::move(connection));
        }
        const auto asked = std::chrono::steady_clock::now();
        // The stream port answers HEAD; the web server has GET only.
        const std::string method = port == g_settings.asfPort ? "-I " : "";
        const std::string status = testsupport::RunCommand(
            "curl -sSk " + method +
            "-o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:" +
            std::to_string(port) + "/");
        EXPECT_EQ(status, "200");
        EXPECT_EQ(PresentedSubject(port), "second");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    }
}

TEST_F(HeadlessProgramTest, SigtermEndsTheProgramAndTheViewersStream) {
    Launch();
    UniqueFd viewer = ConnectLoopback(g_settings.asfPort);
    ASSERT_TRUE(viewer);
    const std::string request = "GET /MyFile.wma HTTP/1.0\r\n\r\n";
    send(viewer.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    pollfd event{viewer.Get(), POLLIN, 0};
    ASSERT_GT(poll(&event, 1, 10000), 0);
    ASSERT_GT(recv(viewer.Get(), buffer, sizeof buffer, 0), 0);

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ended, pid_) << "still running 20 s after SIGTERM";
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The viewer's stream has ended: whatever was on its way, then the close.
    bool closed = false;
    for (;;) {
        pollfd wait{viewer.Get(), POLLIN, 0};
        if (poll(&wait, 1, 5000) <= 0) break;
        const ssize_t got = recv(viewer.Get(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed = true;
            break;
        }
    }
    EXPECT_TRUE(closed);
}

TEST_F(HeadlessProgramTest, DrippingConnectionsFromOneAddressLeaveOthersPagesAndTheStream) {
    // 1,100 connections that send a byte and then wait, against a program
    // that may open 1,024 files.
    constexpr int kDripping = 1100;
    constexpr rlim_t kOwnFiles = kDripping + 300;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < kOwnFiles) {
        LUMACAST_SKIP() << "the clients need " << kOwnFiles << " open files; the hard limit is "
                        << own.rlim_max;
    }
    const rlimit raised{std::max(own.rlim_cur, kOwnFiles), own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Launch({.openFiles = 1024});

    std::vector<UniqueFd> dripping;
    for (int i = 0; i < kDripping; ++i) {
        UniqueFd client = ConnectLoopback(g_settings.httpPort, "127.0.0.1");
        if (!client) continue;  // the program may refuse before accepting
        send(client.Get(), "G", 1, MSG_NOSIGNAL);
        dripping.push_back(std::move(client));
    }
    // The program keeps only a few of them.
    std::size_t open = 0;
    for (int round = 0; round < 100; ++round) {
        open = 0;
        char byte;
        for (const UniqueFd& client : dripping) {
            open += recv(client.Get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
        }
        if (open <= 64) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(open, 64u);

    // Another address gets the page and the stream meanwhile.
    const std::string page =
        Fetch(g_settings.httpPort, "GET / HTTP/1.0\r\n\r\n", 10000, "127.0.0.2");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page.substr(0, 200);
    UniqueFd viewer = ConnectLoopback(g_settings.asfPort, "127.0.0.2");
    ASSERT_TRUE(viewer);
    const std::string request = "GET /MyFile.wma HTTP/1.0\r\n\r\n";
    send(viewer.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string stream;
    char buffer[65536];
    while (stream.size() < 64 * 1024) {
        pollfd event{viewer.Get(), POLLIN, 0};
        if (poll(&event, 1, 15000) <= 0) break;
        const ssize_t got = recv(viewer.Get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        stream.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(stream.rfind("HTTP/1.", 0), 0u);
    EXPECT_GE(stream.size(), 64u * 1024) << "the stream stopped";

    // The dripping clients keep dripping; the program is still there.
    for (const UniqueFd& client : dripping) send(client.Get(), "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
    dripping.clear();
    setrlimit(RLIMIT_NOFILE, &own);
}

TEST_F(HeadlessProgramTest, PrivateFilesStayPrivateWhenTheProgramFileWasReplaced) {
    Launch({.afterUpdate = true});
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe);
    ASSERT_GT(length, 0);
    ASSERT_NE(std::string(exe, static_cast<std::size_t>(length)).find(" (deleted)"),
              std::string::npos)
        << "the program does not run from a replaced file";

    // The settings were found (the page is on their port), and stay private.
    EXPECT_EQ(Fetch(g_settings.httpPort, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0),
              0u);
    const std::string settings = Fetch(g_settings.httpPort, "GET /lumasrv.cfg HTTP/1.0\r\n\r\n");
    EXPECT_EQ(settings.rfind("HTTP/1.0 404 Resource not found\r\n", 0), 0u) << settings.size();
}

// The web server's port is taken: the program says so on standard error and
// prints no page address, while the stream goes out as ever.
TEST_F(HeadlessProgramTest, ATakenPagePortIsSaidAndNoPageAddressIsPrinted) {
    const int takenPort = g_settings.httpPort;
    const UniqueFd holder =
        OpenListenSocket(static_cast<std::uint16_t>(takenPort), nullptr, nullptr);
    ASSERT_TRUE(holder);
    Launch();
    EXPECT_EQ(stdout_.find("Viewer page:"), std::string::npos) << stdout_;
    const std::string errors = ReadWholeFile(folder_ / "stderr.txt");
    EXPECT_NE(errors.find("lumasrv: The web server cannot listen on HTTP port " +
                          std::to_string(takenPort) + ": another program"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("in Server setup"), std::string::npos) << errors;
}

TEST_F(HeadlessProgramTest, ABroadcastThatCannotStartEndsTheProgramWithAFailure) {
    const int takenPort = FreeTcpPort();
    const UniqueFd holder =
        OpenListenSocket(static_cast<std::uint16_t>(takenPort), nullptr, nullptr);
    ASSERT_TRUE(holder);
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> change;
        std::string said;    // on standard error besides the failed start
        std::string dumped;  // the failed step in the error dump
    };
    const auto step = [](int line) {
        char text[64];
        std::snprintf(text, sizeof text, "Line %4d   hresult failed == 0x", line);
        return std::string(text);
    };
    const std::vector<Case> cases = {
        {"no such video codec", [](AppSettings& s) { s.videoCodecIndex = 99; },
         (program_ / "lumasrv.log").string(), step(kTrailStartVideoStream)},
        {"no such audio format", [](AppSettings& s) { s.audioFormatIndex = 999; },
         (program_ / "lumasrv.log").string(), step(kTrailStartAudioStream)},
        {"the stream's port is taken", [&](AppSettings& s) { s.asfPort = takenPort; },
         "the stream cannot listen on ASF port " + std::to_string(takenPort) + ": another program",
         " Error dump\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppSettings good = g_settings;
        ChangeSettings(c.change);
        fs::remove(program_ / "lumasrv.log");
        Launch({.waitForStream = false});
        const int status = WaitForExit(60000);
        ASSERT_NE(status, -1) << "still running";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0);
        const std::string errors = ReadWholeFile(folder_ / "stderr.txt");
        EXPECT_NE(errors.find("the broadcast did not start"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        const std::string dump = ReadWholeFile(program_ / "lumasrv.log");
        EXPECT_NE(dump.find(" Error dump\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(c.dumped), std::string::npos) << dump;
        ChangeSettings([&](AppSettings& s) { s = good; });
    }
}

}  // namespace
