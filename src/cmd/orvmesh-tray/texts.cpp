#include "cmd/orvmesh-tray/texts.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <map>

#include "base/text.h"

namespace orv::tray {

namespace {

// The table as three parallel lists, in the order of the table.
constexpr std::array<std::string_view, kTextCount> kKeys = {
    "stateConnected",
    "stateWaiting",
    "stateBlocked",
    "stateNotConfigured",
    "stateOffline",
    "stateUnknown",
    "serviceStopped",
    "menuAddress",
    "menuSegment",
    "menuPeers",
    "menuOf",
    "menuNotifications",
    "menuStartService",
    "menuStopService",
    "menuServiceBusy",
    "menuSettings",
    "menuUpdate",
    "menuPanel",
    "menuAbout",
    "menuExit",
    "balloonConnectedTitle",
    "balloonConnectedText",
    "balloonBlockedTitle",
    "balloonLostTitle",
    "balloonLostText",
    "balloonNotificationsOn",
    "menuAutoUpdate",
    "balloonAutoUpdateOn",
    "balloonAutoUpdateOff",
    "aboutVersion",
    "aboutBuilt",
    "aboutServer",
    "aboutNode",
    "aboutNoBuildTime",
    "aboutBlurb",
    "tipNetworks",
    "settingsTitle",
    "settingsYourNetworks",
    "settingsJoinAnother",
    "settingsAdd",
    "settingsToggleOff",
    "settingsToggleOn",
    "settingsLeave",
    "settingsLeaveConfirm",
    "settingsServer",
    "settingsInvite",
    "settingsHint",
    "addTitle",
    "addCancel",
    "addHint",
    "settingsSave",
    "settingsCancel",
    "settingsCurrent",
    "settingsNoServer",
    "settingsNoInvite",
    "settingsBadServer",
    "settingsNewSegment",
    "settingsApplying",
    "settingsSaved",
    "settingsFailed",
    "updateChecking",
    "updateNoServer",
    "updateFailed",
    "updateNone",
    "updateNone2",
    "updateFound",
    "updateTitle",
    "updateDownloading",
    "updateDownloadFailed",
    "updateStartFailed",
    "menuDiagnostics",
    "diagnosticsFailed",
};
constexpr std::array<std::string_view, kTextCount> kRussian = {
    "Подключено",
    "Ожидает одобрения",
    "Доступ закрыт",
    "Не настроено",
    "Нет связи",
    "Состояние неизвестно",
    "Служба не отвечает",
    "Адрес",
    "Сегмент",
    "В сети",
    "из",
    "Показывать уведомления",
    "Запустить службу",
    "Остановить службу",
    "Служба переключается…",
    "Сети и подключение…",
    "Проверить обновления",
    "Открыть панель управления",
    "О программе",
    "Выйти из значка",
    "Сеть подключена",
    "Сегмент «%s», адрес %s",
    "Доступ закрыт",
    "Связь потеряна",
    "Подключение восстановится автоматически.",
    "Уведомления включены.",
    "Обновляться автоматически",
    "Клиент будет обновляться сам, когда на сервере появится новая версия.",
    "Обновления теперь ставятся вручную — через «Проверить обновления».",
    "Версия",
    "Собрано",
    "Сервер",
    "Имя этого компьютера в сети",
    "неизвестно",
    "Компьютеры соединяются так, как будто стоят в одной\nлокальной сети. Весь обмен идёт через "
    "сервер по обычному\nзащищённому соединению.",
    "сетей: %d из %d на связи",
    "Сети этого компьютера",
    "Этот компьютер сейчас в сетях:",
    "Присоединиться к ещё одной сети:",
    "Добавить сеть…",
    "Отключить",
    "Подключить",
    "Выйти из сети…",
    "Выйти из сети «%s»?\n\nСервер узнает, что этой машины в ней больше нет, и вернуться получится "
    "только по новому коду приглашения.\n\nЧтобы просто временно отключиться, закройте это окно и "
    "нажмите «Отключить» — членство сохранится.",
    "Адрес сервера:",
    "Код приглашения:",
    "Галочка означает, что сеть включена. «Отключить» временно опускает её — членство и адрес "
    "остаются; «Выйти из сети» отдаёт её насовсем, и вернуться можно будет только по новому коду.",
    "Присоединиться к сети",
    "Отмена",
    "Адрес сервера и код приглашения выдаёт тот, кто держит сеть. Для этой сети заведётся своя "
    "сетевая карта со своим адресом — служба сделает это сама, ничего не спрашивая. Сети, в "
    "которых компьютер уже состоит, останутся как есть.",
    "Присоединиться",
    "Закрыть",
    "Сейчас: %s",
    "Укажите адрес сервера.",
    "Укажите код приглашения — без него сервер не поймёт, в какой сегмент вас пускать.",
    "Адрес должен начинаться с https:// или http://",
    "Компьютер будет добавлен в эту сеть и станет ждать, пока администратор его одобрит. Сети, в "
    "которых он уже состоит, останутся как есть. Продолжить?",
    "Применение настроек…",
    "Настройки сохранены, служба перезапущена.",
    "Не удалось применить настройки: %v",
    "Проверка обновлений…",
    "Сначала укажите адрес сервера в настройках.",
    "Не удалось проверить обновления: %v",
    "Установлена последняя версия (%s).",
    "Доступна версия %s. Нажмите на значок, чтобы обновить.",
    "Доступна версия %s, установлена %s.\n\nЗагрузить и установить? Программа закроется на время "
    "установки и запустится снова.",
    "Обновление",
    "Загрузка обновления…",
    "Не удалось загрузить обновление: %v",
    "Не удалось запустить установщик: %v",
    "Собрать диагностику…",
    "Не удалось собрать диагностику: %v",
};
constexpr std::array<std::string_view, kTextCount> kEnglish = {
    "Connected",
    "Awaiting approval",
    "Access withdrawn",
    "Not configured",
    "Not connected",
    "State unknown",
    "The service is not responding",
    "Address",
    "Segment",
    "Online",
    "of",
    "Show notifications",
    "Start the service",
    "Stop the service",
    "The service is changing state…",
    "Networks and joining…",
    "Check for updates",
    "Open the dashboard",
    "About",
    "Close the icon",
    "Network connected",
    "Segment %q, address %s",
    "Access withdrawn",
    "Connection lost",
    "It will reconnect by itself.",
    "Notifications are on.",
    "Update automatically",
    "The client will update itself when a newer version appears on the server.",
    "Updates are installed by hand now — through “Check for updates”.",
    "Version",
    "Built",
    "Server",
    "This computer's name on the network",
    "unknown",
    "Connects computers as though they shared a local network.\nEverything passes through the "
    "server over an ordinary secure\nconnection.",
    "networks: %d of %d connected",
    "This computer's networks",
    "This computer is in these networks:",
    "Join one more network:",
    "Add a network…",
    "Switch off",
    "Switch on",
    "Leave the network…",
    "Leave the network \"%s\"?\n\nThe server will be told this machine is no longer in it, and "
    "coming back will need a new invitation code.\n\nTo step away for a while instead, close this "
    "and use Switch off — the membership is kept.",
    "Server address:",
    "Invitation code:",
    "A tick means the network is in use. “Switch off” puts it aside — the membership and the "
    "address stay; “Leave the network” gives it up for good, and coming back needs a new code.",
    "Join a network",
    "Cancel",
    "The server address and the invitation code come from whoever runs the network. This one gets "
    "a network card of its own with its own address — the service sets that up by itself, asking "
    "nothing. The networks this computer is already in stay exactly as they are.",
    "Join",
    "Close",
    "Currently: %s",
    "Enter the server address.",
    "Enter the invitation code — without it the server cannot tell which segment to let you into.",
    "The address must begin with https:// or http://",
    "This computer will be added to that network and will wait to be approved. The networks it is "
    "already in stay exactly as they are. Continue?",
    "Applying…",
    "Settings saved and the service restarted.",
    "Could not apply the settings: %v",
    "Checking for updates…",
    "Set the server address first, in Settings.",
    "Could not check for updates: %v",
    "This is the newest version (%s).",
    "Version %s is available. Use the icon's menu to install it.",
    "Version %s is available; %s is installed.\n\nDownload and install it? The program will close "
    "during the installation and start again afterwards.",
    "Update",
    "Downloading…",
    "Could not download the update: %v",
    "Could not start the installer: %v",
    "Collect diagnostics…",
    "Could not collect the diagnostics: %v",
};

std::atomic<Language> chosen{Language::English};

const std::map<std::string_view, size_t>& keyIndex() {
  static const std::map<std::string_view, size_t> index = [] {
    std::map<std::string_view, size_t> m;
    for (size_t i = 0; i < kTextCount; ++i) m.emplace(kKeys[i], i);
    return m;
  }();
  return index;
}

}  // namespace

std::span<const std::string_view, kTextCount> textKeys() { return kKeys; }

std::span<const std::string_view, kTextCount> textsOf(Language lang) {
  return lang == Language::Russian ? std::span<const std::string_view, kTextCount>(kRussian)
                                   : std::span<const std::string_view, kTextCount>(kEnglish);
}

Language languageFor(uint16_t langId) {
  return (langId & 0x3FF) == 0x19 ? Language::Russian : Language::English;
}

void pickLanguage() { setLanguage(languageFor(GetUserDefaultUILanguage())); }
void setLanguage(Language lang) { chosen.store(lang); }
Language language() { return chosen.load(); }

std::string text(std::string_view key) {
  auto it = keyIndex().find(key);
  if (it == keyIndex().end()) return std::string(key);
  return std::string(textsOf(language())[it->second]);
}

std::string FmtArg::plain() const { return isNumber_ ? std::to_string(number_) : text_; }

std::string format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    bool alt = false;
    size_t j = i + 1;
    if (fmt[j] == '#' && j + 1 < fmt.size()) {
      alt = true;
      ++j;
    }
    char verb = fmt[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(a.plain());
        break;
      case 'x':
        if (alt) out += "0x";
        out += fmt::format("{:x}", static_cast<unsigned long long>(a.number()));
        break;
      default:  // s, d, v
        out += a.plain();
    }
  }
  return out;
}

std::string directivesOf(std::string_view wording) {
  std::string out;
  for (size_t i = 0; i + 1 < wording.size(); ++i) {
    if (wording[i] != '%') continue;
    char verb = wording[i + 1];
    if (verb == '#' && i + 2 < wording.size()) verb = wording[i + 2];
    bool guillemets =
        verb == 's' && i >= 2 && wording.substr(i - 2, 2) == "«" && wording.substr(i + 2, 2) == "»";
    out += guillemets ? 'g' : verb;
    ++i;
  }
  return out;
}

bool sameDirectives(std::string_view english, std::string_view russian) {
  std::string en = directivesOf(english), ru = directivesOf(russian);
  if (en.size() != ru.size()) return false;
  for (size_t i = 0; i < en.size(); ++i) {
    bool same = en[i] == ru[i] || (ru[i] == 'g' && (en[i] == 'q' || en[i] == 's'));
    if (!same) return false;
  }
  return true;
}

}  // namespace orv::tray
