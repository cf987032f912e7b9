// Redirects of the source URL, fetched through libcurl as a run does: chains of loopback servers
// that answer with a 3xx and a Location, ending at a station. The station's audio arrives through
// up to five of them; a loop, a sixth, a scheme other than http(s) and a failure after a redirect
// end the transfer with an Error line that names the URL; and every transfer starts again from the
// configured URL, so a target's token is never used twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/status.h"
#include "engine/libzembril.h"
#include "input/ziravorov.h"
#include "tests/support/engine_session.h"
#include "tests/support/input_session.h"
#include "tests/support/log_lines.h"
#include "tests/support/mock_server.h"
#include "tests/support/mp3_fixture.h"

namespace {

using Texts = std::vector<std::string>;

// Two seconds of MP3 without ICY metadata: a redirect's icy-metaint carried over would cut it into
// "metadata" after 16 bytes, and its text/html would refuse it.
std::string StationReply() {
    static const std::string audio = MakeMp3Tone(Mp3Format{44100, 2, 2.0, 440.0});
    return "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-name:Final Station\r\n\r\n" + audio;
}

const char* ReasonOf(int code) {
    switch (code) {
        case 301:
            return "Moved Permanently";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        default:
            return "Found";
    }
}

// A redirect as servers send it: a page for browsers, whose fields are no station's.
std::string RedirectReply(int code, const std::string& location) {
    const std::string page = "<html><body>Moved to " + location + "</body></html>";
    return "HTTP/1.1 " + std::to_string(code) + " " + ReasonOf(code) + "\r\nLocation: " + location +
           "\r\nContent-Type: text/html\r\nicy-metaint:16\r\nicy-name:Redirector\r\n" +
           "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string Url(const MockServer& server, const std::string& path = "/stream") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// "{k}" stands for "127.0.0.1:<port of server k>", "{Pk}" for the port alone.
std::string WithPorts(std::string text, const std::vector<std::unique_ptr<MockServer>>& servers) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
        const std::string port = std::to_string(servers[k]->port());
        for (const auto& [mark, value] :
             {std::pair{"{" + std::to_string(k) + "}", "127.0.0.1:" + port},
              std::pair{"{P" + std::to_string(k) + "}", port}}) {
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, mark.size(), value);
            }
        }
    }
    return text;
}

