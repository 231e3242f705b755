/*
 * Checks the journal's numbering, merging, size limit, attempt list and serialised form, mostly by
 * comparing it with maps and addresses built from small integers. The helpers make each address
 * recognisable by its number, so a mixed-up or shared buffer shows as a wrong value. Later tests
 * serialise a journal, check bytes at fixed offsets or alter them, and parse the result again.
 * Sizes are written out as sums over 72 fixed bytes, 12 per record and 56 per pair.
 */
#include "commit/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "commit/addresses_test.h"
#include "commit/errors.h"
#include "crypto/suite.h"
#include "testing/damage.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;
using base::Bytes;
using base::ByteView;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU32;
using velmorfs::testing::Steps;

// Puts `n` big-endian in the first 8 bytes and `fill` in the other 40, so different numbers give
// different addresses and the same number can still give two by changing the fill.
Bytes addr(uint64_t n, uint8_t fill = 0x5A) {
  Bytes a(48, fill);
  BigEndian::PutU64(a, 0, n);
  return a;
}

// `count` NodeIDs from `first`, each with addr(NodeID).
Writes writes(uint64_t first, size_t count, uint8_t fill = 0x5A) {
  Writes w;
  for (size_t i = 0; i < count; ++i) w[first + i] = addr(first + i, fill);
  return w;
}

// The counter serves as a label: tests with several attempts read it back to tell which one was
// returned, even when two share an address.
Superblock superblockAt(uint64_t counter) {
  Superblock sb;
  sb.CommitCounter = counter;
  sb.InodeRoot = addr(counter, 0x11);
  return sb;
}

TEST(JournalTest, NewJournalIsEmpty) {
  Bytes base = addr(1);
  Journal j = NewJournal(base);
  // Changes the source after construction; the next expectation holds only if the journal took its
  // own copy.
  base[0] ^= 0xFF;
  EXPECT_EQ(j.BaseRoot, addr(1));
  EXPECT_TRUE(j.IsEmpty());
  EXPECT_EQ(j.PendingCount(), 0u);
  // The 48-byte base plus 24 bytes of structure header and record count, with no records.
  EXPECT_EQ(j.TailleSerialisee(), 72u);
  EXPECT_EQ(j.TreeGeneration, 0u);
  EXPECT_EQ(j.NombreTentatives(), 0u);
  EXPECT_TRUE(j.PendingInodes().empty());
}

TEST(JournalTest, RecordsAreNumberedAndMergedInOrder) {
  Journal j = NewJournal(addr(1));
  auto s1 = j.Record({{10, addr(100)}, {11, addr(110)}});
  auto s2 = j.Record({{11, addr(111)}, {12, addr(120)}});
  // A deletion is an ordinary pair with a zero address: it takes 56 bytes, counts as pending and
  // replaces the address from the first record.
  auto s3 = j.Record({{10, Bytes(48, 0)}});  // 10 deleted
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(*s1, 1u);
  EXPECT_EQ(*s2, 2u);
  EXPECT_EQ(*s3, 3u);
  EXPECT_FALSE(j.IsEmpty());
  EXPECT_EQ(j.PendingCount(), 3u);
  EXPECT_EQ(j.PendingInodes(), (Writes{{10, Bytes(48, 0)}, {11, addr(111)}, {12, addr(120)}}));
  // Sizes add up per record, 72 + 124 + 124 + 68 = 388, although NodeIDs 10 and 11 each appear
  // twice; only PendingCount removes duplicates.
  EXPECT_EQ(j.TailleSerialisee(), 72u + (12 + 2 * 56) + (12 + 2 * 56) + (12 + 56));
  ASSERT_EQ(j.Entries.size(), 3u);
  EXPECT_EQ(j.Entries[1].Sequence, 2u);
}

TEST(JournalTest, RecordKeepsCopies) {
  Journal j = NewJournal(addr(1));
  Writes w = writes(5, 2);
  ASSERT_TRUE(j.Record(w));
  // Altering one address and adding a NodeID covers both ways in which a shared map could leak
  // into the journal.
  w[5][0] ^= 0xFF;
  w[7] = addr(7);
  EXPECT_EQ(j.PendingInodes(), writes(5, 2));
}

