// Text encoders for the requests sent to streaming servers: Base64 for the HTTP Basic credential,
// percent-encoding for the password and the song title in an admin request's query string; the
// printable form of network text for status and log lines; and the charset and control-byte
// clean-up of song titles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Standard RFC 4648 alphabet with "=" padding and no line breaks; "" for "".
std::string Base64Encode(std::string_view text);

// Percent-encodes the text in `input` (up to its first zero byte, or its whole size) and leaves the
// result in both buffers, each zero-filled after the text: a caller that still needs the original
// passes a copy. Encoded as "%XX" (upper-case hex): % ; / ? : @ & = + space " # < > ! * ' ( ) ,
// and the control bytes 1 to 31 and 127 (so a title cannot inject a line break into a request).
// Every other byte, UTF-8 included, passes unchanged.
//
// Nothing is written past either buffer: the result holds at most min(inputSize, outputSize) - 1
// characters, and an encoding that does not fit is cut before the first character that does not
// fit whole, never inside a "%XX". Returns 1 when the whole text was encoded, 0 when it was cut.
int PercentEncode(char* input, std::size_t inputSize, char* output, std::size_t outputSize);

// The text with each control byte (1 to 31 and 127) shown as '?', for status and log lines that
// carry text from the network (titles, station names): a line break in a title must not forge a
// log line, nor an escape sequence steer the operator's terminal. Other bytes pass unchanged.
std::string PrintableText(std::string_view text);

// A URL as status and log lines show it: PrintableText, with the user name and password of its
// authority ("http://user:secret@host/") shown as "***" ("http://***@host/"), so that a station's
// credentials never reach a console, a log or a journal. Text that is no URL passes as
// PrintableText shows it.
std::string MaskedUrl(std::string_view url);

// True when the text is well-formed UTF-8: no stray continuation bytes, no cut sequences, no
// over-long forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// True when the text holds a byte above 127, that is more than plain ASCII.
bool HasNonAsciiByte(std::string_view text);

// The text read as Windows-1252 (which includes Latin-1's printable range), written as UTF-8.
// The five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) are left out.
std::string Windows1252ToUtf8(std::string_view text);

// The text as UTF-8: unchanged when it already is valid UTF-8, otherwise read as Windows-1252 (the
// usual charset of stations that do not send UTF-8).
std::string AsUtf8(std::string_view text);

// The text without control bytes (1 to 31 and 127): each run of them becomes one blank. For
// titles, which go to servers and from there to every listener's player.
std::string WithoutControlBytes(std::string_view text);

// The text without the blanks (spaces and tabs) at its two ends.
std::string_view TrimBlanks(std::string_view text);