class SourceRedirectTest : public MockDestinationInputTest {
  protected:
    static void Run(const std::string& url) {
        Engine().settings.sourceUrl.assign(url);
        EXPECT_EQ(StartTranscoding(), 1);
        EXPECT_EQ(Reported("mainStatus").back(), "Done");
    }
    // Servers whose replies are set afterwards, once every port is known.
    static std::vector<std::unique_ptr<MockServer>> Servers(std::size_t count) {
        std::vector<std::unique_ptr<MockServer>> servers;
        for (std::size_t k = 0; k < count; ++k) servers.push_back(std::make_unique<MockServer>());
        return servers;
    }
    // Every hop is asked exactly as the configured URL would be.
    static void ExpectTheSameRequest(const MockServer& server, const std::string& path) {
        const std::string request = server.Received(0);
        EXPECT_EQ(request.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("Icy-MetaData:1\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("User-Agent: Winamp/2.x\r\n"), std::string::npos) << request;
    }
};

struct ChainCase {
    const char* name;
    std::size_t redirectCount;
};

void PrintTo(const ChainCase& c, std::ostream* out) {
    *out << c.name;
}

class RedirectChainTest : public SourceRedirectTest,
                          public ::testing::WithParamInterface<ChainCase> {};

TEST_P(RedirectChainTest, StationAudioArrivesThroughTheRedirects) {
    const std::size_t hops = GetParam().redirectCount;
    auto servers = Servers(hops + 1);
    const int codes[] = {302, 301, 307, 308, 303};
    for (std::size_t k = 0; k < hops; ++k) {
        servers[k]->SetReply(
            RedirectReply(codes[k], Url(*servers[k + 1], "/hop" + std::to_string(k + 1))));
    }
    servers[hops]->SetReply(StationReply());
    servers[hops]->SetCloseAfterReply(true);

    Run(Url(*servers[0], "/hop0"));
    const std::string log = LogText();
    // The one Error line says why the run ended: the station closed its stream.
    const std::vector<std::string> errors = ErrorMessagesOf(log);
    ASSERT_EQ(errors.size(), 1u) << log;
    EXPECT_TRUE(IsClosedSourceRunEnd(errors[0], Url(*servers[0], "/hop0"))) << errors[0];
    EXPECT_GT(DecodedFrames(), 44100u * 3 / 2);
    EXPECT_EQ(DecodedRate(), 44100);
    EXPECT_EQ(Reported("inputStreamName"), Texts{"Final Station"});
    EXPECT_EQ(Reported("inputStreamType"), Texts{"MP3"});
    for (std::size_t k = 0; k <= hops; ++k) {
        EXPECT_EQ(servers[k]->ConnectionCount(), 1u) << "server " << k;
        ExpectTheSameRequest(*servers[k], "/hop" + std::to_string(k));
    }
}

const ChainCase kChainCases[] = {{"One", 1}, {"Three", 3}, {"FiveTheMost", 5}};

INSTANTIATE_TEST_SUITE_P(Chains, RedirectChainTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    // Server k's reply, with the marks of WithPorts; "STOPPED" for a port nobody listens on. The
    // configured URL is server 0's /stream.
    std::vector<std::string> replies;
    const char* errorText;  // with the marks of WithPorts
    std::vector<std::size_t> connections;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\nGone";

std::vector<std::string> SixRedirectsThenStation() {
    std::vector<std::string> replies;
    for (int k = 1; k <= 6; ++k) {
        replies.push_back(RedirectReply(302, "http://{" + std::to_string(k) + "}/stream"));
    }
    replies.push_back(StationReply());
    return replies;
}

const RefusalCase kRefusalCases[] = {
    {"LoopBackToTheStart",
     {RedirectReply(302, "http://{1}/b"), RedirectReply(302, "http://{0}/stream")},
     "Redirect loop at http://{1}/b: it sends the source back to http://{0}/stream",
     {1, 1}},
    {"LoopOntoItselfByRelativeLocation",
     {RedirectReply(307, "/stream")},
     "Redirect loop at http://{0}/stream: it sends the source back to http://{0}/stream",
     {1}},
    {"SixthRedirect",
     SixRedirectsThenStation(),
     "Too many redirects (more than 5) from the source, the last one from http://{5}/stream to "
     "http://{6}/stream",
     {1, 1, 1, 1, 1, 1, 0}},
    {"FtpTarget",
     {RedirectReply(302, "ftp://{1}/stream.mp3"), "220 Welcome\r\n"},
     "Redirect from http://{0}/stream to another scheme refused: ftp://{1}/stream.mp3",
     {1, 0}},
    {"FileTarget",
     {RedirectReply(301, "file:///etc/passwd")},
     "Redirect from http://{0}/stream to another scheme refused: file:///etc/passwd",
     {1}},
    {"RefusalAfterARedirect",
     {RedirectReply(302, "http://{1}/moved"), kNotFound},
     "Source request refused by http://{1}/moved: HTTP/1.0 404 Not Found",
     {1, 1}},
    // Read as libcurl reads it: the scheme of the page, its dot segments removed.
    {"RefusalAfterASchemeRelativeRedirect",
     {RedirectReply(303, "//{1}/x/../moved?k=1"), kNotFound},
     "Source request refused by http://{1}/moved?k=1: HTTP/1.0 404 Not Found",
     {1, 1}},
    {"UnreachableTarget",
     {RedirectReply(302, "http://{1}/stream"), "STOPPED"},
     "Source transfer from http://{1}/stream failed: Failed to connect to 127.0.0.1 port {P1}",
     {1, 0}},
    // Without a Location libcurl takes the answer for the final one.
    {"NoLocation",
     {"HTTP/1.0 302 Found\r\nContent-Type: text/html\r\n\r\n<html>Moved</html>"},
     "Source request refused by http://{0}/stream: HTTP/1.0 302 Found",
     {1}},
    {"EmptyLocation",
     {"HTTP/1.1 301 Moved Permanently\r\nLocation:  \r\nContent-Length: 0\r\n\r\n"},
     "Source request refused by http://{0}/stream: HTTP/1.1 301 Moved Permanently",
     {1}},
};

class RedirectRefusalTest : public SourceRedirectTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RedirectRefusalTest, EndsTheTransferNamingTheLastUrl) {
    const RefusalCase& c = GetParam();
    auto servers = Servers(c.replies.size());
    for (std::size_t k = 0; k < servers.size(); ++k) {
        servers[k]->SetReply(WithPorts(c.replies[k], servers));
        servers[k]->SetCloseAfterReply(true);
    }
    for (std::size_t k = 0; k < servers.size(); ++k) {
        if (c.replies[k] == "STOPPED") servers[k]->Stop();
    }

    Run(Url(*servers[0]));
    const std::string log = LogText();
    EXPECT_NE(log.find("Error(ziravorov"), std::string::npos) << log;
    EXPECT_NE(log.find(WithPorts(c.errorText, servers)), std::string::npos)
        << WithPorts(c.errorText, servers) << "\n"
        << log;
    EXPECT_EQ(DecodedFrames(), 0u);
    EXPECT_EQ(Reported("inputStatus"), Texts{"Connecting..."});
    for (std::size_t k = 0; k < servers.size(); ++k) {
        EXPECT_EQ(servers[k]->ConnectionCount(), c.connections[k]) << "server " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RedirectRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// libcurl has TLS: its ClientHello reaching the target (a handshake record starts with 0x16) shows
// that the redirect was followed as https, without a certificate to complete it.
TEST_F(SourceRedirectTest, RedirectToHttpsIsFollowed) {
    MockServer secure;
    secure.SetCloseAfterReply(true);  // with no reply: hang up once the first bytes arrive
    MockServer redirector;
    const std::string target = "https://127.0.0.1:" + std::to_string(secure.port()) + "/secure";
    redirector.SetReply(RedirectReply(302, target));

    Run(Url(redirector));
    ASSERT_EQ(secure.ConnectionCount(), 1u);
    const std::string hello = secure.Received(0);
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello[0], '\x16');
    const std::string log = LogText();
    EXPECT_NE(log.find("Source transfer from " + target + " failed: "), std::string::npos) << log;
}

// The redirector hands out a new token each time, and the station accepts each token once, as
// directories with per-listener URLs do. Two transfers in a row, as a relay that reconnects makes
// them, both reach the station: neither the target nor its token is kept between transfers.
TEST_F(SourceRedirectTest, EveryTransferStartsFromTheConfiguredUrl) {
    MockServer station;
    station.SetCloseAfterReply(true);
    station.SetReplyChooser([used = std::set<std::string>()](const std::string& request) mutable {
        const std::string requestLine = request.substr(0, request.find("\r\n"));
        return used.insert(requestLine).second ? StationReply()
                                               : "HTTP/1.0 403 Forbidden\r\n\r\nToken used";
    });
    MockServer redirector;
    redirector.SetCloseAfterReply(true);
    redirector.SetReplyChooser([&station, token = 0](const std::string&) mutable {
        return RedirectReply(302, Url(station, "/stream?token=" + std::to_string(++token)));
    });

    Run(Url(redirector));
    const std::uint64_t firstFrames = DecodedFrames();
    EXPECT_GT(firstFrames, 44100u * 3 / 2);
    Run(Url(redirector));
    EXPECT_GT(DecodedFrames() - firstFrames, 44100u * 3 / 2);

    const std::string log = LogText();
    // Each run ends with the line that says why: the station closed its stream.
    const std::vector<std::string> errors = ErrorMessagesOf(log);
    ASSERT_EQ(errors.size(), 2u) << log;
    for (const std::string& error : errors) {
        EXPECT_TRUE(IsClosedSourceRunEnd(error, Url(redirector))) << error;
    }
    EXPECT_EQ(redirector.ConnectionCount(), 2u);
    ASSERT_EQ(station.ConnectionCount(), 2u);
    ExpectTheSameRequest(redirector, "/stream");
    ExpectTheSameRequest(station, "/stream?token=1");
    EXPECT_EQ(station.Received(1).rfind("GET /stream?token=2 ", 0), 0u) << station.Received(1);
}

// Credentials in the configured URL and in a redirect's Location reach no line: the console's
// status texts, the log at every level and standard error show "***" instead. With
// SourceReconnect=1 the lines of a source that ends and plays again are covered too.
TEST_F(SourceRedirectTest, CredentialsInTheUrlsReachNoLine) {
    MockServer station;
    station.SetReply(StationReply());
    station.SetCloseAfterReply(true);
    MockServer redirector;
    redirector.SetCloseAfterReply(true);
    const std::string target =
        "http://hop:t0ken-secret@127.0.0.1:" + std::to_string(station.port()) + "/stream";
    redirector.SetReply(RedirectReply(302, target));
    const std::string configured =
        "http://relay:conf-secret@127.0.0.1:" + std::to_string(redirector.port()) + "/stream";
    Engine().settings.sourceReconnect = 1;
    SetLogLevel(LOG_DEBUG);
    // Stopped once the station's second stream has been played: by then it has ended once and
    // played again.
    std::thread stopper([&station] {
        for (int waited = 0; waited < 30000 && station.ConnectionCount() < 3; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Control().stopRequested.store(1);
    });
    testing::internal::CaptureStderr();
    Run(configured);
    const std::string errorOutput = testing::internal::GetCapturedStderr();
    stopper.join();

    ASSERT_GE(station.ConnectionCount(), 2u);
    const std::string log = LogText();
    for (const std::string& shown :
         {"http://***@127.0.0.1:" + std::to_string(redirector.port()),
          "Source ended: http://***@127.0.0.1:" + std::to_string(station.port()) + "/stream closed",
          std::string("Source playing again after ")}) {
        EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
    }
    EXPECT_FALSE(errorOutput.empty());
    std::string everyLine = log + errorOutput;
    for (const InputEvent& event : Events()) everyLine += event.text + "\n";
    EXPECT_EQ(everyLine.find("secret"), std::string::npos) << everyLine;
}

}  // namespace
