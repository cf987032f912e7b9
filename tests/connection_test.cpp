// The stream connection against loopback mock servers: the login bytes of the three protocols,
// the port rule, the status texts and Error lines of failed connections, and what the archive
// takes. (The replies are judged in login_reply_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "engine/libzembril.h"
#include "tests/support/engine_session.h"
#include "tests/support/mock_server.h"

namespace {

constexpr int kWaitMs = 5000;

const std::string kShoutcastHeaders =
    "icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-url:http://example.org/\r\nicy-pub:1\r\n"
    "icy-irc:N/A\r\nicy-icq:12345\r\nicy-aim:N/A\r\nicy-br:128\r\n"
    "content-type:audio/mpeg\r\n\r\n";

const std::string kIcecastBlock =
    "SOURCE hackme /live\r\ncontent-type: audio/mpeg\r\nx-audiocast-name: Test Radio\r\n"
    "x-audiocast-url: http://example.org/\r\nx-audiocast-genre: Jazz\r\n"
    "x-audiocast-bitrate: 128\r\nx-audiocast-public: 1\r\n"
    "x-audiocast-description: Test Radio\r\n\r\n";

const std::string kIcecast2Mp3Block =
    "SOURCE /live ICE/1.0\ncontent-type: audio/mpeg\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\n"
    "ice-name: Test Radio\nice-url: http://example.org/\nice-genre: Jazz\nice-bitrate: 128\n"
    "ice-private: 0\nice-public: 1\nice-description: Test Radio\n"
    "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\n\n";

const std::string kIcecast2OggBlock =
    "SOURCE /live ICE/1.0\ncontent-type: application/ogg\n"
    "Authorization: Basic c291cmNlOmhhY2ttZQ==\nice-name: Test Radio\n"
    "ice-url: http://example.org/\nice-genre: Jazz\nice-bitrate: Quality 4\nice-private: 1\n"
    "ice-public: 0\nice-description: Test Radio\n"
    "ice-audio-info: ice-samplerate=44100;ice-bitrate=Quality 4;ice-channels=2\n\n";

const char* const kHttpAccepted = "HTTP/1.0 200 OK\r\n\r\n";

class ConnectionTest : public EngineSessionTest {
  protected:
    // Everything a connection received once `byteCount` bytes have arrived.
    static std::string ReceivedBytes(MockServer& server, size_t byteCount) {
        EXPECT_TRUE(server.WaitForBytes(0, byteCount, kWaitMs));
        return server.Received(0);
    }

