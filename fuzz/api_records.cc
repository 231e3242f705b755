// Every Adapter API record: the request bodies the daemon decodes, the
// answer payloads an adapter decodes and the answer body itself. The first
// byte picks the record; the rest is its body. Decoders refuse bytes after
// the last field and reserved bytes that are not zero, so a record read is
// written back byte for byte; the one exception is the end flag of a
// listing, where any byte but 0 reads as the end and is written as 1.

#include <algorithm>

#include "api/frame.h"
#include "api/records.h"
#include "fuzz.h"

namespace velmorfs::fuzz {
namespace {

using base::ByteView;

// `canonical` is the body as the encoder writes what the decoder read.
template <class T>
void roundTrip(base::Result<T> (*decode)(ByteView), ByteView body, ByteView canonical) {
  const auto v = decode(body);
  if (!v) return;
  Accept();
  const auto again = v->Marshal();
  VELMORFS_FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, canonical));
}
template <class T>
void roundTrip(base::Result<T> (*decode)(ByteView), ByteView body) {
  roundTrip(decode, body, body);
}

constexpr size_t kEofOffset = 4;

void readdirResponse(ByteView body) {
  base::Bytes canonical(body.begin(), body.end());
  if (canonical.size() > kEofOffset) canonical[kEofOffset] = canonical[kEofOffset] != 0;
  roundTrip(api::UnmarshalReaddirResponse, body, canonical);
}

void answer(ByteView body) {
  const auto a = api::UnmarshalAnswer(body);
  // A reader judges the status from the first bytes before the rest of the
  // body has come: it must decide as the whole body does.
  const auto status =
      api::UnmarshalAnswerStatus(body.first(std::min(body.size(), api::kStatusSize)), body.size());
  VELMORFS_FUZZ_CHECK(status.has_value() == a.has_value());
  if (!a) return;
  VELMORFS_FUZZ_CHECK(*status == a->Status);
  Accept();
  const auto head = api::MarshalAnswerHead(0, a->Status, a->Payload.size());
  VELMORFS_FUZZ_CHECK(head.has_value());
  base::Bytes again(head->begin() + api::kHeaderSize, head->end());
  again.insert(again.end(), a->Payload.begin(), a->Payload.end());
  VELMORFS_FUZZ_CHECK(std::ranges::equal(again, body));
}

using Reader = void (*)(ByteView);
// In the order of the selector byte; never reorder, the corpus relies on it.
constexpr Reader kReaders[] = {
    [](ByteView b) { roundTrip(api::UnmarshalOpenRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalReadRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalWriteRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalHandleRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalTruncateRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalNodeRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalSetattrRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalXattrRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalLookupRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalReaddirRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalCreateRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalUnlinkRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalRenameRequest, b); },
    [](ByteView b) { roundTrip(api::UnmarshalOpenResponse, b); },
    [](ByteView b) { roundTrip(api::UnmarshalReadResponse, b); },
    [](ByteView b) { roundTrip(api::UnmarshalCountResponse, b); },
    [](ByteView b) { roundTrip(api::UnmarshalAttrsResponse, b); },
    [](ByteView b) { roundTrip(api::UnmarshalXattrListResponse, b); },
    [](ByteView b) { roundTrip(api::UnmarshalStatfsResponse, b); },
    readdirResponse,
    answer,
};
constexpr size_t kKinds = std::size(kReaders);

api::Attrs sampleAttrs() {
  return {.NodeID = 42,
          .RealSize = 5,
          .AllocSize = 65536,
          .CreateSec = -3,
          .CreateNs = 999'999'999,
          .ModifySec = 1'700'000'000,
          .ModifyNs = 1,
          .AccessSec = 2,
          .AccessNs = 3,
          .MetaSec = 4,
          .MetaNs = 5,
          .Mode = 0100644,
          .Flags = 0x20,
          .Type = 1,
          .Links = 1};
}

template <class T>
Seed recordSeed(const char* name, uint8_t kind, const T& record) {
  const auto body = record.Marshal();
  VELMORFS_FUZZ_CHECK(body.has_value());
  base::Bytes b{kind};
  b.insert(b.end(), body->begin(), body->end());
  return {name, std::move(b)};
}

}  // namespace

std::vector<Seed> Seeds() {
  const api::Attrs attrs = sampleAttrs();
  std::vector<Seed> seeds = {
      recordSeed("open", 0, api::OpenRequest{42, 3, 7}),
      recordSeed("read", 1, api::ReadRequest{9, 1 << 20, 4096}),
      recordSeed("write", 2, api::WriteRequest{9, 100, base::ToBytes("bonjour")}),
      recordSeed("handle", 3, api::HandleRequest{9}),
      recordSeed("truncate", 4, api::TruncateRequest{9, 12345}),
      recordSeed("node", 5, api::NodeRequest{42}),
      recordSeed("setattr", 6, api::SetattrRequest{42, 0x1F, attrs, 9}),
      recordSeed("xattr", 7, api::XattrRequest{42, "user.couleur", base::ToBytes("bleu"), 0}),
      recordSeed("lookup", 8, api::LookupRequest{3, "Documents"}),
      recordSeed("readdir", 9, api::ReaddirRequest{3, 17, 65536}),
      recordSeed("create", 10, api::CreateRequest{3, "notes.txt", 0644, 3, 7}),
      recordSeed("unlink", 11, api::UnlinkRequest{3, "vieux", 9, 44}),
      recordSeed("rename", 12, api::RenameRequest{3, "a", 4, "b", 1, 9, 45}),
      recordSeed("open-response", 13, api::OpenResponse{9, attrs}),
      recordSeed("read-response", 14, api::ReadResponse{base::ToBytes("contenu")}),
      recordSeed("count-response", 15, api::CountResponse{4096}),
      recordSeed("attrs-response", 16, api::AttrsResponse{attrs}),
      recordSeed("xattr-list", 17, api::XattrListResponse{{"user.a", "user.bb"}}),
      recordSeed("statfs", 18, api::StatfsResponse{1 << 30, 1 << 29, 0, 0, 65536, 255}),
      recordSeed("readdir-response", 19,
                 api::ReaddirResponse{{{"x", attrs, 1}, {"y", attrs, 2}}, true}),
  };
  for (const auto& [name, status, payload] :
       {std::tuple{"answer-ok", api::ErrorCode::Success, base::Bytes{1, 2, 3}},
        std::tuple{"answer-refused", static_cast<api::ErrorCode>(2), base::Bytes{}}}) {
    const auto head = api::MarshalAnswerHead(1, status, payload.size());
    VELMORFS_FUZZ_CHECK(head.has_value());
    base::Bytes b{static_cast<uint8_t>(kKinds - 1)};
    b.insert(b.end(), head->begin() + api::kHeaderSize, head->end());
    b.insert(b.end(), payload.begin(), payload.end());
    seeds.push_back({name, std::move(b)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  if (size == 0) return 0;
  fuzz::kReaders[data[0] % fuzz::kKinds](base::ByteView(data + 1, size - 1));
  return 0;
}
