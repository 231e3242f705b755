// The key channel's messages, inside its sealed frames: the header, the key
// request the key application reads and the key answer the daemon reads.
// The first byte picks the message; the rest is its bytes.

#include <algorithm>
#include <array>

#include "fuzz.h"
#include "junction/messages.h"

namespace velmorfs::fuzz {
namespace {

using base::ByteView;

// Checks a header by itself: BodyLen is held to its limit but not compared with the bytes that
// follow, and the round trip covers only the first kHeaderLen bytes of the input.
void header(ByteView b) {
  const auto h = junction::UnmarshalHeader(b);
  if (!h) return;
  Accept();
  VELMORFS_FUZZ_CHECK(junction::ValidOperation(h->Op) && h->BodyLen <= junction::kMaxBody);
  std::array<uint8_t, junction::kHeaderLen> out{};
  VELMORFS_FUZZ_CHECK(!junction::MarshalHeader(out, h->Op, h->RequestID, h->BodyLen));
  VELMORFS_FUZZ_CHECK(std::equal(out.begin(), out.end(), b.begin()));
}

// The whole input is compared, so a request the decoder accepts must have one encoding only, with
// nothing after its last field.
void keyRequest(ByteView b) {
  const auto r = junction::UnmarshalKeyRequest(b);
  if (!r) return;
  Accept();
  const auto again = r->Marshal();
  VELMORFS_FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, b));
}

// Same rule as for the request, but the encoded answer is reached through View().
void keyResponse(ByteView b) {
  const auto r = junction::UnmarshalKeyResponse(b);
  if (!r) return;
  Accept();
  const auto again = r->Marshal();
  VELMORFS_FUZZ_CHECK(again.has_value() && std::ranges::equal(again->View(), b));
}

// The position is the selector value, and Seeds writes the same numbers: 0 header, 1 request, 2
// answer. Reordering the table would send stored inputs to another reader.
constexpr void (*kMessageReaders[])(ByteView) = {header, keyRequest, keyResponse};

base::Secret filled(size_t n, uint8_t v) { return base::Secret(base::Bytes(n, v)); }

// Each field has its own fill value, so they can be told apart in the bytes of a seed.
junction::KeyResponse response(std::string url) {
  junction::KeyResponse r;
  r.ContainerKey = filled(32, 1);
  r.Generation = 3;
  r.DepotID.fill(2);
  r.JournalKey = filled(32, 3);
  r.Salt = filled(32, 4);
  r.StoreURL = std::move(url);
  r.SigningKey = filled(junction::kSigningKeyLen, 5);
  return r;
}

Seed messageSeed(const char* name, uint8_t kind, ByteView b) {
  base::Bytes out{kind};
  out.insert(out.end(), b.begin(), b.end());
  return {name, std::move(out)};
}

}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  // The lengths 80 and 4424 are only declared in the header; no body is added. They must stay
  // within kMaxBody, or header() would not pass its own check.
  for (const auto& [name, op, len] : {std::tuple{"header-request", junction::kOpKeyRequest, 80},
                                      std::tuple{"header-answer", junction::kOpReply, 4424},
                                      std::tuple{"header-keepalive", junction::kOpKeepalive, 0}}) {
    std::array<uint8_t, junction::kHeaderLen> h{};
    VELMORFS_FUZZ_CHECK(!junction::MarshalHeader(h, op, 99, static_cast<size_t>(len)));
    seeds.push_back(messageSeed(name, 0, h));
  }
  const junction::KeyRequest req{base::Bytes(32, 0xC0), "portable de Léa", base::Bytes(32, 0xD0)};
  const auto reqBytes = req.Marshal();
  VELMORFS_FUZZ_CHECK(reqBytes.has_value());
  seeds.push_back(messageSeed("key-request", 1, *reqBytes));
  // The empty URL gives an answer whose last variable part has no bytes, beside one with a full
  // address.
  for (const auto& [name, url] : {std::pair{"key-answer", "https://blocs.example:8443/c"},
                                  std::pair{"key-answer-no-store", ""}}) {
    const auto b = response(url).Marshal();
    VELMORFS_FUZZ_CHECK(b.has_value());
    seeds.push_back(messageSeed(name, 2, b->View()));
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  // An empty input has no selector to read, and size - 1 would wrap around to a huge length.
  if (size == 0) return 0;
  // The modulo gives every first byte a reader: with three of them, 4 picks the key request just
  // as 1 does.
  fuzz::kMessageReaders[data[0] % std::size(fuzz::kMessageReaders)](
      base::ByteView(data + 1, size - 1));
  return 0;
}
