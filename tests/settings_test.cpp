// The settings catalogue and configuration loading: defaults, derived flags, the reports on the
// engine's slots, conversions, the values written back, and the log settings taking over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_store.h"
#include "common/log.h"
#include "common/status.h"
#include "engine/libzembril.h"
#include "frontend/commandline.h"
#include "tests/support/child_process.h"
#include "tests/support/fresh_records.h"
#include "tests/support/station_config.h"

namespace {

std::vector<std::string> reports;

template <const char* Slot>
void Record(const char* text) {
    reports.push_back(std::string(Slot) + ":" + text);
}
constexpr char kUrl[] = "url";
constexpr char kDestination[] = "destination";
constexpr char kStatus[] = "status";
constexpr char kError[] = "error";
constexpr char kServerType[] = "server";
constexpr char kDescription[] = "description";
constexpr char kStreamType[] = "type";
constexpr char kBitrate[] = "bitrate";

class SettingsTest : public FreshRecordsTest {
  protected:
    void SetUp() override {
        FreshRecordsTest::SetUp();
        reports.clear();
    }
    void TearDown() override {
        FreshRecordsTest::TearDown();
        reports.clear();
    }

    static void RecordEverySlot() {
        SetSourceUrlSink(&Record<kUrl>);
        SetDestinationUrlSink(&Record<kDestination>);
        SetServerStatusSink(&Record<kStatus>);
        SetErrorSink(&Record<kError>);
        SetServerTypeSink(&Record<kServerType>);
        SetStreamDescriptionSink(&Record<kDescription>);
        SetStreamTypeSink(&Record<kStreamType>);
        SetBitrateDescriptionSink(&Record<kBitrate>);
    }

    std::string configPath() const { return file("test.cfg"); }

    // Loads the content as the configuration file. The log stays in the test directory unless the
    // content names a log file of its own.
    void Load(const std::string& content, int mode = kConfigNormal) {
        WriteContent(content);
        ASSERT_EQ(LoadConfig(mode), 1);
    }

    // The same, for content the load refuses.
    void LoadRefused(const std::string& content) {
        WriteContent(content);
        ASSERT_EQ(LoadConfig(kConfigNormal), 0);
    }

    // The content as given, then the test's log file.
    void WriteContent(const std::string& content) const {
        StationConfig().AddRawLine(content).Set("LogFile", logPath()).Write(configPath());
        SetConfigPath(configPath().c_str());
    }

    std::string Written() const { return ReadWholeFile(configPath()); }

    // Each message as a whole line of the log.
    void ExpectLogged(const std::vector<std::string>& messages) const {
        const std::string text = log();
        for (const std::string& message : messages) {
            EXPECT_NE(text.find("): " + message + "\n"), std::string::npos) << message << "\n"
                                                                            << text;
        }
    }
};

TEST_F(SettingsTest, AnEmptyFileGivesTheDefaults) {
    RecordEverySlot();
    Load("");
    const EngineState& engine = Engine();
    EXPECT_EQ(engine.settings.sourceUrl.view(), "http://localhost/");
    EXPECT_EQ(engine.settings.serverHost.view(), "localhost");
    EXPECT_EQ(engine.settings.serverPort.view(), "8000");
    EXPECT_EQ(engine.settings.serverPassword.view(), "defaultpass");
    EXPECT_EQ(engine.settings.serverPublic, 1);
    EXPECT_EQ(engine.settings.reconnectSecs, 10);
    EXPECT_EQ(engine.settings.encodeFormat.view(), "LAME");
    EXPECT_EQ(engine.settings.wmaPort, 8200);
    EXPECT_EQ(engine.settings.wmaClients, 5);
    EXPECT_EQ(engine.settings.wmaMode.view(), "Stereo");
    EXPECT_EQ(engine.settings.bitrateNominal, 128);
    EXPECT_EQ(engine.settings.bitrateMin, 128);
    EXPECT_EQ(engine.settings.bitrateMax, 128);
    EXPECT_EQ(engine.settings.channels, 2);
    EXPECT_EQ(engine.settings.oggQuality.view(), "0");
    EXPECT_EQ(engine.settings.sampleRate, 44100);
    EXPECT_EQ(engine.settings.lameCbrFlag, 1);
    EXPECT_EQ(engine.settings.lameQuality, 1);
    EXPECT_EQ(engine.settings.lameVbrMode.view(), "vbr_abr");
    EXPECT_EQ(engine.settings.lineInDevice.view(), "/dev/dsp");
    EXPECT_EQ(engine.settings.lineInSampleRate, 44100);
    EXPECT_EQ(engine.settings.logLevel, 1);
    EXPECT_EQ(engine.settings.aacQuality.view(), "100");
    EXPECT_EQ(engine.settings.isLame, 1);
    EXPECT_EQ(engine.settings.isOggVorbis, 0);
    EXPECT_EQ(engine.settings.isShoutcast, 1);
    EXPECT_EQ(engine.settings.isIcecast + engine.settings.isIcecast2, 0);
    EXPECT_EQ(engine.settings.oggBitrateManaged, 0);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "url:http://localhost/",
                           "type:MP3",
                           "destination:http://localhost:8000",
                           "server:Shoutcast",
                           "description:This is my server desription",
                           "bitrate:128kbps/44100Hz/Stereo",
                           "status:Disconnected",
                       }));
}

TEST_F(SettingsTest, TheConsoleShowsTheSetupOfAnEmptyFile) {
    SetUpStatusSinks();
    DescriptorCapture out(1);
    Load("");
    EXPECT_EQ(out.Finish(),
              "Input Stream URL : (http://localhost/)\n"
              "Output Stream Type : (MP3)\n"
              "Output Server Type : (Shoutcast)\n"
              "Output Bitrate : (128kbps/44100Hz/Stereo)\n"
              "Output status : (Disconnected)\n");
}

// The run uses the URL as written; the console and the log show it without its credentials.
TEST_F(SettingsTest, TheConsoleShowsTheSourceUrlWithoutCredentials) {
    SetUpStatusSinks();
    DescriptorCapture out(1);
    Load("SourceURL=http://relay:s3cret@radio.example:8000/live");
    const std::string shown = out.Finish();
    EXPECT_EQ(Engine().settings.sourceUrl.view(), "http://relay:s3cret@radio.example:8000/live");
    EXPECT_EQ(shown.rfind("Input Stream URL : (http://***@radio.example:8000/live)\n", 0), 0u)
        << shown;
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(ReadWholeFile(logPath()).find("s3cret"), std::string::npos);
}