TEST(JournalTest, RefusedRecordsChangeNothing) {
  Journal j = NewJournal(addr(1));
  // One accepted record first, so that the loop can see a change in the record count, the pending
  // count or the size, and not only in an empty journal.
  ASSERT_TRUE(j.Record(writes(3, 2)));
  struct Case {
    std::string name;
    Writes w;
    std::string text;
  } cases[] = {
      {"empty", {}, "commit: journal corrompu: enregistrement vide"},
      {"NodeID 0", {{0, addr(0)}, {9, addr(9)}}, "commit: journal corrompu: NodeID nul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = j.Record(c.w);
    ASSERT_FALSE(seq);
    EXPECT_TRUE(base::Is(seq.error(), ErrCorruptJournal));
    EXPECT_EQ(seq.error().Text(), c.text);
    EXPECT_EQ(j.Entries.size(), 1u);
    EXPECT_EQ(j.PendingCount(), 2u);
    EXPECT_EQ(j.TailleSerialisee(), 72u + 12 + 2 * 56);
  }
  // Sequence 2 directly after 1 shows that neither refusal used up a number.
  EXPECT_EQ(*j.Record(writes(9, 1)), 2u);  // the sequence did not move
}

TEST(JournalTest, LargestSingleRecordHolds1168Pairs) {
  Journal j = NewJournal(addr(1));
  // One pair too many: 72 + 12 + 1,169 * 56 = 65,548, which is 12 bytes over the block. The
  // message reports 0 bytes because it gives the size of the records already held, not of the
  // refused one.
  auto seq = j.Record(writes(1, 1169));
  ASSERT_FALSE(seq);
  EXPECT_TRUE(base::Is(seq.error(), ErrCorruptJournal));
  EXPECT_EQ(seq.error().Text(), "commit: journal corrompu: journal plein, 0 octets");
  EXPECT_TRUE(j.IsEmpty());

  ASSERT_TRUE(j.Record(writes(1, 1168)));
  EXPECT_EQ(j.TailleSerialisee(), 65492u);
  auto out = j.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  // The 44 bytes after the content, 65,492 to 65,535, must be zero padding.
  EXPECT_TRUE(std::all_of(out->begin() + 65492, out->end(), [](uint8_t b) { return b == 0; }));
}

TEST(JournalTest, ExactlyFullIsAccepted) {
  // 14 records holding 1,166 pairs: 72 + 14 * 12 + 1,166 * 56 = 65,536.
  Journal j = NewJournal(addr(1));
  // Runs on across the records so that no NodeID repeats, which is what makes the pending count
  // after parsing equal the 1,166 pairs.
  uint64_t next = 1;
  for (int i = 0; i < 14; ++i) {
    // Thirteen records of 83 pairs hold 1,079, which leaves 87 for the last one.
    const size_t n = i < 13 ? 83 : 1166 - 13 * 83;
    ASSERT_TRUE(j.Record(writes(next, n))) << i;
    next += n;
  }
  EXPECT_EQ(j.TailleSerialisee(), 65536u);
  // With no byte left, even the smallest record, 68 bytes, is refused. The size in its message
  // leaves out the 72 fixed bytes.
  auto more = j.Record(writes(next, 1));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Text(),
            "commit: journal corrompu: journal plein, " + std::to_string(65536 - 72) + " octets");

  auto out = j.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 65536u);
  auto back = UnmarshalJournal(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Entries, j.Entries);
  EXPECT_EQ(back->PendingCount(), 1166u);
  // Parsing does not fill the caches, so this size comes from a recount of the parsed records and
  // must agree with the running total kept by Record.
  EXPECT_EQ(back->TailleSerialisee(), 65536u);
}

