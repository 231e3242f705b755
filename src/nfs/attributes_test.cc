/*
 * Checks the attribute encoder, the bitmap reader, the mask type and the filehandle codec against
 * bytes spelled out by hand. A fixed inode with awkward values feeds the encoding tests. The fixed
 * byte tables pin the wire format itself, while one round trip goes through the test client's
 * separate decoder, so an error shared by writer and reader within the server would still show.
 */
#include "nfs/attributes.h"

#include <gtest/gtest.h>

#include "nfs/client.h"
#include "nfs/filehandle.h"
#include "nfs/statuses.h"
#include "nfs/xdr_words_test.h"

namespace velmorfs::nfs {
namespace {

inode::Inode root() {
  inode::Inode i;
  // NodeID differs from the handle passed in the round-trip test, so mixing up fileid and
  // filehandle would be caught there.
  i.NodeID = 3;
  i.Type = inode::Type::Directory;
  i.RealSize = 0x1234;
  i.LinkCount = 2;
  i.ModePOSIX = 040755;  // file-type bits above the permissions
  i.Changed = {7, 9};
  // A negative second checks sign extension over 64 bits: -1 must come out as two words of
  // 0xFFFFFFFF.
  i.Created = {-1, 500};
  // Just past 32 bits, so dropping the upper half of the seconds would turn this value into 0.
  i.Modified = {0x100000000LL, 1};
  i.Accessed = {5, 999999999};
  return i;
}

// Encodes into a fresh writer and returns the whole output, so the expected bytes cover the
// bitmap, the length prefix and the values.
base::Bytes write(const std::vector<uint32_t>& words, const inode::Inode& ino,
                  uint64_t handle = 3) {
  Ecrivain e;
  EcrireAttributs(Masque{words}, ino, handle, e);
  return e.Octets();
}

TEST(EcrireAttributs, ExpectedBytes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> request;
    base::Bytes expected;
  };
  // Each expected value reads as word count, words, byte length, then values. In the first case
  // 0x00100012 has bits 1, 4 and 20 set, and the length 20 is 4 for type plus 8 for size plus 8
  // for fileid. Among the constants, 36 is five 4-byte values plus the 16 bytes of fsid.
  const Case cases[] = {
      {"type, size and fileid",
       {1u << 1 | 1u << 4 | 1u << 20},
       testWords().u32s({1, 0x00100012, 20, 2}).u64(0x1234).u64(3)},
      {"mode alone", {0, 1u << 1}, testWords().u32s({2, 0, 2, 4, 040755})},
      {"ACL alone", {1u << 12}, testWords().u32s({0, 0})},
      {"no word", {}, testWords().u32s({0, 0})},
      {"a third word is ignored", {1u << 1, 0, 0xFFFFFFFF}, testWords().u32s({1, 2, 4, 2})},
      {"time_create of -1 s and 500 ns",
       {0, 1u << 18},
       testWords().u32s({2, 0, 1u << 18, 12, 0xFFFFFFFF, 0xFFFFFFFF, 500})},
      {"change counter", {1u << 3}, testWords().u32s({1, 8, 8}).u64(7'000'000'009ULL)},
      {"supported attributes", {1u << 0}, testWords().u32s({1, 1, 12, 2, 0xF8180FFF, 0x0024800A})},
      {"constants",
       {1u << 2 | 1u << 5 | 1u << 8 | 1u << 9 | 1u << 10 | 1u << 28},
       testWords()
           .u32s({1, 1u << 2 | 1u << 5 | 1u << 8 | 1u << 9 | 1u << 10 | 1u << 28, 36})
           .u32s({0, 0})
           .u64(1)
           .u64(0)
           .u32s({1, 90, 1})},
      {"filehandle of the caller's NodeID",
       {1u << 19},
       testWords().u32s({1, 1u << 19, 12, 8}).u64(3)},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.request, root()), c.expected);
  }
}

TEST(EcrireAttributs, AFileIsOfTypeOne) {
  inode::Inode f = root();
  f.Type = inode::Type::File;
  EXPECT_EQ(write({1u << 1}, f), base::Bytes(testWords().u32s({1, 2, 4, 1})));
}

// Every attribute asked for; the test client reads them back by the
// returned bitmap alone.
TEST(EcrireAttributs, EverythingReadsBackThroughTheReturnedBitmap) {
  // Asks for all 64 bits of the two words the encoder looks at, including numbers it doesn't
  // serve, which must be missing from the returned mask instead of causing an error.
  const base::Bytes bytes = write({0xFFFFFFFF, 0xFFFFFFFF}, root(), 0x0102030405060708ULL);
  size_t read = 0;
  auto a = client::DecodeAttributes(bytes, &read);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // The decoder must stop exactly at the end of the output, so stray bytes after the attribute set
  // would fail here.
  EXPECT_EQ(read, bytes.size());
  EXPECT_EQ(a->mask, (std::vector<uint32_t>{0xF8180FFF, 0x0024800A}));
  // The supported_attrs value and the bitmap of what was written come from the same table, so
  // asking for everything must make them equal.
  EXPECT_EQ(a->supported, a->mask);
  EXPECT_EQ(a->type, 2u);
  EXPECT_EQ(a->fhExpire, 0u);
  EXPECT_EQ(a->change, 7'000'000'009ULL);
  EXPECT_EQ(a->taille, 0x1234u);
  EXPECT_EQ(a->links, false);
  EXPECT_EQ(a->symbolicLinks, false);
  EXPECT_EQ(a->namedAttributes, false);
  EXPECT_EQ(a->fsid, (std::pair<uint64_t, uint64_t>{1, 0}));
  EXPECT_EQ(a->uniqueHandles, true);
  EXPECT_EQ(a->bail, 90u);
  EXPECT_EQ(a->readError, 0u);
  // The handle is the argument given to the encoder; fileid, checked next, is the inode's own 3.
  EXPECT_EQ(a->handle, 0x0102030405060708ULL);
  EXPECT_EQ(a->fileid, 3u);
  EXPECT_EQ(a->maxSize, 1ULL << 48);
  EXPECT_EQ(a->maxLinks, 1u);
  EXPECT_EQ(a->maxName, 255u);
  EXPECT_EQ(a->maxRead, 65536u);
  EXPECT_EQ(a->maxWrite, 65536u);
  EXPECT_EQ(a->mode, 040755u);
  EXPECT_EQ(a->linkCount, 2u);
  EXPECT_EQ(a->acces, (client::Horodatage{5, 999999999}));
  EXPECT_EQ(a->creation, (client::Horodatage{-1, 500}));
  EXPECT_EQ(a->modification, (client::Horodatage{0x100000000LL, 1}));
}

TEST(LireMasque, Lengths) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool present;
    bool error;
    size_t words;
  };
  // Eight words is the accepted limit. Nine is refused without a reader error, as the count itself
  // was readable. A missing word is the reverse: a mask of the announced size comes back and the
  // error stays in the reader, so callers must check both.
  const Case cases[] = {
      {"0 words", testWords().u32(0), true, false, 0},
      {"8 words", testWords().u32(8).zeros(32), true, false, 8},
      {"9 words", testWords().u32(9).zeros(36), false, false, 0},
      {"count missing", {}, false, true, 0},
      {"a word missing", testWords().u32s({2, 1}), true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lecteur l(c.bytes);
    const auto m = LireMasque(l);
    EXPECT_EQ(m.has_value(), c.present);
    EXPECT_EQ(static_cast<bool>(l.Err()), c.error);
    if (m) {
      EXPECT_EQ(m->words.size(), c.words);
    }
  }
}

TEST(Masque, SetAndContains) {
  Masque m;
  m.Poser(33);
  // 33 is bit 1 of word 1, so word 0 is created as filler.
  EXPECT_EQ(m.words, (std::vector<uint32_t>{0, 2}));
  EXPECT_TRUE(m.Contient(33));
  EXPECT_FALSE(m.Contient(1));
  // 65 falls in word 2, which doesn't exist here; the lookup must answer false without reading
  // past the vector.
  EXPECT_FALSE(m.Contient(65));
  m.Poser(0);
  // Setting a low bit afterwards must leave the later word intact.
  EXPECT_EQ(m.words, (std::vector<uint32_t>{1, 2}));
}

TEST(Filehandle, Reading) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    uint64_t id;
    uint32_t status;
  };
  // A handle that decodes but isn't 8 bytes long, or is zero, gives BADHANDLE; one whose bytes run
  // out gives BADXDR. The 7- and 9-byte rows carry XDR padding up to a multiple of 4, so that
  // their length is the only thing wrong.
  const Case cases[] = {
      {"8 bytes", testWords().u32(8).u64(0x0A0B), 0x0A0B, NFS4_OK},
      {"7 bytes", testWords().u32(7).zeros(7).zeros(1), 0, NFS4ERR_BADHANDLE},
      {"9 bytes", testWords().u32(9).u64(5).zeros(4), 0, NFS4ERR_BADHANDLE},
      {"4 bytes", testWords().u32(4).u32(5), 0, NFS4ERR_BADHANDLE},
      {"8 zero bytes", testWords().u32(8).u64(0), 0, NFS4ERR_BADHANDLE},
      {"length past the end", testWords().u32(8).u32(1), 0, NFS4ERR_BADXDR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lecteur l(c.bytes);
    EXPECT_EQ(LireFilehandle(l), (std::pair{c.id, c.status}));
  }
  Ecrivain e;
  EcrireFilehandle(3, e);
  // A written handle is the length 8 followed by the NodeID in big-endian order.
  EXPECT_EQ(e.Octets(), base::Bytes(testWords().u32(8).u64(3)));
}

}  // namespace
}  // namespace velmorfs::nfs
