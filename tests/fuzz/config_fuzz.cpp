// The settings file's reading and normalisation: a text that decodes normalises to a record whose
// file text decodes and normalises to a record that means the same ("autoUpdate": null is written
// as an absent key, which reads back as true: both mean on), and from then on the text stays as
// it is. Normalising twice changes nothing, and every membership ends with an adapter of its own.
#include <string>

#include "client/config/config.h"
#include "fuzz_check.h"

using namespace orv;

namespace {

config::Config decodeNormal(std::string_view text) {
  auto cfg = config::Decode(text, "config.json");
  FUZZ_CHECK(cfg.has_value());
  config::Normalize(*cfg);
  return *cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = config::Decode(orv::fuzz::AsText(data, size), "config.json");
  if (!cfg) return 0;
  config::Normalize(*cfg);
  std::string text = config::Encode(*cfg);
  config::Config twice = *cfg;
  config::Normalize(twice);
  FUZZ_CHECK(config::Encode(twice) == text);

  config::Config again = decodeNormal(text);
  FUZZ_CHECK(again.Memberships == cfg->Memberships);
  if (again.Memberships.empty()) FUZZ_CHECK(again.MembershipsNull == cfg->MembershipsNull);
  FUZZ_CHECK(again.HWID == cfg->HWID);
  FUZZ_CHECK(again.EnableDiscovery == cfg->EnableDiscovery);
  FUZZ_CHECK(again.UpdatesAutomatically() == cfg->UpdatesAutomatically());
  FUZZ_CHECK(again.InsecureTLS == cfg->InsecureTLS);
  FUZZ_CHECK(again.LogLevel == cfg->LogLevel);
  std::string stable = config::Encode(again);
  FUZZ_CHECK(config::Encode(decodeNormal(stable)) == stable);

  for (size_t i = 0; i < again.Memberships.size(); ++i) {
    FUZZ_CHECK(!again.Memberships[i].Adapter.empty());
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(again.Memberships[i].Adapter != again.Memberships[j].Adapter);
    }
  }
  return 0;
}
