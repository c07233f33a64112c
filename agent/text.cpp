#include "text.hpp"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vaultmere {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t min = 0;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    n = 2;
    cp = c0 & 0x1f;
    min = 0x80;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    n = 3;
    cp = c0 & 0x0f;
    min = 0x800;
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    n = 4;
    cp = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

namespace {

// Characters that change how the text around them reads without being seen:
// bidirectional embeddings, overrides and isolates (a name ending in U+202E
// "gpj.exe" reads as "exe.jpg"), the line and paragraph separators that some
// views break lines at, and the zero-width and other invisible format
// characters. A name from the service that holds one is shown with it
// escaped, as a control character is.
bool isHiddenFormatChar(char32_t cp) {
  return cp == 0x00ad || cp == 0x034f || cp == 0x061c || cp == 0x115f || cp == 0x1160 ||
         cp == 0x17b4 || cp == 0x17b5 || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0x3164 ||
         cp == 0xfeff || cp == 0xffa0 || (cp >= 0xfff9 && cp <= 0xfffb) ||
         (cp >= 0x1d173 && cp <= 0x1d17a) || (cp >= 0xe0000 && cp <= 0xe007f);
}

void appendCodePointEscape(std::string& out, char32_t cp) {
  const bool wide = cp > 0xffff;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

// Escapes control characters and bytes that are not UTF-8 as `quote` does;
// with `quotes`, also '"' and '\\'. Stops before the first character that
// would take `out` past `limit` bytes and says whether it did.
bool appendEscaped(std::string& out, std::string_view s, bool quotes, std::size_t limit) {
  std::size_t i = 0;
  std::string piece;
  while (i < s.size()) {
    piece.clear();
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (c < 0x80) {
      switch (c) {
        case '"':
          piece = quotes ? "\\\"" : "\"";
          break;
        case '\\':
          piece = quotes ? "\\\\" : "\\";
          break;
        case '\a':
          piece = "\\a";
          break;
        case '\b':
          piece = "\\b";
          break;
        case '\f':
          piece = "\\f";
          break;
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        case '\v':
          piece = "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendHexByte(piece, c);
          } else {
            piece += static_cast<char>(c);
          }
      }
    } else {
      char32_t cp = 0;
      n = utf8SequenceLength(s, i, cp);
      if (n == 0) {
        // A byte that is not part of valid UTF-8 is shown, not passed through.
        appendHexByte(piece, c);
        n = 1;
      } else if (cp < 0xa0 || isHiddenFormatChar(cp)) {
        // C1 control characters are not printable either.
        appendCodePointEscape(piece, cp);
      } else {
        piece.assign(s.substr(i, n));
      }
    }
    if (out.size() + piece.size() > limit) return false;
    out += piece;
    i += n;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true, std::string::npos);
  out += '"';
  return out;
}

std::string displayText(std::string_view s, std::size_t max_bytes) {
  std::string out;
  if (!appendEscaped(out, s, false, max_bytes)) out += "\u2026";
  return out;
}

std::string displayLines(std::string_view s) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find('\n', start);
    appendEscaped(out, s.substr(start, end - start), false, std::string::npos);
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

namespace {

// A finite double as its shortest round-trip digits: no leading or trailing
// zeros ("0" for zero), the first digit standing for 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits shortestDigits(double d) {
  // {fmt} writes the shortest text that reads back as d (Ryu-like, on every
  // platform and C++ library), in fixed or exponent form by its own rule:
  // only its digits and the place of its point are taken from it.
  const std::string text = fmt::format("{}", d);
  ShortestDigits out;
  out.negative = std::signbit(d);
  std::string_view s = text;
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  int exp = 0;
  if (const std::size_t e = s.find('e'); e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
    s = s.substr(0, e);
  }
  const std::size_t dot = s.find('.');
  const int intDigits = static_cast<int>(dot == std::string_view::npos ? s.size() : dot);
  int index = 0;
  int first = -1;
  for (const char c : s) {
    if (c == '.') continue;
    if (first < 0 && c != '0') first = index;
    if (first >= 0) out.digits += c;
    ++index;
  }
  if (first < 0) {
    out.digits = "0";
    return out;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = intDigits - 1 - first + exp;
  return out;
}

std::string layOut(const ShortestDigits& n, NumberLayout layout) {
  const std::string_view digits = n.digits;
  std::string out = n.negative ? "-" : "";
  if (layout == NumberLayout::scientific) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += n.point < 0 ? "e-" : "e+";
    const int exp = n.point < 0 ? -n.point : n.point;
    if (exp < 10) out += '0';
    out += std::to_string(exp);
    return out;
  }
  if (n.point < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n.point - 1), '0');
    out += digits;
    return out;
  }
  const auto whole = static_cast<std::size_t>(n.point) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
  return out;
}

}  // namespace

std::string formatShortest(double d, NumberLayout layout) { return layOut(shortestDigits(d), layout); }

std::string formatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  const ShortestDigits n = shortestDigits(d);
  return layOut(n, n.point < -4 || n.point >= 6 ? NumberLayout::scientific : NumberLayout::fixed);
}

std::string formatFixed1(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.1f}", d);
}

std::expected<double, std::errc> parseDouble(std::string_view s) {
  double value = 0;
  const char* end = s.data() + s.size();
  const auto [stop, ec] = fast_float::from_chars(s.data(), end, value);
  if (ec != std::errc() || stop != end) return std::unexpected(std::errc::invalid_argument);
  // fast_float gives an infinity for a number too large and zero for one too
  // small, where std::from_chars reports that the value is out of range.
  const std::string_view mantissa = s.substr(0, s.find_first_of("eE"));
  if (std::isinf(value) && mantissa.find_first_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::errc::result_out_of_range);
  }
  if (value == 0 && mantissa.find_first_of("123456789") != std::string_view::npos) {
    return std::unexpected(std::errc::result_out_of_range);
  }
  return value;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace vaultmere