TEST(JournalTest, ClearKeepsTheGenerationAndForgetsAttempts) {
  Journal j = NewJournal(addr(1));
  j.TreeGeneration = 5;
  ASSERT_TRUE(j.Record(writes(3, 4)));
  // Repeats NodeID 3, so the records hold five pairs for four distinct NodeIDs before the clear.
  ASSERT_TRUE(j.Record(writes(3, 1)));
  j.noterTentative(addr(90), superblockAt(1), writes(3, 4));
  j.Clear(addr(2));
  EXPECT_EQ(j.BaseRoot, addr(2));
  EXPECT_TRUE(j.IsEmpty());
  EXPECT_EQ(j.PendingCount(), 0u);
  EXPECT_EQ(j.TailleSerialisee(), 72u);
  EXPECT_EQ(j.TreeGeneration, 5u);
  EXPECT_EQ(j.NombreTentatives(), 0u);
  // Numbering restarts at 1 on the new base, whatever was recorded before.
  EXPECT_EQ(*j.Record(writes(8, 1)), 1u);
}

TEST(JournalTest, ReprendreKeepsAttemptsAndGeneration) {
  Journal j = NewJournal(addr(1));
  j.TreeGeneration = 6;
  ASSERT_TRUE(j.Record(writes(3, 2)));
  ASSERT_TRUE(j.Record(writes(7, 2)));
  j.noterTentative(addr(90), superblockAt(1), writes(3, 2));

  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(j.Reprendre(addr(2), writes(20, 3)));
  EXPECT_EQ(j.BaseRoot, addr(2));
  ASSERT_EQ(j.Entries.size(), 1u);
  EXPECT_EQ(j.Entries[0].Sequence, 1u);
  EXPECT_EQ(j.PendingInodes(), writes(20, 3));
  EXPECT_EQ(j.PendingCount(), 3u);
  EXPECT_EQ(j.TreeGeneration, 6u);
  EXPECT_EQ(j.adressesTentatives(), std::vector<Bytes>{addr(90)});
  // The writes given to Reprendre took sequence 1 in the fresh journal, so the next record gets 2
  // and not 4.
  EXPECT_EQ(*j.Record(writes(30, 1)), 2u);

  // Without writes the new journal has no record.
  ASSERT_FALSE(j.Reprendre(addr(3), {}));
  EXPECT_TRUE(j.IsEmpty());
  EXPECT_EQ(j.BaseRoot, addr(3));
  EXPECT_EQ(j.NombreTentatives(), 1u);
  EXPECT_EQ(j.PendingCount(), 0u);
}

TEST(JournalTest, RefusedReprendreLeavesTheJournal) {
  Journal j = NewJournal(addr(1));
  ASSERT_TRUE(j.Record(writes(3, 2)));
  j.noterTentative(addr(90), superblockAt(1), writes(3, 2));
  // NodeID 0 makes the inner Record fail while the replacement is still a separate object; the old
  // base, records, attempts and sequence are then checked in turn.
  const base::Error err = j.Reprendre(addr(2), {{0, addr(0)}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrCorruptJournal));
  EXPECT_EQ(j.BaseRoot, addr(1));
  EXPECT_EQ(j.PendingInodes(), writes(3, 2));
  EXPECT_EQ(j.NombreTentatives(), 1u);
  EXPECT_EQ(*j.Record(writes(9, 1)), 2u);
}

TEST(JournalTest, AttemptsKeepTheLast64) {
  Journal j = NewJournal(addr(1));
  // One attempt more than the limit, so exactly the first, at address 1001, is pushed out.
  for (uint64_t i = 1; i <= 65; ++i)
    j.noterTentative(addr(1000 + i), superblockAt(i), writes(i, 1));
  EXPECT_EQ(j.NombreTentatives(), 64u);
  EXPECT_FALSE(j.tentativeA(addr(1001)));
  auto second = j.tentativeA(addr(1002));
  ASSERT_TRUE(second);
  // Counter and writes both belong to the second attempt, so the three parts of an entry stayed
  // together while the list shifted.
  EXPECT_EQ(second->superbloc.CommitCounter, 2u);
  EXPECT_EQ(second->ecrits, writes(2, 1));
  const std::vector<Bytes> all = j.adressesTentatives();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front(), addr(1002));
  // With 1002 in front and 1065 at the back, the 64 kept addresses are the newest ones, oldest
  // first.
  EXPECT_EQ(all.back(), addr(1065));
}

