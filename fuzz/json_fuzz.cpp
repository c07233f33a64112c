// The JSON reader behind every file and reply the agent reads, and the writer
// behind every file and request it writes.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "json.hpp"
#include "text.hpp"

namespace json_fuzz {

using namespace vaultmere;

// Every kind of field a record can declare, under short names a fuzzer finds.
struct Scalars {
  std::string s;
  std::optional<std::string> os;
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::optional<bool> ob;
  bool operator==(const Scalars&) const = default;
};
void scalarFields(JsonFields& f, Scalars& r) {
  f.field("s", r.s);
  f.field("os", r.os);
  f.field("i", r.i);
  f.field("d", r.d);
  f.field("b", r.b);
  f.field("ob", r.ob);
}

// Keeps every undeclared member, which must then be a string.
struct Leaf : Scalars {
  std::map<std::string, std::string> rest;
  bool operator==(const Leaf&) const = default;
};
void leafFields(JsonFields& f, Leaf& r) {
  scalarFields(f, r);
  f.rest(r.rest);
}

// Skips every undeclared member; lists of itself nest as deep as the input.
struct Record : Scalars {
  std::vector<Record> a;
  std::optional<Leaf> o;
  bool operator==(const Record&) const = default;
};
void recordFields(JsonFields& f, Record& r) {
  scalarFields(f, r);
  f.array<recordFields>("a", r.a);
  f.object<leafFields>("o", r.o);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whatever the reader keeps is text the writer can write as it is.
void checkTexts(const Scalars& r) {
  FUZZ_CHECK(validUtf8(r.s));
  FUZZ_CHECK(validUtf8(r.os.value_or("")));
}
void checkTexts(const Leaf& r) {
  checkTexts(static_cast<const Scalars&>(r));
  for (const auto& [name, value] : r.rest) FUZZ_CHECK(validUtf8(name) && validUtf8(value));
}
void checkTexts(const Record& r) {
  checkTexts(static_cast<const Scalars&>(r));
  for (const Record& element : r.a) checkTexts(element);
  if (r.o) checkTexts(*r.o);
}

template <typename R, void (*Describe)(JsonFields&, R&)>
void decode(std::string_view text) {
  auto lenient = decodeJsonRecord<R, Describe>(text);
  auto strict = decodeJsonRecord<R, Describe>(text, {.repair_utf8 = false});
  if (!lenient) FUZZ_CHECK(!lenient.error().message().empty());
  if (!strict) FUZZ_CHECK(!strict.error().message().empty());
  if (lenient) checkTexts(*lenient);
  // Repairing changes nothing in text that needs no repair.
  if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
  if (validUtf8(text)) {
    FUZZ_CHECK(lenient.has_value() == strict.has_value());
    if (!lenient && !strict) FUZZ_CHECK(lenient.error().message() == strict.error().message());
  }
}

using Document = nlohmann::ordered_json;

// Beyond this the writer is not asked: the agent never builds deeper values,
// and writing is recursive.
constexpr int kMaxWriteDepth = 1000;

// The value as the writer's model holds it; nothing when it nests too deep.
std::optional<JsonValue> toValue(const Document& d, int depth = 0) {
  if (depth > kMaxWriteDepth) return std::nullopt;
  switch (d.type()) {
    case Document::value_t::boolean:
      return JsonValue(d.get<bool>());
    case Document::value_t::number_integer:
      return JsonValue(d.get<std::int64_t>());
    case Document::value_t::number_unsigned:
      return JsonValue(d.get<std::uint64_t>());
    case Document::value_t::number_float:
      return JsonValue(d.get<double>());
    case Document::value_t::string:
      return JsonValue(d.get<std::string>());
    case Document::value_t::array: {
      JsonValue out{JsonArray{}};
      for (const Document& element : d) {
        auto v = toValue(element, depth + 1);
        if (!v) return std::nullopt;
        out.push(std::move(*v));
      }
      return out;
    }
    case Document::value_t::object: {
      JsonValue out{JsonObject{}};
      for (const auto& [name, member] : d.items()) {
        auto v = toValue(member, depth + 1);
        if (!v) return std::nullopt;
        out.add(name, std::move(*v));
      }
      return out;
    }
    default:
      return JsonValue();
  }
}

// Whatever nlohmann reads, the writer writes, compact and indented, so that
// it reads back equal: members in order, numbers by value (a double written
// without a fraction, "-0" or "100", reads back as an integer).
void roundTrip(std::string_view text) {
  Document original;
  try {
    std::istringstream in{std::string(text)};
    in >> original;  // the first value only, as the agent's reader reads
  } catch (const Document::exception&) {
    return;
  }
  const auto value = toValue(original);
  if (!value) return;
  auto written = encodeJson(*value);
  FUZZ_CHECK(written.has_value());
  if (!written) return;
  for (const std::string& out : {*written, writeJson(*value, 2)}) {
    const auto reread = Document::parse(out, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!reread.is_discarded());
    FUZZ_CHECK(reread == original);
  }
}

}  // namespace json_fuzz

VAULTMERE_FUZZ_TARGET(json) {
  const std::string_view text = fuzzText(data, size);
  json_fuzz::decode<json_fuzz::Record, json_fuzz::recordFields>(text);
  json_fuzz::decode<json_fuzz::Leaf, json_fuzz::leafFields>(text);
  json_fuzz::roundTrip(text);
  return 0;
}
