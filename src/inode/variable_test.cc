/*
 * Exercises the zone codec against bytes built by hand. Zone and blobList assemble the input, and
 * plaintextWith puts it behind a valid fixed part so that reading can be driven through Unmarshal.
 * Writing is checked by comparing marshalSections with an expected zone, and refusals run from one
 * table of damaged zones. The last tests call readBlobs directly, without a section around the
 * list.
 */
#include "inode/variable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/endian.h"
#include "inode/errors.h"
#include "inode/inode.h"
#include "testing/damage.h"

namespace velmorfs::inode {
namespace {

using base::Bytes;
using velmorfs::testing::Append;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;

// Hand-built zones, independent of the serialiser under test.
struct Zone {
  // Every method appends here and returns the same object, so a zone reads as one chain. On a
  // temporary, copy `b` out at the end of the chain: the object dies with the full expression.
  Bytes b;
  Zone& u16(uint16_t v) {
    base::BigEndianAppender(b).U16(v);
    return *this;
  }
  Zone& u32(uint32_t v) {
    base::BigEndianAppender(b).U32(v);
    return *this;
  }
  Zone& raw(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Zone& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The length written is that of the data; a case that needs a false length writes type, length
  // and bytes with u16, u32 and raw.
  Zone& section(uint16_t type, const Bytes& data) {
    return u16(type).u32(static_cast<uint32_t>(data.size())).raw(data);
  }
};

// Applies no cap on names or on the total, so it can also build lists readBlobs has to refuse.
Bytes blobList(const std::vector<NamedBlob>& blobs) {
  Zone z;
  z.u32(static_cast<uint32_t>(blobs.size()));
  for (const NamedBlob& nb : blobs) {
    z.u16(static_cast<uint16_t>(nb.Name.size())).text(nb.Name);
    z.u32(static_cast<uint32_t>(nb.Value.size())).raw(nb.Value);
  }
  return z.b;
}

// A valid fixed part followed by `zone`.
Bytes plaintextWith(const Bytes& zone) {
  // Only the first kFixedSize bytes are kept: whatever Marshal wrote after them is cut off and
  // replaced.
  auto p = New(1, 42, Type::File, {}).Marshal();
  EXPECT_TRUE(p.has_value());
  Bytes out(p->begin(), p->begin() + kFixedSize);
  out.insert(out.end(), zone.begin(), zone.end());
  return out;
}

// Types without a name show as four hex digits, zero-padded: 259 is 0x0103. The cases include the
// neighbours of the named values: 0, 5 and 259.
TEST(SectionsTest, TypeNames) {
  const std::pair<uint16_t, const char*> cases[] = {
      {1, "acl"},
      {2, "streams"},
      {3, "xattrs"},
      {4, "dir-index"},
      {256, "retention"},
      {257, "legal-hold"},
      {258, "classification"},
      {259, "inconnu-0x0103"},
      {0, "inconnu-0x0000"},
      {5, "inconnu-0x0005"},
      {0xABCD, "inconnu-0xABCD"},
  };
  for (const auto& [v, name] : cases) {
    EXPECT_EQ(String(static_cast<SectionType>(v)), name);
    EXPECT_EQ(fmt::format("{}", static_cast<SectionType>(v)), name);
  }
}

// 4 bytes of count, 6 of section header, 48 of address and 1 of depth make 59.
TEST(SectionsTest, DirectoryIndexAloneIsFiftyNineBytes) {
  Inode ino = New(1, 3, Type::Directory, {});
  ino.DirIndex = DirIndexRoot{Bytes(48, 0xEE), 1};
  const Bytes zone = marshalSections(ino);
  const Bytes want = Zone().u32(1).section(4, Zone().raw(Bytes(48, 0xEE)).raw({1}).b).b;
  ASSERT_EQ(zone.size(), 59u);
  EXPECT_EQ(zone, want);
}

TEST(SectionsTest, EmptyInodeHasFourZeroBytes) {
  EXPECT_EQ(marshalSections(New(1, 3, Type::File, {})), Bytes(4, 0));
}

// Kept sections come back byte for byte, after the known ones and in their
// own order, whatever their place on store.
TEST(SectionsTest, KeptSectionsSurviveARewrite) {
  const Bytes kept300 = {0xDE, 0xAD, 0, 0, 0xBE, 0xEF};
  // An empty section of a kept type must come back as a section of length 0, whereas an empty ACL
  // or list is not written.
  const Bytes kept256 = {};
  const Bytes kept9 = Bytes(1000, 0x5A);
  // The names are out of alphabetical order, so any sorting by the codec would show.
  const Bytes xattrs = blobList({{"user.b", {1}}, {"user.a", {}}});
  const Bytes acl = {7, 7};
  const Bytes zone = Zone()
                         .u32(5)
                         .section(300, kept300)
                         .section(3, xattrs)
                         .section(256, kept256)
                         .section(1, acl)
                         .section(9, kept9)
                         .raw({0xFF, 0xFF})  // after the last section: not examined
                         .b;
  auto ino = Unmarshal(plaintextWith(zone));
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_EQ(ino->ACL, acl);
  ASSERT_EQ(ino->Xattrs.size(), 2u);
  EXPECT_EQ(ino->Xattrs[0], (NamedBlob{"user.b", {1}}));
  EXPECT_EQ(ino->Xattrs[1], (NamedBlob{"user.a", {}}));
  ASSERT_EQ(ino->Unknown.size(), 3u);
  // Unknown follows the stored order 300, 256, 9, with the known types between them taken out.
  // Retention is type 256: it has a name, but unmarshalSections gives it no field of its own.
  EXPECT_EQ(ino->Unknown[0], (Section{static_cast<SectionType>(300), kept300}));
  EXPECT_EQ(ino->Unknown[1], (Section{SectionType::Retention, kept256}));
  EXPECT_EQ(ino->Unknown[2], (Section{static_cast<SectionType>(9), kept9}));

  const Bytes want = Zone()
                         .u32(5)
                         .section(1, acl)
                         .section(3, xattrs)
                         .section(300, kept300)
                         .section(256, kept256)
                         .section(9, kept9)
                         .b;
  // The stored order 300, 3, 256, 1, 9 becomes 1, 3, 300, 256, 9, and the two trailing bytes are
  // gone.
  EXPECT_EQ(marshalSections(*ino), want);

  // A second trip, this time through the whole record, must change nothing: the order is already
  // the one the writer uses.
  auto rewritten = ino->Marshal();
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().Text();
  auto again = Unmarshal(*rewritten);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, *ino);
}

TEST(SectionsTest, OtherTypesDroppedWhenNotKept) {
  const Bytes zone = Zone().u32(2).section(300, {1}).section(3, blobList({{"a", {2}}})).b;
  Inode ino;
  // An error tests true when set, so this asserts success. The xattrs after the dropped section
  // are found only if `pos` also moves past data that is not kept.
  ASSERT_FALSE(unmarshalSections(ino, zone, false));
  EXPECT_TRUE(ino.Unknown.empty());
  EXPECT_EQ(ino.Xattrs.size(), 1u);
}

// Read as a count, four 0xFF bytes would be refused as far too many sections; below 4 bytes no
// count is read.
TEST(SectionsTest, ShortZonesHoldNothing) {
  for (size_t n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    auto ino = Unmarshal(plaintextWith(Bytes(n, 0xFF)));
    ASSERT_TRUE(ino.has_value()) << ino.error().Text();
    EXPECT_TRUE(ino->Unknown.empty());
  }
}

// A zero-length ACL and lists holding only a count of 0 are valid input. They leave the fields
// empty, so rewriting such an inode would write no section for them.
TEST(SectionsTest, EmptyListsAndACLReadAsEmpty) {
  const Bytes zone = Zone().u32(3).section(1, {}).section(2, Bytes(4, 0)).section(3, Bytes(4, 0)).b;
  auto ino = Unmarshal(plaintextWith(zone));
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_TRUE(ino->ACL.empty());
  EXPECT_TRUE(ino->Streams.empty());
  EXPECT_TRUE(ino->Xattrs.empty());
}

// Refusals of the zone, each on a hand-built zone after a valid fixed part.
TEST(SectionsTest, ZoneRefusals) {
  // A total of 16385 needs a value of 16374 bytes, one byte over the limit.
  const auto blobsTotalling = [](size_t total) {
    // One blob of 6 + 1 + value bytes after the 4-byte count.
    return blobList({{"v", Bytes(total - 4 - 7, 0x11)}});
  };
  // Each zone follows a valid fixed part; an empty error is a plain message.
  const Damage cases[] = {
      {"11 sections in 64 bytes", Append(Zone().u32(11).raw(Bytes(60, 0)).b), ErrZoneVariable,
       "inode: zone variable en depassement: 11 sections annoncees, maximum 10"},
      {"header cut", Append(Zone().u32(2).section(300, Bytes(3, 1)).raw({0, 1, 0, 0, 0}).b),
       ErrShortBuffer, "inode: tampon trop court: section 1"},
      {"data past the end", Append(Zone().u32(1).u16(3).u32(100).raw(Bytes(99, 0)).b),
       ErrShortBuffer, "inode: tampon trop court: section 0 de type xattrs"},
      {"data past the end, unnamed type", Append(Zone().u32(1).u16(0x103).u32(1).b), ErrShortBuffer,
       "inode: tampon trop court: section 0 de type inconnu-0x0103"},
      {"xattrs twice", Append(Zone().u32(2).section(3, blobList({})).section(3, blobList({})).b),
       ErrZoneVariable, "inode: zone variable en depassement: type xattrs en double"},
      {"kept type twice", Append(Zone().u32(2).section(300, {}).section(300, {}).b),
       ErrZoneVariable, "inode: zone variable en depassement: type inconnu-0x012C en double"},
      {"ACL 16385", Append(Zone().u32(1).section(1, Bytes(16385, 1)).b), ErrACLTooLarge,
       "inode: ACL trop volumineuse: 16385 octets, maximum 16384"},
      {"dir-index of 1 byte",
       Append(Zone().u32(1).section(4, {1}).b),
       {},
       "inode: index de repertoire de 1 octets, trop court"},
      {"dir-index of 0 bytes",
       Append(Zone().u32(1).section(4, {}).b),
       {},
       "inode: index de repertoire de 0 octets, trop court"},
      {"dir-index of depth 0",
       Append(Zone().u32(1).section(4, Bytes(49, 0)).b),
       {},
       "inode: index de repertoire de profondeur nulle"},
      {"blob list without count", Append(Zone().u32(1).section(3, {0, 0, 1}).b), ErrShortBuffer,
       "inode: attributs etendus: inode: tampon trop court"},
      {"3 blobs in 10 bytes", Append(Zone().u32(1).section(3, Zone().u32(3).raw(Bytes(10, 0)).b).b),
       ErrShortBuffer, "inode: attributs etendus: inode: tampon trop court: compteur incoherent"},
      {"streams: 3 blobs in 10 bytes",
       Append(Zone().u32(1).section(2, Zone().u32(3).raw(Bytes(10, 0)).b).b), ErrShortBuffer,
       "inode: flux alternatifs: inode: tampon trop court: compteur incoherent"},
      {"name of 1021 bytes",
       Append(Zone().u32(1).section(2, Zone().u32(1).u16(1021).raw(Bytes(1021, 'a')).u32(0).b).b),
       ErrNameTooLong, "inode: flux alternatifs: inode: nom trop long: 1021 octets, maximum 1020"},
      {"name cut",
       Append(Zone().u32(1).section(3, Zone().u32(1).u16(20).text("abc").raw(Bytes(3, 0)).b).b),
       ErrShortBuffer, "inode: attributs etendus: inode: tampon trop court"},
      {"value cut",
       Append(Zone().u32(1).section(3, Zone().u32(1).u16(1).text("a").u32(9).raw(Bytes(8, 0)).b).b),
       ErrShortBuffer, "inode: attributs etendus: inode: tampon trop court"},
      {"list of 16385 bytes",
       Append(Zone().u32(1).section(3, blobsTotalling(16385)).b),
       {},
       "inode: attributs etendus: inode: liste de 16385 octets, maximum 16384"},
  };
  // The base is a fixed part with an empty zone, valid by itself, so a refusal comes from the
  // bytes a case adds.
  ExpectRefusals(plaintextWith({}), cases, Unmarshal);
}

// The limit is inclusive, as readBlobs refuses only a greater total. The value holds 16384 - 11 =
// 16373 bytes; one more is a case in ZoneRefusals.
TEST(SectionsTest, ListOfExactly16384BytesIsAccepted) {
  const Bytes list = blobList({{"v", Bytes(16384 - 4 - 7, 0x11)}});
  ASSERT_EQ(list.size(), 16384u);
  auto ino = Unmarshal(plaintextWith(Zone().u32(1).section(3, list).b));
  ASSERT_TRUE(ino.has_value()) << ino.error().Text();
  EXPECT_EQ(ino->Xattrs[0].Value.size(), 16384u - 11);
}

// The list takes 4 + 11 + 7 = 22 bytes, so `pos` goes from 3 to 25 and stops on the 0xEE byte. The
// second blob shows that an empty name is accepted.
TEST(BlobsTest, ReadAdvancesFromPositionAndLeavesTail) {
  const Bytes list = blobList({{"nom", {1, 2}}, {"", {3}}});
  Bytes data = {9, 9, 9};
  data.insert(data.end(), list.begin(), list.end());
  data.push_back(0xEE);
  size_t pos = 3;
  auto blobs = readBlobs(data, pos, kMaxBlobList);
  ASSERT_TRUE(blobs.has_value()) << blobs.error().Text();
  EXPECT_EQ(pos, 3 + list.size());
  ASSERT_EQ(blobs->size(), 2u);
  EXPECT_EQ((*blobs)[0], (NamedBlob{"nom", {1, 2}}));
  EXPECT_EQ((*blobs)[1], (NamedBlob{"", {3}}));
  EXPECT_EQ(marshalBlobs(*blobs), list);
  EXPECT_EQ(blobListSize(*blobs), list.size());
}

// 0xFF and 0xFE never occur in UTF-8, and the e with its combining accent would become one
// character under composition. The literal is split because a hex escape takes every hex digit
// after it: joined, the second escape would swallow the e.
TEST(BlobsTest, NamesAreTakenAsTheyAre) {
  // Not UTF-8, not normalised: kept byte for byte.
  const std::string name =
      "\xff\xfe"
      "e\xcc\x81";
  const Bytes list = blobList({{name, {}}});
  size_t pos = 0;
  auto blobs = readBlobs(list, pos, kMaxBlobList);
  ASSERT_TRUE(blobs.has_value());
  EXPECT_EQ((*blobs)[0].Name, name);
}

}  // namespace
}  // namespace velmorfs::inode
