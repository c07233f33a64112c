// Reading JSON: the streaming member reader that decodes replies and the
// agent's files into records.
#include "json.hpp"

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

// Nesting beyond this is refused while reading: records are destroyed
// recursively, and a hostile reply must not exhaust a thread's stack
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

}  // namespace

void JsonFields::field(std::string_view name, std::string& out) {
  slots_.push_back(Slot{name, Slot::Kind::string, &out});
}

void JsonFields::field(std::string_view name, std::optional<std::string>& out) {
  slots_.push_back(Slot{name, Slot::Kind::optional_string, &out});
}

void JsonFields::field(std::string_view name, std::int64_t& out) {
  slots_.push_back(Slot{name, Slot::Kind::integer, &out});
}

void JsonFields::field(std::string_view name, double& out) {
  slots_.push_back(Slot{name, Slot::Kind::number, &out});
}

void JsonFields::field(std::string_view name, bool& out) {
  slots_.push_back(Slot{name, Slot::Kind::boolean, &out});
}

void JsonFields::field(std::string_view name, std::optional<bool>& out) {
  slots_.push_back(Slot{name, Slot::Kind::optional_boolean, &out});
}

void JsonFields::rest(std::map<std::string, std::string>& out) {
  slots_.push_back(Slot{{}, Slot::Kind::string_map, &out});
}

const JsonFields::Slot* JsonFields::find(std::string_view name) const {
  const Slot* rest = nullptr;
  for (const Slot& slot : slots_) {
    if (slot.kind == Slot::Kind::string_map) {
      rest = &slot;
    } else if (equalFoldAscii(slot.name, name)) {
      return &slot;
    }
  }
  return rest;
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

  RepairingIterator(std::string_view text, std::size_t pos, ReadProgress* progress, bool repair)
      : text_(text), pos_(pos), progress_(progress), repair_(repair) {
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
    if (!repair_ || static_cast<unsigned char>(text_[pos_]) < 0x80) {
      // Passed through as it is; unrepaired, the lexer refuses a bad byte.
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
  bool repair_;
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
                std::size_t root_size, void (*describe)(JsonFields&, void*),
                std::string_view not_object_error)
      : text_(text),
        progress_(progress),
        not_object_error_(not_object_error),
        root_(root),
        root_size_(root_size),
        root_describe_(describe) {}

  bool null() { return scalar("null"); }
  bool boolean(bool b) {
    return scalar("bool", [&](const Slot& slot) {
      if (slot.kind == Slot::Kind::boolean) {
        *static_cast<bool*>(slot.target) = b;
        return true;
      }
      if (slot.kind == Slot::Kind::optional_boolean) {
        *static_cast<std::optional<bool>*>(slot.target) = b;
        return true;
      }
      return false;
    });
  }
  bool number_integer(json::number_integer_t i) {
    return scalar("number", [&](const Slot& slot) {
      if (slot.kind == Slot::Kind::number) return setNumber(slot, static_cast<double>(i));
      if (slot.kind != Slot::Kind::integer) return false;
      *static_cast<std::int64_t*>(slot.target) = i;
      return true;
    });
  }
  bool number_unsigned(json::number_unsigned_t u) {
    return scalar("number", [&](const Slot& slot) {
      if (slot.kind == Slot::Kind::number) return setNumber(slot, static_cast<double>(u));
      if (slot.kind != Slot::Kind::integer ||
          u > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      *static_cast<std::int64_t*>(slot.target) = static_cast<std::int64_t>(u);
      return true;
    });
  }
  bool number_float(json::number_float_t d, const json::string_t& /*literal*/) {
    return scalar("number", [&](const Slot& slot) {
      return slot.kind == Slot::Kind::number && setNumber(slot, static_cast<double>(d));
    });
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
      if (slot.kind == Slot::Kind::string_map) {
        std::string& key = stack_.back().pending_key;
        if (!charge(key.size() + s.size())) return true;
        (*static_cast<std::map<std::string, std::string>*>(slot.target))[std::move(key)] =
            std::move(s);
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
    if (skip_depth_ == 0 && !stack_.empty()) {
      Frame& top = stack_.back();
      top.pending = top.fields.find(k);
      if (top.pending != nullptr && top.pending->kind == Slot::Kind::string_map) {
        top.pending_key = std::move(k);
      }
    }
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
    std::string pending_key;        // that key, where the slot keeps names (`rest`)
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
      } else if (slot.kind == Slot::Kind::optional_boolean) {
        static_cast<std::optional<bool>*>(slot.target)->reset();
      } else if (slot.kind == Slot::Kind::string_map) {
        return typeError(type, slot);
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

  bool setNumber(const Slot& slot, double d) {
    *static_cast<double*>(slot.target) = d;
    return true;
  }

  bool typeError(std::string_view type, const Slot& slot, bool element = false) {
    std::string_view want = "string";
    if (element || slot.kind == Slot::Kind::object) {
      want = "object";
    } else if (slot.kind == Slot::Kind::array) {
      want = "array";
    } else if (slot.kind == Slot::Kind::integer) {
      want = "int64";
    } else if (slot.kind == Slot::Kind::number) {
      want = "float64";
    } else if (slot.kind == Slot::Kind::boolean || slot.kind == Slot::Kind::optional_boolean) {
      want = "bool";
    }
    const std::string_view name = !element && slot.kind == Slot::Kind::string_map
                                      ? std::string_view(stack_.back().pending_key)
                                      : slot.name;
    error_ = "json: cannot unmarshal " + std::string(type) + " into field \"" +
             std::string(name) + "\" of type " + std::string(want);
    return false;
  }

  bool unexpectedRoot(std::string_view type) {
    error_ = not_object_error_.empty()
                 ? "json: cannot unmarshal " + std::string(type) + " into a record"
                 : std::string(not_object_error_);
    return false;
  }

  std::string_view text_;
  const ReadProgress& progress_;
  std::string_view not_object_error_;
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
                      void (*describe)(JsonFields&, void* record), const JsonReadOptions& options) {
  if (text.starts_with(kByteOrderMark)) return fail(std::string(kByteOrderMarkError));
  ReadProgress progress;
  RecordDecoder decoder(text, progress, record, record_size, describe, options.not_object_error);
  try {
    const bool ok = json::sax_parse(RepairingIterator(text, 0, &progress, options.repair_utf8),
                                    RepairingIterator(text, text.size(), nullptr,
                                                      options.repair_utf8),
                                    &decoder,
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
