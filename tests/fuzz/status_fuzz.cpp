// The status report's decoder (the commands and the tray read the file the engine writes): a
// report that decodes encodes to a text that decodes to a report with the same text.
#include <string>

#include "client/agent/status.h"
#include "fuzz_check.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = agent::DecodeStatus(orv::fuzz::AsText(data, size));
  if (!s) return 0;
  std::string text = agent::EncodeStatus(*s);
  auto again = agent::DecodeStatus(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Overall == s->Overall);
  FUZZ_CHECK(again->Segments == s->Segments);
  FUZZ_CHECK(again->Updates == s->Updates);
  FUZZ_CHECK(again->UpdatedAt == s->UpdatedAt);
  FUZZ_CHECK(agent::EncodeStatus(*again) == text);
  return 0;
}
