// The Adapter API's frame header.

#include <algorithm>
#include <array>

#include "api/frame.h"
#include "fuzz.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  // The lengths include both ends of the accepted range, 0 and kMaxBodyLen, and one id exceeds 32
  // bits.
  const struct {
    const char* name;
    api::Opcode op;
    uint64_t id;
    size_t len;
  } frames[] = {{"lookup", api::OpLookup, 1, 12},
                {"write", api::OpWrite, 1ull << 40, api::kMaxBodyLen},
                {"answer", api::OpResponse, 77, 4},
                {"statfs", api::OpStatfs, 2, 0}};
  for (const auto& f : frames) {
    base::Bytes b(api::kHeaderSize);
    // MarshalHeaderLen returns something true on failure, hence the negation.
    VELMORFS_FUZZ_CHECK(!api::MarshalHeaderLen(b, f.op, f.id, f.len));
    seeds.push_back({f.name, std::move(b)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::ByteView in(data, size);
  const auto head = api::UnmarshalHeader(in);
  if (!head) return 0;
  fuzz::Accept();
  const auto& [frame, bodyLen] = *head;
  VELMORFS_FUZZ_CHECK(api::ValidOpcode(frame.Op) && bodyLen <= api::kMaxBodyLen);
  // The shortcut that reads only the length must agree with the full decoder on any header the
  // latter accepts.
  const auto peeked = api::PeekBodyLen(in);
  VELMORFS_FUZZ_CHECK(peeked.has_value() && *peeked == bodyLen);
  std::array<uint8_t, api::kHeaderSize> out{};
  VELMORFS_FUZZ_CHECK(!api::MarshalHeaderLen(out, frame.Op, frame.RequestID, bodyLen));
  // Stricter than the administration records: an accepted header must be rewritten byte for byte.
  // Only kHeaderSize bytes are compared, so whatever follows the header is ignored.
  VELMORFS_FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin()));
  return 0;
}
