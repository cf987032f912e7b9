// The configuration store: reading lines, lookups with defaults, setting values, the full table,
// and the written file format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "common/config_store.h"
#include "common/log.h"
#include "tests/support/fresh_records.h"

namespace {

using namespace std::string_literals;
using Entries = std::vector<std::pair<std::string, std::string>>;

class ConfigStoreTest : public FreshRecordsTest {
  protected:

    void Read(const std::string& content) {
        WriteWholeFile(file("read.cfg"), content);
        ASSERT_EQ(ReadConfigEntries(file("read.cfg").c_str()), 1);
    }

    static Entries TableEntries() {
        Entries entries;
        for (int index = 0; index < Config().entryCount; ++index) {
            const ConfigEntry& entry = Config().entries[index];
            entries.emplace_back(entry.key.c_str(), entry.value.c_str());
        }
        return entries;
    }
};

struct ReadCase {
    const char* name;
    std::string content;
    Entries entries;
};

void PrintTo(const ReadCase& test, std::ostream* out) {
    *out << test.name;
}

class ConfigFileLines : public ConfigStoreTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigFileLines, BecomeTheseEntries) {
    Read(GetParam().content);
    EXPECT_EQ(TableEntries(), GetParam().entries);
    for (int index = 0; index < Config().entryCount; ++index) {
        EXPECT_TRUE(Config().entries[index].description.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ConfigFileLines,
    testing::Values(
        ReadCase{"Empty", "", {}},
        ReadCase{"CommentsBlankAndPlainLinesSkipped",
                 "#Port=1\n#\n\n   \nno equals sign\nPort=8000\n",
                 {{"Port", "8000"}}},
        ReadCase{"BlanksAroundEqualsStay", "Port = 8000\n", {{"Port ", " 8000"}}},
        ReadCase{"IndentedHashIsNoComment", " #Server=x\n", {{" #Server", "x"}}},
        ReadCase{
            "FirstEqualsSplits", "SourceURL=http://a/?b=c\n", {{"SourceURL", "http://a/?b=c"}}},
        // Windows line endings; a carriage return elsewhere in the line is the value's own.
        ReadCase{"CarriageReturnOfTheLineEndRemoved",
                 "Server=host\r\nPort=80\r\nA=x\ry\r\n\r\n#c\r\nLast=1\r",
                 {{"Server", "host"}, {"Port", "80"}, {"A", "x\ry"}, {"Last", "1"}}},
        // Every one at the end goes: a value kept as "x\r" would be written back as a line that
        // reads as "x" (found by fuzzing the write-back).
        ReadCase{"EveryCarriageReturnAtTheEndRemoved", "A=x\r\r\nB=\r\r\r\n",
                 {{"A", "x"}, {"B", ""}}},
        // Nor may a value cut to its field end in one.
        ReadCase{"ValueCutBeforeCarriageReturnsLosesThem",
                 "A=" + std::string(253, 'x') + "\r\r\ry\n", {{"A", std::string(253, 'x')}}},
        ReadCase{"TabsStay", "\tServer\t=\thost\t\n", {{"\tServer\t", "\thost\t"}}},
        ReadCase{"DuplicatesKeptInOrder",
                 "Server=a\nPort=1\nServer=b\n",
                 {{"Server", "a"}, {"Port", "1"}, {"Server", "b"}}},
        ReadCase{"LastLineWithoutNewline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        ReadCase{"EmptyKeyAndEmptyValue", "=v\nk=\n", {{"", "v"}, {"k", ""}}},
        ReadCase{"OverlongKeyAndValueCut",
                 std::string(300, 'k') + "=" + std::string(300, 'v') + "\n",
                 {{std::string(255, 'k'), std::string(255, 'v')}}},
        // The longest line the reader takes, whatever its line end.
        ReadCase{"LineOf1022Characters",
                 "K=" + std::string(1020, 'v') + "\n" + "After=2\n",
                 {{"K", std::string(255, 'v')}, {"After", "2"}}},
        ReadCase{"LineOf1022CharactersWithCarriageReturns",
                 "K=" + std::string(1020, 'v') + "\r\r\r\n" + "After=2\r\n",
                 {{"K", std::string(255, 'v')}, {"After", "2"}}},
        ReadCase{"LastLineOf1022CharactersWithoutNewline",
                 "K=" + std::string(1020, 'v'),
                 {{"K", std::string(255, 'v')}}},
        ReadCase{
            "CommentOf1022Characters", "#" + std::string(1021, 'c') + "\nA=1\n", {{"A", "1"}}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// A line the reader does not take whole refuses the whole file: read in pieces, the tail of a
// value would be a line of its own, and could set any key.
struct RefusedFileCase {
    const char* name;
    std::string content;
    std::string error;  // the Error line, "{path}" for the file's path
};

void PrintTo(const RefusedFileCase& test, std::ostream* out) {
    *out << test.name;
}

class RefusedFiles : public ConfigStoreTest, public testing::WithParamInterface<RefusedFileCase> {};

TEST_P(RefusedFiles, AddNothingAndNameTheLine) {
    SetConfigValue("Before", "kept");
    WriteWholeFile(file("read.cfg"), GetParam().content);
    EXPECT_EQ(ReadConfigEntries(file("read.cfg").c_str()), -1);
    EXPECT_EQ(TableEntries(), (Entries{{"Before", "kept"}}));
    EXPECT_EQ(Config().entriesWithoutRoom, 0);
    std::string error = GetParam().error;
    error.replace(error.find("{path}"), 6, file("read.cfg"));
    EXPECT_NE(log().find("Error(libzembril:"), std::string::npos) << log();
    EXPECT_NE(log().find("): " + error + "\n"), std::string::npos) << log();
}

const std::string kInjectedPassword =
    "ServerDescription=" + std::string(1022 - 18, 'A') + "ServerPassword=injected\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedFiles,
    testing::Values(
        RefusedFileCase{"ValueRunningIntoAnotherKey", "Server=x\n" + kInjectedPassword,
                        "Line 2 of {path} is longer than 1022 characters"},
        RefusedFileCase{"LineOf1023Characters", "K=" + std::string(1021, 'v') + "\n",
                        "Line 1 of {path} is longer than 1022 characters"},
        RefusedFileCase{"LongLineWithoutNewline", "A=1\n\nK=" + std::string(2000, 'v'),
                        "Line 3 of {path} is longer than 1022 characters"},
        // Carriage returns past the limit end the line only when nothing follows them.
        RefusedFileCase{"CarriageReturnPastTheLimitThenMore",
                        "K=" + std::string(1020, 'v') + "\r\rx\n",
                        "Line 1 of {path} is longer than 1022 characters"},
        RefusedFileCase{"LongComment", "#" + std::string(1022, 'c') + "\n",
                        "Line 1 of {path} is longer than 1022 characters"},
        RefusedFileCase{"NulInAValue", "A=1\nServerPassword=sec\0ret\n"s,
                        "Line 2 of {path}: the value of ServerPassword holds a NUL byte"},
        RefusedFileCase{"NulInAKey", "Ser\0ver=x\n"s, "Line 1 of {path} holds a NUL byte"},
        RefusedFileCase{"NulInAComment", "#\0\nA=1\n"s, "Line 1 of {path} holds a NUL byte"},
        RefusedFileCase{"KeyWithControlBytesMasked", "K\x1b[2J=\0\n"s,
                        "Line 1 of {path}: the value of K?[2J holds a NUL byte"}),
    [](const testing::TestParamInfo<RefusedFileCase>& info) { return info.param.name; });

TEST_F(ConfigStoreTest, EntriesKeepTheirLineAndTheLengthOfTheirValue) {
    Read("#comment\n\nA=1\r\nB=" + std::string(300, 'v') + "\n");
    SetConfigValue("C", "three");
    ASSERT_EQ(Config().entryCount, 3);
    EXPECT_EQ(Config().entries[0].line, 3);
    EXPECT_EQ(Config().entries[0].valueLength, 1);
    EXPECT_EQ(Config().entries[1].line, 4);
    EXPECT_EQ(Config().entries[1].valueLength, 300);
    EXPECT_EQ(Config().entries[1].value.size(), 255u);
    EXPECT_EQ(Config().entries[2].line, 0);
    EXPECT_EQ(Config().entries[2].valueLength, 5);
    EXPECT_EQ(FindConfigEntry("B"), &Config().entries[1]);
    EXPECT_EQ(FindConfigEntry("D"), nullptr);
}

// The keys a program reads find room however many other entries come before them; the others
// take the places left, and the rest are counted.
TEST_F(ConfigStoreTest, KeysAlwaysReadFindRoomBehindAnyNumberOfOthers) {
    const char* const known[] = {"Server", "Port", "ServerPassword"};
    std::string content = "Port=1\n";
    for (int index = 0; index < 150; ++index) content += "Extra" + std::to_string(index) + "=x\n";
    content += "Server=host\nPort=2\nServerPassword=secret\n";
    WriteWholeFile(file("read.cfg"), content);
    ASSERT_EQ(ReadConfigEntries(file("read.cfg").c_str(), known), 1);

    // Port from line 1, 97 others, Server and ServerPassword: room is kept for the two.
    ASSERT_EQ(Config().entryCount, kConfigTableCapacity);
    EXPECT_EQ(Config().entries[98].key.view(), "Server");
    EXPECT_EQ(Config().entries[99].key.view(), "ServerPassword");
    EXPECT_EQ(Config().entries[99].value.view(), "secret");
    // 150 others and the second Port, less the 97 kept.
    EXPECT_EQ(Config().entriesWithoutRoom, 54);
    EXPECT_EQ(Config().firstLineWithoutRoom, 99);
    EXPECT_EQ(GetConfigValue("Port", "", ""), "1");
    // The count is for the caller to report: the store says nothing of it.
    EXPECT_EQ(log().find("Error("), std::string::npos) << log();
}

TEST_F(ConfigStoreTest, RoomIsKeptOnlyForKeysTheTableLacks) {
    const char* const known[] = {"Server", "Port"};
    SetConfigValue("Server", "from before");
    std::string content;
    for (int index = 0; index < 120; ++index) content += "Extra" + std::to_string(index) + "=x\n";
    WriteWholeFile(file("read.cfg"), content);
    ASSERT_EQ(ReadConfigEntries(file("read.cfg").c_str(), known), 1);
    EXPECT_EQ(Config().entryCount, kConfigTableCapacity - 1);
    EXPECT_EQ(Config().entriesWithoutRoom, 22);
    EXPECT_EQ(Config().firstLineWithoutRoom, 99);
    EXPECT_EQ(GetConfigValue("Port", "8000", ""), "8000");
    EXPECT_EQ(Config().entryCount, kConfigTableCapacity);
}

TEST_F(ConfigStoreTest, AMissingFileIsReportedAndAddsNothing) {
    EXPECT_EQ(ReadConfigEntries(file("missing.cfg").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Config().entryCount, 0);
}

TEST_F(ConfigStoreTest, APathThatOpensButCannotBeReadFails) {
    // A directory opens for reading on Linux; only the read fails.
    ASSERT_EQ(mkdir(file("dir.cfg").c_str(), 0755), 0);
    EXPECT_EQ(ReadConfigEntries(file("dir.cfg").c_str()), 0);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(ConfigStoreTest, LookupOfAMissingKeyAppendsTheDefault) {
    Read("Port = 8000\n");
    EXPECT_EQ(GetConfigValue("Port", "8000", "The port"), "8000");
    EXPECT_EQ(TableEntries(), (Entries{{"Port ", " 8000"}, {"Port", "8000"}}));
    EXPECT_TRUE(Config().entries[0].description.empty());
    EXPECT_EQ(Config().entries[1].description.view(), "The port");
}

TEST_F(ConfigStoreTest, LookupKeepsTheValueAndTakesTheDescription) {
    Read("Server=first\nServer=second\n");
    FixedText<256> destination;
    EXPECT_STREQ(GetConfigValue("Server", "localhost", "The server", destination), "first");
    EXPECT_EQ(destination.view(), "first");
    EXPECT_EQ(Config().entries[0].description.view(), "The server");
    EXPECT_TRUE(Config().entries[1].description.empty());
    EXPECT_EQ(Config().entryCount, 2);
}

TEST_F(ConfigStoreTest, KeysAreCaseSensitive) {
    Read("server=x\n");
    EXPECT_EQ(GetConfigValue("Server", "localhost", ""), "localhost");
    EXPECT_EQ(Config().entryCount, 2);
}

TEST_F(ConfigStoreTest, LookupCutsTheValueToTheDestination) {
    Read("Port=123456789012\n");
    FixedText<10> port;
    EXPECT_STREQ(GetConfigValue("Port", "8000", "", port), "123456789");
    EXPECT_EQ(Config().entries[0].value.view(), "123456789012");
}

struct IntegerCase {
    const char* value;
    long expected;
};

void PrintTo(const IntegerCase& test, std::ostream* out) {
    *out << '"' << test.value << '"';
}

class IntegerValues : public ConfigStoreTest, public testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerValues, ConvertLikeAtol) {
    Read(std::string("Number=") + GetParam().value + "\n");
    EXPECT_EQ(GetConfigInt("Number", 5, ""), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Conversions, IntegerValues,
                         testing::Values(IntegerCase{"42", 42}, IntegerCase{"  7", 7},
                                         IntegerCase{"\t-3", -3}, IntegerCase{"+5", 5},
                                         IntegerCase{"0128", 128}, IntegerCase{"12abc", 12},
                                         IntegerCase{"abc12", 0}, IntegerCase{"", 0},
                                         IntegerCase{"0x10", 0}, IntegerCase{"1 2", 1},
                                         IntegerCase{"5000000000", 5000000000L},
                                         IntegerCase{"99999999999999999999999", LONG_MAX}));

TEST_F(ConfigStoreTest, IntegerLookupAppendsTheDefaultAsDecimalText) {
    EXPECT_EQ(GetConfigInt("BitrateMin", -64, "Minimum"), -64);
    EXPECT_EQ(TableEntries(), (Entries{{"BitrateMin", "-64"}}));
    EXPECT_EQ(Config().entries[0].description.view(), "Minimum");
}

TEST_F(ConfigStoreTest, SettingReplacesTheFirstValueOrAppends) {
    Read("Server=a\nServer=b\n");
    GetConfigValue("Server", "", "The server");
    EXPECT_EQ(SetConfigValue("Server", "c"), 1);
    EXPECT_EQ(SetConfigInt("Port", -8000), 1);
    EXPECT_EQ(TableEntries(), (Entries{{"Server", "c"}, {"Server", "b"}, {"Port", "-8000"}}));
    EXPECT_EQ(Config().entries[0].description.view(), "The server");
    EXPECT_TRUE(Config().entries[2].description.empty());
}

TEST_F(ConfigStoreTest, AFullTableRefusesNewEntriesButLookupsStillAnswer) {
    std::string content;
    for (int index = 0; index < kConfigTableCapacity; ++index) {
        content += "Key" + std::to_string(index) + "=" + std::to_string(index) + "\n";
    }
    Read(content + "Overflow=1\n");
    ASSERT_EQ(Config().entryCount, kConfigTableCapacity);
    EXPECT_EQ(Config().entriesWithoutRoom, 1);
    EXPECT_EQ(Config().firstLineWithoutRoom, 101);
    EXPECT_EQ(GetConfigValue("Missing", "its default", ""), "its default");
    EXPECT_EQ(GetConfigInt("MissingNumber", 17, ""), 17);
    EXPECT_EQ(GetConfigValue("Key99", "", "found"), "99");
    EXPECT_EQ(SetConfigValue("Missing", "x"), 0);
    EXPECT_EQ(SetConfigValue("Key0", "changed"), 1);
    EXPECT_EQ(SetConfigValue("Bad\x1b[2JKey", "x"), 0);
    EXPECT_EQ(Config().entryCount, kConfigTableCapacity);
    EXPECT_EQ(Config().entries[0].value.view(), "changed");
    EXPECT_NE(log().find("): Too many config entries (100), ignoring Missing\n"), std::string::npos)
        << log();
    EXPECT_NE(log().find("): Too many config entries (100), ignoring Bad?[2JKey\n"),
              std::string::npos)
        << log();
}

TEST_F(ConfigStoreTest, WritesFiveLinesPerEntry) {
    Read("Extra=kept\n");
    GetConfigValue("Server", "localhost", "The  server (example: a, b)");
    ASSERT_EQ(WriteConfigEntries(file("out.cfg").c_str()), 1);
    EXPECT_EQ(ReadWholeFile(file("out.cfg")),
              "#\n#\n#\nExtra=kept\n\n"
              "#\n#The  server (example: a, b)\n#\nServer=localhost\n\n");
}

TEST_F(ConfigStoreTest, AWrittenFileReadsBackToTheSameTable) {
    Read(" #odd key= value \nDup=1\nDup=2\nCR=x\r\nEq=a=b\n");
    GetConfigValue("Server", "localhost", "The server");
    const Entries before = TableEntries();
    ASSERT_EQ(WriteConfigEntries(file("out.cfg").c_str()), 1);
    ResetConfigTable();
    ASSERT_EQ(ReadConfigEntries(file("out.cfg").c_str()), 1);
    EXPECT_EQ(TableEntries(), before);
}

TEST_F(ConfigStoreTest, AnUnwritablePathFailsWithoutChangingTheTable) {
    Read("A=1\n");
    EXPECT_EQ(WriteConfigEntries(file("no-such-dir/out.cfg").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TableEntries(), (Entries{{"A", "1"}}));
    // Data that does not fit on the device fails at the latest when the file is closed.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(WriteConfigEntries("/dev/full"), 0);
        EXPECT_EQ(errno, ENOSPC);
    }
}

TEST_F(ConfigStoreTest, ResetEmptiesEveryEntry) {
    std::string content;
    for (int index = 0; index <= kConfigTableCapacity; ++index) content += "A=1\n";
    Read(content);
    ResetConfigTable();
    EXPECT_EQ(Config().entryCount, 0);
    EXPECT_TRUE(Config().entries[0].key.empty());
    EXPECT_TRUE(Config().entries[0].value.empty());
    EXPECT_EQ(Config().entries[0].line, 0);
    EXPECT_EQ(Config().entriesWithoutRoom, 0);
    EXPECT_EQ(Config().firstLineWithoutRoom, 0);
}

TEST_F(ConfigStoreTest, DumpWritesOneDebugLinePerEntry) {
    Read("A=1\nB=two\x1b[2J\n");
    SetLogLevel(LOG_DEBUG);
    DumpConfig();
    const std::string logged = log();
    EXPECT_NE(logged.find("Debug(libzembril:"), std::string::npos);
    EXPECT_NE(logged.find("): (A) = (1)\n"), std::string::npos);
    EXPECT_NE(logged.find("): (B) = (two?[2J)\n"), std::string::npos);
}

TEST_F(ConfigStoreTest, DumpHidesThePasswordAndSourceCredentials) {
    Read("ServerPassword=hackme\nSourceURL=http://user:secret@127.0.0.1/a\n"
         "SourceBackupURL=http://u:pw@127.0.0.1/b\n");
    SetLogLevel(LOG_DEBUG);
    DumpConfig();
    const std::string logged = log();
    for (const char* secret : {"hackme", "secret", ":pw@"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    }
    EXPECT_NE(logged.find("(ServerPassword) = (***)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("127.0.0.1/a"), std::string::npos) << logged;
}

}  // namespace