TEST(JournalTest, AttemptsAreCopies) {
  Journal j = NewJournal(addr(1));
  Bytes a = addr(50);
  Writes w = writes(3, 2);
  j.noterTentative(a, superblockAt(1), w);
  // Both sources change after the call; the lookup by the original address and the comparison of
  // the writes would fail if the attempt shared them.
  a[0] ^= 0xFF;
  w.clear();
  auto t = j.tentativeA(addr(50));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->adresse, addr(50));
  EXPECT_EQ(t->ecrits, writes(3, 2));
}

TEST(JournalTest, ForgetRemovesOnlyTheNewest) {
  Journal j = NewJournal(addr(1));
  j.noterTentative(addr(50), superblockAt(1), writes(1, 1));
  j.noterTentative(addr(60), superblockAt(2), writes(2, 1));
  // The same address as the first attempt with another counter, so lookups and removals have to
  // choose between two matches.
  j.noterTentative(addr(50), superblockAt(3), writes(3, 1));
  EXPECT_EQ(j.tentativeA(addr(50))->superbloc.CommitCounter, 3u);

  j.oublierTentative(addr(50));
  EXPECT_EQ(j.adressesTentatives(), (std::vector<Bytes>{addr(50), addr(60)}));
  // With the newer match gone, the lookup falls back to the older attempt at the same address.
  EXPECT_EQ(j.tentativeA(addr(50))->superbloc.CommitCounter, 1u);

  j.oublierTentative(addr(70));  // unknown: nothing changes
  // A 47-byte prefix of a remembered address must not match, so the comparison has to take the
  // length into account.
  j.oublierTentative(ByteView(addr(60)).first(47));
  EXPECT_EQ(j.adressesTentatives(), (std::vector<Bytes>{addr(50), addr(60)}));
}

TEST(JournalTest, MarshalLayout) {
  Journal j = NewJournal(addr(1, 0x33));
  j.TreeGeneration = 0x0102030405060708;
  ASSERT_TRUE(j.Record({{0x1112131415161718, addr(7)}}));
  // Given as 4 then 2, but Writes is an ordered map, so the pair for 2 comes first in the output.
  ASSERT_TRUE(j.Record({{4, addr(4)}, {2, addr(2)}}));
  auto out = j.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  const Bytes& b = *out;
  ASSERT_EQ(b.size(), 65536u);
  auto h = block::UnmarshalHeader(b, block::MagicJournal);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Generation, 0x0102030405060708u);
  EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 68), addr(1, 0x33));
  EXPECT_EQ(BigEndian::U32(b, 68), 2u);
  // Record 0 starts at 72: sequence at 72, pair count at 80, NodeID at 84 and address from 92 to
  // 140.
  EXPECT_EQ(BigEndian::U64(b, 72), 1u);
  EXPECT_EQ(BigEndian::U32(b, 80), 1u);
  EXPECT_EQ(BigEndian::U64(b, 84), 0x1112131415161718u);
  EXPECT_EQ(Bytes(b.begin() + 92, b.begin() + 140), addr(7));
  // Record 1 follows at once, at 72 + 12 + 56 = 140. Its pairs begin at 152 and 208, and the
  // second ends at 264, where the padding starts.
  EXPECT_EQ(BigEndian::U64(b, 140), 2u);
  EXPECT_EQ(BigEndian::U32(b, 148), 2u);
  EXPECT_EQ(BigEndian::U64(b, 152), 2u);
  EXPECT_EQ(BigEndian::U64(b, 208), 4u);
  EXPECT_TRUE(std::all_of(b.begin() + 264, b.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(j.TailleSerialisee(), 264u);
}

TEST(JournalTest, RoundTrip) {
  Journal j = NewJournal(addr(1));
  j.TreeGeneration = 9;
  ASSERT_TRUE(j.Record(writes(3, 5)));
  // Deletes a NodeID already in the first record, so parsing must keep two records while the
  // pending count stays at 5.
  ASSERT_TRUE(j.Record({{4, Bytes(48, 0)}}));
  j.noterTentative(addr(90), superblockAt(1), writes(3, 5));
  auto out = j.Marshal(suite());
  ASSERT_TRUE(out);
  auto back = UnmarshalJournal(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->BaseRoot, j.BaseRoot);
  EXPECT_EQ(back->TreeGeneration, 9u);
  EXPECT_EQ(back->Entries, j.Entries);
  // The caches are rebuilt on first use; attempts are not stored.
  EXPECT_EQ(back->PendingCount(), 5u);
  EXPECT_EQ(back->TailleSerialisee(), j.TailleSerialisee());
  EXPECT_EQ(back->NombreTentatives(), 0u);
  // The next sequence is not stored; it is derived from the highest one read, here 2.
  EXPECT_EQ(*back->Record(writes(40, 1)), 3u);

  Journal empty = NewJournal(addr(2));
  auto e = UnmarshalJournal(suite(), *empty.Marshal(suite()));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsEmpty());
  EXPECT_EQ(e->BaseRoot, addr(2));
}

