#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vaultmere {
namespace {

// Renders what a decode of {"token": ...} into a string field gives.
std::string decodeToken(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return "parse error: " + v.error().message();
  std::string token = "<unset>";
  if (auto st = readField(*v, "token", token); !st) return "field error: " + st.error().message();
  return token;
}

TEST(JsonDecode, MemberRules) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string expected;
  };
  const Case cases[] = {
      {"exact", R"({"token":"a"})", "a"},
      {"other case", R"({"TOKEN":"a"})", "a"},
      {"exact preferred over later folded", R"({"token":"a","Token":"b"})", "a"},
      {"exact preferred over earlier folded", R"({"Token":"b","token":"a"})", "a"},
      {"duplicate exact, later wins", R"({"token":"a","token":"b"})", "b"},
      {"duplicate folded, later wins", R"({"TOKEN":"a","Token":"b"})", "b"},
      {"unknown members ignored", R"({"x":[1,{"y":2}],"token":"a","z":null})", "a"},
      {"missing leaves unset", R"({"tok":"a"})", "<unset>"},
      {"null leaves unset", R"({"token":null})", "<unset>"},
      {"not an object leaves unset", R"([1,2])", "<unset>"},
      {"wrong type", R"({"token":5})",
       "field error: json: cannot unmarshal number into field \"token\" of type string"},
      {"wrong type object", R"({"token":{}})",
       "field error: json: cannot unmarshal object into field \"token\" of type string"},
      {"trailing data ignored", R"({"token":"a"} garbage {)", "a"},
      {"second value ignored", R"({"token":"a"}{"token":"b"})", "a"},
      {"surrounding white space", " \n\t{\"token\":\"a\"}\n", "a"},
      {"escapes decoded", R"({"token":"\u003c\u00e9\n"})", "<\xC3\xA9\n"},
      {"empty input", "", "parse error: unexpected end of JSON input"},
      {"white space only", "  \n", "parse error: unexpected end of JSON input"},
      {"truncated", R"({"token":"a)", "parse error: unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"a\"}",
       "parse error: invalid character '\xC3\xAF' looking for beginning of value"},
      {"garbage", "xyz", "parse error: invalid character 'x' at offset 1"},
      {"trailing comma", R"({"token":"a",})", "parse error: invalid character '}' at offset 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeToken(c.input), c.expected);
  }
}

TEST(JsonDecode, KeepsDuplicatesInDocumentOrder) {
  auto v = parseJson(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(v) << v.error().message();
  const auto& members = v->asObject();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[1].first, "A");
  EXPECT_EQ(members[2].second.asInt(), 3);
}

TEST(JsonDecode, TypedFields) {
  auto v =
      parseJson(R"({"i":15,"big":18446744073709551615,"f":1.5,"e":1e3,"neg":-9223372036854775808,)"
                R"("b":true,"s":"x","n":null})");
  ASSERT_TRUE(v) << v.error().message();

  std::int64_t i = -1;
  EXPECT_TRUE(readField(*v, "i", i));
  EXPECT_EQ(i, 15);
  EXPECT_TRUE(readField(*v, "neg", i));
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  i = 7;
  // Out of range, fractional and exponent forms are errors and leave the value.
  EXPECT_FALSE(readField(*v, "big", i));
  EXPECT_FALSE(readField(*v, "f", i));
  EXPECT_FALSE(readField(*v, "e", i));
  EXPECT_FALSE(readField(*v, "s", i));
  EXPECT_EQ(i, 7);

  double d = 0;
  EXPECT_TRUE(readField(*v, "i", d));
  EXPECT_EQ(d, 15.0);
  EXPECT_TRUE(readField(*v, "f", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(readField(*v, "b", d));

  std::optional<bool> ob;
  EXPECT_TRUE(readField(*v, "n", ob));
  EXPECT_FALSE(ob.has_value());
  EXPECT_TRUE(readField(*v, "B", ob));
  EXPECT_EQ(ob, std::optional<bool>(true));
  auto err = readField(*v, "s", ob);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "json: cannot unmarshal string into field \"s\" of type bool");

  std::optional<std::string> os;
  EXPECT_TRUE(readField(*v, "missing", os));
  EXPECT_FALSE(os.has_value());
  EXPECT_TRUE(readField(*v, "s", os));
  EXPECT_EQ(os, std::optional<std::string>("x"));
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
  f.array<namedFields>("files", n.files);
  f.object<namedFields>("meta", n.meta);
}

// What decoding `text` into `Nested` gives: "files=a,b meta=m", or the error.
std::string decodeNested(std::string_view text) {
  auto n = decodeJsonRecord<Nested, nestedFields>(text);
  if (!n) return "error: " + n.error().message();
  std::string out = "files=";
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
  EXPECT_FALSE(parseJson(std::string(100000, '[')));
  EXPECT_FALSE(parseJson("1e400"));
  EXPECT_FALSE(parseJson("\"a\xff\""));
  EXPECT_FALSE(parseJson("\"a\nb\""));
  EXPECT_TRUE(parseJson(std::string(500, '[') + std::string(500, ']')));
}

TEST(JsonEncode, Strings) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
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
    auto back = parseJson(*out);
    ASSERT_TRUE(back);
    double d = -1;
    JsonValue wrapper;
    wrapper.add("v", *back);
    ASSERT_TRUE(readField(wrapper, "v", d));
    EXPECT_EQ(d, c.input);
  }
  EXPECT_FALSE(formatJsonNumber(std::nan("")));
  EXPECT_FALSE(formatJsonNumber(std::numeric_limits<double>::infinity()));
}

TEST(JsonEncode, Layout) {
  JsonValue v;
  v.add("url", "https://x/?a=1&b=2");
  v.add("poll_interval", 0.5);
  v.add("count", std::int64_t{-3});
  v.add("max", std::numeric_limits<std::uint64_t>::max());
  v.add("on", true);
  v.add("none", nullptr);
  v.add("empty_obj", JsonObject{});
  v.add("empty_arr", JsonArray{});
  JsonValue& list = v.add("list", JsonArray{});
  list.push(1);
  list.push(JsonObject{{"k", "v"}});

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
  EXPECT_EQ(writeJson(v),
            R"({"url":"https://x/?a=1\u0026b=2","poll_interval":0.5,"count":-3,)"
            R"("max":18446744073709551615,"on":true,"none":null,"empty_obj":{},"empty_arr":[],)"
            R"("list":[1,{"k":"v"}]})");
  EXPECT_EQ(writeJson(JsonObject{}, 2), "{}");

  // What is written reads back to the same members.
  auto back = parseJson(writeJson(v, 2));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(writeJson(*back), writeJson(v));
}

TEST(JsonEncode, UnwritableNumberIsAnError) {
  JsonValue v;
  v.add("x", std::nan(""));
  auto out = encodeJson(v, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(writeJson(v), "");
}

}  // namespace
}  // namespace vaultmere
