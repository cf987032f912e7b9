// Base64 and percent-encoding: test vectors, the bytes that are and are not encoded, and the
// buffer contract of PercentEncode (both buffers get the result, nothing is written past either);
// the charset and control-byte clean-up of titles.
#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int index = 0; index < times; ++index) repeated += text;
    return repeated;
}

// Readable test names: control and non-ASCII bytes as \xNN.
std::string Escaped(const std::string& text) {
    std::string escaped;
    for (const unsigned char c : text) {
        if (c < 32 || c >= 127) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            escaped += hex;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

struct Base64Case {
    std::string text;
    std::string encoded;
};

void PrintTo(const Base64Case& test, std::ostream* out) {
    *out << '"' << Escaped(test.text) << '"';
}

class Base64 : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesTheStandardAlphabetWithPadding) {
    EXPECT_EQ(Base64Encode(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64,
    testing::Values(Base64Case{"", ""}, Base64Case{"a", "YQ=="}, Base64Case{"ab", "YWI="},
                    Base64Case{"abc", "YWJj"}, Base64Case{"f", "Zg=="}, Base64Case{"fo", "Zm8="},
                    Base64Case{"foo", "Zm9v"}, Base64Case{"foob", "Zm9vYg=="},
                    Base64Case{"fooba", "Zm9vYmE="}, Base64Case{"foobar", "Zm9vYmFy"},
                    Base64Case{"source:hackme", "c291cmNlOmhhY2ttZQ=="},
                    Base64Case{"\xff\xfe\xfd", "//79"}, Base64Case{"\xfb\xff", "+/8="},
                    Base64Case{std::string(1, '\0'), "AA=="},
                    Base64Case{std::string(57, 'x'), Repeat("eHh4", 19)}));

// Encodes through buffers of the given sizes and returns what the output buffer holds.
struct Encoded {
    std::string input;   // the input buffer's text afterwards
    std::string output;  // the output buffer's text afterwards
    int result;
};

Encoded Encode(const std::string& text, std::size_t inputSize, std::size_t outputSize) {
    std::vector<char> input(inputSize, '\0');
    std::memcpy(input.data(), text.data(), std::min(text.size(), inputSize));
    std::vector<char> output(outputSize, '\0');
    const int result = PercentEncode(input.data(), inputSize, output.data(), outputSize);
    return {std::string(input.data(), strnlen(input.data(), inputSize)),
            std::string(output.data(), strnlen(output.data(), outputSize)), result};
}

struct PercentCase {
    std::string text;
    std::string encoded;
};

void PrintTo(const PercentCase& test, std::ostream* out) {
    *out << '"' << Escaped(test.text) << '"';
}

class Percent : public testing::TestWithParam<PercentCase> {};

TEST_P(Percent, EncodesIntoBothBuffers) {
    const Encoded encoded = Encode(GetParam().text, 1024, 1024);
    EXPECT_EQ(encoded.output, GetParam().encoded);
    EXPECT_EQ(encoded.input, GetParam().encoded);
    EXPECT_EQ(encoded.result, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Percent,
    testing::Values(PercentCase{"Artist - Title", "Artist%20-%20Title"},
                    PercentCase{"100%", "100%25"}, PercentCase{"%20", "%2520"},
                    PercentCase{"a&b=c+d", "a%26b%3Dc%2Bd"},
                    PercentCase{"~user/x.y", "~user%2Fx.y"}, PercentCase{"\xc3\xa9", "\xc3\xa9"},
                    PercentCase{"", ""},
                    PercentCase{";/?:@&=+ \"#<>!*'(),",
                                "%3B%2F%3F%3A%40%26%3D%2B%20%22%23%3C%3E%21%2A%27%28%29%2C"},
                    PercentCase{"-._~$[]\\^`{|}", "-._~$[]\\^`{|}"},
                    PercentCase{"a\r\nX: y", "a%0D%0AX%3A%20y"},
                    PercentCase{"\t\x01\x1f\x7f", "%09%01%1F%7F"},
                    PercentCase{"\x80\xff", "\x80\xff"}));

// Every byte from 1 to 255 on its own: encoded exactly when it is one of the listed characters
// or a control byte.
TEST(PercentEncoding, EncodesExactlyTheListedAndControlBytes) {
    const std::string listed = "%;/?:@&=+ \"#<>!*'(),";
    for (int byte = 1; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        const bool encodes = byte < 32 || byte == 127 || listed.find(text) != std::string::npos;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        EXPECT_EQ(Encode(text, 8, 8).output, encodes ? std::string(hex) : text) << byte;
    }
}

TEST(PercentEncoding, ClearsBothBuffersAfterTheText) {
    char input[32];
    std::memset(input, 'q', sizeof input);
    std::memcpy(input, "a b", 4);
    char output[32] = {};
    ASSERT_EQ(PercentEncode(input, sizeof input, output, sizeof output), 1);
    EXPECT_STREQ(input, "a%20b");
    for (std::size_t at = 5; at < sizeof input; ++at) EXPECT_EQ(input[at], '\0') << at;
    EXPECT_EQ(std::memcmp(input, output, sizeof input), 0);
}

// The result is cut before the first character that does not fit whole into both buffers, and
// nothing is written past either buffer (guard bytes on both sides stay as they were).
TEST(PercentEncoding, NeverWritesPastEitherBuffer) {
    const std::string text = "a b%c/d\xc3\xa9 e&f==g";
    const std::string full = Encode(text, 256, 256).output;
    std::vector<std::size_t> boundaries = {0};  // encoded lengths at character boundaries
    for (const char c : text) {
        const std::string one = Encode(std::string(1, c), 8, 8).output;
        boundaries.push_back(boundaries.back() + one.size());
    }
    constexpr std::size_t kGuard = 16;
    for (std::size_t inputSize = 0; inputSize <= 40; ++inputSize) {
        for (std::size_t outputSize = 0; outputSize <= 40; ++outputSize) {
            std::vector<char> input(inputSize + 2 * kGuard, '!');
            std::vector<char> output(outputSize + 2 * kGuard, '!');
            std::memset(input.data() + kGuard, 0, inputSize);
            std::memcpy(input.data() + kGuard, text.data(), std::min(text.size(), inputSize));
            std::memset(output.data() + kGuard, 0, outputSize);
            const int result =
                PercentEncode(input.data() + kGuard, inputSize, output.data() + kGuard, outputSize);

            for (std::size_t at = 0; at < kGuard; ++at) {
                ASSERT_EQ(input[at], '!');
                ASSERT_EQ(input[kGuard + inputSize + at], '!');
                ASSERT_EQ(output[at], '!');
                ASSERT_EQ(output[kGuard + outputSize + at], '!');
            }
            const std::size_t room = std::min(inputSize, outputSize);
            const std::string got(output.data() + kGuard,
                                  strnlen(output.data() + kGuard, outputSize));
            // What the input buffer held: the text, cut to its size when it had no room for the
            // zero.
            const std::size_t readable = std::min(text.size(), inputSize);
            const std::string expectedFull = Encode(text.substr(0, readable), 256, 256).output;
            std::size_t expectedLength = 0;
            for (std::size_t index = 0; index <= readable; ++index) {
                if (room > 0 && boundaries[index] <= room - 1) expectedLength = boundaries[index];
            }
            ASSERT_EQ(got, expectedFull.substr(0, expectedLength))
                << "sizes " << inputSize << "/" << outputSize;
            if (inputSize > 0) {
                ASSERT_EQ(std::string(input.data() + kGuard), got);
            }
            ASSERT_EQ(result, expectedLength == expectedFull.size() ? 1 : 0)
                << "sizes " << inputSize << "/" << outputSize;
        }
    }
    EXPECT_EQ(full, "a%20b%25c%2Fd\xc3\xa9%20e%26f%3D%3Dg");
}

TEST(PercentEncoding, APasswordOfPercentSignsIsCutAtAWholeCode) {
    // The title-update caller's password buffers: 256 bytes in, 255 out.
    const Encoded encoded = Encode(std::string(255, '%'), 256, 255);
    EXPECT_EQ(encoded.result, 0);
    const std::string expected = Repeat("%25", 84);
    EXPECT_EQ(encoded.output, expected);
    EXPECT_EQ(encoded.input, expected);
}

TEST(PercentEncoding, AnInputWithoutItsZeroIsReadOnlyToItsSize) {
    char input[4] = {'a', 'b', 'c', 'd'};
    char output[16] = {};
    EXPECT_EQ(PercentEncode(input, sizeof input, output, sizeof output), 0);
    EXPECT_STREQ(output, "abc");  // three characters and the zero fill the input buffer
}

// ---- titles: UTF-8 or Windows-1252, and control bytes ----

struct CharsetCase {
    std::string text;
    bool validUtf8;
    std::string asUtf8;
};

void PrintTo(const CharsetCase& test, std::ostream* out) {
    *out << '"' << Escaped(test.text) << '"';
}

class Charset : public testing::TestWithParam<CharsetCase> {};

TEST_P(Charset, ValidUtf8StaysAndAnythingElseIsReadAsWindows1252) {
    EXPECT_EQ(IsValidUtf8(GetParam().text), GetParam().validUtf8);
    EXPECT_EQ(AsUtf8(GetParam().text), GetParam().asUtf8);
    EXPECT_TRUE(IsValidUtf8(AsUtf8(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(
    Titles, Charset,
    testing::Values(
        CharsetCase{"", true, ""}, CharsetCase{"Plain ASCII", true, "Plain ASCII"},
        CharsetCase{"Mot\xC3\xB6rhead \xE2\x80\x93 Ace", true, "Mot\xC3\xB6rhead \xE2\x80\x93 Ace"},
        CharsetCase{"\xE3\x81\x82 \xF0\x9F\x8E\xB5", true, "\xE3\x81\x82 \xF0\x9F\x8E\xB5"},
        // Latin-1 letters, and the Windows-1252 quotes, dash and euro sign.
        CharsetCase{"Mot\xF6rhead", false, "Mot\xC3\xB6rhead"},
        CharsetCase{"\x93Hi\x94 \x96 \x80", false,
                    "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 \xE2\x82\xAC"},
        // Bytes Windows-1252 leaves undefined are left out.
        CharsetCase{"a\x81\x8D\x8F\x90\x9D\xFF", false, "a\xC3\xBF"},
        // What UTF-8 forbids: a cut sequence, a stray continuation, over-long forms,
        // surrogates, code points above U+10FFFF.
        CharsetCase{"\xC3", false, "\xC3\x83"}, CharsetCase{"\xA9", false, "\xC2\xA9"},
        CharsetCase{"\xC0\xAF", false, "\xC3\x80\xC2\xAF"},
        CharsetCase{"\xE0\x80\xAF", false, "\xC3\xA0\xE2\x82\xAC\xC2\xAF"},
        CharsetCase{"\xED\xA0\x80", false, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        CharsetCase{"\xF4\x90\x80\x80", false, "\xC3\xB4\xE2\x82\xAC\xE2\x82\xAC"}));

TEST(TitleText, EachRunOfControlBytesBecomesOneBlank) {
    EXPECT_EQ(WithoutControlBytes("Artist\r\n- Song"), "Artist - Song");
    EXPECT_EQ(WithoutControlBytes("\x1B[1mBold\x07"), " [1mBold ");
    EXPECT_EQ(WithoutControlBytes("a\tb\x7F\x01"
                                  "c"),
              "a b c");
    // UTF-8 bytes above 127 are no control bytes.
    EXPECT_EQ(WithoutControlBytes("Caf\xC3\xA9 \xC2\x85"), "Caf\xC3\xA9 \xC2\x85");
    EXPECT_EQ(WithoutControlBytes(""), "");
}

// ---- URLs in status and log lines ----

TEST(UrlText, CredentialsAreMaskedAndNothingElseChanges) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@radio.example:8000/live", "http://***@radio.example:8000/live"},
        {"https://token@radio.example/", "https://***@radio.example/"},
        {"http://user:p@ss@radio.example/x", "http://***@radio.example/x"},  // the last '@'
        {"user:secret@radio.example/live", "***@radio.example/live"},  // libcurl's default scheme
        {"http://user:secret@radio.example?x", "http://***@radio.example?x"},
        {"http://user:secret@radio.example#x", "http://***@radio.example#x"},
        {"http://user:secret@radio.example", "http://***@radio.example"},
        // An '@' past the authority is no credential.
        {"http://radio.example/a@b?mail=x@y", "http://radio.example/a@b?mail=x@y"},
        {"http://radio.example:8000/live", "http://radio.example:8000/live"},
        {"/relative@path", "/relative@path"},
        {"linein", "linein"},
        {"", ""},
        // Control bytes are shown as PrintableText shows them, in and around the credentials.
        {"http://us\ner:x@host/\r\n", "http://***@host/??"},
        {"http://host/\x1b[2J", "http://host/?[2J"},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(MaskedUrl(url), shown) << url;
    }
}

}  // namespace
