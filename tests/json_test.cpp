/*
 * Tests the record decoder, the string and number encoders and the JsonValue writer. A record is
 * decoded by decodeJsonRecord, instantiated with its type and a binding function that calls
 * JsonFields::field, array or object once per member; decodeToken, decodeTyped and decodeNested
 * turn the result into one string, either the fields or "error: " plus the message, so each table
 * row compares a single expected text. Encoding tests call appendJsonString and formatJsonNumber
 * directly, and build a JsonValue with add and push to check writeJson in indented and compact
 * form and encodeJson's error on NaN. Formatted numbers are read back through the decoder, and
 * both layouts are parsed with nlohmann ordered_json to compare members and their order.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vaultmere {
namespace {

struct Token {
  // Starts as "<unset>" so a decode that leaves the field untouched differs from one that stores
  // an empty string.
  std::string token = "<unset>";
};
// Binds the JSON member name to the field; decodeJsonRecord calls it with the record being filled.
void tokenFields(JsonFields& f, Token& t) { f.field("token", t.token); }

// Renders what a decode of {"token": ...} into a string field gives.
std::string decodeToken(std::string_view text, const JsonReadOptions& options = {}) {
  // The result holds either the record or an error whose message() is the text the cases compare.
  auto t = decodeJsonRecord<Token, tokenFields>(text, options);
  if (!t) return "error: " + t.error().message();
  return t->token;
}

TEST(JsonDecode, MemberRules) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  // Error offsets count from 1: in the trailing-comma case the closing brace is the 14th byte, and
  // "xyz" fails at 1. The byte-order-mark case reports its first byte 0xEF as the character
  // U+00EF, encoded in UTF-8, and gives no offset.
  const Case cases[] = {
      {"exact", R"({"token":"a"})", "a"},
      {"other case", R"({"TOKEN":"a"})", "a"},
      // Members apply in document order, whatever their letter case.
      {"later folded duplicate wins over exact", R"({"token":"a","Token":"b"})", "b"},
      {"later exact duplicate wins over folded", R"({"Token":"b","token":"a"})", "a"},
      {"duplicate exact, later wins", R"({"token":"a","token":"b"})", "b"},
      {"duplicate folded, later wins", R"({"TOKEN":"a","Token":"b"})", "b"},
      {"unknown members ignored", R"({"x":[1,{"y":2}],"token":"a","z":null})", "a"},
      {"missing leaves unset", R"({"tok":"a"})", "<unset>"},
      {"null leaves unset", R"({"token":null})", "<unset>"},
      {"not an object", R"([1,2])", "error: json: cannot unmarshal array into a record"},
      {"wrong type", R"({"token":5})",
       "error: json: cannot unmarshal number into field \"token\" of type string"},
      {"wrong type object", R"({"token":{}})",
       "error: json: cannot unmarshal object into field \"token\" of type string"},
      {"trailing data ignored", R"({"token":"a"} garbage {)", "a"},
      {"second value ignored", R"({"token":"a"}{"token":"b"})", "a"},
      {"surrounding white space", " \n\t{\"token\":\"a\"}\n", "a"},
      {"escapes decoded", R"({"token":"\u003c\u00e9\n"})", "<\xC3\xA9\n"},
      {"empty input", "", "error: unexpected end of JSON input"},
      {"white space only", "  \n", "error: unexpected end of JSON input"},
      {"truncated", R"({"token":"a)", "error: unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"a\"}",
       "error: invalid character '\xC3\xAF' looking for beginning of value"},
      {"garbage", "xyz", "error: invalid character 'x' at offset 1"},
      {"trailing comma", R"({"token":"a",})", "error: invalid character '}' at offset 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeToken(c.input), c.expected);
  }
}

// One field of each scalar kind the binder supports; the optional ones differ from plain fields in
// that null resets them to empty.
struct Typed {
  std::int64_t integer = 0;
  double number = 0;
  bool flag = false;
  // A later null empties an optional again, while null on the plain string field in the first
  // table leaves its value unchanged.
  std::optional<bool> maybe_flag;
  std::optional<std::string> maybe_text;
};
void typedFields(JsonFields& f, Typed& t) {
  f.field("int", t.integer);
  f.field("num", t.number);
  f.field("flag", t.flag);
  f.field("maybe_flag", t.maybe_flag);
  f.field("maybe_text", t.maybe_text);
}

// "int=1 num=0.5 flag=0 maybe_flag=- maybe_text=x", or the error.
std::string decodeTyped(std::string_view text) {
  auto t = decodeJsonRecord<Typed, typedFields>(text);
  if (!t) return "error: " + t.error().message();
  std::ostringstream out;
  out << "int=" << t->integer << " num=" << t->number << " flag=" << t->flag
      << " maybe_flag=" << (t->maybe_flag ? (*t->maybe_flag ? "1" : "0") : "-")
      << " maybe_text=" << t->maybe_text.value_or("-");
  return out.str();
}

TEST(JsonDecode, TypedFields) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  // 18446744073709551615 exceeds the int64 maximum 9223372036854775807, so it fails; 1e3 fails too
  // although its value is whole, because only plain integer text is accepted, while the double
  // field takes 15.
  const Case cases[] = {
      {"int", R"({"int":15})", "int=15 num=0 flag=0 maybe_flag=- maybe_text=-"},
      {"int minimum", R"({"int":-9223372036854775808})",
       "int=-9223372036854775808 num=0 flag=0 maybe_flag=- maybe_text=-"},
      {"int maximum", R"({"int":9223372036854775807})",
       "int=9223372036854775807 num=0 flag=0 maybe_flag=- maybe_text=-"},
      // Out of range, fractional and exponent forms are errors.
      {"int out of range", R"({"int":18446744073709551615})",
       "error: json: cannot unmarshal number into field \"int\" of type int64"},
      {"int fraction", R"({"int":1.5})",
       "error: json: cannot unmarshal number into field \"int\" of type int64"},
      {"int exponent", R"({"int":1e3})",
       "error: json: cannot unmarshal number into field \"int\" of type int64"},
      {"int from string", R"({"int":"x"})",
       "error: json: cannot unmarshal string into field \"int\" of type int64"},
      {"double from integer", R"({"num":15})", "int=0 num=15 flag=0 maybe_flag=- maybe_text=-"},
      {"double", R"({"num":1.5})", "int=0 num=1.5 flag=0 maybe_flag=- maybe_text=-"},
      {"double from bool", R"({"num":true})",
       "error: json: cannot unmarshal bool into field \"num\" of type float64"},
      {"bool", R"({"flag":true})", "int=0 num=0 flag=1 maybe_flag=- maybe_text=-"},
      {"bool from number", R"({"flag":1})",
       "error: json: cannot unmarshal number into field \"flag\" of type bool"},
      {"optional bool null", R"({"maybe_flag":null})",
       "int=0 num=0 flag=0 maybe_flag=- maybe_text=-"},
      {"optional bool, other case", R"({"MAYBE_FLAG":true})",
       "int=0 num=0 flag=0 maybe_flag=1 maybe_text=-"},
      {"optional bool from string", R"({"maybe_flag":"x"})",
       "error: json: cannot unmarshal string into field \"maybe_flag\" of type bool"},
      {"optional string missing", R"({})", "int=0 num=0 flag=0 maybe_flag=- maybe_text=-"},
      {"optional string", R"({"maybe_text":"x"})", "int=0 num=0 flag=0 maybe_flag=- maybe_text=x"},
      {"optional string nulled again", R"({"maybe_text":"x","maybe_text":null})",
       "int=0 num=0 flag=0 maybe_flag=- maybe_text=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeTyped(c.input), c.expected);
  }
}

struct Named {
  std::string name;
};
void namedFields(JsonFields& f, Named& n) { f.field("name", n.name); }

struct Nested {
  std::vector<Named> files;
  std::optional<Named> meta;
};
void nestedFields(JsonFields& f, Nested& n) {
  // Each array element is decoded as a record with namedFields; an element that is not an object
  // fails under the array's field name with type object.
  f.array<namedFields>("files", n.files);
  f.object<namedFields>("meta", n.meta);
}

// What decoding `text` into `Nested` gives: "files=a,b meta=m", or the error.
std::string decodeNested(std::string_view text) {
  auto n = decodeJsonRecord<Nested, nestedFields>(text);
  if (!n) return "error: " + n.error().message();
  std::string out = "files=";
  // A comma goes before every name except the first, found by out still ending in '=': "files="
  // then "files=a" then "files=a,b".
  for (const Named& f : n->files) out += (out.ends_with('=') ? "" : ",") + f.name;
  out += " meta=" + (n->meta ? n->meta->name : "<none>");
  return out;
}

TEST(JsonDecode, NestedRecords) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"list and record", R"({"FILES":[{"name":"a"},{"name":"b"}],"meta":{"name":"m"},"bad":3})",
       "files=a,b meta=m"},
      {"absent", R"({})", "files= meta=<none>"},
      {"list of the wrong type", R"({"files":3})",
       "error: json: cannot unmarshal number into field \"files\" of type array"},
      {"record of the wrong type", R"({"meta":[]})",
       "error: json: cannot unmarshal array into field \"meta\" of type object"},
      {"element of the wrong type", R"({"files":[{"name":"a"},5]})",
       "error: json: cannot unmarshal number into field \"files\" of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeNested(c.input), c.expected);
  }
}

TEST(JsonDecode, HostileInputGivesErrors) {
  // In a member no record declares, which the reader skips without keeping it.
  const std::string deep = R"({"x":)" + std::string(100000, '[');
  EXPECT_EQ(decodeToken(deep), "error: exceeded max depth");
  // Five hundred balanced arrays stay within the limit, so decoding succeeds and the token keeps
  // its default.
  EXPECT_EQ(decodeToken(R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}"),
            "<unset>");
  // 1e400 is beyond the largest double, about 1.8e308, so it is an error rather than infinity.
  EXPECT_EQ(decodeTyped(R"({"num":1e400})"), "error: number 1e400 out of range");
  // With repair_utf8 off, byte 0xFF is the 12th byte and is rejected there.
  EXPECT_EQ(decodeToken("{\"token\":\"a\xff\"}", {.repair_utf8 = false}),
            "error: invalid character '\\xff' at offset 12");
  // A raw newline inside a string is rejected with the default options, printed as \x0a.
  EXPECT_EQ(decodeToken("{\"token\":\"a\nb\"}"), "error: invalid character '\\x0a' at offset 12");
}

TEST(JsonEncode, Strings) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each invalid UTF-8 byte becomes one U+FFFD: two for the cut three-byte sequence, two for the
  // overlong form, three for the encoded surrogate. <, & and > and U+2028/U+2029 are escaped; DEL
  // and other non-ASCII text pass through.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"non-ASCII kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"DEL kept", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    const char* name;
    double input;
    std::string expected;
  };
  // Plain notation covers 1e-6 up to 1e20; outside that range the exponent form is used, with an
  // explicit sign and no leading zeros, e.g. 1e-7 and 1e+21; max needs 17 significant digits to
  // read back exactly.
  const Case cases[] = {
      {"integral", 2.0, "2"},
      {"half", 0.5, "0.5"},
      {"fifteen", 15.0, "15"},
      {"tenth", 0.1, "0.1"},
      {"small", 1e-7, "1e-7"},
      {"threshold small", 1e-6, "0.000001"},
      {"large", 1e21, "1e+21"},
      {"below large", 1e20, "100000000000000000000"},
      {"negative zero", -0.0, "-0"},
      {"negative", -2.5, "-2.5"},
      {"three-digit exponent", 1.5e-300, "1.5e-300"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = formatJsonNumber(c.input);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.expected);
    auto back = decodeJsonRecord<Typed, typedFields>(R"({"num":)" + *out + "}");
    ASSERT_TRUE(back) << back.error().message();
    // -0.0 compares equal to 0.0, so only the expected text, not this check, pins the sign of
    // negative zero.
    EXPECT_EQ(back->number, c.input);
  }
  // NaN and infinity have no JSON form, so both give an error result.
  EXPECT_FALSE(formatJsonNumber(std::nan("")));
  EXPECT_FALSE(formatJsonNumber(std::numeric_limits<double>::infinity()));
}

TEST(JsonEncode, Layout) {
  JsonValue v;
  v.add("url", "https://x/?a=1&b=2");
  v.add("poll_interval", 0.5);
  v.add("count", std::int64_t{-3});
  // The largest uint64 is written exactly, all 20 digits.
  v.add("max", std::numeric_limits<std::uint64_t>::max());
  v.add("on", true);
  v.add("none", nullptr);
  v.add("empty_obj", JsonObject{});
  v.add("empty_arr", JsonArray{});
  // add returns a reference to the stored value, so elements pushed through list land inside v.
  JsonValue& list = v.add("list", JsonArray{});
  list.push(1);
  list.push(JsonObject{{"k", "v"}});

  // With an indent of 2 each nesting level adds two spaces and keys are followed by ": ", while
  // empty objects and arrays stay on one line as {} and [].
  EXPECT_EQ(writeJson(v, 2),
            "{\n"
            "  \"url\": \"https://x/?a=1\\u0026b=2\",\n"
            "  \"poll_interval\": 0.5,\n"
            "  \"count\": -3,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"on\": true,\n"
            "  \"none\": null,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // With no indent the output has no white space at all.
  EXPECT_EQ(writeJson(v),
            R"({"url":"https://x/?a=1\u0026b=2","poll_interval":0.5,"count":-3,)"
            R"("max":18446744073709551615,"on":true,"none":null,"empty_obj":{},"empty_arr":[],)"
            R"("list":[1,{"k":"v"}]})");
  EXPECT_EQ(writeJson(JsonObject{}, 2), "{}");

  // Both forms read back to the same members, in the same order.
  EXPECT_EQ(nlohmann::ordered_json::parse(writeJson(v, 2)),
            nlohmann::ordered_json::parse(writeJson(v)));
}

TEST(JsonEncode, UnwritableNumberIsAnError) {
  JsonValue v;
  v.add("x", std::nan(""));
  // encodeJson reports the NaN as an error, while writeJson returns an empty string for the same
  // value.
  auto out = encodeJson(v, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(writeJson(v), "");
}

}  // namespace
}  // namespace vaultmere
