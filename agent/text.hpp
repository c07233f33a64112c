// Small text helpers for the formats the log lines use.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vaultmere {

// A text in double quotes with backslash escapes for '"', '\\' and control
// characters (\n, \t, \r, ... and \xNN for the rest); characters that are
// not seen but change how the text reads (bidirectional controls, line and
// paragraph separators, zero-width and other invisible format characters)
// as \uXXXX or \UXXXXXXXX, as C1 controls are. Printable characters,
// non-ASCII included, stay as they are.
std::string quote(std::string_view s);

// Text that came from outside (a service reply, a file name) made safe for one
// log line, a status text or a menu title: control characters, invisible and
// bidirectional format characters, and bytes that are not UTF-8 escaped as
// `quote` escapes them (without the quotes), and the result cut to at most
// `max_bytes` bytes (whole characters) plus "\u2026".
std::string displayText(std::string_view s, std::size_t max_bytes = 200);

// The agent's own message with outside text in it, for a dialog: each line
// as `displayText` shows it, uncut, the line feeds between them kept.
std::string displayLines(std::string_view s);

// ASCII letter case folding; other bytes are left as they are.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// The shortest decimal form of a number: 2 -> "2", 0.5 -> "0.5", 60 -> "60".
std::string formatG(double d);

// A number with exactly one decimal: 2 -> "2.0".
std::string formatFixed1(double d);

enum class NumberLayout { scientific, fixed };

// The fewest decimal digits that read back as the same double, laid out as
// Go's strconv.FormatFloat(d, 'e' or 'f', -1, 64) lays them out: "1e-07",
// "2.5e+20"; "0.0000001", "250000000000000000000" (a large number is its
// shortest digits followed by zeros, not its exact value). d must be finite.
std::string formatShortest(double d, NumberLayout layout);

// The whole text read as one decimal floating-point number, with
// std::from_chars's general-format rules: an optional "-" (no "+"),
// "inf", "infinity" and "nan" in any letter case. Fails with
// std::errc::invalid_argument when the text is not such a number, and with
// std::errc::result_out_of_range when its value is too large for a double or
// so small that it becomes zero.
std::expected<double, std::errc> parseDouble(std::string_view s);

// White space (blank, tab, newline, carriage return, vertical tab, form feed)
// removed from both ends.
std::string_view trimSpace(std::string_view s);

// Decodes one UTF-8 sequence at s[i]: gives its length and code point, or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace vaultmere
