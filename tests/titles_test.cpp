// Title updates: the recorded title with its lock, the admin requests of the three server types
// (caught by a mock server on the base port), long titles, and the artist/title split.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "engine/libzembril.h"
#include "tests/support/engine_session.h"
#include "tests/support/mock_server.h"

namespace {

constexpr int kWaitMs = 5000;
// Long enough for a request that was going to come to have arrived.
constexpr int kAbsenceWaitMs = 300;

// The engine as after a login, without the login: connected with MP3 output.
void ConnectedTo(ServerKind kind, uint16_t port, const std::string& password, int okTwo) {
    ConfigureDestination(kind, port, password);
    Engine().destination.shoutcastAccepted = okTwo;
    Engine().destination.connected = 1;
}

std::string RequestOn(MockServer& server, size_t connection) {
    EXPECT_TRUE(server.WaitForConnections(connection + 1, kWaitMs));
    EXPECT_TRUE(server.WaitForClosed(connection, kWaitMs));
    return server.Received(connection);
}

std::string SongParameter(const std::string& request) {
    const size_t start = request.find("&song=");
    const size_t end = request.find(" HTTP/1.0\r\n");
    if (start == std::string::npos || end == std::string::npos) return "<no song parameter>";
    return request.substr(start + 6, end - start - 6);
}

struct RequestCase {
    ServerKind kind;
    const char* password;
    const char* mount;
    const char* title;
    const char* expected;
};

void PrintTo(const RequestCase& value, std::ostream* out) {
    *out << "server kind " << static_cast<int>(value.kind) << ", title \"" << value.title << "\"";
}

class TitleRequestTest : public EngineSessionTest,
                         public ::testing::WithParamInterface<RequestCase> {};

TEST_P(TitleRequestTest, SendsTheRequestOfTheServerTypeToTheBasePort) {
    const RequestCase& request = GetParam();
    MockServer server;
    // A Shoutcast title request with a mount waits for the answer (a 401 would turn it to the
    // mount interface); a classic server answers at once.
    if (request.kind == ServerKind::kShoutcast) server.SetReply("HTTP/1.0 200 OK\r\n\r\n");
    ConnectedTo(request.kind, server.port(), request.password,
                request.kind == ServerKind::kShoutcast);
    Engine().settings.serverMountpoint.assign(request.mount);

    EXPECT_EQ(SetCurrentTitle(request.title), 1);

    EXPECT_EQ(RequestOn(server, 0), request.expected);
    EXPECT_EQ(Engine().titles.current, request.title);
    // The plain password stays for the next login.
    EXPECT_EQ(Engine().settings.serverPassword, request.password);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TitleRequestTest,
    ::testing::Values(
        RequestCase{ServerKind::kIcecast2, "hackme", "/live", "Artist - My Song",
                    "GET /admin/metadata?pass=hackme&mode=updinfo&mount=/live"
                    "&song=Artist%20-%20My%20Song HTTP/1.0\r\n"
                    "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        // The query takes the encoded password, the credential the plain one.
        RequestCase{ServerKind::kIcecast2, "a&b c", "/live", "Tom & Jerry",
                    "GET /admin/metadata?pass=a%26b%20c&mode=updinfo&mount=/live"
                    "&song=Tom%20%26%20Jerry HTTP/1.0\r\n"
                    "Authorization: Basic c291cmNlOmEmYiBj\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        RequestCase{ServerKind::kIcecast, "hackme", "/stream.mp3", "100% AC/DC: \"Live\"?",
                    "GET /admin.cgi?pass=hackme&mode=updinfo&mount=/stream.mp3"
                    "&song=100%25%20AC%2FDC%3A%20%22Live%22%3F HTTP/1.0\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        // Shoutcast has no charset parameter.
        RequestCase{ServerKind::kShoutcast, "p@ss", "/ignored", "Caf\xC3\xA9 (Live), #1!",
                    "GET /admin.cgi?pass=p%40ss&mode=updinfo"
                    "&song=Caf\xC3\xA9%20%28Live%29%2C%20%231%21 HTTP/1.0\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        // UTF-8 beyond ASCII names its charset, or Icecast reads it as Latin-1.
        RequestCase{ServerKind::kIcecast2, "hackme", "/live", "Mot\xC3\xB6rhead \xE2\x80\x93 Ace",
                    "GET /admin/metadata?pass=hackme&mode=updinfo&mount=/live"
                    "&song=Mot\xC3\xB6rhead%20\xE2\x80\x93%20Ace&charset=UTF-8"
                    " HTTP/1.0\r\n"
                    "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        RequestCase{ServerKind::kIcecast, "hackme", "/live", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE",
                    "GET /admin.cgi?pass=hackme&mode=updinfo&mount=/live"
                    "&song=\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE&charset=UTF-8"
                    " HTTP/1.0\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n"},
        // Latin-1 bytes are no UTF-8: sent as they come, read as Latin-1.
        RequestCase{ServerKind::kIcecast2, "hackme", "/live", "Mot\xF6rhead",
                    "GET /admin/metadata?pass=hackme&mode=updinfo&mount=/live"
                    "&song=Mot\xF6rhead HTTP/1.0\r\n"
                    "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"},
        // Unreserved characters pass as they are.
        RequestCase{ServerKind::kIcecast2, "hackme", "/live", "~a.b_c-d$[x]",
                    "GET /admin/metadata?pass=hackme&mode=updinfo&mount=/live"
                    "&song=~a.b_c-d$[x] HTTP/1.0\r\n"
                    "Authorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                    "User-Agent: (Mozilla Compatible)\r\n\r\n"}));

using TitleTest = EngineSessionTest;

TEST_F(TitleTest, OnlyAChangedTitleIsSent) {
    MockServer server;
    ConnectedTo(ServerKind::kIcecast2, server.port(), "hackme", 0);

    EXPECT_EQ(SetCurrentTitle("A"), 1);
    EXPECT_EQ(SongParameter(RequestOn(server, 0)), "A");
    EXPECT_EQ(SetCurrentTitle("A"), 0);
    EXPECT_EQ(SetCurrentTitle("B"), 1);
    EXPECT_EQ(SongParameter(RequestOn(server, 1)), "B");
    EXPECT_FALSE(server.WaitForConnections(3, kAbsenceWaitMs));
}

TEST_F(TitleTest, ShoutcastWithPlainOkGetsNoRequest) {
    MockServer server;
    ConnectedTo(ServerKind::kShoutcast, server.port(), "hackme", 0);
    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 1);
    EXPECT_FALSE(server.WaitForConnections(1, kAbsenceWaitMs));
    EXPECT_EQ(Engine().titles.current, "Artist - Song");
}

TEST_F(TitleTest, OggOutputAsksForAStreamRestartInstead) {
    MockServer server;
    ConnectedTo(ServerKind::kIcecast2, server.port(), "hackme", 0);
    ConfigureOggOutput("4");
    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 1);
    EXPECT_EQ(Engine().encoder.vorbisRestartPending.load(), 1);
    EXPECT_FALSE(server.WaitForConnections(1, kAbsenceWaitMs));
}

TEST_F(TitleTest, TitleWhileDisconnectedIsRecordedOnly) {
    MockServer server;
    ConfigureDestination(ServerKind::kIcecast2, server.port());
    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 1);
    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 0);
    EXPECT_EQ(Engine().titles.current, "Artist - Song");
    EXPECT_FALSE(server.WaitForConnections(1, kAbsenceWaitMs));
}

TEST_F(TitleTest, LockedTitleIsSentOnceAndReplacesEveryTitle) {
    MockServer server;
    ConnectedTo(ServerKind::kIcecast2, server.port(), "hackme", 0);
    Engine().settings.lockMetadataFlag = 1;
    Engine().settings.lockedMetadata.assign("My Station");

    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 1);
    EXPECT_EQ(SetCurrentTitle("Other - Song"), 0);

    EXPECT_EQ(SongParameter(RequestOn(server, 0)), "My%20Station");
    EXPECT_EQ(Engine().titles.current, "My Station");
    EXPECT_FALSE(server.WaitForConnections(2, kAbsenceWaitMs));
}

TEST_F(TitleTest, UnreachableServerIsLoggedAndTheTitleKept) {
    uint16_t port = 0;
    {
        MockServer gone;
        port = gone.port();
    }
    ConnectedTo(ServerKind::kIcecast2, port, "hackme", 0);
    EXPECT_EQ(SetCurrentTitle("Artist - Song"), 1);
    // The request goes on the title sender's thread; the disconnect waits for it.
    DisconnectFromServer();
    EXPECT_NE(LogText().find("Cannot connect to server 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused"),
              std::string::npos)
        << LogText();
    EXPECT_EQ(Engine().titles.current, "Artist - Song");
}

TEST_F(TitleTest, ControlBytesAreLeftOutBeforeTheTitleIsStoredOrSent) {
    MockServer server;
    ConnectedTo(ServerKind::kIcecast2, server.port(), "hackme", 0);

    EXPECT_EQ(SetCurrentTitle("Artist\r\n- Song\x1B[31m\x07\x7F"), 1);
    EXPECT_EQ(Engine().titles.current, "Artist - Song [31m ");
    EXPECT_EQ(SongParameter(RequestOn(server, 0)), "Artist%20-%20Song%20[31m%20");
    // The same title again, as the console passes every title back, is no change.
    EXPECT_EQ(SetCurrentTitle("Artist - Song [31m "), 0);
    EXPECT_FALSE(server.WaitForConnections(2, kAbsenceWaitMs));
}

struct LongTitleCase {
    const char* name;
    std::string title;
    std::string expectedSong;
};

void PrintTo(const LongTitleCase& value, std::ostream* out) {
    *out << value.name;
}

std::string Repeat(const std::string& piece, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) text += piece;
    return text;
}

class LongTitleTest : public EngineSessionTest,
                      public ::testing::WithParamInterface<LongTitleCase> {};

TEST_P(LongTitleTest, IsCutToFitAndNotSentAgain) {
    const LongTitleCase& title = GetParam();
    MockServer server;
    ConnectedTo(ServerKind::kIcecast2, server.port(), "hackme", 0);

    EXPECT_EQ(SetCurrentTitle(title.title.c_str()), 1);
    // The same long title again is the title already recorded.
    EXPECT_EQ(SetCurrentTitle(title.title.c_str()), 0);

    const std::string song = SongParameter(RequestOn(server, 0));
    EXPECT_LE(song.substr(0, song.find("&charset=")).size(), 1023u);
    EXPECT_TRUE(song == title.expectedSong) << title.name << ": " << song.size() << " bytes";
    EXPECT_FALSE(server.WaitForConnections(2, kAbsenceWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, LongTitleTest,
    ::testing::Values(
        LongTitleCase{"plain", std::string(5000, 'x'), std::string(1023, 'x')},
        // Two full source titles joined, as the Vorbis comment reader builds them.
        LongTitleCase{"joined", std::string(1023, 'a') + " - " + std::string(1023, 'b'),
                      std::string(1023, 'a')},
        // 1022 reserved characters stay in the title but only 340 encoded ones fit beside the
        // "x"; the cut falls before the "%26" it would split.
        LongTitleCase{"reserved", "x" + std::string(1022, '&'), "x" + Repeat("%26", 340)},
        LongTitleCase{"blanks", std::string(3000, ' '), Repeat("%20", 341)},
        // Two-byte UTF-8 characters: the stored title ends before the one it would split.
        LongTitleCase{"utf8", Repeat("\xC3\xA9", 600), Repeat("\xC3\xA9", 511) + "&charset=UTF-8"},
        // Latin-1: each 0xA9 ("©") looks like a UTF-8 continuation byte. Stepping back over the
        // three at the cut lands inside the last "%26", which must not be left as "%2".
        LongTitleCase{"latin1", "x" + std::string(340, '&') + std::string(5, '\xA9'),
                      "x" + Repeat("%26", 339)}),
    [](const ::testing::TestParamInfo<LongTitleCase>& info) { return info.param.name; });

struct SplitCase {
    const char* full;
    const char* artist;
    const char* title;
};

void PrintTo(const SplitCase& value, std::ostream* out) {
    *out << "\"" << value.full << "\"";
}

class SplitTest : public EngineSessionTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTest, ArtistBeforeTheFirstDashTitleAfterIt) {
    Engine().titles.current.assign(GetParam().full);
    FixedText<1024> title;
    FixedText<1024> artist;
    FixedText<1024> full;
    SplitArtistTitle(title, artist, full);
    EXPECT_EQ(artist, GetParam().artist);
    EXPECT_EQ(title, GetParam().title);
    EXPECT_EQ(full, GetParam().full);
}

INSTANTIATE_TEST_SUITE_P(Titles, SplitTest,
                         ::testing::Values(SplitCase{"Artist - Title", "Artist", "Title"},
                                           SplitCase{"A-B", "A", "B"},
                                           SplitCase{"A  -  B", "A ", " B"},
                                           SplitCase{"AC-DC - Song", "AC", "DC - Song"},
                                           SplitCase{"-Title", "", "Title"},
                                           SplitCase{"Artist -", "Artist", ""},
                                           SplitCase{"Song", "", "Song"}, SplitCase{"", "", ""}));

TEST_F(TitleTest, SplitLeavesControlBytesOfTheLockedTitleOut) {
    Engine().settings.lockMetadataFlag = 1;
    Engine().settings.lockedMetadata.assign("Station\t-\tLive\r");
    FixedText<1024> title;
    FixedText<1024> artist;
    FixedText<1024> full;
    SplitArtistTitle(title, artist, full);
    EXPECT_EQ(artist, "Station");
    EXPECT_EQ(title, "Live ");
}

TEST_F(TitleTest, SplitUsesTheLockedTitle) {
    Engine().titles.current.assign("Artist - Song");
    Engine().settings.lockMetadataFlag = 1;
    Engine().settings.lockedMetadata.assign("Station - Live");
    FixedText<1024> title;
    FixedText<1024> artist;
    FixedText<1024> full;
    SplitArtistTitle(title, artist, full);
    EXPECT_EQ(artist, "Station");
    EXPECT_EQ(title, "Live");
    EXPECT_EQ(full, "Station - Live");
}

}  // namespace