TEST_F(SettingsTest, CreateModeWritesTheCatalogueInOrder) {
    SetConfigPath(configPath().c_str());
    ASSERT_EQ(LoadConfig(kConfigCreate), 1);
    SetLogPath(logPath().c_str());  // the default LogFile would log into the working directory
    EXPECT_EQ(Config().entryCount, 61);
    EXPECT_EQ(Written(),
              ReadWholeFile(std::string(TRANSCODE_SOURCE_DIR) + "/tests/data/default_config.cfg"));
}

struct Flags {
    int ogg, lame, shoutcast, icecast, icecast2, managed;
    bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "ogg " << f.ogg << " lame " << f.lame << " shoutcast " << f.shoutcast
               << " icecast " << f.icecast << " icecast2 " << f.icecast2 << " managed "
               << f.managed;
}

struct ApplyCase {
    const char* name;
    std::string content;
    Flags flags;
    std::vector<std::string> reports;  // stream type, destination, server type, bitrate
};

void PrintTo(const ApplyCase& test, std::ostream* out) {
    *out << test.name;
}

class AppliedSettings : public SettingsTest, public testing::WithParamInterface<ApplyCase> {};

TEST_P(AppliedSettings, SetTheFlagsAndReportTheSetup) {
    SetStreamTypeSink(&Record<kStreamType>);
    SetDestinationUrlSink(&Record<kDestination>);
    SetServerTypeSink(&Record<kServerType>);
    SetBitrateDescriptionSink(&Record<kBitrate>);
    Load(GetParam().content);
    const EngineState& e = Engine();
    const EngineSettings& s = e.settings;
    EXPECT_EQ((Flags{s.isOggVorbis, s.isLame, s.isShoutcast, s.isIcecast, s.isIcecast2,
                     s.oggBitrateManaged}),
              GetParam().flags);
    EXPECT_EQ(reports, GetParam().reports);
}

const std::string kDefaultDestination = "destination:http://localhost:8000";

INSTANTIATE_TEST_SUITE_P(
    Catalogue, AppliedSettings,
    testing::Values(ApplyCase{"Defaults",
                              "",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", kDefaultDestination, "server:Shoutcast",
                               "bitrate:128kbps/44100Hz/Stereo"}},
                    ApplyCase{"OggWithBitrateManagement",
                              "Encode=OGG\nOggBitrateQualityFlag=Bitrate",
                              {1, 0, 1, 0, 0, 1},
                              {"type:OggVorbis", kDefaultDestination, "server:Shoutcast",
                               "bitrate:(128/128/128)/Stereo/44100"}},
                    ApplyCase{"OggQuality",
                              "Encode=OGG\nOggQuality=3",
                              {1, 0, 1, 0, 0, 0},
                              {"type:OggVorbis", kDefaultDestination, "server:Shoutcast",
                               "bitrate:Quality 3/Stereo/44100"}},
                    ApplyCase{
                        "OggManagedMonoAt22050",
                        "Encode=OGG\nOggBitrateQualityFlag=Bitrate Management\nNumberChannels=1\n"
                        "Samplerate=22050\nBitrateMin=32\nBitrateMax=96",
                        {1, 0, 1, 0, 0, 1},
                        {"type:OggVorbis", kDefaultDestination, "server:Shoutcast",
                         "bitrate:(32/128/96)/Mono/22050"}},
                    ApplyCase{"LowerCaseBitrateFlagMeansQuality",
                              "Encode=OGG\nOggBitrateQualityFlag=bitrate",
                              {1, 0, 1, 0, 0, 0},
                              {"type:OggVorbis", kDefaultDestination, "server:Shoutcast",
                               "bitrate:Quality 0/Stereo/44100"}},
                    ApplyCase{"LameVariableRate",
                              "LameCBRFlag=0\nBitrateMin=64\nBitrateMax=192",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", kDefaultDestination, "server:Shoutcast",
                               "bitrate:(64/128/192)/Stereo/44100"}},
                    ApplyCase{"LameMono",
                              "NumberChannels=1",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", kDefaultDestination, "server:Shoutcast",
                               "bitrate:128kbps/44100Hz/Mono"}},
                    ApplyCase{"SixChannelsHaveNoChannelText",
                              "NumberChannels=6",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", kDefaultDestination, "server:Shoutcast",
                               "bitrate:128kbps/44100Hz/"}},
                    ApplyCase{"RatePrintedAs32Bits",
                              "Samplerate=5000000000",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", kDefaultDestination, "server:Shoutcast",
                               "bitrate:128kbps/705032704Hz/Stereo"}},
                    ApplyCase{"Icecast2",
                              "ServerType=Icecast2\nServerMountpoint=/live",
                              {0, 1, 0, 0, 1, 0},
                              {"type:MP3", "destination:http://localhost:8000/live",
                               "server:Icecast2", "bitrate:128kbps/44100Hz/Stereo"}},
                    ApplyCase{"Icecast",
                              "ServerType=Icecast\nServer=radio.example.org\nPort=8001",
                              {0, 1, 0, 1, 0, 0},
                              {"type:MP3", "destination:http://radio.example.org:8001",
                               "server:Icecast", "bitrate:128kbps/44100Hz/Stereo"}},
                    // The destination is reported before the blanks are removed.
                    ApplyCase{"DestinationBeforeBlanksAreRemoved",
                              "Server= my host\nPort=80 00",
                              {0, 1, 1, 0, 0, 0},
                              {"type:MP3", "destination:http:// my host:80 00", "server:Shoutcast",
                               "bitrate:128kbps/44100Hz/Stereo"}}),
    [](const testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

// Values the run must not use: each is an Error naming the key, no setup is reported, and the load
// fails, so the run ends before any connection.
struct RefusedCase {
    const char* name;
    std::string content;
    std::vector<std::string> errors;
};

void PrintTo(const RefusedCase& test, std::ostream* out) {
    *out << test.name;
}

class RefusedSettings : public SettingsTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettings, EndTheLoadWithAnErrorAndReportNoSetup) {
    RecordEverySlot();
    LoadRefused(GetParam().content);
    EXPECT_EQ(reports, std::vector<std::string>{});
    ExpectLogged(GetParam().errors);
    ExpectLogged({"Config file " + configPath() + " refused: the run does not start"});
}