TEST(JournalTest, ParsedSequencesNeedNotIncrease) {
  Journal j = NewJournal(addr(1));
  // Entries is filled directly because Record would neither give out falling sequences nor accept
  // NodeID 0.
  j.Entries = {{7, writes(3, 1)}, {3, {{0, Bytes(48, 0)}, {5, addr(5)}}}};
  auto out = j.Marshal(suite());
  ASSERT_TRUE(out) << out.error().Text();
  auto back = UnmarshalJournal(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->Entries.size(), 2u);
  EXPECT_EQ(back->Entries[0].Sequence, 7u);
  EXPECT_EQ(back->Entries[1].Sequence, 3u);
  EXPECT_EQ(back->Entries[1].Inodes.count(0), 1u);  // NodeID 0 is read as it is
  // One above the highest sequence, 7, and not above the last one read, 3.
  EXPECT_EQ(*back->Record(writes(9, 1)), 8u);
}

TEST(JournalTest, RepeatedNodeIDInARecordKeepsTheLast) {
  Journal j = NewJournal(addr(1));
  ASSERT_TRUE(j.Record({{5, addr(50)}, {6, addr(60)}}));
  Bytes b = *j.Marshal(suite());
  // Turn the second pair's NodeID into the first one's.
  BigEndian::PutU64(b, 84 + 56, 5);
  auto back = UnmarshalJournal(suite(), b);
  ASSERT_TRUE(back) << back.error().Text();
  // Both pairs now carry NodeID 5. The map keeps one entry with the second address, so a parsed
  // record can hold fewer pairs than its stored count.
  EXPECT_EQ(back->Entries[0].Inodes, (Writes{{5, addr(60)}}));
}

TEST(JournalTest, CachesFollowReplacedRecords) {
  Journal j = NewJournal(addr(1));
  ASSERT_TRUE(j.Record(writes(3, 2)));
  EXPECT_EQ(j.PendingCount(), 2u);
  // Replaces one record with two behind the caches' back. NodeIDs 10 to 13 and 12 to 15 overlap in
  // two, which leaves 6 distinct, while the size still counts all 8 pairs.
  j.Entries = {{1, writes(10, 4)}, {2, writes(12, 4)}};
  EXPECT_EQ(j.PendingCount(), 6u);
  EXPECT_EQ(j.TailleSerialisee(), 72u + 2 * (12 + 4 * 56));
}

TEST(JournalTest, MarshalRefusals) {
  // NewJournal takes a base of any length; the width is known only from the suite, so Marshal is
  // where 47 bytes are refused.
  Journal noBase = NewJournal(ByteView(addr(1)).first(47));
  auto out = noBase.Marshal(suite());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrAddressLength));
  EXPECT_EQ(out.error().Text(),
            "commit: longueur d adresse non conforme: racine de base de 47 octets, attendu 48");

  Journal badPair = NewJournal(addr(1));
  // Record does not check address lengths either, so the 49-byte address passes here and fails in
  // Marshal.
  ASSERT_TRUE(badPair.Record({{3, addr(3)}, {4, Bytes(49, 1)}}));
  out = badPair.Marshal(suite());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrAddressLength));
  EXPECT_EQ(out.error().Text(),
            "commit: longueur d adresse non conforme: adresse de 49 octets, attendu 48");

  Journal tooBig = NewJournal(addr(1));
  // Set directly, since Record would refuse 1,169 pairs; this reaches Marshal's own size check.
  tooBig.Entries = {{1, writes(1, 1169)}};
  out = tooBig.Marshal(suite());
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrCorruptJournal));
  EXPECT_EQ(out.error().Text(), "commit: journal corrompu: 65548 octets, capacite 65536");
}

