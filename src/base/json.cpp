#include "base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace orv::json {

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t start = i;
    bool valid;
    char32_t cp = DecodeUtf8(s, i, &valid);
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

namespace {
// Shortest round-trip digits in plain notation for ordinary magnitudes and exponent notation
// (e-7, e+21) outside them.
template <typename F>
std::string formatFloat(F f) {
  if (std::isnan(f) || std::isinf(f)) return "null";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  F a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  if (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" → "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  // Plain notation laid out from the shortest digits: fixed-format to_chars would print every
  // digit of a large integral value (123456792 for 123456789.0f) where 123456790 suffices.
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, r.ptr);
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}
}  // namespace

std::string FormatFloat32(float f) { return formatFloat(f); }
std::string FormatFloat64(double d) { return formatFloat(d); }

void Writer::newline() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  newline();
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  beforeValue();
  out_ += Quote(k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  out_ += Quote(s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Uint(uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::Float32(float f) {
  beforeValue();
  out_ += FormatFloat32(f);
  return *this;
}

Writer& Writer::Float64(double d) {
  beforeValue();
  out_ += FormatFloat64(d);
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view text) {
  beforeValue();
  out_ += text;
  return *this;
}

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

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t f, const string_t&) override { return put(Value(f)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t& b) override { return put(Value::binary(std::move(b))); }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool key(string_t& k) override {
    Level& level = stack_.back();
    auto& members = static_cast<Members&>(level.value->get_ref<Value::object_t&>());
    if (auto it = level.index.find(k); it != level.index.end()) {
      slot_ = &members[it->second].second;
      *slot_ = nullptr;
      return true;
    }
    if (members.size() >= kMaxMembers) {
      return fail("an object has more than " + std::to_string(kMaxMembers) + " members");
    }
    level.index.emplace(k, members.size());
    members.emplace_back(std::move(k), nullptr);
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
    if (stack_.size() >= kMaxDepth) {
      return fail("nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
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

Result<Value> parse(std::string_view text, bool strict) {
  std::optional<std::string> fixed = repaired(text);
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
        if (!std::isalnum(c) && c != '-' && c != '+' && c != '.') state_ = State::Done;
        break;
      case State::Done:
        break;
    }
  }
  return state_ == State::Done;
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const Value* found = nullptr;
  std::string folded = FoldCase(key);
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
  double d = out;
  if (Error e = Get(obj, key, d)) return e;
  out = static_cast<float>(d);
  return Error();
}

Error Get(const Value& obj, std::string_view key, std::optional<bool>& out) {
  const Value* v = Find(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  out = v->get<bool>();
  return Error();
}

}  // namespace orv::json
