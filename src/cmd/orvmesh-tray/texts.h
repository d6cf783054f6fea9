// The tray's texts: one table of keys, each with an English and a Russian wording, the language
// chosen once at start, and the small printf-like formatter the wordings are written for ("%s" a
// text, "%d" a number, "%v" a value or an error's message, "%q" a quoted text, "%#x" a number in
// hexadecimal with "0x", "%%" a percent sign). The language is set before any other thread starts
// and never changes afterwards, so lookups are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::tray {

// The product's name as the tray shows it in tips, balloons and message boxes (not translated).
inline constexpr char kProduct[] = "ORV-Meshway";

enum class Language { English, Russian };

inline constexpr size_t kTextCount = 72;

// The table's keys in order, and the wordings of one language in the same order.
std::span<const std::string_view, kTextCount> textKeys();
std::span<const std::string_view, kTextCount> textsOf(Language lang);

// Russian when the primary language of a Windows language identifier (its low 10 bits) is 0x19,
// else English.
Language languageFor(uint16_t langId);
// Chooses the language from the user's interface language (Windows only).
void pickLanguage();
void setLanguage(Language lang);
Language language();

// The key's text in the chosen language; the key itself when the table has no such key.
std::string text(std::string_view key);

// One value for a format directive.
class FmtArg {
 public:
  FmtArg(std::string_view s) : text_(s) {}
  FmtArg(const std::string& s) : text_(s) {}
  FmtArg(const char* s) : text_(s) {}
  FmtArg(const Error& e) : text_(e.Message()) {}
  FmtArg(int n) : number_(n), isNumber_(true) {}
  FmtArg(long n) : number_(n), isNumber_(true) {}
  FmtArg(long long n) : number_(n), isNumber_(true) {}
  FmtArg(unsigned n) : number_(n), isNumber_(true) {}
  FmtArg(unsigned long n) : number_(static_cast<long long>(n)), isNumber_(true) {}
  FmtArg(unsigned long long n) : number_(static_cast<long long>(n)), isNumber_(true) {}

  std::string plain() const;
  long long number() const { return number_; }
  bool isNumber() const { return isNumber_; }

 private:
  std::string text_;
  long long number_ = 0;
  bool isNumber_ = false;
};

// Fills the directives of `format` with `args` in order; a directive without a value is written
// as "%!" and the directive letter, extra values are ignored.
std::string format(std::string_view fmt, std::initializer_list<FmtArg> args);

// The directive letters of a wording in order ("%#x" gives "x"), with "%s" between guillemets
// given as "g": the Russian wordings quote that way where the English ones use "%q".
std::string directivesOf(std::string_view wording);
// True when two wordings of one entry take the same values in the same order: the same letters,
// where a Russian «%s» stands for an English "%q" or a quoted "%s".
bool sameDirectives(std::string_view english, std::string_view russian);

}  // namespace orv::tray
