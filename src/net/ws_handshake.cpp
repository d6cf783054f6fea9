/*
 * Rejects a server's handshake answer that names an extension or subprotocol absent from the
 * request. Both sides' header fields are flattened into lists by listItems, and each chosen item
 * is looked up among the offered ones. Extensions are checked first, and the first mismatch
 * becomes the returned error; an empty Error means the answer is acceptable.
 */
#include "net/ws_handshake.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace orv::net {

namespace {

// The items of every field named `name`, comma-separated lists taken apart; for extensions, only
// each item's name (what precedes its parameters).
std::vector<std::string> listItems(const Headers& headers, std::string_view name, bool namesOnly) {
  std::vector<std::string> items;
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // "foo; a=1" becomes "foo"; without a semicolon, find gives npos and substr keeps the whole
      // item.
      if (namesOnly) item = item.substr(0, item.find(';'));
      item = TrimSpace(item);
      if (!item.empty()) items.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

Error CheckServerChoices(const Headers& request, const Headers& answer) {
  auto offeredExt = listItems(request, "Sec-WebSocket-Extensions", true);
  // Extension names are compared in lower case on both sides, while subprotocols below must match
  // exactly.
  for (auto& e : offeredExt) e = AsciiLower(e);
  for (const auto& ext : listItems(answer, "Sec-WebSocket-Extensions", true)) {
    if (!contains(offeredExt, AsciiLower(ext))) {
      return Error::New(fmt::format(
          "websocket: bad handshake: the server chose extension {}, which was not offered",
          Quote(ext)));
    }
  }
  auto chosen = listItems(answer, "Sec-WebSocket-Protocol", false);
  // Choosing no subprotocol is accepted even when the request offered some.
  if (chosen.empty()) return Error();
  // Repeated fields count together, so the same name sent twice also fails here.
  if (chosen.size() > 1) {
    return Error::New("websocket: bad handshake: the server chose more than one subprotocol");
  }
  if (!contains(listItems(request, "Sec-WebSocket-Protocol", false), chosen[0])) {
    return Error::New(fmt::format(
        "websocket: bad handshake: the server chose subprotocol {}, which was not offered",
        Quote(chosen[0])));
  }
  return Error();
}

}  // namespace orv::net
