// JSON as the agent's files and the service need it.
//
// Reading: straight into records (`decodeJsonRecord` below); only the first
// JSON value of the input is read, and a UTF-8 byte-order mark is not JSON.
//
// Writing, from a `JsonValue`: members in the order they were added, "<", ">" and "&" written as
// \u003c, \u003e and \u0026, U+2028/U+2029 escaped, invalid UTF-8 written as
// U+FFFD, numbers in the shortest form that reads back to the same value.
//
// Nothing here throws; all functions are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace vaultmere {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
 public:
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  JsonValue(std::int64_t i) : v_(i) {}
  JsonValue(std::uint64_t u) : v_(u) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  [[nodiscard]] Type type() const { return static_cast<Type>(v_.index()); }
  [[nodiscard]] bool isNull() const { return type() == Type::null; }

  // Accessors; calling one on a value of another type is a programming error.
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] const JsonArray& asArray() const { return std::get<JsonArray>(v_); }
  [[nodiscard]] const JsonObject& asObject() const { return std::get<JsonObject>(v_); }
  [[nodiscard]] JsonArray& asArray() { return std::get<JsonArray>(v_); }
  [[nodiscard]] JsonObject& asObject() { return std::get<JsonObject>(v_); }
  [[nodiscard]] std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] std::uint64_t asUint() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] double asDouble() const { return std::get<double>(v_); }

  // Appends a member (objects only), keeping insertion order for writing.
  // A null value becomes an empty object first. Gives the added value.
  JsonValue& add(std::string name, JsonValue value);
  // Appends an element (arrays only); a null value becomes an empty array
  // first. Gives the added element.
  JsonValue& push(JsonValue value);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

// Writes the value. indent 0 gives the compact form; otherwise members and
// elements go on their own lines, indented by that many blanks per level, and
// empty objects and arrays stay "{}" and "[]". No final newline.
// A NaN or infinite number cannot be written: use `encodeJson` where the
// value may hold one; here it gives the empty text.
[[nodiscard]] std::string writeJson(const JsonValue& value, int indent = 0);
// As `writeJson`, with an error ("json: unsupported value: NaN") instead of
// the empty text.
[[nodiscard]] Result<std::string> encodeJson(const JsonValue& value, int indent = 0);

// The pieces of `writeJson`, for callers that build text themselves.
void appendJsonString(std::string& out, std::string_view s);
// Shortest form that reads back to the same double; integral values have no
// fraction ("2"); very large or small magnitudes use an exponent ("1e-7",
// "1e+21"). NaN and infinities cannot be written: the caller gets an error.
[[nodiscard]] Result<std::string> formatJsonNumber(double d);

// Decoding service replies straight into records, without a document tree.
//
// Replies are read leniently: members a record does not declare are skipped,
// nested ones included, holding nothing; member names match without regard to
// ASCII letter case; members apply in document order, so a later duplicate
// overrides an earlier one whatever its letter case (a nested record or list
// is replaced whole); a string that is not valid UTF-8 is read with U+FFFD in
// place of each byte that starts no valid sequence; an absent member leaves
// its field as it is. Only the first JSON value is read, and it must be an
// object. Nesting deeper than 1000 levels is an error, and so is a document
// whose records and kept texts would take more than `kMaxDecodedBytes`
// (a reply of "[{},{},...]" must not cost a hundred times its size).
//
// A record type is described by a function `void f(JsonFields&, R&)` that
// declares its members; `decodeJsonRecord<f>(text)` then decodes a record.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{32} << 20;

class JsonFields {
 public:
  // One declared member. Names must outlive the decode (string literals).
  struct Slot {
    enum class Kind {
      string,
      optional_string,
      integer,
      number,
      boolean,
      optional_boolean,
      string_map,
      object,
      array
    };
    std::string_view name;
    Kind kind = Kind::string;
    void* target = nullptr;
    // Records (object) and record lists (array) only.
    std::size_t record_size = 0;
    void* (*open)(void* target) = nullptr;  // a fresh record, or a new list element
    void (*reset)(void* target) = nullptr;  // no record, or an empty list
    void (*describe)(JsonFields&, void* record) = nullptr;
  };

  // A string; null leaves it as it is.
  void field(std::string_view name, std::string& out);
  // A string or null; null makes it absent.
  void field(std::string_view name, std::optional<std::string>& out);
  // An integral number written without fraction or exponent, within int64;
  // null leaves it as it is.
  void field(std::string_view name, std::int64_t& out);
  // Any JSON number, as a double; null leaves it as it is.
  void field(std::string_view name, double& out);
  // true or false; null leaves it as it is.
  void field(std::string_view name, bool& out);
  // true or false, or null, which makes it absent.
  void field(std::string_view name, std::optional<bool>& out);
  // Every member no other field declares, by its exact name, into `out`; each
  // value must be a string (null leaves the entry as it is). Members keep
  // document order, so a later duplicate replaces an earlier one.
  void rest(std::map<std::string, std::string>& out);
  // A nested record described by `Describe`; null makes it absent.
  template <auto Describe, typename R>
  void object(std::string_view name, std::optional<R>& out) {
    slots_.push_back(
        Slot{name, Slot::Kind::object, &out, sizeof(R),
             [](void* t) -> void* { return &static_cast<std::optional<R>*>(t)->emplace(); },
             [](void* t) { static_cast<std::optional<R>*>(t)->reset(); },
             [](JsonFields& f, void* r) { Describe(f, *static_cast<R*>(r)); }});
  }
  // A list of records described by `Describe`; a null element is an empty
  // record, a null list an empty one.
  template <auto Describe, typename R>
  void array(std::string_view name, std::vector<R>& out) {
    slots_.push_back(
        Slot{name, Slot::Kind::array, &out, sizeof(R),
             [](void* t) -> void* { return &static_cast<std::vector<R>*>(t)->emplace_back(); },
             [](void* t) { static_cast<std::vector<R>*>(t)->clear(); },
             [](JsonFields& f, void* r) { Describe(f, *static_cast<R*>(r)); }});
  }

  // The declared member the name matches (`rest` for any other name), or null.
  [[nodiscard]] const Slot* find(std::string_view name) const;

 private:
  // `rest` included: a decoder keeps pointers into this buffer.
  std::vector<Slot> slots_;
};

// How a document is read where the defaults above do not fit.
struct JsonReadOptions {
  // Bytes that start no valid UTF-8 sequence become U+FFFD (replies); when
  // false they are a syntax error, as in the agent's own files, which it
  // only ever writes as valid UTF-8.
  bool repair_utf8 = true;
  // The error when the document is not an object; empty: "json: cannot
  // unmarshal <type> into a record".
  std::string_view not_object_error = {};
};

// Decodes `record` in place from the text; the record is left partly filled
// on failure. Use `decodeJsonRecord`.
[[nodiscard]] Status decodeJsonInto(std::string_view text, void* record, std::size_t record_size,
                                    void (*describe)(JsonFields&, void* record),
                                    const JsonReadOptions& options = {});

template <typename R, void (*Describe)(JsonFields&, R&)>
[[nodiscard]] Result<R> decodeJsonRecord(std::string_view text,
                                         const JsonReadOptions& options = {}) {
  R record{};
  auto st = decodeJsonInto(
      text, &record, sizeof(R), [](JsonFields& f, void* r) { Describe(f, *static_cast<R*>(r)); },
      options);
  if (!st) return std::unexpected(std::move(st.error()));
  return record;
}

}  // namespace vaultmere
