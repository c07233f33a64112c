// The JSON reader behind every file and reply the agent reads.
#include <algorithm>
#include <string>

#include "fuzz_target.hpp"
#include "json.hpp"

namespace json_fuzz {

using namespace vaultmere;

// Walks the value as the record decoders do, so member lookup and the typed
// readers see every shape the reader can produce.
void visit(const JsonValue& value) {
  if (value.isArray()) {
    for (const JsonValue& element : value.asArray()) visit(element);
    return;
  }
  if (!value.isObject()) return;
  for (const auto& [name, member] : value.asObject()) {
    FUZZ_CHECK(value.member(name) != nullptr);
    std::string text;
    bool flag = false;
    std::int64_t integer = 0;
    double number = 0;
    std::optional<std::string> maybe_text;
    (void)readField(value, name, text);
    (void)readField(value, name, flag);
    (void)readField(value, name, integer);
    (void)readField(value, name, number);
    (void)readField(value, name, maybe_text);
    visit(member);
  }
}

// Equal as JSON: numbers by value, whatever their stored type. A double
// written without a fraction ("-0", "100") reads back as an integer.
bool sameValue(const JsonValue& a, const JsonValue& b) {
  using Type = JsonValue::Type;
  if (a.isNumber() && b.isNumber() && a.type() != b.type()) {
    auto asDouble = [](const JsonValue& v) {
      switch (v.type()) {
        case Type::integer:
          return static_cast<double>(v.asInt());
        case Type::unsigned_integer:
          return static_cast<double>(v.asUint());
        default:
          return v.asDouble();
      }
    };
    return asDouble(a) == asDouble(b);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return a.asBool() == b.asBool();
    case Type::integer:
      return a.asInt() == b.asInt();
    case Type::unsigned_integer:
      return a.asUint() == b.asUint();
    case Type::floating:
      return a.asDouble() == b.asDouble();
    case Type::string:
      return a.asString() == b.asString();
    case Type::array:
      return std::ranges::equal(a.asArray(), b.asArray(), sameValue);
    case Type::object:
      return std::ranges::equal(a.asObject(), b.asObject(), [](const auto& x, const auto& y) {
        return x.first == y.first && sameValue(x.second, y.second);
      });
  }
  return false;
}

}  // namespace json_fuzz

VAULTMERE_FUZZ_TARGET(json) {
  using namespace vaultmere;
  auto parsed = parseJson(fuzzText(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  json_fuzz::visit(*parsed);

  // Whatever was read can be written, and what is written, compact or
  // indented, reads back equal.
  auto written = encodeJson(*parsed);
  FUZZ_CHECK(written.has_value());
  if (!written) return 0;
  for (const std::string& text : {*written, writeJson(*parsed, 2)}) {
    auto reread = parseJson(text);
    FUZZ_CHECK(reread.has_value());
    if (reread) FUZZ_CHECK(json_fuzz::sameValue(*reread, *parsed));
  }
  return 0;
}
