// The administration socket's records: every decoder of a request the
// daemon reads and of an answer a subcommand reads. The first byte picks
// the record; the rest is its body. A record read is written again and read
// back to the same value (not byte for byte: booleans read any non-zero
// byte, answers ignore what follows their fields, optional sections are
// always written, a read length is lowered).

#include "api/admin_records.h"
#include "fuzz.h"

namespace velmorfs::fuzz {
namespace {

using base::ByteView;

// T is deduced from the decoder passed in, so a table entry only has to name the function. A body
// the decoder refuses ends the run quietly; only accepted bodies are counted and checked.
template <class T>
void adminRoundTrip(base::Result<T> (*decode)(ByteView), ByteView body) {
  auto v = decode(body);
  if (!v) return;
  Accept();
  // What was accepted must survive its own encoder: the first reading may normalise the input, the
  // second must then succeed and change nothing more.
  auto again = decode(v->Marshal());
  VELMORFS_FUZZ_CHECK(again.has_value());
  // The encoder writes every optional section.
  if constexpr (requires { v->Q3c4Rapporte; }) v->Q3c4Rapporte = true;
  // When the input stops before the optional section, v read the flag as false while `again` reads
  // true from the encoder's output. Setting it in v above keeps that expected difference from
  // failing the comparison.
  VELMORFS_FUZZ_CHECK(*again == *v);
}

// Same round trip as adminRoundTrip, written apart because this request is encoded by a free
// function and its value has no Marshal method for the template to call.
void versionsRequest(ByteView body) {
  const auto v = api::UnmarshalVersionsRequest(body);
  if (!v) return;
  Accept();
  const auto again = api::UnmarshalVersionsRequest(api::MarshalVersionsRequest(*v));
  VELMORFS_FUZZ_CHECK(again.has_value() && *again == *v);
}

using Reader = void (*)(ByteView);
// In the order of the selector byte; never reorder, the corpus relies on it.
constexpr Reader kAdminReaders[] = {
    [](ByteView b) { adminRoundTrip(api::UnmarshalStatsResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalCompactPlanResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalCompactResponse, b); },
    versionsRequest,
    [](ByteView b) { adminRoundTrip(api::UnmarshalVersionsResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalVersionReaddirRequest, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalVersionReaddirResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalCompactEtatResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalQuotaResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalRestoreRequest, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalRestoreResponse, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalReadVersionRequest, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalCompareRequest, b); },
    [](ByteView b) { adminRoundTrip(api::UnmarshalCompareResponse, b); },
};
// Divisor of the selector byte, 14 at present: byte 200 picks entry 4, the versions answer. Adding
// a reader at the end keeps selectors 0 to 13 in place, but changes what larger bytes pick: 14
// picks entry 0 now and would pick the new one.
constexpr size_t kAdminKinds = std::size(kAdminReaders);

// Puts the selector in front of the body, the layout LLVMFuzzerTestOneInput takes apart. The
// braces make a buffer of one byte holding `kind`; parentheses would make `kind` a length.
Seed adminSeed(const char* name, uint8_t kind, const base::Bytes& body) {
  base::Bytes b{kind};
  b.insert(b.end(), body.begin(), body.end());
  return {name, std::move(b)};
}

}  // namespace

// One valid record per reader. Each number passed to adminSeed must be the index of the matching
// entry in kAdminReaders; otherwise the body would go to another record's decoder and the seed
// would lose its use. A new reader needs its seed here with its own index.
std::vector<Seed> Seeds() {
  const base::Bytes addr(48, 0xA5);
  // Shared by the compact and compact-etat seeds, so that both start with this nested record
  // filled in.
  const api::Q3c4Attente waiting{3, 3 * 65577, 1'700'000'000, 1'700'600'000, 12, 400, true};
  api::CompareResponse changes{.Created = 1, .Modified = 1, .DurationMs = 12};
  // Entries go in through Ajouter, which needs a named object; the other answers are built
  // directly in the list below.
  changes.Ajouter({"Docs/a.txt", 1, false, 0, 10, 0, 1'700'000'000});
  changes.Ajouter({"Docs/b", 3, true, 4, 5, 6, 7});
  return {
      adminSeed("stats", 0, api::StatsResponse{1, 2, 3, 4, 5, 6, false, true, 7, 8}.Marshal()),
      adminSeed(
          "compact-plan", 1,
          api::CompactPlanResponse{10, 2, 3, 1, 1'600'000'000, 1'700'000'000, true, 9}.Marshal()),
      adminSeed("compact", 2,
                api::CompactResponse{.Deleted = 4,
                                     .DurationMs = 20,
                                     .OrphansListed = 100,
                                     .Orphans = 2,
                                     .OrphansMotif = "grace",
                                     .Attente = waiting}
                    .Marshal()),
      adminSeed("versions-request", 3, api::MarshalVersionsRequest(1'700'000'000)),
      adminSeed("versions", 4,
                api::VersionsResponse{.RootsKept = 2,
                                      .ChainComplete = true,
                                      .Versions = {{addr, 1'700'000'000, 0, true, 9, true, false},
                                                   {addr, 1'600'000'000, 1, true, 0, false, true}}}
                    .Marshal()),
      adminSeed("version-readdir-request", 5, api::VersionReaddirRequest{addr, 3}.Marshal()),
      adminSeed("version-readdir", 6,
                api::VersionReaddirResponse{
                    false, {{4, "Docs", true, 0, 5}, {5, "notes.txt", false, 42, 6}}}
                    .Marshal()),
      adminSeed("compact-etat", 7,
                api::CompactEtatResponse{.EnCours = true,
                                         .Phase = "orphelins",
                                         .Declencheur = "seuil",
                                         .DebutSec = 5,
                                         .Supprimes = 3,
                                         .Attente = waiting,
                                         .AutoSuspenduJusqSec = 8}
                    .Marshal()),
      adminSeed("quota", 8,
                api::QuotaResponse{true, "actif", 1 << 20, 1 << 30, 1 << 29, true, 5, 6, 7, 8, true,
                                   9, 10, 11}
                    .Marshal()),
      adminSeed("restore-request", 9, api::RestoreRequest{addr, "Docs/a.txt", true}.Marshal()),
      adminSeed("restore", 10,
                api::RestoreResponse{addr, 1, 2, 3, 4, 5, 6, 0, false, 7, 1, 8}.Marshal()),
      adminSeed("read-version-request", 11,
                api::ReadVersionRequest{addr, "Docs/a.txt", 65536, 4096}.Marshal()),
      adminSeed("compare-request", 12, api::CompareRequest{addr}.Marshal()),
      adminSeed("compare", 13, changes.Marshal()),
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs::fuzz;
  // An empty input has no selector byte, and size - 1 below would wrap round to a huge length.
  if (size == 0) return 0;
  // The modulo makes every first byte a valid index. An input of one byte passes an empty body to
  // its reader, which is a case worth decoding too.
  kAdminReaders[data[0] % kAdminKinds](velmorfs::base::ByteView(data + 1, size - 1));
  return 0;
}