std::string EncodeRefusal(const std::string& value) {
    return "Encode \"" + value + "\" is none of LAME, OGG, OPUS (exact spelling)";
}

std::string ServerTypeRefusal(const std::string& value) {
    return "ServerType \"" + value + "\" is none of Shoutcast, Icecast, Icecast2 (exact spelling)";
}

std::string MountRefusal(const std::string& mount, const std::string& part) {
    return "ServerMountpoint \"" + mount + "\" holds \"" + part +
           "\": a mount holds no blank, \"?\", \"&\", \"#\" or \"..\"";
}

std::string MisWrittenKey(const std::string& key, int line, const std::string& meant,
                          const std::string& how) {
    return "Key \"" + key + "\" on line " + std::to_string(line) + " is " + meant + " " + how;
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, RefusedSettings,
    testing::Values(
        RefusedCase{"EncodeInLowerCase", "Encode=ogg", {EncodeRefusal("ogg")}},
        RefusedCase{"EncodeOnlyBeginningWithO", "Encode=Opus", {EncodeRefusal("Opus")}},
        RefusedCase{"EncodeWithABlank", "Encode=OGG ", {EncodeRefusal("OGG ")}},
        RefusedCase{"EncodeAac", "Encode=AAC", {EncodeRefusal("AAC")}},
        RefusedCase{"EncodeWma", "Encode=WMA", {EncodeRefusal("WMA")}},
        RefusedCase{
            "ServerTypeInLowerCase", "ServerType=icecast2", {ServerTypeRefusal("icecast2")}},
        RefusedCase{
            "ServerTypeWithABlank", "ServerType= Icecast2", {ServerTypeRefusal(" Icecast2")}},
        RefusedCase{"ServerTypeKasterBlaster",
                    "ServerType=KasterBlaster",
                    {ServerTypeRefusal("KasterBlaster")}},
        RefusedCase{"ServerTypeWma", "ServerType=WMA", {ServerTypeRefusal("WMA")}},
        RefusedCase{"MountWithAnotherMount",
                    "ServerMountpoint=/x.mp3&mount=/other.mp3",
                    {MountRefusal("/x.mp3&mount=/other.mp3", "&")}},
        RefusedCase{
            "MountWithABlank", "ServerMountpoint=/my live", {MountRefusal("/my live", " ")}},
        RefusedCase{
            "MountWithAQuery", "ServerMountpoint=/live?x=1", {MountRefusal("/live?x=1", "?")}},
        RefusedCase{
            "MountWithAFragment", "ServerMountpoint=/live#1", {MountRefusal("/live#1", "#")}},
        RefusedCase{"MountLeavingItsFolder",
                    "ServerMountpoint=/../admin",
                    {MountRefusal("/../admin", "..")}},
        // The value is not shown: it may be a password.
        RefusedCase{"CarriageReturnInAPassword",
                    "ServerPassword=sec\rret",
                    {"Value of ServerPassword holds a control byte (0x0D at character 4)"}},
        RefusedCase{"EscapeInADescription",
                    "ServerDescription=My\x1b[2JStation",
                    {"Value of ServerDescription holds a control byte (0x1B at character 3)"}},
        RefusedCase{"TabInAHost",
                    "Server=a\tb",
                    {"Value of Server holds a control byte (0x09 at character 2)"}},
        RefusedCase{"ControlByteInANumber",
                    "BitrateNominal=128\x01",
                    {"Value of BitrateNominal holds a control byte (0x01 at character 4)"}},
        RefusedCase{"DeleteInAMount",
                    "ServerMountpoint=/li\x7F"
                    "ve",
                    {"Value of ServerMountpoint holds a control byte (0x7F at character 4)"}},
        RefusedCase{"ValueLongerThanItsField",
                    "ServerIRC=" + std::string(20, 'i'),
                    {"Value of ServerIRC too long: 20 characters, at most 19"}},
        // The table keeps 255 characters of a value, whatever its field holds.
        RefusedCase{"ValueLongerThanTheTableKeeps",
                    "SourceURL=http://" + std::string(300, 's'),
                    {"Value of SourceURL too long: 307 characters, at most 255"}},
        RefusedCase{"EveryRefusalAtOnce",
                    "Encode=ogg\nServerType=icecast\nServerMountpoint=/a b\nPort=8000\r0",
                    {EncodeRefusal("ogg"), ServerTypeRefusal("icecast"), MountRefusal("/a b", " "),
                     "Value of Port holds a control byte (0x0D at character 5)"}},
        // What was meant is plain, and the default the run would go on is not it.
        RefusedCase{"KeyWithBlanksAroundIt",
                    "ServerType = Icecast2",
                    {MisWrittenKey("ServerType ", 1, "ServerType",
                                   "with blanks around it: write ServerType=value, without "
                                   "blanks around \"=\"")}},
        RefusedCase{"KeyWithATabBeforeIt",
                    "\tServerPassword=secret",
                    {MisWrittenKey("?ServerPassword", 1, "ServerPassword",
                                   "with blanks around it: write ServerPassword=value, without "
                                   "blanks around \"=\"")}},
        RefusedCase{"KeyInOtherLetters",
                    "Server=x\nservertype=Icecast2",
                    {MisWrittenKey("servertype", 2, "ServerType",
                                   "in other letters: keys are case-sensitive")}},
        RefusedCase{"KeyInOtherLettersWithABlank",
                    "logfile =x",
                    {MisWrittenKey("logfile ", 1, "LogFile",
                                   "in other letters: keys are case-sensitive")}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The Error lines about the values go to the log the file names, where the operator looks.
TEST_F(SettingsTest, TheErrorsOfARefusedFileGoToItsLogFile) {
    const std::string early = file("early.log");
    SetLogPath(early.c_str());
    WriteContent("ServerType=icecast2");
    EXPECT_EQ(LoadConfig(kConfigNormal), 0);
    EXPECT_NE(log().find(ServerTypeRefusal("icecast2")), std::string::npos) << log();
    EXPECT_EQ(ReadWholeFile(early), "");
}

// Unless a log setting is the value refused: then the options stay in force.
TEST_F(SettingsTest, ARefusedLogSettingLeavesTheLogWhereTheOptionsPutIt) {
    const std::string early = file("early.log");
    SetLogPath(early.c_str());
    WriteWholeFile(configPath(), "LogLevel=3\x01\nLogFile=" + file("late\r.log") + "\n");
    SetConfigPath(configPath().c_str());
    EXPECT_EQ(LoadConfig(kConfigNormal), 0);
    EXPECT_EQ(std::string(GetLogPath()), early);
    EXPECT_EQ(GetLogLevel(), LOG_INFO);
    const std::string text = ReadWholeFile(early);
    EXPECT_NE(text.find("Value of LogFile holds a control byte"), std::string::npos) << text;
    EXPECT_NE(text.find("Value of LogLevel holds a control byte"), std::string::npos) << text;
}

TEST_F(SettingsTest, CreateModeLeavesARefusedFileAsItIs) {
    const std::string content = "Encode=Ogg\nCustom=1\nLogFile=" + logPath() + "\n";
    WriteWholeFile(configPath(), content);
    SetConfigPath(configPath().c_str());
    EXPECT_EQ(LoadConfig(kConfigCreate), 0);
    EXPECT_EQ(Written(), content);
    EXPECT_NE(log().find("): Config file " + configPath() + " refused: it is left as it is\n"),
              std::string::npos)
        << log();
}

// A file whose lines the reader does not take is refused before anything is applied.
TEST_F(SettingsTest, AFileWithAnOverlongLineIsNotApplied) {
    RecordEverySlot();
    const std::string early = file("early.log");
    SetLogPath(early.c_str());
    WriteWholeFile(configPath(), "LogFile=" + logPath() + "\nServerDescription=" +
                                     std::string(1004, 'A') + "ServerPassword=injected\n");
    SetConfigPath(configPath().c_str());
    EXPECT_EQ(LoadConfig(kConfigNormal), 0);
    EXPECT_EQ(reports, std::vector<std::string>{});
    EXPECT_EQ(Engine().settings.serverPassword.view(), "");
    EXPECT_EQ(std::string(GetLogPath()), early);
    const std::string text = ReadWholeFile(early);
    EXPECT_NE(text.find("): Line 2 of " + configPath() + " is longer than 1022 characters\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("): Config file " + configPath() + " refused: the run does not start\n"),
              std::string::npos)
        << text;
}

// The settings that keep a station on the air, as the engine reads them after the checks.
struct SourceSettings {
    int reconnect, timeoutSecs, retrySecs;
    std::string backupUrl, fallbackTitle;
    int pacing;
    bool operator==(const SourceSettings&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SourceSettings& s) {
    return out << "reconnect " << s.reconnect << " timeout " << s.timeoutSecs << " retry "
               << s.retrySecs << " backup \"" << s.backupUrl << "\" fallback \"" << s.fallbackTitle
               << "\" pacing " << s.pacing;
}

SourceSettings SourceSettingsOf(const EngineState& e) {
    return {e.settings.sourceReconnect,
            e.settings.sourceTimeoutSecs,
            e.settings.sourceRetrySecs,
            std::string(e.settings.sourceBackupUrl.view()),
            std::string(e.settings.fallbackTitle.view()),
            e.settings.outputPacing};
}

struct SourceCase {
    const char* name;
    std::string content;
    SourceSettings expected;
    std::string errorLine;  // the one Error line expected; empty: none at all
};

void PrintTo(const SourceCase& test, std::ostream* out) {
    *out << test.name;
}

class CheckedSourceSettings : public SettingsTest,
                              public testing::WithParamInterface<SourceCase> {};

TEST_P(CheckedSourceSettings, AreReadAndCorrected) {
    Load(GetParam().content);
    EXPECT_EQ(SourceSettingsOf(Engine()), GetParam().expected);
    const std::string text = log();
    if (GetParam().errorLine.empty()) {
        EXPECT_EQ(text.find("Error("), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("): " + GetParam().errorLine + "\n"), std::string::npos) << text;
    }
}

const SourceSettings kSourceDefaults{0, 10, 5, "", "", 1};

INSTANTIATE_TEST_SUITE_P(
    Catalogue, CheckedSourceSettings,
    testing::Values(
        SourceCase{"Defaults", "", kSourceDefaults, ""},
        SourceCase{"EverySettingChanged",
                   "SourceReconnect=1\nSourceTimeout=30\nSourceRetrySecs=60\n"
                   "SourceBackupURL=http://127.0.0.1:8001/backup\nFallbackTitle=Back soon\n"
                   "OutputPacing=0",
                   {1, 30, 60, "http://127.0.0.1:8001/backup", "Back soon", 0},
                   ""},
        // Flags keep their value, as every other flag does: the engine reads any value but 0 as 1.
        SourceCase{"FlagsKeepTheirValue",
                   "SourceReconnect=2\nOutputPacing=-1",
                   {2, 10, 5, "", "", -1},
                   ""},
        SourceCase{"OneSecondIsTheShortestAllowed",
                   "SourceTimeout=1\nSourceRetrySecs=1",
                   {0, 1, 1, "", "", 1},
                   ""},
        SourceCase{"ZeroTimeoutIsRaised",
                   "SourceTimeout=0",
                   {0, 1, 5, "", "", 1},
                   "SourceTimeout=0 is below 1 second; 1 second is used"},
        SourceCase{"TimeoutWithoutDigitsIsRaised",
                   "SourceTimeout=soon",
                   {0, 1, 5, "", "", 1},
                   "SourceTimeout=0 is below 1 second; 1 second is used"},
        SourceCase{"NegativeRetryWaitIsRaised",
                   "SourceRetrySecs=-3",
                   {0, 10, 1, "", "", 1},
                   "SourceRetrySecs=-3 is below 1 second; 1 second is used"},
        SourceCase{"HttpsBackupInCapitals",
                   "SourceBackupURL=HTTPS://backup.example.org/live",
                   {0, 10, 5, "HTTPS://backup.example.org/live", "", 1},
                   ""},
        SourceCase{"FtpBackupIsDropped", "SourceBackupURL=ftp://backup.example.org/live",
                   kSourceDefaults,
                   "SourceBackupURL \"ftp://backup.example.org/live\" is not an http:// or "
                   "https:// URL; the run has no backup source"},
        SourceCase{"CredentialsOfADroppedBackupAreNotShown",
                   "SourceBackupURL=ftp://user:s3cret@backup.example.org/live", kSourceDefaults,
                   "SourceBackupURL \"ftp://***@backup.example.org/live\" is not an http:// or "
                   "https:// URL; the run has no backup source"},
        SourceCase{"BackupWithoutSchemeIsDropped", "SourceBackupURL=127.0.0.1:8001/backup",
                   kSourceDefaults,
                   "SourceBackupURL \"127.0.0.1:8001/backup\" is not an http:// or https:// "
                   "URL; the run has no backup source"},
        SourceCase{"SchemeThatOnlyStartsLikeHttpIsDropped",
                   "SourceBackupURL=httpx://backup.example.org/", kSourceDefaults,
                   "SourceBackupURL \"httpx://backup.example.org/\" is not an http:// or "
                   "https:// URL; the run has no backup source"},
        SourceCase{"LineInIsNoBackup", "SourceBackupURL=linein", kSourceDefaults,
                   "SourceBackupURL \"linein\" is not an http:// or https:// URL; the run has "
                   "no backup source"}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// -C writes what the run uses (the corrected values), and that file reads back to the same settings
// without a complaint.
TEST_F(SettingsTest, CreateModeWritesTheCheckedSourceSettingsBackAndReadsThemAgain) {
    Load(
        "SourceTimeout=0\nSourceBackupURL=ftp://x/\nFallbackTitle=Back soon\nSourceReconnect=1\n"
        "SourceRetrySecs=30",
        kConfigCreate);
    const SourceSettings applied = SourceSettingsOf(Engine());
    EXPECT_EQ(applied, (SourceSettings{1, 1, 30, "", "Back soon", 1}));
    const std::string first = Written();
    for (const char* line :
         {"\nSourceReconnect=1\n", "\nSourceTimeout=1\n", "\nSourceRetrySecs=30\n",
          "\nSourceBackupURL=\n", "\nFallbackTitle=Back soon\n", "\nOutputPacing=1\n"}) {
        EXPECT_NE(first.find(line), std::string::npos) << line;
    }

    ResetConfigTable();
    ResetEngineState();
    SetConfigPath(configPath().c_str());
    const std::size_t errorsBefore = log().size();
    ASSERT_EQ(LoadConfig(kConfigCreate), 1);
    EXPECT_EQ(SourceSettingsOf(Engine()), applied);
    EXPECT_EQ(log().find("Error(", errorsBefore), std::string::npos) << log();
    EXPECT_EQ(Written(), first);
}

TEST_F(SettingsTest, BlanksLeaveServerAndPort) {
    Load("Server=a b c \nPort= 80 00");
    EXPECT_EQ(Engine().settings.serverHost.view(), "abc");
    EXPECT_EQ(Engine().settings.serverPort.view(), "8000");
    ASSERT_EQ(WriteConfigFile(), 1);
    EXPECT_NE(Written().find("\nServer=abc\n"), std::string::npos);
    EXPECT_NE(Written().find("\nPort=8000\n"), std::string::npos);
}

TEST_F(SettingsTest, ConvertedNumbersAreWrittenBack) {
    Load(
        "BitrateNominal=0128abc\nSamplerate=x44100\nWMAClients=7 clients\n"
        "LiveInSamplerate=48000Hz\nServerPublic= -1\nlastX=5000000000\nWMAPort=08200");
    const EngineState& engine = Engine();
    EXPECT_EQ(engine.settings.bitrateNominal, 128);
    EXPECT_EQ(engine.settings.sampleRate, 0);
    EXPECT_EQ(engine.settings.wmaClients, 7);
    EXPECT_EQ(engine.settings.lineInSampleRate, 48000);
    EXPECT_EQ(engine.settings.serverPublic, -1);
    EXPECT_EQ(engine.settings.lastX, 5000000000LL);
    EXPECT_EQ(engine.settings.wmaPort, 8200);
    ASSERT_EQ(WriteConfigFile(), 1);
    const std::string written = Written();
    for (const char* line : {"\nBitrateNominal=128\n", "\nSamplerate=0\n", "\nWMAClients=7\n",
                             "\nLiveInSamplerate=48000\n", "\nServerPublic=-1\n",
                             "\nlastX=705032704\n", "\nWMAPort=8200\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
    }
}

TEST_F(SettingsTest, UnknownKeysStayFirstWithEmptyDescriptions) {
    Load("Custom=1\nPort=9000");
    ASSERT_EQ(WriteConfigFile(), 1);
    const std::string written = Written();
    EXPECT_EQ(written.rfind("#\n#\n#\nCustom=1\n\n#\n#The port to which the stream is sent.", 0),
              0u)
        << written.substr(0, 200);
    EXPECT_EQ(Config().entryCount, 62);
}

TEST_F(SettingsTest, AWrittenFileLoadsToTheSameTable) {
    Load("Custom=x=y\nServer=a b\nBitrateNominal=96k\nEncode=OGG\nDup=1\nDup=2", kConfigCreate);
    const std::string first = Written();
    std::vector<std::string> before;
    for (int index = 0; index < Config().entryCount; ++index) {
        before.push_back(std::string(Config().entries[index].key.view()) + "=" +
                         std::string(Config().entries[index].value.view()));
    }
    ResetConfigTable();
    ASSERT_EQ(ReadConfigEntries(configPath().c_str()), 1);
    std::vector<std::string> after;
    for (int index = 0; index < Config().entryCount; ++index) {
        after.push_back(std::string(Config().entries[index].key.view()) + "=" +
                        std::string(Config().entries[index].value.view()));
    }
    EXPECT_EQ(after, before);

    ResetEngineState();
    SetConfigPath(configPath().c_str());
    ASSERT_EQ(LoadConfig(kConfigCreate), 1);
    EXPECT_EQ(Written(), first);
}

TEST_F(SettingsTest, LogSettingsTakeOverFromTheOptions) {
    SetLogLevel(LOG_DEBUG);
    const std::string early = file("early.log");
    const std::string late = file("late.log");
    SetLogPath(early.c_str());
    StationConfig().Set("LogLevel", 2).Set("LogFile", late).Write(configPath());
    SetConfigPath(configPath().c_str());
    LoadConfig(kConfigNormal);
    EXPECT_EQ(GetLogLevel(), 2);
    EXPECT_EQ(std::string(GetLogPath()), late);
    LogMessage(LOG_INFO, kLogEngine, __LINE__, "after loading");
    LogMessage(LOG_DEBUG, kLogEngine, __LINE__, "hidden");
    EXPECT_NE(ReadWholeFile(late).find("after loading"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(late).find("hidden"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(early).find("after loading"), std::string::npos);
}

TEST_F(SettingsTest, WithoutLogKeysTheDefaultsReplaceTheOptions) {
    SetLogLevel(LOG_DEBUG);
    StationConfig().Set("Server", "x").Write(configPath());
    SetConfigPath(configPath().c_str());
    LoadConfig(kConfigNormal);
    const int level = GetLogLevel();
    const std::string path = GetLogPath();
    SetLogPath(logPath().c_str());
    EXPECT_EQ(level, 1);
    EXPECT_EQ(path, "zembrilv2.log");
}

// Every text key with a value one character longer than its field holds (or than the table keeps):
// each is named with what would fit, and the run does not start on cut values. Nothing is
// written outside a field on the way (the sanitizer build checks that).
TEST_F(SettingsTest, OverlongValuesAreRefused) {
    struct TextField {
        const char* key;
        std::size_t room;
    };
    const std::vector<TextField> fields = {
        {"SourceURL", 255},      {"Server", 255},          {"Port", 9},
        {"ServerPassword", 255}, {"ServerIRC", 19},        {"ServerAIM", 19},
        {"ServerICQ", 19},       {"ServerStreamURL", 255}, {"ServerDescription", 255},
        {"ServerGenre", 99},     {"ServerMountpoint", 99}, {"Encode", 255},
        {"WMAMode", 24},         {"OggQuality", 27},       {"OggBitrateQualityFlag", 39},
        {"LameVBRMode", 39},     {"ServerType", 26},       {"AdvRecDevice", 255},
        {"LockMetadata", 255},   {"SaveDirectory", 255},   {"AACQuality", 24},
        {"AACCutoff", 34},       {"FallbackTitle", 255},   {"SourceBackupURL", 255},
        {"BitrateNominal", 255}, {"WMAPort", 255},
    };
    std::string content;
    for (const TextField& field : fields) {
        content += std::string(field.key) + "=" + std::string(field.room + 1, '9') + "\n";
    }
    LoadRefused(content);
    for (const TextField& field : fields) {
        const std::string error = "): Value of " + std::string(field.key) +
                                  " too long: " + std::to_string(field.room + 1) +
                                  " characters, at most " + std::to_string(field.room) + "\n";
        EXPECT_NE(log().find(error), std::string::npos) << field.key;
    }
    EXPECT_EQ(Engine().settings.serverPort.view(), "999999999");
}

// A value that fits exactly is taken whole.
TEST_F(SettingsTest, ValuesThatFitTheirFieldsAreTakenWhole) {
    Load("Port=" + std::string(9, '8') + "\nServerIRC=" + std::string(19, 'i') +
         "\nServerPassword=" + std::string(255, 'p'));
    EXPECT_EQ(Engine().settings.serverPort.view(), std::string(9, '8'));
    EXPECT_EQ(Engine().settings.serverIrc.view(), std::string(19, 'i'));
    EXPECT_EQ(Engine().settings.serverPassword.view(), std::string(255, 'p'));
    EXPECT_EQ(log().find("Error("), std::string::npos) << log();
}

// Each key reaches its own field and comes back from it: text keys carry their own name, integer
// keys a number of their own.
TEST_F(SettingsTest, EveryKeySetsItsOwnFieldAndIsWrittenBackFromIt) {
    const EngineState& e = Engine();
    struct KeyField {
        std::string key;
        bool isText;
        std::function<std::string()> field;
        std::string textValue;  // the key itself unless the key checks its value
    };
    auto text = [](const char* key, const auto& field, std::string value = "") {
        return KeyField{key, true, [&field] { return std::string(field.view()); },
                        value.empty() ? std::string(key) : value};
    };
    auto number = [](const char* key, const auto& field) {
        return KeyField{key, false, [&field] { return std::to_string(field); }, ""};
    };
    const std::vector<KeyField> keys = {
        text("SourceURL", e.settings.sourceUrl),
        text("Server", e.settings.serverHost),
        text("Port", e.settings.serverPort),
        text("ServerPassword", e.settings.serverPassword),
        number("ServerPublic", e.settings.serverPublic),
        text("ServerIRC", e.settings.serverIrc),
        text("ServerAIM", e.settings.serverAim),
        text("ServerICQ", e.settings.serverIcq),
        text("ServerStreamURL", e.settings.serverStreamUrl),
        text("ServerDescription", e.settings.serverDescription),
        text("ServerGenre", e.settings.serverGenre),
        text("ServerMountpoint", e.settings.serverMountpoint),
        number("AutomaticReconnect", e.settings.autoReconnect),
        number("AutomaticReconnectSecs", e.settings.reconnectSecs),
        text("Encode", e.settings.encodeFormat, "OGG"),
        number("WMAPort", e.settings.wmaPort),
        number("WMAClients", e.settings.wmaClients),
        text("WMAMode", e.settings.wmaMode),
        number("BitrateNominal", e.settings.bitrateNominal),
        number("BitrateMin", e.settings.bitrateMin),
        number("BitrateMax", e.settings.bitrateMax),
        number("NumberChannels", e.settings.channels),
        text("OggQuality", e.settings.oggQuality),
        number("Samplerate", e.settings.sampleRate),
        text("OggBitrateQualityFlag", e.settings.oggBitrateQualityText),
        number("LameCBRFlag", e.settings.lameCbrFlag),
        number("LameQuality", e.settings.lameQuality),
        number("LameCopywrite", e.settings.lameCopywrite),
        number("LameOriginal", e.settings.lameOriginal),
        number("LameStrictISO", e.settings.lameStrictIso),
        number("LameDisableReservior", e.settings.lameDisableReservoir),
        text("LameVBRMode", e.settings.lameVbrMode),
        number("LameLowpassfreq", e.settings.lameLowpassFreq),
        number("LameHighpassfreq", e.settings.lameHighpassFreq),
        text("ServerType", e.settings.serverType, "Icecast"),
        text("AdvRecDevice", e.settings.lineInDevice),
        number("LiveInSamplerate", e.settings.lineInSampleRate),
        number("lastX", e.settings.lastX),
        number("lastY", e.settings.lastY),
        number("showVU", e.settings.showVu),
        number("LineInFlag", e.settings.lineInFlag),
        text("LockMetadata", e.settings.lockedMetadata),
        number("LockMetadataFlag", e.settings.lockMetadataFlag),
        text("SaveDirectory", e.settings.saveDirectory),
        number("SaveDirectoryFlag", e.settings.saveArchives),
        number("LogLevel", e.settings.logLevel),
        number("SaveAsWAV", e.settings.saveAsWav),
        text("AACQuality", e.settings.aacQuality),
        text("AACCutoff", e.settings.aacCutoff),
        number("SourceReconnect", e.settings.sourceReconnect),
        number("SourceTimeout", e.settings.sourceTimeoutSecs),
        number("SourceRetrySecs", e.settings.sourceRetrySecs),
        text("SourceBackupURL", e.settings.sourceBackupUrl, "http://SourceBackupURL/"),
        text("FallbackTitle", e.settings.fallbackTitle),
        number("OutputPacing", e.settings.outputPacing),
        number("StatusPort", e.settings.statusPort),
        text("StatusAddress", e.settings.statusAddress),
        number("LevelLogSecs", e.settings.levelLogSecs),
        number("SilenceSecs", e.settings.silenceSecs),
        number("SilenceThreshold", e.settings.silenceThreshold),
    };
    std::string content;
    std::vector<std::string> values;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const std::string& key = keys[index].key;
        values.push_back(keys[index].isText ? keys[index].textValue : std::to_string(1000 + index));
        content += key + "=" + values.back() + "\n";
    }
    Load(content);
    SetLogLevel(LOG_INFO);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        EXPECT_EQ(keys[index].field(), values[index]) << keys[index].key;
    }
    EXPECT_EQ(Engine().settings.logFile.view(), logPath());
    ASSERT_EQ(WriteConfigFile(), 1);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        EXPECT_NE(Written().find("\n" + keys[index].key + "=" + values[index] + "\n"),
                  std::string::npos)
            << keys[index].key;
    }
}

// Without the lookups, the store-back appends the keys in its own order.
TEST_F(SettingsTest, StoreBackOrderForKeysNotYetInTheTable) {
    SetConfigPath(configPath().c_str());
    ASSERT_EQ(WriteConfigFile(), 1);
    ASSERT_EQ(Config().entryCount, 61);
    std::vector<std::string> keys;
    for (int index = 36; index < 41; ++index) keys.emplace_back(Config().entries[index].key.view());
    for (int index = 45; index < 48; ++index) keys.emplace_back(Config().entries[index].key.view());
    for (int index = 49; index < 61; ++index) keys.emplace_back(Config().entries[index].key.view());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "LiveInSamplerate", "LineInFlag", "lastX", "lastY", "showVU", "LogLevel",
                        "SaveAsWAV", "LogFile", "AACCutoff", "SourceReconnect", "SourceTimeout",
                        "SourceRetrySecs", "SourceBackupURL", "FallbackTitle", "OutputPacing",
                        "StatusPort", "StatusAddress", "LevelLogSecs", "SilenceSecs", "SilenceThreshold"}));
}

// However many other entries a file holds, the keys this program reads are read: unknown entries
// take only the places the table has beside them, and those beyond are counted in one Error.
TEST_F(SettingsTest, ManyUnknownEntriesNeverHideTheKeysThisProgramReads) {
    std::string content;
    for (int index = 0; index < 150; ++index) content += "Extra" + std::to_string(index) + "=1\n";
    content += "ServerType=Icecast2\nServer=radio.example.org\nServerPassword=secret";
    // Line 154 is empty, 155 the LogFile of Load.
    Load(content);
    EXPECT_EQ(Engine().settings.serverHost.view(), "radio.example.org");
    EXPECT_EQ(Engine().settings.serverPassword.view(), "secret");
    EXPECT_EQ(Engine().settings.isIcecast2, 1);
    EXPECT_EQ(Engine().settings.logFile.view(), logPath());
    // Every other key at its default.
    EXPECT_EQ(Engine().settings.aacQuality.view(), "100");
    EXPECT_EQ(Engine().settings.logLevel, 1);
    EXPECT_EQ(Engine().settings.lineInDevice.view(), "/dev/dsp");
    EXPECT_EQ(Config().entryCount, kConfigTableCapacity);
    const std::string text = log();
    EXPECT_NE(text.find("): Too many config entries: 111 more, from line 40 on, are not read (the "
                        "table holds 100, with room kept for every key this program reads)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("): Unknown key \"Extra38\"\n"), std::string::npos);
    EXPECT_EQ(text.find("Extra39"), std::string::npos);
    EXPECT_EQ(text.find("ignoring"), std::string::npos) << text;
}

// Written back, the file would lose the entries the table had no room for.
TEST_F(SettingsTest, CreateModeLeavesAFileWithEntriesWithoutRoomAsItIs) {
    std::string content;
    for (int index = 0; index < 50; ++index) content += "Extra" + std::to_string(index) + "=1\n";
    content += "LogFile=" + logPath() + "\n";
    WriteWholeFile(configPath(), content);
    SetConfigPath(configPath().c_str());
    EXPECT_EQ(LoadConfig(kConfigCreate), 0);
    EXPECT_EQ(Written(), content);
    EXPECT_NE(log().find("): Too many config entries: 11 more, from line 40 on, are not read"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("refused: it is left as it is\n"), std::string::npos) << log();
}

TEST_F(SettingsTest, AMissingFileFailsTheLoadInNormalModeAndCreatesNothing) {
    const std::string missing = file("missing.cfg");
    RecordEverySlot();
    SetLogLevel(LOG_ERROR);
    SetConfigPath(missing.c_str());
    EXPECT_EQ(LoadConfig(kConfigNormal), 0);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    // Nothing was applied: no status line, the log still where the options put it.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(Engine().settings.bitrateNominal, 0);
    EXPECT_NE(log().find("): Cannot open config file " + missing + ": No such file or directory\n"),
              std::string::npos);
}

TEST_F(SettingsTest, CreateModeMakesAMissingFileWithoutAnError) {
    // In a child in the test directory: the defaults move the log to "zembrilv2.log" there.
    const ChildResult result = RunInChild([&] {
        if (chdir(file("").c_str()) != 0) _exit(3);
        SetConfigPath("new.cfg");
        _exit(LoadConfig(kConfigCreate) == 1 ? 0 : 4);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(access(file("new.cfg").c_str(), F_OK), 0);
    EXPECT_EQ(log().find("Error("), std::string::npos) << log();
}

TEST_F(SettingsTest, AFileThatCannotBeReadIsNeverOverwritten) {
    // A directory stands for any file that exists but cannot be read (root reads every file).
    const std::string unreadable = file("dir.cfg");
    ASSERT_EQ(mkdir(unreadable.c_str(), 0755), 0);
    for (const int mode : {kConfigNormal, kConfigCreate}) {
        SetConfigPath(unreadable.c_str());
        EXPECT_EQ(LoadConfig(mode), 0);
    }
    const std::string line = "): Cannot open config file " + unreadable + ": Is a directory\n";
    const std::size_t first = log().find(line);
    ASSERT_NE(first, std::string::npos) << log();
    EXPECT_NE(log().find(line, first + 1), std::string::npos) << log();
}

TEST_F(SettingsTest, UnknownKeysAreNamedWithTheKeyTheyResemble) {
    Load("ServerPasword=secret\nlogfil=y\nNoSuchThing=1\nNo\x1b[2JSuch=1\n");
    ExpectLogged({"Unknown key \"ServerPasword\" (did you mean \"ServerPassword\"?)",
                  "Unknown key \"logfil\" (did you mean \"LogFile\"?)",
                  "Unknown key \"NoSuchThing\"", "Unknown key \"No?[2JSuch\""});
    // Every entry is still written back.
    ASSERT_EQ(WriteConfigFile(), 1);
    EXPECT_NE(Written().find("\nServerPasword=secret\n"), std::string::npos);
    EXPECT_NE(Written().find("\nNo\x1b[2JSuch=1\n"), std::string::npos);
}

// The first of two values is the one used, as always; the second is named, with both lines.
TEST_F(SettingsTest, KeysGivenTwiceAreNamedWithBothLines) {
    Load("Port=8000\nServerType=Icecast2\nPort=8001\nDup=1\nDup=2\nPort=8002\n");
    EXPECT_EQ(Engine().settings.serverPort.view(), "8000");
    ExpectLogged({"Key \"Port\" given twice, on lines 1 and 3; the value of line 1 is used",
                  "Key \"Port\" given twice, on lines 1 and 6; the value of line 1 is used",
                  "Key \"Dup\" given twice, on lines 4 and 5; the value of line 4 is used"});
    const std::string text = log();
    // An unknown key is named once, and a known key given twice is no unknown key.
    EXPECT_EQ(text.find("Unknown key \"Dup\""), text.rfind("Unknown key \"Dup\""));
    EXPECT_EQ(text.find("Unknown key \"Port\""), std::string::npos);
    ASSERT_EQ(WriteConfigFile(), 1);
    EXPECT_NE(Written().find("\nDup=1\n\n#\n#\n#\nDup=2\n"), std::string::npos);
}

// A look-up of keys the catalogue does not hold is a fault of the code that asks; it is named.
TEST_F(SettingsTest, ALookUpOutsideTheCatalogueSaysWhatWentWrong) {
    EXPECT_EQ(LookUpSettings("NoSuchKey", "Port"), 0);
    EXPECT_EQ(LookUpSettings("Server", "Nope"), 0);
    EXPECT_EQ(LookUpSettings("Port", "Server"), 0);
    EXPECT_EQ(Config().entryCount, 0);
    ExpectLogged({"Settings look-up: \"NoSuchKey\" is no key of the settings catalogue",
                  "Settings look-up: \"Nope\" is no key of the settings catalogue",
                  "Settings look-up: \"Port\" comes after \"Server\" in the settings catalogue"});
    EXPECT_EQ(LookUpSettings("Server", "Port"), 1);
    EXPECT_EQ(Config().entryCount, 2);
}

TEST_F(SettingsTest, AnEmptyPathMeansTranscoderCfg) {
    const ChildResult result = RunInChild([&] {
        if (chdir(file("").c_str()) != 0) _exit(3);
        SetConfigPath("");
        LoadConfig(kConfigCreate);
        _exit(Engine().settings.configPath == "transcoder.cfg" ? 0 : 4);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(access(file("transcoder.cfg").c_str(), F_OK), 0);
}

TEST_F(SettingsTest, AnOverlongPathIsRefused) {
    EXPECT_EQ(SetConfigPath(std::string(254, 'a').c_str()), 1);
    EXPECT_EQ(SetConfigPath(std::string(300, 'a').c_str()), 0);
    EXPECT_TRUE(Engine().settings.configPath.empty());
    EXPECT_NE(log().find("Config file path too long (300 characters, at most 254)"),
              std::string::npos);
}

TEST_F(SettingsTest, WritingToAnUnwritablePathFails) {
    Load("");
    SetConfigPath(file("no-such-dir/x.cfg").c_str());
    EXPECT_EQ(WriteConfigFile(), 0);
    EXPECT_NE(log().find("): Cannot write config file " + file("no-such-dir/x.cfg") +
                         ": No such file or directory\n"),
              std::string::npos);
}

}  // namespace
