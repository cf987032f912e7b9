// The real `transcode` binary started with configuration files an operator may have, and with
// hostile ones: what reaches standard error and the log, and whether the run got as far as
// connecting to the destination. A file that would send the stream somewhere else than written
// (a line read in pieces, a control byte, a mount that names another) ends the run before any
// connection.
// The destination is a pair of mock servers on neighbouring ports (an Icecast2 login goes to the
// first, a Shoutcast one to the second), so every connection attempt is counted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/mock_server.h"
#include "tests/support/station_config.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kRunTimeoutMs = 30000;

// Where the run got: refused before any connection, or logged in the Icecast2 or the Shoutcast way
// (the latter is what a server type that was not read correctly falls back to).
enum class Start { kRefused, kIcecast2Login, kShoutcastLogin };

enum class ConfigPath {
    kFile,       // "-c station.cfg"
    kDirectory,  // "station.cfg" is a directory: it exists but cannot be read
    kOverlong    // "-c" with 300 characters
};

struct StartCase {
    const char* name;
    // The file "station.cfg"; {port} stands for the destination's port. nullptr: no file at all.
    const std::string* content;
    Start start;
    // Each expected, in this order, as a whole line of standard error ("transcode: " left out).
    std::vector<std::string> errors;
    // The log each error line is expected in: the file's LogFile "station.log", which also receives
    // what was logged while the configuration was applied; nullptr when the configuration was never
    // applied, and standard error the only place.
    const char* log;
    ConfigPath path = ConfigPath::kFile;
    // Expected in the login the destination received (for a run that logs in).
    std::string loginHolds = "";
};

void PrintTo(const StartCase& test, std::ostream* out) {
    *out << test.name;
}

// Everything a working Icecast2 relay needs; the source is a port nobody listens on, so a run
// that logs in ends right after.
const std::string kStation = StationConfig::LoopbackRelay("http://127.0.0.1:1/", 0)
                                 .Set("Port", "{port}")
                                 .Set("LogLevel", 1)
                                 .Set("LogFile", "station.log")
                                 .Text();

