// Reading JSON: parsing with bounded depth and size, repair of lone surrogates, the scanner for
// the first value of a stream, and typed field access.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"

namespace orv::json {

namespace {
std::string parserMessage(const nlohmann::detail::exception& ex) {
  std::string message = ex.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto p = message.find("] ");
      message.starts_with("[json.exception") && p != std::string::npos) {
    message.erase(0, p + 2);
  }
  return message;
}

// Builds the document in one pass, with the limits of kMaxDepth and kMaxMembers. Object members
// go straight to the end of their object: the library's own insert searches the object for the key
// first, which makes an object of n keys cost n² comparisons. A per-object index finds repeats.
class BoundedBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit BoundedBuilder(Value& root) : root_(root) {}

  // The returned bool steers the library's parser: true goes on, false stops the parse at once,
  // which is how the limits take effect.
  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t f, const string_t&) override { return put(Value(f)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t& b) override { return put(Value::binary(std::move(b))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  // Adds the member with a null value and points slot_ at it; the value event that follows fills
  // it through place().
  bool key(string_t& k) override {
    Level& level = stack_.back();
    // ordered_map derives from a vector of pairs. The cast to that base reaches emplace_back,
    // which appends without comparing keys.
    auto& members = static_cast<Members&>(level.value->get_ref<Value::object_t&>());
    // Looked up before the limit is tested, so repeating a key in an object that already holds
    // 4096 is accepted. For {"a":1,"a":[2]} the second "a" finds position 0, and its slot is
    // emptied and refilled.
    if (auto it = level.index.find(k); it != level.index.end()) {
      slot_ = &members[it->second].second;
      *slot_ = nullptr;
      return true;
    }
    if (members.size() >= kMaxMembers) {
      return fail("an object has more than " + std::to_string(kMaxMembers) + " members");
    }
    // Must come before the append: it copies k, which the next line moves from, and members.size()
    // is still the position the new member will take.
    level.index.emplace(k, members.size());
    members.emplace_back(std::move(k), nullptr);
    // The pointer holds only until this vector grows. That is long enough, because the member's
    // value arrives before the same object gets another key.
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (message_.empty()) message_ = parserMessage(ex);
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  using Members = std::vector<std::pair<const std::string, Value>>;
  // One open container. value points into the parent's storage, which does not grow while this
  // child is open; index holds positions instead of pointers, so it survives the growth of the
  // member vector.
  struct Level {
    Value* value;
    std::unordered_map<std::string, size_t> index;  // objects only
  };

  bool fail(std::string why) {
    message_ = std::move(why);
    return false;
  }

  // Places a value where the next one goes and returns where it landed.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    // The outermost container counts as level one: with 64 open the next is refused, while scalars
    // inside the 64th are still accepted.
    if (stack_.size() >= kMaxDepth) {
      return fail("nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // place() runs before the push, since it takes stack_.back() as the parent. The new level then
    // points at the container where it lies in the tree, not at the temporary.
    stack_.push_back(Level{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Level> stack_;
  Value* slot_ = nullptr;
  std::string message_;
};

bool isHex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t k = at; k < at + 4; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
}

// Needs isHex4() to have held for the same position; it checks neither the length nor the result
// of the conversion.
unsigned hex4(std::string_view s, size_t at) {
  unsigned v = 0;
  std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  return v;
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD and every unpaired surrogate
// escape inside a string by \ufffd; nullopt when nothing needed repair (the common case).
std::optional<std::string> repaired(std::string_view in) {
  std::string out;
  bool changed = false, inString = false;
  size_t copiedTo = 0;  // in[copiedTo..i) is still to be copied to out
  // Copies the untouched run before from, appends the substitute and resumes at to. For a bad byte
  // at index 1 of three, byte 0 is copied, U+FFFD added, and byte 2 waits for the next call or the
  // final append.
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) out.reserve(in.size() + 16);
    changed = true;
    out.append(in.substr(copiedTo, from - copiedTo));
    out.append(with);
    copiedTo = to;
  };
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      size_t start = i;
      bool valid;
      DecodeUtf8(in, i, &valid);
      if (!valid) replace(start, i, "\xEF\xBF\xBD");
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (c == '\\' && inString && i + 1 < in.size()) {
      if (in[i + 1] == 'u' && isHex4(in, i + 2)) {
        unsigned cp = hex4(in, i + 2);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          bool paired = i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
                        isHex4(in, i + 8) && hex4(in, i + 8) >= 0xDC00 && hex4(in, i + 8) <= 0xDFFF;
          if (paired) {
            i += 12;
            continue;
          }
          replace(i, i + 6, "\\ufffd");
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          replace(i, i + 6, "\\ufffd");
        }
        i += 6;
        continue;
      }
      i += 2;
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(in.substr(copiedTo));
  return out;
}

// With strict, anything but whitespace after the first value is an error; without it the parser
// stops where that value ends. The repair pass walks the whole text in both cases.
Result<Value> parse(std::string_view text, bool strict) {
  std::optional<std::string> fixed = repaired(text);
  // text now views the local copy, so fixed has to live until the parse ends. Line and column
  // numbers in errors then count in the repaired text.
  if (fixed) text = *fixed;
  Value v;
  BoundedBuilder builder(v);
  if (Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                       strict)) {
    return v;
  }
  std::string message = builder.message().empty() ? "malformed text" : builder.message();
  return Fail(Error::New("invalid JSON: " + message));
}
}  // namespace

Result<Value> Parse(std::string_view text) { return parse(text, true); }
Result<Value> ParseFirst(std::string_view text) { return parse(text, false); }

// The state lives in the members, so a piece may end anywhere, even between a backslash and the
// byte it escapes. The result tells that the value has ended, not at which byte.
bool FirstValueScanner::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (state_ == State::Done) return true;
    unsigned char c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Before:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        if (c == '{' || c == '[') {
          state_ = State::Container;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::TopString;
        } else if (std::isalnum(c) || c == '-') {
          state_ = State::Scalar;
        } else {
          state_ = State::Done;  // not JSON: the parser will say so
        }
        break;
      case State::Container:
        if (inString_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          // Both bracket kinds share one counter, so [} also counts as closed and the parser is
          // left to refuse it.
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = State::Done;
        }
        break;
      case State::TopString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::Done;
        }
        break;
      case State::Scalar:
        // A number or word has no closing byte, so only the byte after it ends it: "true," is done
        // at the comma, while "12345" alone stays open.
        if (!std::isalnum(c) && c != '-' && c != '+' && c != '.') state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  // Needed when the last byte of this piece ended the value, as the check in the loop sees that
  // only on a further byte.
  return state_ == State::Done;
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const Value* found = nullptr;
  std::string folded = FoldCase(key);
  // There is no early exit, so a later match replaces an earlier one.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (FoldCase(it.key()) == folded) found = &it.value();
  }
  return found;
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

namespace {
Error mismatch(std::string_view key, const Value& v, const char* want) {
  return Error::New(std::string("json: cannot read ") + TypeName(v) + " into field \"" +
                    std::string(key) + "\" of type " + want);
}

template <typename Int>
Error getInt(const Value& obj, std::string_view key, Int& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // is_number_integer() is true for unsigned values as well, so they are sorted out first. Read
    // as int64_t, 18446744073709551615 would turn into -1 and slip past the range check below.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return Error::New("json: number " + std::to_string(u) + " overflows field \"" +
                          std::string(key) + "\"");
      }
      out = static_cast<Int>(u);
      return Error();
    }
    auto n = v->get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return Error::New("json: number " + std::to_string(n) + " overflows field \"" +
                        std::string(key) + "\"");
    }
    out = static_cast<Int>(n);
    return Error();
  }
  // The parser stores 1.0, 1e3 and integers beyond 64 bits as floats, so these are refused too,
  // even where the value is whole.
  if (v->is_number_float()) {
    return Error::New("json: number " + v->dump() + " is not an integer (field \"" +
                      std::string(key) + "\")");
  }
  return mismatch(key, *v, "integer");
}
}  // namespace

Error Get(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return mismatch(key, *v, "string");
  out = v->get<std::string>();
  return Error();
}

Error Get(const Value& obj, std::string_view key, bool& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
  return Error();
}

Error Get(const Value& obj, std::string_view key, int64_t& out) { return getInt(obj, key, out); }
Error Get(const Value& obj, std::string_view key, int& out) { return getInt(obj, key, out); }

Error Get(const Value& obj, std::string_view key, double& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_number()) return mismatch(key, *v, "number");
  out = v->get<double>();
  return Error();
}

Error Get(const Value& obj, std::string_view key, float& out) {
  // Starting from out makes an absent or null key write the same value back.
  double d = out;
  if (Error e = Get(obj, key, d)) return e;
  out = static_cast<float>(d);
  return Error();
}

Error Get(const Value& obj, std::string_view key, std::optional<bool>& out) {
  const Value* v = Find(obj, key);
  if (!v) return Error();
  // Null has a meaning of its own here: it empties the optional, while an absent key leaves what
  // was there, such as a default.
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
  return Error();
}

}  // namespace orv::json
