#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <type_traits>

#include "text.hpp"

namespace vaultmere {

namespace {

// Nesting beyond this is refused while reading: the values are destroyed and
// written recursively, and a hostile reply must not exhaust a thread's stack
// (secondary threads on macOS have 512 KiB).
constexpr std::size_t kMaxDepth = 1000;

// A byte as the syntax errors show it: 'x' when printable, '\xNN' otherwise.
std::string quoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  out += '\'';
  return out;
}

using nlohmann::json;

// The text of a syntax error at the source byte `at` (none: the input ended).
std::string syntaxError(std::string_view text, std::optional<std::size_t> at,
                        const std::string& last_token, const nlohmann::detail::exception& ex) {
  if (!at || *at >= text.size()) return "unexpected end of JSON input";
  if (ex.id == 406) return "number " + last_token + " out of range";
  return "invalid character " + quoteByte(static_cast<unsigned char>(text[*at])) + " at offset " +
         std::to_string(*at + 1);
}

// nlohmann skips a byte-order mark without a word; here it is not JSON.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kByteOrderMarkError =
    "invalid character '\xC3\xAF' looking for beginning of value";

// Builds a JsonValue from nlohmann's SAX events. Unlike nlohmann's own DOM,
// objects keep every member in document order, duplicates included.
class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool null() { return put(JsonValue()); }
  bool boolean(bool b) { return put(JsonValue(b)); }
  bool number_integer(json::number_integer_t i) { return put(JsonValue(std::int64_t{i})); }
  // nlohmann reports every non-negative integer as unsigned; only those
  // beyond the int64 range are kept so, so that `asInt` serves the rest.
  bool number_unsigned(json::number_unsigned_t u) {
    if (u <= static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return put(JsonValue(static_cast<std::int64_t>(u)));
    }
    return put(JsonValue(std::uint64_t{u}));
  }
  bool number_float(json::number_float_t d, const json::string_t& /*literal*/) {
    return put(JsonValue(static_cast<double>(d)));
  }
  bool string(json::string_t& s) { return put(JsonValue(std::move(s))); }
  bool binary(json::binary_t& /*bin*/) {
    error_ = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t /*size*/) { return open(JsonValue(JsonObject{})); }
  bool key(json::string_t& k) {
    stack_.back()->asObject().emplace_back(std::move(k), JsonValue());
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(JsonValue(JsonArray{})); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The lexer counts the end of input as one more character read.
    const bool at_end = position > text_.size() || position == 0;
    error_ =
        syntaxError(text_, at_end ? std::nullopt : std::optional(position - 1), last_token, ex);
    return false;
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }
  bool complete() const { return stack_.empty(); }

 private:
  // Where the next value goes: the root, a new array element, or the value of
  // the member whose key was just read. A container on the stack is always
  // the last element of its parent, and a parent gains nothing while a child
  // is open, so the stacked pointers stay valid.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue* top = stack_.back();
    if (top->isArray()) return &top->asArray().emplace_back();
    return &top->asObject().back().second;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(JsonValue container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    JsonValue* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  std::string_view text_;
  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string error_;
};

std::string_view typeName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::null:
      return "null";
    case JsonValue::Type::boolean:
      return "bool";
    case JsonValue::Type::integer:
    case JsonValue::Type::unsigned_integer:
    case JsonValue::Type::floating:
      return "number";
    case JsonValue::Type::string:
      return "string";
    case JsonValue::Type::array:
      return "array";
    case JsonValue::Type::object:
      return "object";
  }
  return "value";
}

void appendNewline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

