// The wire records and control messages: the first byte picks the record, the rest is the JSON
// text. A record that decodes encodes to a text that decodes to the same record, and encoding
// that record again gives the same text.
#include <string>

#include "fuzz_check.h"
#include "proto/proto.h"

using namespace orv;

namespace {

template <class Record, class DecodeFn>
void roundTrip(std::string_view text, DecodeFn decode) {
  auto r = decode(text);
  if (!r) return;
  std::string once = proto::Encode(*r);
  auto again = decode(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *r);
  FUZZ_CHECK(proto::Encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = orv::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      roundTrip<proto::EnrollRequest>(text, proto::DecodeEnrollRequest);
      break;
    case 1:
      roundTrip<proto::EnrollResponse>(text, proto::DecodeEnrollResponse);
      break;
    case 2:
      roundTrip<proto::SegmentInfo>(text, proto::DecodeSegmentInfo);
      break;
    case 3:
      roundTrip<proto::PeerInfo>(text, proto::DecodePeerInfo);
      break;
    case 4:
      roundTrip<proto::NodeConfig>(text, proto::DecodeNodeConfig);
      break;
    case 5:
      roundTrip<proto::SysInfo>(text, proto::DecodeSysInfo);
      break;
    case 6:
      roundTrip<proto::Control>(text, proto::DecodeControl);
      break;
    case 7:
      roundTrip<proto::AdapterReport>(text, proto::DecodeAdapterReport);
      break;
    case 8:
      roundTrip<proto::UpdateInfo>(text, proto::DecodeUpdateInfo);
      break;
  }
  return 0;
}
