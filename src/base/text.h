// Text helpers shared by every module: quoting, trimming, case folding, durations and UTF-16
// conversion. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// A text in double quotes with backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 and characters that do not print ("%q").
std::string Quote(std::string_view s);

// True when a log value must be quoted: empty, or holding a space, "=", a double quote, a control
// character, invalid UTF-8 or a character that does not print.
bool NeedsLogQuoting(std::string_view s);

// Surrounding white space removed (ASCII and Unicode white space).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRight(std::string_view s, char c);  // every trailing c removed
bool HasPrefix(std::string_view s, std::string_view prefix);
std::string AsciiLower(std::string_view s);
// Every byte as two lower-case hexadecimal digits, "00ff".
std::string HexLower(std::string_view bytes);
// Simple Unicode case folding, for case-insensitive comparisons of names.
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// A duration as hours, minutes and seconds, "1h2m3s", "1.5s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
// Decodes one code point at s[i], advancing i; returns U+FFFD (and advances by one) on bad input.
char32_t DecodeUtf8(std::string_view s, size_t& i, bool* valid = nullptr);
// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t cp);

std::vector<std::string> SplitLines(std::string_view s);

}  // namespace orv
