// Writing JSON: members in the order they were added, with the escaping and
// number forms json.hpp describes.
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>

#include "text.hpp"

namespace vaultmere {

namespace {

// Starts a new line indented by indent times depth spaces; for example, indent 2 at depth 3 gives
// six spaces. Callers use it only when indent is above zero.
void appendNewline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// Writes the integer in decimal with std::to_chars, which ignores locale, and appends only the
// characters written.
template <typename Int>
void appendInteger(std::string& out, Int i) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

// Writes v recursively at the given nesting depth, where indent 0 gives compact output. The only
// failure source is a floating value that formatJsonNumber refuses; that Status returns at once
// through every enclosing level, leaving out partly written.
Status encodeValue(std::string& out, const JsonValue& v, int indent, int depth) {
  switch (v.type()) {
    case JsonValue::Type::null:
      out += "null";
      return {};
    case JsonValue::Type::boolean:
      out += v.asBool() ? "true" : "false";
      return {};
    case JsonValue::Type::integer:
      appendInteger(out, v.asInt());
      return {};
    case JsonValue::Type::unsigned_integer:
      appendInteger(out, v.asUint());
      return {};
    case JsonValue::Type::floating: {
      auto text = formatJsonNumber(v.asDouble());
      if (!text) return fail(text.error());
      out += *text;
      return {};
    }
    case JsonValue::Type::string:
      appendJsonString(out, v.asString());
      return {};
    case JsonValue::Type::array: {
      const auto& a = v.asArray();
      // Empty containers stay "[]" even when indenting, so no blank line appears inside them.
      if (a.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      // When indenting, each element goes on its own line one level deeper, and the closing
      // bracket returns to depth; for example, [1] at indent 2 and depth 0 becomes "[\n  1\n]".
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) appendNewline(out, indent, depth + 1);
        if (auto st = encodeValue(out, a[i], indent, depth + 1); !st) return st;
      }
      if (indent > 0) appendNewline(out, indent, depth);
      out += ']';
      return {};
    }
    case JsonValue::Type::object: {
      const auto& o = v.asObject();
      if (o.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out += ',';
        if (indent > 0) appendNewline(out, indent, depth + 1);
        appendJsonString(out, o[i].first);
        // The space after the colon appears only in indented output.
        out += indent > 0 ? ": " : ":";
        if (auto st = encodeValue(out, o[i].second, indent, depth + 1); !st) return st;
      }
      if (indent > 0) appendNewline(out, indent, depth);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

// A null value turns into an empty object first, so chained adds can build an object from scratch.
// Members keep insertion order, and a repeated name is appended again rather than replacing the
// earlier one. The reference returned is to the new member's value.
JsonValue& JsonValue::add(std::string name, JsonValue value) {
  if (isNull()) v_ = JsonObject{};
  return std::get<JsonObject>(v_).emplace_back(std::move(name), std::move(value)).second;
}

// A null value turns into an empty array first; the reference returned is to the appended element.
JsonValue& JsonValue::push(JsonValue value) {
  if (isNull()) v_ = JsonArray{};
  return std::get<JsonArray>(v_).emplace_back(std::move(value));
}

Result<std::string> encodeJson(const JsonValue& value, int indent) {
  std::string out;
  // A negative indent is treated as 0, which means compact output.
  if (auto st = encodeValue(out, value, indent < 0 ? 0 : indent, 0); !st) {
    return fail(st.error());
  }
  return out;
}

std::string writeJson(const JsonValue& value, int indent) {
  auto out = encodeJson(value, indent);
  // An unencodable value, such as NaN or an infinity, comes back as an empty string with no error.
  return out ? std::move(*out) : std::string();
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    // A nonzero n is the length of a valid sequence starting at i, and cp receives its code point.
    const std::size_t n = utf8SequenceLength(s, i, cp);
    if (n == 0) {
      // Each byte that starts no valid sequence becomes one replacement
      // character, so the output is always valid UTF-8.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line terminators in JavaScript, though not in JSON.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<std::string> formatJsonNumber(double d) {
  if (std::isnan(d)) return fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  const double abs = std::fabs(d);
  // Exponent form applies only when the magnitude is below 1e-6 or at least 1e21, and zero is
  // always fixed; for example, 1e21 goes scientific while 0.5 stays fixed.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text =
      formatShortest(d, exponent ? NumberLayout::scientific : NumberLayout::fixed);
  if (exponent) {
    // A two-digit negative exponent loses its leading zero: "1e-07" -> "1e-7".
    const std::size_t n = text.size();
    // Only a two-digit negative exponent matches. In "1e-308" the character four from the end is
    // '-', so it is untouched, and a '+' exponent never matches.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

}  // namespace vaultmere
