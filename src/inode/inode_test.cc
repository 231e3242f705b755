/*
 * Tests the inode record in both directions, with fullInode as the valid record that the refusal
 * tables alter. Round trips show that Unmarshal restores what Marshal writes, and a layout test
 * pins the byte offsets. Two tables cover refusals: damaged bytes for the parser, changed fields
 * for the writer. Several rows break two rules at once to fix the order of the checks, so
 * reordering those checks makes them fail. A last test covers the split of a time point into
 * seconds and nanoseconds.
 */
#include "inode/inode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "inode/errors.h"
#include "testing/damage.h"

namespace velmorfs::inode {
namespace {

using base::BigEndian;
using base::Bytes;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::SetByte;
using velmorfs::testing::SetU32;
using velmorfs::testing::SetU64;
using velmorfs::testing::Steps;

// Callers pass a non-zero fill, as 48 zero bytes would read back as an absent pointer and break
// the round trip.
Bytes addr(uint8_t fill) { return Bytes(kAddressLen, fill); }

// A record with every field and every kind of section set.
Inode fullInode() {
  // Seconds before 1970 with the largest nanosecond value, to check the sign and both parts.
  Inode ino = New(7, 42, Type::File, Timestamp{-86400 * 365, 999'999'999});
  ino.LinkCount = 3;
  ino.RealSize = 0x0102030405060708;
  ino.Modified = {1'700'000'000, 1};
  ino.Changed = {-1, 0};
  ino.Accessed = {INT64_MAX, 500};
  ino.ModePOSIX = 0100644;
  ino.UID = 501;
  ino.GID = 20;
  ino.WindowsAtt = 0x20;
  ino.BlockGeneration = 9;
  // Bytes run from 1 to 72, so a key shifted by one byte or cut short shows at either end.
  for (size_t i = 0; i < kWrappedKeyLen; ++i) ino.WrappedKey[i] = static_cast<uint8_t>(i + 1);
  ino.Direct[0] = addr(0xA0);
  // Slots 0, 5 and 11 are the first, a middle and the last; the other nine and Indirect2 stay
  // empty, so holes between present pointers are covered too.
  ino.Direct[5] = addr(0xA5);
  ino.Direct[11] = addr(0xAB);
  ino.Indirect1 = addr(0xB1);
  ino.Indirect3 = addr(0xB3);
  ino.ACL = Bytes{1, 2, 3, 0, 4};
  ino.Streams = {{"smb.stream.zone", Bytes{9, 9}}, {"empty", {}}};
  ino.Xattrs = {{"user.a", Bytes{'x'}}, {"com.apple.FinderInfo", Bytes(32, 0)}};
  ino.DirIndex = DirIndexRoot{addr(0xD1), 1};
  // 300 does not fit in one byte, so it also checks that section types keep more than 8 bits. Its
  // payload is empty, as is that of the second stream.
  ino.Unknown = {{SectionType::Retention, Bytes{0, 0, 0}}, {static_cast<SectionType>(300), {}}};
  return ino;
}

// Reports a failure without stopping the test, and returns an empty buffer rather than dereference
// an error.
Bytes mustMarshal(const Inode& ino) {
  auto p = ino.Marshal();
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? *p : Bytes{};
}

TEST(InodeTest, NewRoundTripsWithNoSections) {
  const Timestamp t{1'234, 56};
  const Inode ino = New(4, 3, Type::Directory, t);
  EXPECT_EQ(ino.LinkCount, 1u);
  EXPECT_EQ(ino.Created, t);
  EXPECT_EQ(ino.Accessed, t);

  const Bytes p = mustMarshal(ino);
  ASSERT_EQ(p.size(), block::kPlaintextSize);
  // Four zero bytes of section count, then zeros to the end.
  for (size_t i = kFixedSize; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << "offset " << i;

  auto back = Unmarshal(p);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, ino);
  for (const Bytes& d : back->Direct) EXPECT_TRUE(d.empty());
  EXPECT_TRUE(back->Indirect1.empty());
  EXPECT_FALSE(back->DirIndex.has_value());
  EXPECT_TRUE(back->Unknown.empty());
}

TEST(InodeTest, FullRecordRoundTrips) {
  const Inode ino = fullInode();
  auto back = Unmarshal(mustMarshal(ino));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, ino);
  // Negative seconds survive.
  EXPECT_EQ(back->Created.Seconds, -86400 * 365);
  EXPECT_EQ(back->Changed.Seconds, -1);
}

// Offsets are written as numbers here, not taken from the parser's constants: a round trip would
// still pass if writer and parser moved a field together, but this test would not.
TEST(InodeTest, FixedPartLayout) {
  const Inode ino = fullInode();
  const Bytes p = mustMarshal(ino);
  ASSERT_EQ(p.size(), block::kPlaintextSize);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8),
            Bytes(block::MagicInode.begin(), block::MagicInode.end()));
  EXPECT_EQ(p[8], 1);
  EXPECT_EQ(BigEndian::U64(p, 12), 7u);
  EXPECT_EQ(BigEndian::U64(p, 20), 42u);
  EXPECT_EQ(p[28], 1);
  EXPECT_EQ(BigEndian::U32(p, 32), 3u);
  EXPECT_EQ(BigEndian::U64(p, 36), 0x0102030405060708u);
  EXPECT_EQ(static_cast<int64_t>(BigEndian::U64(p, 44)), -86400 * 365);
  EXPECT_EQ(BigEndian::U32(p, 52), 999'999'999u);
  EXPECT_EQ(BigEndian::U64(p, 56), 1'700'000'000u);
  EXPECT_EQ(BigEndian::U32(p, 64), 1u);
  EXPECT_EQ(BigEndian::U64(p, 68), UINT64_MAX);  // -1
  EXPECT_EQ(static_cast<int64_t>(BigEndian::U64(p, 80)), INT64_MAX);
  EXPECT_EQ(BigEndian::U32(p, 88), 500u);
  EXPECT_EQ(BigEndian::U32(p, 92), 0100644u);
  EXPECT_EQ(BigEndian::U32(p, 96), 501u);
  EXPECT_EQ(BigEndian::U32(p, 100), 20u);
  EXPECT_EQ(BigEndian::U32(p, 104), 0x20u);
  EXPECT_EQ(BigEndian::U64(p, 112), 9u);
  EXPECT_EQ(p[120], 1);
  EXPECT_EQ(p[191], 72);
  EXPECT_EQ(Bytes(p.begin() + 224, p.begin() + 272), addr(0xA0));
  // Slot i starts at 224 + 48 * i, so slot 5 covers 464 to 511, and slot 11 ends just before 800,
  // where Indirect1 begins.
  EXPECT_EQ(Bytes(p.begin() + 224 + 48 * 5, p.begin() + 224 + 48 * 6), addr(0xA5));
  EXPECT_EQ(Bytes(p.begin() + 224 + 48, p.begin() + 224 + 96), Bytes(48, 0));  // absent
  EXPECT_EQ(Bytes(p.begin() + 752, p.begin() + 800), addr(0xAB));
  EXPECT_EQ(Bytes(p.begin() + 800, p.begin() + 848), addr(0xB1));
  EXPECT_EQ(Bytes(p.begin() + 848, p.begin() + 896), Bytes(48, 0));
  EXPECT_EQ(Bytes(p.begin() + 896, p.begin() + 944), addr(0xB3));
  for (size_t off : {9, 10, 11, 29, 30, 31, 108, 109, 110, 111}) EXPECT_EQ(p[off], 0) << off;
  for (size_t off = 192; off < 224; ++off) EXPECT_EQ(p[off], 0) << off;
  EXPECT_EQ(BigEndian::U32(p, 944), 6u);  // acl, streams, xattrs, dir-index, two kept
}

TEST(InodeTest, ExactlyFixedPartParsesWithoutSections) {
  Bytes p = mustMarshal(fullInode());
  // Cuts off the section count as well. The record still parses, with its sections lost and its
  // fixed fields intact, because a zone is read only past 944 bytes.
  p.resize(kFixedSize);
  auto ino = Unmarshal(p);
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_EQ(ino->NodeID, 42u);
  EXPECT_TRUE(ino->ACL.empty());
  EXPECT_TRUE(ino->Xattrs.empty());
  EXPECT_FALSE(ino->DirIndex.has_value());
}

// The parser's refusals, one damage at a time to a valid full inode, in the
// order the checks run: an earlier check wins when two damages meet.
TEST(InodeTest, UnmarshalRefusals) {
  // The first two reserved ranges are reported by their start, the third by its first non-zero
  // byte, so of 223 and 210 the lower is named. The limit of 10764 sections matches (64,592 - 4) /
  // 6 rounded down: the zone less its 4-byte count, divided by a 6-byte section header.
  const Damage cases[] = {
      {"943 bytes", Resize(943), ErrShortBuffer,
       "inode: tampon trop court: 943 octets, requis 944"},
      {"empty", Resize(0), ErrShortBuffer, "inode: tampon trop court: 0 octets, requis 944"},
      {"short wins over magic", Steps({Resize(943), SetByte(0, 'X')}), ErrShortBuffer, ""},
      {"magic", SetByte(7, 'R'), block::ErrTypeStructure, ""},
      {"layout", SetByte(8, 2), block::ErrVersionDisposition, ""},
      {"header reserved", SetByte(10, 1), block::ErrReservedZone, ""},
      {"byte 29", SetByte(29, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 29"},
      {"byte 30", SetByte(30, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 29"},
      {"byte 31", SetByte(31, 0x80), ErrReservedZone, "inode: zone reservee non nulle: offset 29"},
      {"byte 108", SetByte(108, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 108"},
      {"byte 110", SetByte(110, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 108"},
      {"byte 192", SetByte(192, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 192"},
      {"byte 200", SetByte(200, 1), ErrReservedZone, "inode: zone reservee non nulle: offset 200"},
      {"bytes 223 and 210", Steps({SetByte(223, 1), SetByte(210, 1)}), ErrReservedZone,
       "inode: zone reservee non nulle: offset 210"},
      {"29 before 108", Steps({SetByte(110, 1), SetByte(31, 1)}), ErrReservedZone,
       "inode: zone reservee non nulle: offset 29"},
      {"reserved before NodeID", Steps({SetByte(200, 1), SetU64(20, 0)}), ErrReservedZone, ""},
      {"NodeID 0", SetU64(20, 0), ErrNodeInvalidID, "inode: NodeID invalide: 0 est reserve"},
      {"NodeID before type", Steps({SetU64(20, 0), SetByte(28, 9)}), ErrNodeInvalidID, ""},
      {"type 0", SetByte(28, 0), ErrInvalidType, "inode: type de noeud invalide: 0x00"},
      {"type 5", SetByte(28, 5), ErrInvalidType, "inode: type de noeud invalide: 0x05"},
      {"type 0xFF", SetByte(28, 0xFF), ErrInvalidType, "inode: type de noeud invalide: 0xFF"},
      {"type before zone", Steps({SetByte(28, 5), SetU32(944, 100000)}), ErrInvalidType, ""},
      {"section count", SetU32(944, 100000), ErrZoneVariable,
       "inode: zone variable en depassement: 100000 sections annoncees, maximum 10764"},
  };
  ExpectRefusals(mustMarshal(fullInode()), cases, Unmarshal);
}

TEST(InodeTest, TypesThreeAndFourAreValid) {
  // 3 and 4 have no enumerator and arrive by cast. The loop also runs 1 and 2, and each value must
  // come back unchanged.
  for (uint8_t t : {1, 2, 3, 4}) {
    SCOPED_TRACE(static_cast<int>(t));
    Inode ino = New(1, 10, static_cast<Type>(t), {});
    auto back = Unmarshal(mustMarshal(ino));
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(static_cast<uint8_t>(back->Type), t);
  }
}

// What Validate and Marshal refuse, and the limits they accept exactly.
TEST(InodeTest, MarshalRefusals) {
  // A blob list of exactly `size` serialised bytes: 4 + 6 + name + value.
  const auto blobsOf = [](size_t size) {
    // For 16,385 the value is 16,374 bytes: 4 + 6 + 1 + 16,374.
    return std::vector<NamedBlob>{{"n", Bytes(size - 4 - 6 - 1, 0x55)}};
  };
  struct Case {
    const char* name;
    std::function<void(Inode&)> change;
    // An empty want with a text still means a refusal: some failures, such as a wrong pointer
    // length, have no named error to match, so only the text is compared. A row is accepted when
    // both are empty.
    base::Error want;  // empty: accepted
    std::string text;
  };
  const Case cases[] = {
      {"NodeID 0", [](Inode& i) { i.NodeID = 0; }, ErrNodeInvalidID,
       "inode: NodeID invalide: 0 est reserve"},
      {"NodeID before type",
       [](Inode& i) {
         i.NodeID = 0;
         i.Type = static_cast<Type>(5);
       },
       ErrNodeInvalidID, ""},
      {"type 5", [](Inode& i) { i.Type = static_cast<Type>(5); }, ErrInvalidType,
       "inode: type de noeud invalide: 0x05"},
      {"type 0", [](Inode& i) { i.Type = Type{}; }, ErrInvalidType,
       "inode: type de noeud invalide: 0x00"},
      {"ACL 16384", [](Inode& i) { i.ACL = Bytes(16384, 1); }, {}, ""},
      {"ACL 16385", [](Inode& i) { i.ACL = Bytes(16385, 1); }, ErrACLTooLarge,
       "inode: ACL trop volumineuse: 16385 octets, maximum 16384"},
      {"streams 16384", [&](Inode& i) { i.Streams = blobsOf(16384); }, {}, ""},
      {"streams 16385", [&](Inode& i) { i.Streams = blobsOf(16385); }, ErrStreamTooLarge,
       "inode: flux alternatifs trop volumineux: 16385 octets, maximum 16384"},
      {"xattrs 16384", [&](Inode& i) { i.Xattrs = blobsOf(16384); }, {}, ""},
      {"xattrs 16385", [&](Inode& i) { i.Xattrs = blobsOf(16385); }, ErrXattrsTooLarge,
       "inode: attributs etendus trop volumineux: 16385 octets, maximum 16384"},
      {"ACL before streams",
       [&](Inode& i) {
         i.ACL = Bytes(16385, 1);
         i.Streams = blobsOf(16385);
       },
       ErrACLTooLarge, ""},
      {"sizes before names",
       [&](Inode& i) {
         // This name is one byte too long, but its list takes only 4 + 6 + 1,021 = 1,031 bytes.
         // Both list sizes are checked before the names, so the xattrs size wins.
         i.Streams = {{std::string(1021, 'n'), {}}};
         i.Xattrs = blobsOf(16385);
       },
       ErrXattrsTooLarge, ""},
      {"name 1020",
       [](Inode& i) {
         i.Xattrs = {{std::string(1020, 'n'), {}}};
       },
       {},
       ""},
      {"xattr name 1021",
       [](Inode& i) {
         i.Xattrs = {{std::string(1021, 'n'), {}}};
       },
       ErrNameTooLong, "inode: nom trop long: 1021 octets, maximum 1020"},
      {"streams named first",
       [](Inode& i) {
         // The xattr name is longer and assigned first, so a report of 1,021 rather than 1,022
         // shows that streams are scanned before xattrs.
         i.Xattrs = {{std::string(1022, 'x'), {}}};
         i.Streams = {{"ok", {}}, {std::string(1021, 's'), {}}};
       },
       ErrNameTooLong, "inode: nom trop long: 1021 octets, maximum 1020"},
      {"direct pointer 47",
       [](Inode& i) { i.Direct[3] = Bytes(47, 1); },
       {},
       "inode: pointeur direct 3 de 47 octets, attendu 48"},
      {"direct pointer 49",
       [](Inode& i) { i.Direct[0] = Bytes(49, 1); },
       {},
       "inode: pointeur direct 0 de 49 octets, attendu 48"},
      {"indirect pointer 47",
       [](Inode& i) { i.Indirect2 = Bytes(47, 1); },
       {},
       "inode: pointeur indirect 2 de 47 octets, attendu 48"},
      {"zone over capacity",
       [](Inode& i) {
         // Starts again from a bare record, as the sections of fullInode would use up part of the
         // zone. The value is 64,583 bytes, and 4 + 6 + 64,583 = 64,593, one over.
         i = New(1, 2, Type::File, {});
         i.Unknown = {{static_cast<SectionType>(300), Bytes(kZoneCapacity - 4 - 6 + 1, 7)}};
       },
       ErrZoneVariable, "inode: zone variable en depassement: 64593 octets, capacite 64592"},
      {"zone at capacity",
       [](Inode& i) {
         i = New(1, 2, Type::File, {});
         // 64,582 bytes of value fill the zone exactly, and the plaintext ends with no zero
         // padding: 944 + 64,592 = 65,536.
         i.Unknown = {{static_cast<SectionType>(300), Bytes(kZoneCapacity - 4 - 6, 7)}};
       },
       {},
       ""},
      {"kept section of a known type",
       [](Inode& i) {
         // Refused because the type is a known one; the answer would be the same with the ACL
         // field empty.
         i.Unknown.push_back({SectionType::ACL, Bytes{1}});
       },
       ErrZoneVariable, "inode: zone variable en depassement: type acl en double"},
      {"kept type twice",
       [](Inode& i) {
         // fullInode already keeps a Retention section, so this second one is the repeat.
         i.Unknown.push_back({SectionType::Retention, {}});
       },
       ErrZoneVariable, "inode: zone variable en depassement: type retention en double"},
      {"directory index of depth 0",
       [](Inode& i) { i.DirIndex->Depth = 0; },
       {},
       "inode: index de repertoire de profondeur nulle"},
      {"directory index without address",
       [](Inode& i) { i.DirIndex->Addr.clear(); },
       {},
       "inode: index de repertoire de 1 octets, trop court"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, so one change does not reach the next.
    Inode ino = fullInode();
    c.change(ino);
    auto p = ino.Marshal();
    if (!c.want && c.text.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      // An accepted row must also get through the parser, which checks that writer and parser
      // agree at the exact limits.
      auto back = Unmarshal(*p);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_EQ(*back, ino);
      continue;
    }
    ASSERT_FALSE(p.has_value());
    if (c.want) {
      EXPECT_TRUE(base::Is(p.error(), c.want)) << p.error().Text();
      // Validate refuses what it covers, with the same error.
      if (!base::Is(p.error(), ErrZoneVariable)) {
        // Zone errors are left out, as Validate does not look at the zone and would return no
        // error for them.
        const base::Error v = ino.Validate();
        EXPECT_TRUE(base::Is(v, c.want)) << v.Text();
      }
    }
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace velmorfs::inode

namespace velmorfs::inode {
namespace {

TEST(TimestampFrom, SplitsSecondsAndNanosAlsoBefore1970) {
  using namespace std::chrono;
  // After 1970 rounding down and rounding towards zero agree, so only the second check can tell
  // them apart.
  EXPECT_EQ(Timestamp::From(base::TimePoint(seconds(1'700'000'000) + nanoseconds(5))),
            (Timestamp{1'700'000'000, 5}));
  EXPECT_EQ(Timestamp::From(base::TimePoint(-nanoseconds(1))), (Timestamp{-1, 999'999'999}));
}

}  // namespace
}  // namespace velmorfs::inode
