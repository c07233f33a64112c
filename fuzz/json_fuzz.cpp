// The JSON reader behind every file and reply the agent reads.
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
    (void)readObjectField(value, name, [](const JsonValue&) -> Status { return {}; });
    (void)readArrayField(value, name, [](const JsonValue&) -> Status { return {}; });
    visit(member);
  }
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

  // Whatever was read can be written, and what is written reads back to a
  // value that writes the same text, compact or indented.
  auto written = encodeJson(*parsed);
  FUZZ_CHECK(written.has_value());
  if (!written) return 0;
  auto reread = parseJson(*written);
  FUZZ_CHECK(reread.has_value());
  if (!reread) return 0;
  FUZZ_CHECK(writeJson(*reread) == *written);

  auto indented = parseJson(writeJson(*parsed, 2));
  FUZZ_CHECK(indented.has_value());
  if (indented) FUZZ_CHECK(writeJson(*indented) == *written);
  return 0;
}