// Builds a valid serialised journal (records of 1 and 2 pairs), damages one
// thing, and parses it.
class UnmarshalJournalTest : public ::testing::Test {
 protected:
  // Record 0 at 72 (68 bytes), record 1 at 140 (124 bytes), end at 264.
  void SetUp() override {
    Journal j = NewJournal(addr(1));
    ASSERT_TRUE(j.Record(writes(3, 1)));
    ASSERT_TRUE(j.Record(writes(4, 2)));
    auto out = j.Marshal(suite());
    ASSERT_TRUE(out);
    buf = std::move(*out);
  }
  // The full 65,536-byte plaintext, set up afresh for each test, so damage done in one cannot
  // reach another.
  Bytes buf;
};

TEST_F(UnmarshalJournalTest, Damages) {
  // Resized cases stop just short of what one check needs. Cutting to 95 leaves 23 bytes for two
  // headers of 12. Cutting to 151 passes that check, but record 0 uses 68 of the 79 bytes and
  // leaves 11 for the next header. Cutting to 263 leaves 111 bytes for two pairs that need 112. A
  // count of 5,462 needs 65,544 bytes of headers alone, and 1,200 pairs need 67,200.
  const Damage cases[] = {
      {"19 bytes", Resize(19), block::ErrHeaderBuffer, ""},
      {"a superblock's magic", [](Bytes& b) { std::copy_n("VLFSSUPR", 8, b.begin()); },
       block::ErrTypeStructure, ""},
      {"layout 0", SetByte(8, 0), block::ErrVersionDisposition, ""},
      {"header reserved byte", SetByte(11, 1), block::ErrReservedZone, ""},
      {"51 bytes after the header", Resize(71), ErrShortBuffer,
       "commit: tampon trop court: 51 octets, requis 52"},
      {"records beyond the buffer", SetU32(68, 5462), ErrCorruptJournal,
       "commit: journal corrompu: 5462 enregistrements annonces"},
      {"two records in 23 bytes", Resize(72 + 23), ErrCorruptJournal,
       "commit: journal corrompu: 2 enregistrements annonces"},
      {"record header cut", Resize(140 + 11), ErrShortBuffer,
       "commit: tampon trop court: enregistrement 1"},
      {"pairs cut", Resize(264 - 1), ErrCorruptJournal,
       "commit: journal corrompu: 2 inodes annonces dans l enregistrement 1"},
      {"pair count too large", SetU32(80, 1200), ErrCorruptJournal,
       "commit: journal corrompu: 1200 inodes annonces dans l enregistrement 0"},
      // Checks come in their fixed order: the header before the counts.
      {"magic and counts", Steps({SetByte(0, 'X'), SetU32(68, 99999)}), block::ErrTypeStructure,
       ""},
  };
  ExpectRefusals(buf, cases, [](ByteView b) { return UnmarshalJournal(suite(), b); });
}

TEST_F(UnmarshalJournalTest, RecordsEndIsEnough) {
  Bytes b = buf;
  // Cuts off all the padding: the parser needs the announced records, not a full block.
  b.resize(264);
  auto j = UnmarshalJournal(suite(), b);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_EQ(j->PendingInodes(), writes(3, 3));
  b = buf;
  // Offset 30000 lies far beyond the records' end at 264, so the non-zero byte is never read.
  b[30000] = 7;  // the tail is not examined
  EXPECT_TRUE(UnmarshalJournal(suite(), b));
  // A journal without records needs only its base and count.
  b = buf;
  BigEndian::PutU32(b, 68, 0);
  // Leaves 52 bytes after the header, exactly the 48-byte base and the 4-byte count, the smallest
  // size accepted.
  b.resize(72);
  j = UnmarshalJournal(suite(), b);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_TRUE(j->IsEmpty());
}

}  // namespace
}  // namespace velmorfs::commit
