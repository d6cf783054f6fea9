// For tests: the tray's texts in one language for a scope, English again after it.
#pragma once

#include "cmd/orvmesh-tray/texts.h"

namespace orv::tray {

struct LanguageGuard {
  explicit LanguageGuard(Language l) { setLanguage(l); }
  ~LanguageGuard() { setLanguage(Language::English); }
  LanguageGuard(const LanguageGuard&) = delete;
  LanguageGuard& operator=(const LanguageGuard&) = delete;
};

}  // namespace orv::tray
