// JSON for the project's own records. Writing goes through JsonWriter, which keeps keys in the
// order they are given, escapes "<", ">" and "&" as \u003c, \u003e, \u0026, writes single-precision
// numbers in their shortest form and indents by two spaces when asked. Reading parses with
// nlohmann::ordered_json without exceptions and looks keys up without regard to letter case (an
// exact match wins; otherwise the last key that matches ignoring case). Unknown keys are ignored by
// the callers, absent keys leave fields unchanged. Not shared between threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::json {

using Value = nlohmann::ordered_json;

// A JSON string literal (with the quotes) under the writer's escaping rules.
std::string Quote(std::string_view s);
// The shortest text that reads back as the same single-precision number.
std::string FormatFloat32(float f);
std::string FormatFloat64(double d);

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  Writer& Float32(float f);
  Writer& Float64(double d);
  Writer& Null();
  // A value that is already JSON text (written as it is; not re-indented).
  Writer& Raw(std::string_view text);

  // The text so far.
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  bool indent_;
  std::string out_;
  struct Level {
    bool array;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Bounds of every parse, so that a hostile text costs time and memory in proportion to its length:
// containers nest at most kMaxDepth deep and one object holds at most kMaxMembers keys; a text
// beyond either is refused. Parsing takes time linear in the text (a key repeated in one object
// keeps its first place and its last value).
inline constexpr size_t kMaxDepth = 64;
inline constexpr size_t kMaxMembers = 4096;

// Parses text; the error reads like "invalid JSON: parse error at line 1, column 3: ...".
// Invalid UTF-8 and unpaired surrogate escapes in the text become U+FFFD rather than failing the
// whole document, as the servers' own JSON libraries treat them.
[[nodiscard]] Result<Value> Parse(std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it (a stream of values, or
// trailing bytes after a server's answer).
[[nodiscard]] Result<Value> ParseFirst(std::string_view text);

// Tells, from a text fed in pieces, when its first JSON value is complete, so that a reader can
// stop without waiting for the rest of a stream. It only finds the end (the parser judges the
// value); a text that does not begin like JSON counts as complete at once. Linear in what is fed.
class FirstValueScanner {
 public:
  // Feeds the next bytes; true once the first value has ended (and from then on).
  bool Feed(std::string_view bytes);
  bool Done() const { return state_ == State::Done; }

 private:
  enum class State { Before, Container, TopString, Scalar, Done };
  State state_ = State::Before;
  size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// The member of obj named key (exact match first, then ignoring case); null when absent or when
// obj is not an object.
const Value* Find(const Value& obj, std::string_view key);

// Field readers: when the key is present and not null, convert and store; a value of the wrong
// type is an error naming the key. Absent or null keys leave `out` unchanged.
[[nodiscard]] Error Get(const Value& obj, std::string_view key, std::string& out);
[[nodiscard]] Error Get(const Value& obj, std::string_view key, bool& out);
[[nodiscard]] Error Get(const Value& obj, std::string_view key, int64_t& out);
[[nodiscard]] Error Get(const Value& obj, std::string_view key, int& out);
[[nodiscard]] Error Get(const Value& obj, std::string_view key, double& out);
[[nodiscard]] Error Get(const Value& obj, std::string_view key, float& out);
// null makes the optional empty; a boolean fills it.
[[nodiscard]] Error Get(const Value& obj, std::string_view key, std::optional<bool>& out);

// The type word used in error texts ("string", "number", "object", ...).
const char* TypeName(const Value& v);

}  // namespace orv::json
