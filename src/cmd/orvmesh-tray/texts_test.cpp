#include "cmd/orvmesh-tray/texts.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::tray {
namespace {

// Restores English after a test that switches the language.
struct LanguageGuard {
  explicit LanguageGuard(Language l) { setLanguage(l); }
  ~LanguageGuard() { setLanguage(Language::English); }
};

TEST(TrayTextsTest, TableIsCompleteInBothLanguages) {
  std::set<std::string_view> keys(textKeys().begin(), textKeys().end());
  EXPECT_EQ(keys.size(), kTextCount) << "keys repeat";
  for (size_t i = 0; i < kTextCount; ++i) {
    std::string_view key = textKeys()[i];
    std::string_view en = textsOf(Language::English)[i];
    std::string_view ru = textsOf(Language::Russian)[i];
    EXPECT_FALSE(en.empty()) << key;
    EXPECT_FALSE(ru.empty()) << key;
    EXPECT_NE(en, ru) << key << ": the Russian list holds the English text";
    // Both wordings take the same values in the same order ("%q" in English is «%s» in Russian).
    EXPECT_TRUE(sameDirectives(en, ru))
        << key << ": " << directivesOf(en) << " against " << directivesOf(ru);
  }
}

TEST(TrayTextsTest, EntriesKeepTheirPlaceAndExactWording) {
  struct Case {
    size_t index;
    std::string_view key, en, ru;
  } cases[] = {
      {0, "stateConnected", "Connected", "Подключено"},
      {14, "menuServiceBusy", "The service is changing state…", "Служба переключается…"},
      {21, "balloonConnectedText", "Segment %q, address %s", "Сегмент «%s», адрес %s"},
      {28, "balloonAutoUpdateOff",
       "Updates are installed by hand now — through “Check for updates”.",
       "Обновления теперь ставятся вручную — через «Проверить обновления»."},
      {34, "aboutBlurb",
       "Connects computers as though they shared a local network.\nEverything passes through the "
       "server over an ordinary secure\nconnection.",
       "Компьютеры соединяются так, как будто стоят в одной\nлокальной сети. Весь обмен идёт через "
       "сервер по обычному\nзащищённому соединению."},
      {43, "settingsLeaveConfirm",
       "Leave the network \"%s\"?\n\nThe server will be told this machine is no longer in it, and "
       "coming back will need a new invitation code.\n\nTo step away for a while instead, close "
       "this and use Switch off — the membership is kept.",
       "Выйти из сети «%s»?\n\nСервер узнает, что этой машины в ней больше нет, и вернуться "
       "получится только по новому коду приглашения.\n\nЧтобы просто временно отключиться, "
       "закройте это окно и нажмите «Отключить» — членство сохранится."},
      {69, "updateStartFailed", "Could not start the installer: %v",
       "Не удалось запустить установщик: %v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textKeys()[c.index], c.key);
    EXPECT_EQ(textsOf(Language::English)[c.index], c.en) << c.key;
    EXPECT_EQ(textsOf(Language::Russian)[c.index], c.ru) << c.key;
  }
}

TEST(TrayTextsTest, LookupFollowsTheChosenLanguageAndAnswersUnknownKeys) {
  EXPECT_EQ(text("menuExit"), "Close the icon");
  EXPECT_EQ(text("noSuchKey"), "noSuchKey");
  LanguageGuard ru(Language::Russian);
  EXPECT_EQ(text("menuExit"), "Выйти из значка");
  EXPECT_EQ(text("noSuchKey"), "noSuchKey");
}

TEST(TrayTextsTest, RussianForEveryRussianLocaleOnly) {
  struct Case {
    uint16_t langId;
    Language want;
    const char* label;
  } cases[] = {
      {0x0419, Language::Russian, "Russian (Russia)"},
      {0x0819, Language::Russian, "Russian (Moldova)"},
      {0x1000 | 0x19, Language::Russian, "Russian, custom sublanguage"},
      {0x0422, Language::English, "Ukrainian"},
      {0x0423, Language::English, "Belarusian"},
      {0x0409, Language::English, "English (United States)"},
      {0x0407, Language::English, "German"},
      {0x0400 | 0x219, Language::English, "a primary language with 0x19 in its low byte only"},
  };
  for (const auto& c : cases) EXPECT_EQ(languageFor(c.langId), c.want) << c.label;
}

TEST(TrayTextsTest, FormatDirectives) {
  struct Case {
    std::string fmt;
    std::string want;
    std::string got;
  } cases[] = {
      {"%s: %d %s %d", "Online: 2 of 3", format("%s: %d %s %d", {"Online", 2, "of", 3})},
      {"%q", R"("a \"b\" c\\d")", format("%q", {R"(a "b" c\d)"})},
      {"%v", "reading: denied", format("%v", {Error::New("reading: denied")})},
      {"%#x", "lparam=0x404", format("lparam=%#x", {0x404})},
      {"%%", "100% 5", format("100%% %d", {5})},
      {"missing value", "a %!s", format("a %s", {})},
      {"trailing %", "50%", format("50%", {})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.fmt;
}

TEST(TrayTextsTest, DirectivesOfWordings) {
  EXPECT_EQ(directivesOf("Segment %q, address %s"), "qs");
  EXPECT_EQ(directivesOf("Сегмент «%s», адрес %s"), "gs");
  EXPECT_EQ(directivesOf("%d of %d"), "dd");
  EXPECT_EQ(directivesOf("lparam=%#x"), "x");
  struct Case {
    std::string_view en, ru;
    bool want;
  } cases[] = {
      {"Segment %q, address %s", "Сегмент «%s», адрес %s", true},
      {"Leave \"%s\"?", "Выйти из «%s»?", true},
      {"%d of %d", "%d из %d", true},
      {"%d of %d", "%d из", false},
      {"Segment %q, address %s", "Сегмент %s, адрес %s", false},
      {"Could not: %v", "Не удалось: %s", false},
      {"%s and %d", "%d и %s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameDirectives(c.en, c.ru), c.want) << c.en;
}

}  // namespace
}  // namespace orv::tray