std::string WithPort(std::string text, unsigned port) {
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

std::string WithCrLf(const std::string& text) {
    std::string converted;
    for (const char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return converted;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string kTypoKey = Replaced(kStation, "ServerPassword=", "ServerPasword=");
const std::string kBlanksAroundEquals =
    Replaced(kStation, "ServerType=Icecast2", "ServerType = Icecast2");
const std::string kCrLf = WithCrLf(kStation);
const std::string kUnknownType = Replaced(kStation, "ServerType=Icecast2", "ServerType=Icecast3");

// "source:hackme" as the Basic credential of an Icecast2 login: the password of kStation.
const std::string kStationCredential = "Authorization: Basic c291cmNlOmhhY2ttZQ==";

// A value running on past the line the reader takes: read in pieces, its tail would set the
// password.
const std::string kInjectingLine =
    "ServerDescription=" + std::string(1004, 'A') + "ServerPassword=injected\n";

// 200 KB of random bytes after the station's lines. The generator's output is fixed by the
// standard: for this seed the first line the reader refuses is line 11, with a NUL byte.
std::string WithGarbage(const std::string& text) {
    std::mt19937 generator(19);
    std::string garbage = text;
    for (int index = 0; index < 200 * 1024; ++index) {
        garbage += static_cast<char>(generator() & 0xFF);
    }
    return garbage;
}

// Unknown entries in front of the station, more than the table has room for beside the keys
// this program reads.
std::string WithUnknownEntries(int count, const std::string& text) {
    std::string content;
    for (int index = 0; index < count; ++index) content += "Extra" + std::to_string(index) + "=1\n";
    return content + text;
}

std::vector<std::string> UnknownEntryErrors(int named) {
    std::vector<std::string> errors;
    for (int index = 0; index < named; ++index) {
        errors.push_back("Unknown key \"Extra" + std::to_string(index) + "\"");
    }
    return errors;
}

std::vector<std::string> Plus(std::vector<std::string> errors, const std::string& more) {
    errors.push_back(more);
    return errors;
}

const std::string kRefused = "Config file station.cfg refused: the run does not start";

const std::string kBinaryGarbage = WithGarbage(kStation);
const std::string kInjection = kInjectingLine + kStation;
const std::string kManyUnknownEntries = WithUnknownEntries(150, kStation);
const std::string kCarriageReturnInPassword =
    Replaced(kStation, "ServerPassword=hackme", "ServerPassword=hack\rme");
const std::string kMountNamingAnother =
    Replaced(kStation, "ServerMountpoint=/live", "ServerMountpoint=/x.mp3&mount=/other.mp3");
const std::string kPasswordTwice = kStation + "ServerPassword=second\n";
const std::string kEncodeInLowerCase = kStation + "Encode=ogg\n";

const StartCase kCases[] = {
    {"MissingFile",
     nullptr,
     Start::kRefused,
     {"Cannot open config file station.cfg: No such file or directory"},
     nullptr},
    {"UnreadableFile",
     nullptr,
     Start::kRefused,
     {"Cannot open config file station.cfg: Is a directory"},
     nullptr,
     ConfigPath::kDirectory},
    {"OverlongPath",
     &kStation,
     Start::kRefused,
     {"Config file path too long (300 characters, at most 254)"},
     nullptr,
     ConfigPath::kOverlong},
    {"TypoKey",
     &kTypoKey,
     Start::kIcecast2Login,
     {"Unknown key \"ServerPasword\" (did you mean \"ServerPassword\"?)"},
     "station.log"},
    {"BlanksAroundEquals",
     &kBlanksAroundEquals,
     Start::kRefused,
     {"Key \"ServerType \" on line 5 is ServerType with blanks around it: write "
      "ServerType=value, without blanks around \"=\"",
      kRefused},
     "station.log"},
    {"CrLfLineEndings", &kCrLf, Start::kIcecast2Login, {}, "station.log"},
    {"UnknownServerType",
     &kUnknownType,
     Start::kRefused,
     {"ServerType \"Icecast3\" is none of Shoutcast, Icecast, Icecast2 (exact spelling)", kRefused},
     "station.log"},
    {"EncodeInLowerCase",
     &kEncodeInLowerCase,
     Start::kRefused,
     {"Encode \"ogg\" is none of LAME, OGG, OPUS (exact spelling)", kRefused},
     "station.log"},
    {"LineReadInPieces",
     &kInjection,
     Start::kRefused,
     {"Line 1 of station.cfg is longer than 1022 characters", kRefused},
     nullptr},
    {"BinaryGarbage",
     &kBinaryGarbage,
     Start::kRefused,
     {"Line 11 of station.cfg holds a NUL byte", kRefused},
     nullptr},
    {"CarriageReturnInPassword",
     &kCarriageReturnInPassword,
     Start::kRefused,
     {"Value of ServerPassword holds a control byte (0x0D at character 5)", kRefused},
     "station.log"},
    {"MountNamingAnotherMount",
     &kMountNamingAnother,
     Start::kRefused,
     {"ServerMountpoint \"/x.mp3&mount=/other.mp3\" holds \"&\": a mount holds no blank, "
      "\"?\", \"&\", \"#\" or \"..\"",
      kRefused},
     "station.log"},
    // The first value is the one used.
    {"PasswordGivenTwice",
     &kPasswordTwice,
     Start::kIcecast2Login,
     {"Key \"ServerPassword\" given twice, on lines 4 and 9; the value of line 4 is used"},
     "station.log",
     ConfigPath::kFile,
     kStationCredential},
    // The station's own keys are read behind any number of others.
    {"MoreEntriesThanTheTableHolds", &kManyUnknownEntries, Start::kIcecast2Login,
     Plus(UnknownEntryErrors(39),
          "Too many config entries: 111 more, from line 40 on, are not read (the table holds "
          "100, with room kept for every key this program reads)"),
     "station.log", ConfigPath::kFile, kStationCredential},
};

// The lines of standard error that are about the configuration.
bool IsConfigurationLine(const std::string& line) {
    for (const char* topic :
         {"key", "Key", "config", "Config", "ServerType", "Value of", "Line "}) {
        if (line.find(topic) != std::string::npos) return true;
    }
    return false;
}

class ConfigStart : public testing::TestWithParam<StartCase> {};

TEST_P(ConfigStart, ReportsOnStandardErrorAndInTheLog) {
    const StartCase& test = GetParam();
    auto [icecast, shoutcast] = MockServer::NeighbourPair();
    ASSERT_TRUE(icecast && shoutcast);
    icecast->SetReply("HTTP/1.0 200 OK\r\n\r\n");
    shoutcast->SetReply("OK2\r\n");
    TempDir directory;
    std::string configPath = "station.cfg";
    if (test.path == ConfigPath::kOverlong)
        configPath = std::string(300 - configPath.size(), 'd') + configPath;
    if (test.content != nullptr) {
        WriteWholeFile(directory.file("station.cfg"), WithPort(*test.content, icecast->port()));
    }
    if (test.path == ConfigPath::kDirectory) {
        ASSERT_EQ(mkdir(directory.file("station.cfg").c_str(), 0755), 0);
    }

    const ChildResult run =
        RunProgram({TRANSCODE_BINARY, "-c", configPath}, directory.path(), kRunTimeoutMs);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exitStatus, 1);

    // A run that goes on reports more (the source that is not there); of its lines, those about
    // the configuration must be exactly the expected ones.
    std::vector<std::string> shown;
    for (const std::string& line : SplitLines(run.err)) {
        if (test.start == Start::kRefused || IsConfigurationLine(line)) shown.push_back(line);
    }
    std::vector<std::string> expected;
    for (const std::string& error : test.errors) expected.push_back("transcode: " + error);
    EXPECT_EQ(shown, expected) << run.err;
    if (test.log != nullptr) {
        const std::string log = ReadWholeFile(directory.file(test.log));
        for (const std::string& error : test.errors) {
            EXPECT_NE(log.find("): " + error + "\n"), std::string::npos)
                << test.log << ":\n" << log;
        }
    }
    // Nothing but the configuration and the log it names: no log with a name of its own.
    std::vector<std::string> expectedFiles;
    if (test.content != nullptr) expectedFiles.push_back("station.cfg");
    if (test.log != nullptr) expectedFiles.push_back(test.log);
    EXPECT_EQ(FileNamesIn(directory.path()), expectedFiles);

    if (test.start == Start::kRefused) {
        // Not a status line: no setup was reported, and no "Done".
        EXPECT_EQ(run.out, "");
        if (test.log == nullptr || std::string(test.log) != "station.log") {
            EXPECT_EQ(ReadWholeFile(directory.file("station.log")), "");
        }
    }
    EXPECT_EQ(icecast->ConnectionCount(), test.start == Start::kIcecast2Login ? 1u : 0u);
    EXPECT_EQ(shoutcast->ConnectionCount(), test.start == Start::kShoutcastLogin ? 1u : 0u);
    if (!test.loginHolds.empty()) {
        EXPECT_NE(icecast->Received(0).find(test.loginHolds), std::string::npos)
            << icecast->Received(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigStart, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             return info.param.name;
                         });

}  // namespace