template <typename Int>
void appendInteger(std::string& out, Int i) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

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
      if (a.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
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

const JsonValue* JsonValue::member(std::string_view name) const {
  if (!isObject()) return nullptr;
  const JsonValue* exact = nullptr;
  const JsonValue* folded = nullptr;
  for (const auto& [key, value] : asObject()) {
    if (key == name) {
      exact = &value;
    } else if (equalFoldAscii(key, name)) {
      folded = &value;
    }
  }
  return exact != nullptr ? exact : folded;
}

JsonValue& JsonValue::add(std::string name, JsonValue value) {
  if (isNull()) v_ = JsonObject{};
  return std::get<JsonObject>(v_).emplace_back(std::move(name), std::move(value)).second;
}

JsonValue& JsonValue::push(JsonValue value) {
  if (isNull()) v_ = JsonArray{};
  return std::get<JsonArray>(v_).emplace_back(std::move(value));
}

Result<JsonValue> parseJson(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return fail(std::string(kByteOrderMarkError));
  Builder builder(text);
  try {
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                    /*strict=*/false);
    if (!ok || !builder.complete()) {
      return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    }
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return std::move(builder.root());
}

Result<std::string> encodeJson(const JsonValue& value, int indent) {
  std::string out;
  if (auto st = encodeValue(out, value, indent < 0 ? 0 : indent, 0); !st) {
    return fail(st.error());
  }
  return out;
}

std::string writeJson(const JsonValue& value, int indent) {
  auto out = encodeJson(value, indent);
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
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text =
      formatShortest(d, exponent ? NumberLayout::scientific : NumberLayout::fixed);
  if (exponent) {
    // A two-digit negative exponent loses its leading zero: "1e-07" -> "1e-7".
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

std::string_view jsonTypeName(const JsonValue& value) { return typeName(value); }

namespace {

Error fieldTypeError(const JsonValue& v, std::string_view name, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += typeName(v);
  text += " into field \"";
  text += name;
  text += "\" of type ";
  text += want;
  return Error(std::move(text));
}

// The member to decode, or null when it is absent or JSON null.
const JsonValue* present(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.member(name);
  return (v == nullptr || v->isNull()) ? nullptr : v;
}

}  // namespace

Status readField(const JsonValue& obj, std::string_view name, std::string& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (!v->isString()) return fail(fieldTypeError(*v, name, "string"));
  out = v->asString();
  return {};
}

Status readField(const JsonValue& obj, std::string_view name, bool& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (v->type() != JsonValue::Type::boolean) return fail(fieldTypeError(*v, name, "bool"));
  out = v->asBool();
  return {};
}

Status readField(const JsonValue& obj, std::string_view name, std::int64_t& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  switch (v->type()) {
    case JsonValue::Type::integer:
      out = v->asInt();
      return {};
    case JsonValue::Type::unsigned_integer:
      if (v->asUint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->asUint());
        return {};
      }
      break;
    default:
      break;
  }
  return fail(fieldTypeError(*v, name, "int64"));
}

Status readField(const JsonValue& obj, std::string_view name, double& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  switch (v->type()) {
    case JsonValue::Type::integer:
      out = static_cast<double>(v->asInt());
      return {};
    case JsonValue::Type::unsigned_integer:
      out = static_cast<double>(v->asUint());
      return {};
    case JsonValue::Type::floating:
      out = v->asDouble();
      return {};
    default:
      return fail(fieldTypeError(*v, name, "float64"));
  }
}

Status readField(const JsonValue& obj, std::string_view name, std::optional<bool>& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (v->type() != JsonValue::Type::boolean) return fail(fieldTypeError(*v, name, "bool"));
  out = v->asBool();
  return {};
}

Status readField(const JsonValue& obj, std::string_view name, std::optional<std::string>& out) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (!v->isString()) return fail(fieldTypeError(*v, name, "string"));
  out = v->asString();
  return {};
}

Status readObjectField(const JsonValue& obj, std::string_view name,
                       const std::function<Status(const JsonValue&)>& decode) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (!v->isObject()) return fail(fieldTypeError(*v, name, "object"));
  return decode(*v);
}

Status readArrayField(const JsonValue& obj, std::string_view name,
                      const std::function<Status(const JsonValue&)>& decode_element) {
  const JsonValue* v = present(obj, name);
  if (v == nullptr) return {};
  if (!v->isArray()) return fail(fieldTypeError(*v, name, "array"));
  for (const JsonValue& element : v->asArray()) {
    if (auto st = decode_element(element); !st) return st;
  }
  return {};
}

void JsonFields::field(std::string_view name, std::string& out) {
  slots_.push_back(Slot{name, Slot::Kind::string, &out});
}

void JsonFields::field(std::string_view name, std::optional<std::string>& out) {
  slots_.push_back(Slot{name, Slot::Kind::optional_string, &out});
}

void JsonFields::field(std::string_view name, std::int64_t& out) {
  slots_.push_back(Slot{name, Slot::Kind::integer, &out});
}

const JsonFields::Slot* JsonFields::find(std::string_view name) const {
  for (const Slot& slot : slots_) {
    if (equalFoldAscii(slot.name, name)) return &slot;
  }
  return nullptr;
}

namespace {

// Where the reader is, in the text as written, so that a syntax error after a
// repaired byte still names the right offset. The lexer steps back at most one
// byte, so the last two are enough.
struct ReadProgress {
  std::size_t handed = 0;          // bytes handed to the lexer
  std::size_t source[2] = {0, 0};  // source offsets of the last two (older first)
};

// Hands the text to nlohmann byte by byte with each byte that starts no valid
// UTF-8 sequence replaced by U+FFFD, as a lenient decoder reads it. nlohmann
// refuses such bytes outright, and repairing a copy first could triple a
// hostile reply's size.
class RepairingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RepairingIterator(std::string_view text, std::size_t pos, ReadProgress* progress)
      : text_(text), pos_(pos), progress_(progress) {
    settle();
  }

