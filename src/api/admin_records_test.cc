/*
 * Checks the wire format of the administration records by encoding them with Marshal, sometimes
 * altering, cutting or lengthening the bytes, and decoding the result. Round trips show that
 * encoder and decoder agree with each other, while byte offsets and sizes written out by hand pin
 * the layout itself, which a round trip alone cannot do. The remaining tests sit on the edges of
 * each limit: the last accepted value, the first refused one, and the error kind or text that the
 * refusal gives. The tests share no state; address and waiting only build sample values.
 */
#include "api/admin_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {
namespace {

// Gives a 48-byte address whose bytes all equal fill, so that two records built with different
// fills cannot be taken for one another.
base::Bytes address(uint8_t fill) { return base::Bytes(48, fill); }

// Each field gets a different value, so two fields swapped on one side only would break equality.
// The -1 also checks that a signed time survives its trip through eight unsigned bytes.
Q3c4Attente waiting() {
  return {.EnAttente = 7,
          .OctetsEnAttente = 7 * 65577,
          .LiberableDesSec = 1'700'000'000,
          .LiberableToutSec = -1,
          .RacinesParcourues = 12,
          .BlocsMarques = 900,
          .ListeLue = true};
}

// Every record, encoded then decoded, comes back equal.
TEST(AdminRecordsTest, RoundTrips) {
  // The records have unrelated types, so each case hides its own behind a closure returning bool,
  // which lets one table hold them all.
  struct Case {
    const char* name;
    std::function<bool()> roundTrip;
  };
  // The error text is streamed only when the expectation fails, so error() is not called on a
  // successful result. The return tests back before dereferencing it, so a refused decode counts
  // as a failed case.
  const auto same = [](const auto& v, auto decode) {
    auto back = decode(v.Marshal());
    EXPECT_TRUE(back.has_value()) << back.error().Text();
    return back && *back == v;
  };
  // Positional values follow the struct, not the wire: 9 is Deleted and 10 is DurationMs, although
  // DurationMs is sent first.
  const StatsResponse stats{1, 2, 3, 4, 5, 6, true, false, 9, 10};
  const CompactPlanResponse plan{1, 2, 3, 4, -5, 6, true, 8};
  const CompactResponse compact{.Deleted = 1,
                                .Retained = 2,
                                .Missing = 3,
                                .Failed = 4,
                                .DurationMs = 5,
                                .OrphansListed = 6,
                                .Orphans = 7,
                                .OrphansSpared = 8,
                                .OrphansMotif = "grace",
                                .Attente = waiting(),
                                .Q3c4Rapporte = true};
  // The third entry gathers the extremes: an empty address, a time before 1970 and a sequence
  // using the top bit of the u64. Sequence and the last two booleans travel in the trailing
  // extension, apart from the rest of the entry, so the decoder has to match them up again by
  // position.
  const VersionsResponse versions{
      .RootsKept = 2,
      .RootsExpired = 1,
      .ChainComplete = true,
      .ChainTruncated = false,
      .Versions = {{address(1), 1'700'000'100, 0, true, 41, true, false},
                   {address(2), 1'700'000'000, 1, false, 0, false, true},
                   {{}, -3, 2, true, 1ull << 63, true, true}}};
  const VersionReaddirRequest readdirReq{address(3), 77};
  // A name of 1,020 bytes must come back whole: listing names have their own limit and are not
  // subject to the 765-byte cut of the short name fields.
  const VersionReaddirResponse readdir{
      true, {{4, "a", false, 10, 5}, {5, std::string(1020, 'n'), true, 0, 0}}};
  const CompactEtatResponse state{.EnCours = true,
                                  .Phase = "versions",
                                  .Declencheur = "demande",
                                  .DebutSec = 10,
                                  .FinSec = 0,
                                  .Supprimes = 1,
                                  .Orphelins = 2,
                                  .Epargnes = 3,
                                  .Listes = 4,
                                  .Suspensions = 5,
                                  .OctetsLiberes = 65577,
                                  .Motif = "",
                                  .Erreur = "debit",
                                  .Attente = waiting(),
                                  .AutoSuspenduJusqSec = 99,
                                  .Q3c4Rapporte = true};
  const QuotaResponse quota{true, "actif", 1, 2, 3, true, 4, -5, 6, 7, true, 8, 9, 10};
  // The accented letters take two bytes each in UTF-8, so the length prefix must count bytes
  // rather than characters.
  const RestoreRequest restore{address(4), "Docs/été.txt", true};
  const RestoreResponse restored{address(5), 1, 2, 3, 4, 5, 6, 7, true, 8, 2, 9};
  const ReadVersionRequest read{address(6), "a/b", 1ull << 40, 4096};
  const CompareRequest compare{address(7)};
  // Changes go in through Ajouter, which also raises EntriesSize, here to 39 + 37 = 76. That total
  // is not sent, and operator== leaves it out, so it cannot make the comparison fail.
  CompareResponse changes{
      .Created = 1, .Deleted = 2, .Modified = 3, .Truncated = false, .DurationMs = 4};
  ASSERT_TRUE(changes.Ajouter({"x/y", 1, false, 0, 10, 0, 20}));
  ASSERT_TRUE(changes.Ajouter({"z", 2, true, 5, 0, -1, 0}));

  const Case cases[] = {
      {"stats", [&] { return same(stats, UnmarshalStatsResponse); }},
      {"compact-plan", [&] { return same(plan, UnmarshalCompactPlanResponse); }},
      {"compact", [&] { return same(compact, UnmarshalCompactResponse); }},
      {"versions", [&] { return same(versions, UnmarshalVersionsResponse); }},
      {"version-readdir request", [&] { return same(readdirReq, UnmarshalVersionReaddirRequest); }},
      {"version-readdir", [&] { return same(readdir, UnmarshalVersionReaddirResponse); }},
      {"compact-etat", [&] { return same(state, UnmarshalCompactEtatResponse); }},
      {"quota", [&] { return same(quota, UnmarshalQuotaResponse); }},
      {"restore request", [&] { return same(restore, UnmarshalRestoreRequest); }},
      {"restore", [&] { return same(restored, UnmarshalRestoreResponse); }},
      {"read-version request", [&] { return same(read, UnmarshalReadVersionRequest); }},
      {"compare request", [&] { return same(compare, UnmarshalCompareRequest); }},
      {"compare", [&] { return same(changes, UnmarshalCompareResponse); }},
      {"versions request",
       [] {
         // A bound of 0 means no bound and must encode as an empty body, not as eight zero bytes.
         auto v = UnmarshalVersionsRequest(MarshalVersionsRequest(1'700'000'000));
         return v && *v == 1'700'000'000u && MarshalVersionsRequest(0).empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.roundTrip());
  }
}

// A field order changed in both Marshal and its decoder would still round-trip, yet break peers
// built with the old order. Fixed offsets catch that.
TEST(AdminRecordsTest, FixedSizesAndFieldOrder) {
  const base::Bytes stats = StatsResponse{.Deleted = 0x1122, .DurationMs = 0x3344}.Marshal();
  ASSERT_EQ(stats.size(), 66u);
  // Six u64 fill bytes 0 to 47 and two booleans take 48 and 49, so DurationMs starts at 50 and
  // Deleted at 58, ending at 66.
  EXPECT_EQ(base::BigEndian::U64(stats, 50), 0x3344u) << "DurationMs before Deleted on the wire";
  EXPECT_EQ(base::BigEndian::U64(stats, 58), 0x1122u);
  const base::Bytes plan = CompactPlanResponse{.ChainComplete = true, .DurationMs = 7}.Marshal();
  ASSERT_EQ(plan.size(), 57u);
  EXPECT_EQ(plan[56], 1) << "ChainComplete last";
  EXPECT_EQ(base::BigEndian::U64(plan, 48), 7u);
  // In order: Connu, the length prefix of an empty Etat, three u64, AvecLibre, four s64,
  // Gestionnaire, three s64, which makes 85 bytes.
  EXPECT_EQ(QuotaResponse{}.Marshal().size(), 1u + 2 + 24 + 1 + 32 + 1 + 24);
  // Three u32, Truncated, a u64 and the u32 count: 12 + 1 + 8 + 4 = 25 with no entries.
  EXPECT_EQ(CompareResponse{}.Marshal().size(), 25u);
  // This record has neither decoder nor operator== in the header, so its bytes are compared
  // directly: size 9, time -1 as eight 0xFF, count 3, then the data.
  const base::Bytes read = ReadVersionResponse{9, -1, {1, 2, 3}}.Marshal();
  EXPECT_EQ(read, (base::Bytes{0,    0,    0,    0,    0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3, 1,    2,    3}));
}

// Optional trailing sections and the bytes a decoder ignores.
TEST(AdminRecordsTest, OptionalSectionsAndTrailingBytes) {
  base::Bytes stats = StatsResponse{.Deleted = 5}.Marshal();
  // One byte less than the 66 of the fixed record must be refused, while the four extra bytes
  // added below must be ignored.
  auto cut = UnmarshalStatsResponse(base::ByteView(stats).first(65));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), ErrShortBuffer)) << cut.error().Text();
  stats.insert(stats.end(), {9, 9, 9, 9});
  auto longer = UnmarshalStatsResponse(stats);
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->Deleted, 5u);

  const CompactResponse full{
      .Deleted = 1, .OrphansListed = 2, .OrphansMotif = "lecture-seule", .Attente = waiting()};
  const base::Bytes c = full.Marshal();
  // The first 40 bytes are the five mandatory u64. Stopping there is a valid answer, and
  // OrphansListed then keeps its default 0 although 2 was encoded.
  auto mandatory = UnmarshalCompactResponse(base::ByteView(c).first(40));
  ASSERT_TRUE(mandatory.has_value());
  EXPECT_EQ(mandatory->Deleted, 1u);
  EXPECT_EQ(mandatory->OrphansListed, 0u);
  EXPECT_FALSE(mandatory->Q3c4Rapporte);
  // A single byte past the mandatory part opens the orphan section, which must then be complete.
  EXPECT_FALSE(UnmarshalCompactResponse(base::ByteView(c).first(41)).has_value())
      << "orphan section cut";
  // The orphan section is three u64, a u16 length and the 13 bytes of "lecture-seule", so this cut
  // at 79 falls exactly before the waiting section.
  auto noWait = UnmarshalCompactResponse(base::ByteView(c).first(40 + 24 + 2 + 13));
  ASSERT_TRUE(noWait.has_value());
  EXPECT_EQ(noWait->OrphansMotif, "lecture-seule");
  EXPECT_FALSE(noWait->Q3c4Rapporte);
  EXPECT_FALSE(UnmarshalCompactResponse(base::ByteView(c).first(c.size() - 1)).has_value())
      << "waiting cut";

  const base::Bytes e =
      CompactEtatResponse{.Phase = "fini", .Erreur = "x", .AutoSuspenduJusqSec = 3}.Marshal();
  // Q3c4Rapporte is false in this record, yet the encoder still writes the optional part: the flag
  // only reports what a decoder found. That part is 49 + 8 = 57 bytes, so 78 of the 135 remain.
  const size_t mandatoryState = e.size() - Q3c4Attente::kSize - 8;
  auto shortState = UnmarshalCompactEtatResponse(base::ByteView(e).first(mandatoryState));
  ASSERT_TRUE(shortState.has_value());
  EXPECT_FALSE(shortState->Q3c4Rapporte);
  EXPECT_EQ(shortState->AutoSuspenduJusqSec, 0);
  EXPECT_EQ(shortState->Erreur, "x");
  // Here the 49-byte waiting block is whole but the s64 after it is gone. The two form one
  // section, so having only the first is refused.
  EXPECT_FALSE(UnmarshalCompactEtatResponse(base::ByteView(e).first(e.size() - 8)).has_value())
      << "the waiting block without AutoSuspenduJusqSec";
}

TEST(AdminRecordsTest, BooleansReadAnyNonZeroByte) {
  base::Bytes q = QuotaResponse{.Connu = true}.Marshal();
  // Byte 0 is Connu. Decoding turns the 2 into true, and encoding again writes the canonical 1.
  q[0] = 2;
  auto r = UnmarshalQuotaResponse(q);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Connu);
  EXPECT_EQ(r->Marshal()[0], 1);

  // The versions extension's flags: 0xFF is both flags; bits above 1 are
  // never written.
  base::Bytes v =
      VersionsResponse{.Versions = {{address(1), 0, 0, false, 0, false, false}}}.Marshal();
  // The extension comes last and its entries end with the flags, so the final byte belongs to the
  // only version here.
  v.back() = 0xFF;
  auto flags = UnmarshalVersionsResponse(v);
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->Versions[0].FromThisDevice);
  EXPECT_TRUE(flags->Versions[0].OutOfChain);
  EXPECT_EQ(flags->Marshal().back(), 0x03);
}

TEST(AdminRecordsTest, VersionsRequest) {
  // Builds the eight-byte body by hand, so values outside the accepted range reach the decoder
  // without going through MarshalVersionsRequest.
  const auto u64 = [](uint64_t v) {
    base::Bytes b(8);
    base::BigEndian::PutU64(b, 0, v);
    return b;
  };
  auto empty = UnmarshalVersionsRequest({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  // The bound is inclusive: 2^62 itself is accepted and 2^62 + 1, in the table below, is refused.
  auto top = UnmarshalVersionsRequest(u64(1ull << 62));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, 1ull << 62);

  struct Case {
    const char* name;
    base::Bytes body;
    base::Error cause;
    std::string text;
  };
  // The first eight bytes hold the valid value 5, so only the ninth can cause the refusal.
  base::Bytes nine = u64(5);
  nine.push_back(0);
  const Case cases[] = {
      {"2^62 + 1", u64((1ull << 62) + 1), ErrMalformedAdminBody,
       "api: corps d administration malforme: instant hors bornes"},
      {"a stray byte", nine, ErrMalformedAdminBody,
       "api: corps d administration malforme: 1 octets en trop"},
      {"4 bytes",
       {0, 0, 0, 1},
       ErrShortBuffer,
       "api: tampon trop court: 8 octets requis, 4 disponibles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalVersionsRequest(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), c.cause));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(AdminRecordsTest, VersionsAnswerCountsAndExtension) {
  VersionsResponse three;
  for (uint32_t i = 0; i < 3; ++i)
    three.Versions.push_back({address(1), 0, i, true, i, false, false});
  const base::Bytes whole = three.Marshal();
  // The extension is a u32 count and nine bytes per version, a u64 sequence and one byte of flags.
  // With 48-byte addresses an entry takes 63 bytes, so whole is 22 + 189 + 31 = 242 and the
  // entries end at 211.
  const size_t entriesEnd = whole.size() - 4 - 3 * 9;

  auto without = UnmarshalVersionsResponse(base::ByteView(whole).first(entriesEnd));
  ASSERT_TRUE(without.has_value());
  for (const VersionEntry& v : without->Versions) {
    EXPECT_EQ(v.Sequence, 0u);
    EXPECT_FALSE(v.FromThisDevice || v.OutOfChain);
  }

  base::Bytes twoOfThree(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(entriesEnd));
  // The extension has no addresses to match on, so its count must equal that of the entries.
  // Announcing 2 for 3 is refused on the count alone, as no extension entry follows it.
  twoOfThree.insert(twoOfThree.end(), {0, 0, 0, 2});
  auto mismatch = UnmarshalVersionsResponse(twoOfThree);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "api: extension de 2 versions pour 3 entrees");
  EXPECT_TRUE(base::Is(mismatch.error(), ErrExtensionVersions));

  // Unlike the statistics decoder, this one refuses bytes after its last section.
  base::Bytes after = whole;
  after.push_back(0);
  auto stray = UnmarshalVersionsResponse(after);
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().Text(), "api: 1 octets apres l extension des versions");

  // 513 entries announced: refused before any entry is read.
  base::Bytes many(22, 0);
  // The count follows two u64 and two booleans, hence offset 18.
  base::BigEndian::PutU32(many, 18, 513);
  auto tooMany = UnmarshalVersionsResponse(many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(base::Is(tooMany.error(), ErrTooManyVersions));
}

TEST(AdminRecordsTest, VersionListingCountsAndNames) {
  base::Bytes many(5, 0);
  // The count follows the Truncated byte. No entry bytes are supplied, so getting
  // ErrTooManyEntries rather than a short-buffer error shows that the count is checked first.
  base::BigEndian::PutU32(many, 1, 10'001);
  auto tooMany = UnmarshalVersionReaddirResponse(many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_TRUE(base::Is(tooMany.error(), ErrTooManyEntries));

  VersionReaddirResponse full;
  for (uint64_t i = 0; i < 10'000; ++i) full.Entries.push_back({i, "n", false, i, 0});
  auto tenThousand = UnmarshalVersionReaddirResponse(full.Marshal());
  ASSERT_TRUE(tenThousand.has_value());
  EXPECT_EQ(tenThousand->Entries.size(), 10'000u);

  // The volume's longest name is read; one past it refuses the answer.
  const VersionReaddirResponse longName{false, {{4, std::string(1020, 'a'), false, 1, 2}}};
  EXPECT_TRUE(UnmarshalVersionReaddirResponse(longName.Marshal()).has_value());
  // Marshal writes the 1,021-byte name as given, so it is the decoder that enforces the limit.
  const VersionReaddirResponse tooLong{false, {{4, std::string(1021, 'a'), false, 1, 2}}};
  auto refused = UnmarshalVersionReaddirResponse(tooLong.Marshal());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrNameTooLong));
}

TEST(AdminRecordsTest, PathsAndTheEndOfTheBody) {
  const RestoreRequest longest{address(1), std::string(4096, 'p'), false};
  EXPECT_TRUE(UnmarshalRestoreRequest(longest.Marshal()).has_value());
  // The encoder does not shorten paths either: a cut path would name another file, so the decoder
  // refuses it instead.
  auto tooLong =
      UnmarshalRestoreRequest(RestoreRequest{address(1), std::string(4097, 'p'), false}.Marshal());
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "api: corps d administration malforme: chemin de 4097 octets");

  base::Bytes stray = RestoreRequest{address(1), "a", true}.Marshal();
  stray.push_back(0);
  auto extra = UnmarshalRestoreRequest(stray);
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().Text(), "api: corps d administration malforme: 1 octets en trop");
  EXPECT_TRUE(base::Is(extra.error(), ErrMalformedAdminBody));

  // Pairs of requested and decoded length. An excessive length is lowered rather than refused, and
  // both 0 and the exact maximum pass unchanged.
  for (const auto& [asked, kept] :
       {std::pair<uint32_t, uint32_t>{2'000'000, 1'048'512}, {0, 0}, {1'048'512, 1'048'512}}) {
    SCOPED_TRACE(asked);
    auto r = UnmarshalReadVersionRequest(ReadVersionRequest{address(1), "f", 0, asked}.Marshal());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Length, kept);
  }

  // An empty address is a valid field at this level: a zero length prefix and nothing after it.
  auto emptyAddress = UnmarshalCompareRequest(CompareRequest{}.Marshal());
  ASSERT_TRUE(emptyAddress.has_value());
  EXPECT_TRUE(emptyAddress->Address.empty());
}

TEST(AdminRecordsTest, ComparisonCountsAndAjouter) {
  base::Bytes many = CompareResponse{}.Marshal();
  // The count sits after three u32, Truncated and a u64: 12 + 1 + 8 = 21.
  base::BigEndian::PutU32(many, 21, 5'001);
  auto tooMany = UnmarshalCompareResponse(many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Text(),
            "api: corps d administration malforme: 5001 changements annonces");

  CompareResponse full;
  for (int i = 0; i < 5'000; ++i) ASSERT_TRUE(full.Ajouter({"f", 1, false, 0, 0, 0, 0}));
  auto five = UnmarshalCompareResponse(full.Marshal());
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->Changes.size(), 5'000u);
  // Only the count can refuse this one: 5,000 entries of 37 bytes make 185,000, far below the byte
  // limit.
  EXPECT_FALSE(full.Ajouter({"g", 1, false, 0, 0, 0, 0}));
  EXPECT_TRUE(full.Truncated);

  CompareResponse empty;
  // An overlong path is refused even in an empty answer, and the refusal still sets Truncated, so
  // the reader learns that a change was left out.
  EXPECT_FALSE(empty.Ajouter({std::string(4097, 'p'), 1, false, 0, 0, 0, 0}));
  EXPECT_TRUE(empty.Truncated);
  EXPECT_TRUE(empty.Changes.empty());

  // 1,036 bytes each: 1,011 fit in 1,047,552 bytes, the 1,012th does not.
  CompareResponse big;
  // Each entry costs 36 + 1,000 bytes. After 1,011 the total is 1,047,396, and one more would give
  // 1,048,432, above the limit. The loop ends on that first refusal.
  int accepted = 0;
  while (big.Ajouter({std::string(1000, 'p'), 3, false, 0, 0, 0, 0})) ++accepted;
  EXPECT_EQ(accepted, 1011);
  EXPECT_TRUE(big.Truncated);
  // With the 25-byte header the answer is 1,047,421 bytes long, and the decoder must accept what
  // Ajouter let in.
  EXPECT_LE(big.Marshal().size(), size_t{1'048'590});
  EXPECT_TRUE(UnmarshalCompareResponse(big.Marshal()).has_value());
}

}  // namespace
}  // namespace velmorfs::api
