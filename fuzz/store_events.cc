// The remote store's wake-up event stream, fed in pieces of changing sizes
// as the transport gives them. The events read are written again as a
// plain stream, which must read back as the same events.

#include <string>
#include <vector>

#include "fuzz.h"
#include "store/events.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const auto text = [](std::string_view s) { return base::Bytes(s.begin(), s.end()); };
  return {
      {"ready-wakes",
       text("event: ready\ndata: 17\n\nevent: wake\ndata: \n\nevent: wake\ndata: \n\n")},
      {"carriage-returns", text(": ping\r\nevent: ready\r\ndata: 42x\r\n\r\n")},
      {"ignored-lines", text("event:wake\ndata: \nevent: other\ndata: 1\n")},
  };
}

}  // namespace velmorfs::fuzz

namespace {

using velmorfs::store::EventLineReader;
using velmorfs::store::WakeEvent;

class recorder final : public EventLineReader::Handler {
 public:
  void Event(const WakeEvent& ev) override { seen.push_back(ev); }
  std::vector<WakeEvent> seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  constexpr size_t kPieces[] = {1, 7, 4096, 2, 300, 1 << 20};
  recorder rec;
  EventLineReader reader(rec);
  size_t pos = 0;
  for (size_t turn = 0; pos < size; ++turn) {
    const size_t n = std::min(size - pos, kPieces[turn % std::size(kPieces)]);
    if (reader.Feed(base::ByteView(data + pos, n))) return 0;  // a line too long
    pos += n;
  }
  fuzz::Accept();

  std::string again;
  for (const WakeEvent& ev : rec.seen) {
    again += ev.kind == WakeEvent::kWake
                 ? "event: wake\ndata: \n"
                 : "event: ready\ndata: " + std::to_string(ev.subscriber) + "\n";
  }
  recorder back;
  EventLineReader reread(back);
  VELMORFS_FUZZ_CHECK(!reread.Feed(base::AsBytes(std::string_view(again))));
  VELMORFS_FUZZ_CHECK(back.seen.size() == rec.seen.size());
  for (size_t i = 0; i < back.seen.size(); ++i) {
    VELMORFS_FUZZ_CHECK(back.seen[i].kind == rec.seen[i].kind &&
                        back.seen[i].subscriber == rec.seen[i].subscriber);
  }
  return 0;
}