  char operator*() const { return replacing_ ? kReplacement[replaced_] : text_[pos_]; }

  RepairingIterator& operator++() {
    if (progress_ != nullptr) {
      ++progress_->handed;
      progress_->source[0] = progress_->source[1];
      progress_->source[1] = pos_;
    }
    if (replacing_) {
      if (++replaced_ < kReplacement.size()) return *this;
      replacing_ = false;
      replaced_ = 0;
      ++pos_;
      settle();
    } else {
      ++pos_;
      if (--valid_left_ == 0) settle();
    }
    return *this;
  }

  bool operator==(const RepairingIterator& other) const {
    return pos_ == other.pos_ && replacing_ == other.replacing_ && replaced_ == other.replaced_;
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  // Classifies the sequence that starts at pos_.
  void settle() {
    if (pos_ >= text_.size()) return;
    if (static_cast<unsigned char>(text_[pos_]) < 0x80) {
      valid_left_ = 1;
      return;
    }
    char32_t cp = 0;
    valid_left_ = utf8SequenceLength(text_, pos_, cp);
    replacing_ = valid_left_ == 0;
  }

  std::string_view text_;
  std::size_t pos_;
  ReadProgress* progress_;
  std::size_t valid_left_ = 0;  // bytes left of the valid sequence being passed through
  bool replacing_ = false;
  std::size_t replaced_ = 0;  // bytes of U+FFFD already handed out
};

// Decodes nlohmann's SAX events straight into records. Members no record
// declares are skipped by counting their depth, so they cost nothing however
// large or deep they are.
class RecordDecoder {
 public:
  using Slot = JsonFields::Slot;

  RecordDecoder(std::string_view text, const ReadProgress& progress, void* root,
                std::size_t root_size, void (*describe)(JsonFields&, void*))
      : text_(text),
        progress_(progress),
        root_(root),
        root_size_(root_size),
        root_describe_(describe) {}