    // A port with nothing listening on it (nor on the port above, for Shoutcast).
    static uint16_t UnusedPort() {
        auto [base, next] = MockServer::NeighbourPair();
        return base ? base->port() : 1;
    }
};

// A classic server answers the password at once; Icecast's Shoutcast port answers only once the
// header block is in, so the login sends it unasked after a moment's wait. Both get the same
// bytes, and neither login waits for the socket time-out.
struct ShoutcastServerCase {
    const char* name;
    bool answersAfterHeaders;
};

void PrintTo(const ShoutcastServerCase& c, std::ostream* out) {
    *out << c.name;
}

class ShoutcastLoginTest : public ConnectionTest,
                           public ::testing::WithParamInterface<ShoutcastServerCase> {};

TEST_P(ShoutcastLoginTest, PasswordThenHeadersGoToThePortAbove) {
    auto [base, next] = MockServer::NeighbourPair();
    ASSERT_TRUE(base && next);
    next->SetReply("OK2\r\nicy-caps:11\r\n\r\n");
    if (GetParam().answersAfterHeaders) next->SetReplyAfter("\r\n\r\n");
    ConfigureDestination(ServerKind::kShoutcast, base->port());
    Engine().settings.serverIcq.assign("12345");

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ConnectToServer(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    const std::string expected = "hackme\r\n" + kShoutcastHeaders;
    EXPECT_EQ(ReceivedBytes(*next, expected.size()), expected);
    EXPECT_EQ(base->ConnectionCount(), 0u);
    EXPECT_EQ(Statuses(), kConnectedWithPassword);
    EXPECT_EQ(Engine().destination.shoutcastAccepted.load(), 1);
    EXPECT_EQ(Engine().destination.connected.load(), 1);
    // The filled-in contact fields stay for later connections; a given one is kept.
    EXPECT_EQ(Engine().settings.serverIrc, "N/A");
    EXPECT_EQ(Engine().settings.serverIcq, "12345");
    EXPECT_EQ(Engine().settings.serverAim, "N/A");
}

INSTANTIATE_TEST_SUITE_P(Servers, ShoutcastLoginTest,
                         ::testing::Values(ShoutcastServerCase{"AnswersThePassword", false},
                                           ShoutcastServerCase{"AnswersAfterHeaders", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ShoutcastHeaderBlockNamesTheOggContentType) {
    auto [base, next] = MockServer::NeighbourPair();
    ASSERT_TRUE(base && next);
    next->SetReply("OK2\r\n");
    ConfigureDestination(ServerKind::kShoutcast, base->port());
    ConfigureOggOutput("4");
    ASSERT_EQ(ConnectToServer(), 1);
    const std::string received = ReceivedBytes(*next, 200);
    EXPECT_NE(received.find("icy-br:128\r\ncontent-type:application/ogg\r\n\r\nOggS"),
              std::string::npos)
        << received;
}

TEST_F(ConnectionTest, PasswordAndLineEndAreTwoSends) {
    // A server that answers the first bytes it reads sees the bare password first.
    auto [base, next] = MockServer::NeighbourPair();
    ASSERT_TRUE(base && next);
    next->SetReply("OK2\r\n");
    ConfigureDestination(ServerKind::kShoutcast, base->port(), "secret");
    ASSERT_EQ(ConnectToServer(), 1);
    EXPECT_EQ(ReceivedBytes(*next, 8).substr(0, 8), "secret\r\n");
}

TEST_F(ConnectionTest, IcecastSendsOneSourceBlockAndReadsTheReplyForMp3Too) {
    MockServer server;
    server.SetReply("OK\r\n");
    ConfigureDestination(ServerKind::kIcecast, server.port());
    ASSERT_EQ(ConnectToServer(), 1);
    EXPECT_EQ(ReceivedBytes(server, kIcecastBlock.size()), kIcecastBlock);
    EXPECT_EQ(Statuses(), kConnectedWithPassword);
    EXPECT_EQ(Engine().destination.shoutcastAccepted.load(), 0);
}

TEST_F(ConnectionTest, IcecastWithOggOutputReadsTheReply) {
    MockServer server;
    server.SetReply("OK2\r\n");
    ConfigureDestination(ServerKind::kIcecast, server.port());
    ConfigureOggOutput("4");
    ASSERT_EQ(ConnectToServer(), 1);
    EXPECT_EQ(Statuses(), kConnectedWithPassword);
    EXPECT_EQ(Engine().destination.shoutcastAccepted.load(), 1);
    // The plain bit-rate number, whatever the Ogg mode; the header pages follow the block.
    const std::string received = ReceivedBytes(server, kIcecastBlock.size() + 4);
    EXPECT_EQ(received.substr(0, kIcecastBlock.size()), kIcecastBlock);
    EXPECT_EQ(received.substr(kIcecastBlock.size(), 4), "OggS");
}

TEST_F(ConnectionTest, Icecast2SendsTheLineFeedBlockWithCredentialAndAudioInfo) {
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    ASSERT_EQ(ConnectToServer(), 1);
    EXPECT_EQ(ReceivedBytes(server, kIcecast2Mp3Block.size()), kIcecast2Mp3Block);
    EXPECT_EQ(Statuses(), kConnectedWithoutPassword);
}

TEST_F(ConnectionTest, Icecast2OggQualityModePrivateStream) {
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    ConfigureOggOutput("4");
    Engine().settings.serverPublic = 0;
    ASSERT_EQ(ConnectToServer(), 1);
    const std::string received = ReceivedBytes(server, kIcecast2OggBlock.size() + 4);
    EXPECT_EQ(received.substr(0, kIcecast2OggBlock.size()), kIcecast2OggBlock);
    EXPECT_EQ(received.substr(kIcecast2OggBlock.size(), 4), "OggS");
}

struct PortCase {
    ServerKind kind;
    bool loginOnPortAbove;
    const char* baseReply;  // the reply of the server on the configured port
};

void PrintTo(const PortCase& value, std::ostream* out) {
    *out << "server kind " << static_cast<int>(value.kind);
}

class PortRuleTest : public ConnectionTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortRuleTest, OnlyShoutcastLogsInOnThePortAbove) {
    auto [base, next] = MockServer::NeighbourPair();
    ASSERT_TRUE(base && next);
    base->SetReply(GetParam().baseReply);
    next->SetReply("OK2\r\n");
    ConfigureDestination(GetParam().kind, base->port());
    ASSERT_EQ(ConnectToServer(), 1);
    MockServer& used = GetParam().loginOnPortAbove ? *next : *base;
    MockServer& unused = GetParam().loginOnPortAbove ? *base : *next;
    EXPECT_TRUE(used.WaitForBytes(0, 1, kWaitMs));
    EXPECT_EQ(used.ConnectionCount(), 1u);
    EXPECT_EQ(unused.ConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PortRuleTest,
                         ::testing::Values(PortCase{ServerKind::kShoutcast, true, kHttpAccepted},
                                           PortCase{ServerKind::kIcecast, false, "OK2\r\n"},
                                           PortCase{ServerKind::kIcecast2, false, kHttpAccepted}));

TEST_F(ConnectionTest, NoServerListening) {
    for (ServerKind kind : {ServerKind::kShoutcast, ServerKind::kIcecast2}) {
        ClearStatuses();
        const uint16_t port = UnusedPort();
        ConfigureDestination(kind, port);
        EXPECT_EQ(ConnectToServer(), 0);
        EXPECT_EQ(Statuses(), (StatusTexts{"Connecting", "Unable to connect to socket"}));
        EXPECT_EQ(Engine().destination.streamSocket, -1);
        // Where (the port the login goes to) and why, for the operator.
        const int loginPort = port + (kind == ServerKind::kShoutcast ? 1 : 0);
        EXPECT_NE(LogText().find("Error(libzembril:"), std::string::npos) << LogText();
        EXPECT_NE(LogText().find("Unable to connect to socket 127.0.0.1:" +
                                 std::to_string(loginPort) + ": Connection refused\n"),
                  std::string::npos)
            << LogText();
    }
}

TEST_F(ConnectionTest, OutputWithoutEncoderEndsTheConnection) {
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    EngineState& engine = Engine();
    engine.settings.isLame = 0;
    engine.settings.encodeFormat.assign("AAC");

    EXPECT_EQ(ConnectToServer(), 0);

    EXPECT_EQ(Statuses(), (StatusTexts{"Connecting", "Socket connected", "Disconnecting",
                                       "Disconnected", "Encoder init failed"}));
    EXPECT_NE(LogText().find("Encoder init failed: the connection to 127.0.0.1:" +
                             std::to_string(server.port()) + " is closed"),
              std::string::npos)
        << LogText();
    EXPECT_NE(LogText().find("No encoder for the output format \"AAC\""), std::string::npos);
    EXPECT_EQ(engine.destination.connected.load(), 0);
    EXPECT_EQ(engine.destination.streamSocket, -1);
    EXPECT_TRUE(server.WaitForClosed(0, kWaitMs));
}

TEST_F(ConnectionTest, IllegalVorbisModeEndsTheConnection) {
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    ConfigureOggOutput("4", /*managed=*/true);
    EngineState& engine = Engine();
    engine.settings.bitrateNominal = engine.settings.bitrateMin = engine.settings.bitrateMax = 0;

    EXPECT_EQ(ConnectToServer(), 0);

    EXPECT_EQ(Statuses(), (StatusTexts{"Connecting", "Socket connected", "Disconnecting",
                                       "Disconnected", "Encoder init failed"}));
    EXPECT_NE(LogText().find("Sorry, but this is an illegal vorbis mode..."), std::string::npos);
}

TEST_F(ConnectionTest, DisconnectTwiceClosesOnceAndReportsTwice) {
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    ConfigureOggOutput("4");
    ASSERT_EQ(ConnectToServer(), 1);
    ClearStatuses();

    EXPECT_EQ(DisconnectFromServer(), 1);
    EXPECT_EQ(DisconnectFromServer(), 1);

    EXPECT_EQ(Statuses(),
              (StatusTexts{"Disconnecting", "Disconnected", "Disconnecting", "Disconnected"}));
    EXPECT_TRUE(server.WaitForClosed(0, kWaitMs));
    EXPECT_EQ(Engine().destination.streamSocket, -1);
    EXPECT_EQ(Engine().destination.connected.load(), 0);
    EXPECT_EQ(Engine().encoder.oggStreamOpen, 0);
    EXPECT_EQ(Engine().encoder.lameEncoder, nullptr);
}

TEST_F(ConnectionTest, ArchiveTakesEncodedAudioButNoLoginText) {
    TempDir directory;
    const std::string path = directory.file("archive.ogg");
    EngineState& engine = Engine();
    engine.archive.file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(engine.archive.file, nullptr);
    engine.settings.saveArchives = 1;
    MockServer server;
    server.SetReply(kHttpAccepted);
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    ConfigureOggOutput("4");

    ASSERT_EQ(ConnectToServer(), 1);
    const unsigned char audio[] = {1, 2, 3, 4};
    ASSERT_EQ(SendEncoded(audio, sizeof audio), 4);
    std::fflush(engine.archive.file);

    const std::string archived = ReadWholeFile(path);
    const std::string received = ReceivedBytes(server, kIcecast2OggBlock.size() + archived.size());
    ASSERT_GT(received.size(), kIcecast2OggBlock.size());
    // Exactly what followed the login block: the header pages and the audio.
    EXPECT_EQ(archived, received.substr(kIcecast2OggBlock.size()));
    EXPECT_EQ(archived.substr(0, 4), "OggS");

    // WAV archives take decoded audio only.
    engine.settings.saveAsWav = 1;
    ASSERT_EQ(SendEncoded(audio, sizeof audio), 4);
    std::fflush(engine.archive.file);
    EXPECT_EQ(ReadWholeFile(path), archived);

    std::fclose(engine.archive.file);
    engine.archive.file = nullptr;
    engine.settings.saveArchives = 0;
}

}  // namespace
