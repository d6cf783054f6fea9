// Writing JSON: quoting, the shortest round-trip float texts, and the streaming Writer.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/json.h"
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
  // JSON has no text for these values; a null read back through Get leaves a number field
  // unchanged.
  if (std::isnan(f) || std::isinf(f)) return "null";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  F a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // The bounds are cast to F so that 0.000001f equals its bound and stays in plain notation.
  if (a < static_cast<F>(1e-6) || a >= static_cast<F>(1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" → "1e-7"
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. In 1e-07 the zero at e + 2 goes; in 1e+21 that
    // place holds a 2 and stays.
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
  // from_chars takes a minus sign but not a plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // 0.000123 comes as 1.23e-04: the digits are 123 and exp is -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // 12.5 comes as 1.25e+01: digits 125 and intLen 2 give 12.5. For 123456789.0f the digits are
  // 12345679 and intLen is 9, so one zero is added.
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

// Every key and value passes here first. A value right after its key adds nothing, since Key()
// already wrote the comma and line break; otherwise all but the first entry of a container get a
// comma. Values at top level get no separator.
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
  // Needs a matching Begin call, as the stack is read unchecked. The level is popped before
  // newline() so that the brace lines up with the line that opened it; an empty object stays {}.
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
  // Makes the next beforeValue() add no comma, so the member's value must follow.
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
  // The text must be exactly one complete JSON value, since it is not checked here.
  out_ += text;
  return *this;
}

}  // namespace orv::json