  bool null() { return scalar("null"); }
  bool boolean(bool /*b*/) { return scalar("bool"); }
  bool number_integer(json::number_integer_t i) {
    return scalar("number", [&](const Slot& slot) {
      if (slot.kind != Slot::Kind::integer) return false;
      *static_cast<std::int64_t*>(slot.target) = i;
      return true;
    });
  }
  bool number_unsigned(json::number_unsigned_t u) {
    return scalar("number", [&](const Slot& slot) {
      if (slot.kind != Slot::Kind::integer ||
          u > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      *static_cast<std::int64_t*>(slot.target) = static_cast<std::int64_t>(u);
      return true;
    });
  }
  bool number_float(json::number_float_t /*d*/, const json::string_t& /*literal*/) {
    return scalar("number");
  }
  bool string(json::string_t& s) {
    return scalar("string", [&](const Slot& slot) {
      if (slot.kind == Slot::Kind::string) {
        if (!charge(s.size())) return true;
        *static_cast<std::string*>(slot.target) = std::move(s);
        return true;
      }
      if (slot.kind == Slot::Kind::optional_string) {
        if (!charge(s.size())) return true;
        *static_cast<std::optional<std::string>*>(slot.target) = std::move(s);
        return true;
      }
      return false;
    });
  }
  bool binary(json::binary_t& /*bin*/) {
    error_ = "unexpected binary value";
    return false;
  }

  bool start_object(std::size_t /*size*/) {
    if (!deeper()) return false;
    if (skip_depth_ > 0 || skipping()) {
      ++skip_depth_;
      return true;
    }
    void* record = nullptr;
    void (*describe)(JsonFields&, void*) = nullptr;
    std::size_t size = 0;
    if (stack_.empty()) {
      if (root_done_) return unexpectedRoot("object");
      root_done_ = true;
      record = root_;
      describe = root_describe_;
      size = root_size_;
    } else {
      const Slot& slot = target();
      const bool element = stack_.back().is_list;
      if (!element && slot.kind != Slot::Kind::object) return typeError("object", slot);
      record = slot.open(slot.target);
      describe = slot.describe;
      size = slot.record_size;
    }
    if (!charge(size)) return false;
    Frame frame;
    describe(frame.fields, record);
    stack_.push_back(std::move(frame));
    return true;
  }

  bool end_object() { return close(); }

  bool start_array(std::size_t /*size*/) {
    if (!deeper()) return false;
    if (skip_depth_ > 0 || skipping()) {
      ++skip_depth_;
      return true;
    }
    if (stack_.empty()) return unexpectedRoot("array");
    const Slot& slot = target();
    if (stack_.back().is_list || slot.kind != Slot::Kind::array) {
      return typeError("array", slot, stack_.back().is_list);
    }
    slot.reset(slot.target);
    Frame frame;
    frame.is_list = true;
    frame.list = slot;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    if (skip_depth_ == 0 && !stack_.empty()) stack_.back().pending = stack_.back().fields.find(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // The lexer counts the end of input as one more byte read, and may have
    // stepped back by one from the last byte it was handed.
    std::optional<std::size_t> at;
    if (position != 0 && position <= progress_.handed) {
      at = progress_.source[position == progress_.handed ? 1 : 0];
    }
    error_ = syntaxError(text_, at, last_token, ex);
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool complete() const { return root_done_ && stack_.empty(); }

 private:
  struct Frame {
    JsonFields fields;              // an object's declared members
    const Slot* pending = nullptr;  // the member whose key was read last; null: skip its value
    bool is_list = false;           // a list of records rather than an object
    Slot list;                      // where a list's elements go
  };
  // `pending` points into `fields`, which must keep its buffer when the stack grows.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);

  // A value inside an object whose member the record does not declare.
  [[nodiscard]] bool skipping() const {
    return !stack_.empty() && !stack_.back().is_list && stack_.back().pending == nullptr;
  }
  // Where the next value goes: a declared member, or a list's next element.
  [[nodiscard]] const Slot& target() const {
    const Frame& top = stack_.back();
    return top.is_list ? top.list : *top.pending;
  }

  // A value that opens nothing. `apply` stores it when the slot takes that type.
  template <typename Apply>
  bool scalar(std::string_view type, Apply apply) {
    if (skip_depth_ > 0 || skipping()) return true;
    if (stack_.empty()) return unexpectedRoot(type);
    const Slot& slot = target();
    const bool element = stack_.back().is_list;
    if (type == "null") {
      if (element) return charge(slot.record_size) && (slot.open(slot.target), true);
      if (slot.kind == Slot::Kind::object || slot.kind == Slot::Kind::array) {
        slot.reset(slot.target);
      } else if (slot.kind == Slot::Kind::optional_string) {
        static_cast<std::optional<std::string>*>(slot.target)->reset();
      }
      return true;
    }
    if (!element && apply(slot)) return error_.empty();
    return typeError(type, slot, element);
  }
  bool scalar(std::string_view type) {
    return scalar(type, [](const Slot&) { return false; });
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  bool deeper() {
    if (stack_.size() + skip_depth_ < kMaxDepth) return true;
    error_ = "exceeded max depth";
    return false;
  }

  bool charge(std::size_t bytes) {
    decoded_ += bytes;
    if (decoded_ <= kMaxDecodedBytes) return true;
    error_ =
        "json: document decodes to more than " + std::to_string(kMaxDecodedBytes >> 20) + " MiB";
    return false;
  }

  bool typeError(std::string_view type, const Slot& slot, bool element = false) {
    std::string_view want = "string";
    if (element || slot.kind == Slot::Kind::object) {
      want = "object";
    } else if (slot.kind == Slot::Kind::array) {
      want = "array";
    } else if (slot.kind == Slot::Kind::integer) {
      want = "int64";
    }
    error_ = "json: cannot unmarshal " + std::string(type) + " into field \"" +
             std::string(slot.name) + "\" of type " + std::string(want);
    return false;
  }

  bool unexpectedRoot(std::string_view type) {
    error_ = "json: cannot unmarshal " + std::string(type) + " into a record";
    return false;
  }

  std::string_view text_;
  const ReadProgress& progress_;
  void* root_;
  std::size_t root_size_;
  void (*root_describe_)(JsonFields&, void*);
  bool root_done_ = false;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;  // levels open inside a skipped value
  std::size_t decoded_ = 0;     // bytes of records and texts kept so far
  std::string error_;
};

}  // namespace

Status decodeJsonInto(std::string_view text, void* record, std::size_t record_size,
                      void (*describe)(JsonFields&, void* record)) {
  if (text.starts_with(kByteOrderMark)) return fail(std::string(kByteOrderMarkError));
  ReadProgress progress;
  RecordDecoder decoder(text, progress, record, record_size, describe);
  try {
    const bool ok = json::sax_parse(RepairingIterator(text, 0, &progress),
                                    RepairingIterator(text, text.size(), nullptr), &decoder,
                                    json::input_format_t::json, /*strict=*/false);
    if (!ok || !decoder.complete()) {
      return fail(decoder.error().empty() ? "invalid JSON" : decoder.error());
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory decoding JSON");
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return {};
}

}  // namespace vaultmere
