/*
 * Pins the superblock's byte layout, the order of its checks and the exact range its signature
 * covers. Records from sample() are serialised, with a fixed signature or through MarshalSigned,
 * then read at single offsets, parsed back, or damaged first. fakeSignature replaces the device
 * key with a digest of the message, so fakeSign and fakeVerify agree only on identical signed
 * bytes. Offsets are plain numbers here, so a layout change made in writer and reader together
 * still fails a test.
 */
#include "commit/superblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/endian.h"
#include "block/block.h"
#include "block/errors.h"
#include "commit/addresses_test.h"
#include "commit/errors.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "testing/damage.h"
#include "testing/sequence.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;
using base::Bytes;
using base::ByteView;
using velmorfs::testing::Damage;
using velmorfs::testing::ExpectRefusals;
using velmorfs::testing::Resize;
using velmorfs::testing::Sequence;
using velmorfs::testing::SetByte;
using velmorfs::testing::Steps;

bool allZero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// A stand-in for the device's signer: 3,309 bytes that depend on every
// signed byte.
Bytes fakeSignature(ByteView msg) {
  // The 48-byte digest is repeated over the 3,309 bytes, and the XOR with the low eight bits of
  // the index makes neighbouring repeats differ: byte 0 is d[0], byte 48 is d[0] ^ 48.
  const crypto::Digest384 d = crypto::SHA384(msg);
  Bytes sig(3309);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(d[i % d.size()] ^ i);
  return sig;
}
base::Result<Bytes> fakeSign(ByteView msg) { return fakeSignature(msg); }
// Signs again and compares, which works only because fakeSignature gives the same bytes for the
// same message.
bool fakeVerify(ByteView msg, ByteView sig) {
  return crypto::ConstantTimeEqual(fakeSignature(msg), sig);
}

// The counters have eight different bytes each and no two share a value, so swapped fields or a
// reversed byte order show in the layout test. Signature stays empty; a test that compares with a
// parsed record must fill it in.
Superblock sample() {
  Superblock sb;
  sb.TreeGeneration = 0x0102030405060708;
  sb.CommitCounter = 0x1112131415161718;
  sb.NextNodeID = 0x2122232425262728;
  sb.TimestampSec = -2;  // before the epoch: signed on store
  sb.TimestampNsec = 999999999;
  sb.InodeRoot = Sequence(48, 0x40);
  sb.PrevBlock = Sequence(48, 0x80);
  sb.PrevGeneration = 0x3132333435363738;
  sb.Salt = Sequence(32, 0xC0);
  // 0x100 is a Compat bit outside the two this system sets: such bits must survive writing and
  // reading, so the stored word is 0x2 | 0x100 = 0x102.
  sb.Features = {kRestoreCompat | 0x100, 0x4142434445464748, 0x5152535455565758};
  return sb;
}

TEST(SuperblockTest, MarshalLayout) {
  const Bytes sig = Sequence(3309, 7);
  auto out = sample().Marshal(suite(), sig);
  ASSERT_TRUE(out) << out.error().Text();
  const Bytes& b = *out;
  ASSERT_EQ(b.size(), block::kPlaintextSize);
  auto h = block::UnmarshalHeader(b, block::MagicSuperblock);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Generation, 0x0102030405060708u);
  EXPECT_EQ(BigEndian::U64(b, 20), 0x1112131415161718u);
  EXPECT_EQ(BigEndian::U64(b, 28), 0x2122232425262728u);
  // -2 is stored as 64-bit two's complement, 2^64 - 2, hence the final 0xFE.
  EXPECT_EQ(BigEndian::U64(b, 36), 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(BigEndian::U32(b, 44), 999999999u);
  EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 96), Sequence(48, 0x40));
  EXPECT_EQ(Bytes(b.begin() + 96, b.begin() + 144), Sequence(48, 0x80));
  EXPECT_EQ(BigEndian::U64(b, 144), 0x3132333435363738u);
  EXPECT_EQ(Bytes(b.begin() + 152, b.begin() + 184), Sequence(32, 0xC0));
  EXPECT_EQ(BigEndian::U64(b, 184), 0x102u);
  EXPECT_EQ(BigEndian::U64(b, 192), 0x4142434445464748u);
  EXPECT_EQ(BigEndian::U64(b, 200), 0x5152535455565758u);
  EXPECT_TRUE(allZero(ByteView(b).subspan(208, 8)));
  // The signature ends before 216 + 3309 = 3525, where the zero padding begins.
  EXPECT_EQ(Bytes(b.begin() + 216, b.begin() + 3525), sig);
  EXPECT_TRUE(allZero(ByteView(b).subspan(3525)));
}

TEST(SuperblockTest, RoundTrip) {
  const Bytes sig = Sequence(3309, 99);
  auto out = sample().Marshal(suite(), sig);
  ASSERT_TRUE(out);
  auto back = UnmarshalSuperblock(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  Superblock want = sample();
  // The defaulted comparison includes Signature, which sample() leaves empty; without this line
  // the records would differ.
  want.Signature = sig;
  EXPECT_EQ(*back, want);
}

// An absent previous block is written as 48 zero bytes and comes back as 48 zero bytes, not as an
// empty PrevBlock. Code that looks for the start of the chain in a parsed superblock has to test
// for zeros, and a parsed genesis does not compare equal to the one it was built from.
TEST(SuperblockTest, GenesisHasNoPreviousAndAZeroSignature) {
  Superblock g = sample();
  g.PrevBlock.clear();
  g.PrevGeneration = 0;
  g.Features = {};
  auto out = g.Marshal(suite(), Bytes(3309, 0));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(allZero(ByteView(*out).subspan(96, 48)));
  auto back = UnmarshalSuperblock(suite(), *out);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PrevBlock, Bytes(48, 0));
  EXPECT_EQ(back->Signature, Bytes(3309, 0));
  // Nobody's signature: it never verifies as this device's own.
  EXPECT_FALSE(VerifySignature(fakeVerify, *out, *back));
}

// A damage function may change the record, the signature or both, and Marshal must give the first
// failure in its order. An empty PrevBlock is not in the table because it is legal, unlike an
// empty root or salt.
TEST(SuperblockTest, MarshalRefusals) {
  struct Case {
    std::string name;
    std::function<void(Superblock&, Bytes&)> damage;
    base::Error want;
    std::string text;
  } cases[] = {
      {"inode root of 47 bytes", [](Superblock& s, Bytes&) { s.InodeRoot.pop_back(); },
       ErrAddressLength,
       "commit: longueur d adresse non conforme: racine d inodes de 47 octets, attendu 48"},
      {"no inode root", [](Superblock& s, Bytes&) { s.InodeRoot.clear(); }, ErrAddressLength,
       "commit: longueur d adresse non conforme: racine d inodes de 0 octets, attendu 48"},
      {"previous of 49 bytes", [](Superblock& s, Bytes&) { s.PrevBlock.push_back(1); },
       ErrAddressLength,
       "commit: longueur d adresse non conforme: superbloc precedent de 49 octets, attendu 48"},
      {"salt of 31 bytes", [](Superblock& s, Bytes&) { s.Salt.pop_back(); }, ErrSaltLength,
       "commit: longueur de sel non conforme: 31 octets, attendu 32"},
      {"no salt", [](Superblock& s, Bytes&) { s.Salt.clear(); }, ErrSaltLength,
       "commit: longueur de sel non conforme: 0 octets, attendu 32"},
      {"signature of 3,308 bytes", [](Superblock&, Bytes& sig) { sig.pop_back(); },
       ErrSignatureLength, "commit: longueur de signature non conforme: 3308 octets, attendu 3309"},
      {"signature of 3,310 bytes", [](Superblock&, Bytes& sig) { sig.push_back(0); },
       ErrSignatureLength, "commit: longueur de signature non conforme: 3310 octets, attendu 3309"},
      // In their fixed order: the inode root first, the signature last.
      {"everything wrong",
       [](Superblock& s, Bytes& sig) {
         s.InodeRoot.pop_back();
         s.PrevBlock.pop_back();
         s.Salt.pop_back();
         sig.clear();
       },
       ErrAddressLength,
       "commit: longueur d adresse non conforme: racine d inodes de 47 octets, attendu 48"},
      {"salt and signature",
       [](Superblock& s, Bytes& sig) {
         s.Salt.push_back(0);
         sig.clear();
       },
       ErrSaltLength, "commit: longueur de sel non conforme: 33 octets, attendu 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so that one damage cannot carry over into the next.
    Superblock sb = sample();
    Bytes sig(3309, 1);
    c.damage(sb, sig);
    auto out = sb.Marshal(suite(), sig);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), c.want));
    EXPECT_EQ(out.error().Text(), c.text);
  }
}

// Clears bytes 152 to 183, the whole salt, in the serialised form, where the parser has to notice
// it.
velmorfs::testing::Mutation zeroSalt() {
  return [](Bytes& b) { std::fill_n(b.begin() + 152, 32, 0); };
}

// Builds a valid serialised superblock, damages one thing, and parses it.
class UnmarshalSuperblockTest : public ::testing::Test {
 protected:
  // The signature is arbitrary: the parser does not verify it, so any 3,309 bytes will do. A
  // failed assertion here keeps the test body from running on an empty buffer.
  void SetUp() override {
    auto out = sample().Marshal(suite(), Sequence(3309, 3));
    ASSERT_TRUE(out);
    buf = std::move(*out);
  }
  Bytes buf;
};

// Byte 9 lies in the block header and gives the block package's reserved-zone error, while bytes
// 208 to 215 give this package's own. That one reports the first non-zero offset: 213 when 213 and
// 215 are both set, whichever was written first.
TEST_F(UnmarshalSuperblockTest, Damages) {
  const Damage cases[] = {
      {"3,524 bytes", Resize(3524), ErrShortBuffer,
       "commit: tampon trop court: 3524 octets, requis 3525"},
      {"empty", Resize(0), ErrShortBuffer, "commit: tampon trop court: 0 octets, requis 3525"},
      // Length comes before the header.
      {"short with another magic", Steps({Resize(100), SetByte(0, 'X')}), ErrShortBuffer, ""},
      {"an inode's magic", [](Bytes& b) { std::copy_n("VLFSINOD", 8, b.begin()); },
       block::ErrTypeStructure,
       "block: type de structure inattendu: \"VLFSINOD\", attendu \"VLFSSUPR\""},
      {"layout 2", SetByte(8, 2), block::ErrVersionDisposition, ""},
      {"header reserved byte", SetByte(9, 1), block::ErrReservedZone, ""},
      {"byte 208", SetByte(208, 1), ErrReservedZone, "commit: zone reservee non nulle: offset 208"},
      {"byte 212", SetByte(212, 0x40), ErrReservedZone,
       "commit: zone reservee non nulle: offset 212"},
      {"bytes 213 and 215", Steps({SetByte(215, 1), SetByte(213, 1)}), ErrReservedZone,
       "commit: zone reservee non nulle: offset 213"},
      {"zero salt", zeroSalt(), ErrSaltLength, "commit: longueur de sel non conforme: sel nul"},
      // The reserved zone is checked before the salt.
      {"zero salt and byte 215", Steps({zeroSalt(), SetByte(215, 1)}), ErrReservedZone,
       "commit: zone reservee non nulle: offset 215"},
  };
  ExpectRefusals(buf, cases, [](ByteView b) { return UnmarshalSuperblock(suite(), b); });
}

TEST_F(UnmarshalSuperblockTest, SignatureEndIsEnough) {
  auto whole = UnmarshalSuperblock(suite(), buf);
  ASSERT_TRUE(whole);
  Bytes cut = buf;
  // 3,525 bytes, 216 + 3,309, is the least the parser accepts; the padding can be missing without
  // changing the result.
  cut.resize(3525);
  auto sb = UnmarshalSuperblock(suite(), cut);
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ(*sb, *whole);
  // A single non-zero salt byte is a salt.
  Bytes b = buf;
  // Clears bytes 152 to 182 and leaves byte 183, which alone keeps the salt from counting as null.
  std::fill_n(b.begin() + 152, 31, 0);
  EXPECT_TRUE(UnmarshalSuperblock(suite(), b));
}

// Marshal checks only the salt's length, while the parser also looks at its content. A caller that
// leaves 32 zero bytes in Salt gets a plaintext that cannot be read back.
TEST(SuperblockTest, ZeroSaltIsWrittenButRefusedOnRead) {
  Superblock sb = sample();
  sb.Salt.assign(32, 0);
  auto out = sb.Marshal(suite(), Bytes(3309, 0));
  ASSERT_TRUE(out) << out.error().Text();
  auto back = UnmarshalSuperblock(suite(), *out);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "commit: longueur de sel non conforme: sel nul");
}

// Only the length is checked: these 300 bytes are too few for a superblock, yet the call succeeds.
// The pointer comparison shows that nothing is copied, so the result is valid only as long as the
// plaintext buffer.
TEST(SuperblockTest, SignedBytesAreTheFirst216) {
  const Bytes b = Sequence(300, 0);
  auto s = SignedBytes(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data(), b.data());
  EXPECT_EQ(s->size(), 216u);
  EXPECT_TRUE(SignedBytes(ByteView(b).first(216)));
  auto shortOne = SignedBytes(ByteView(b).first(215));
  ASSERT_FALSE(shortOne);
  EXPECT_TRUE(base::Is(shortOne.error(), ErrShortBuffer));
  EXPECT_EQ(shortOne.error().Text(), "commit: tampon trop court: 215 octets, requis 216");
}

TEST(SuperblockTest, MarshalSignedSignsWhatItWrites) {
  Bytes seen;
  auto out = MarshalSigned(sample(), suite(), [&](ByteView msg) -> base::Result<Bytes> {
    // Copies the message, because the view may not outlive the call to the signer.
    seen.assign(msg.begin(), msg.end());
    return fakeSignature(msg);
  });
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(seen.size(), 216u);
  EXPECT_EQ(seen, Bytes(out->begin(), out->begin() + 216));
  EXPECT_EQ(Bytes(out->begin() + 216, out->begin() + 3525), fakeSignature(seen));
  // With a zero signature the signed part is the same.
  auto zero = sample().Marshal(suite(), Bytes(3309, 0));
  ASSERT_TRUE(zero);
  // MarshalSigned signs the bytes of a first pass and returns those of a second. If the signature
  // changed anything before offset 216, it would not match what was written.
  EXPECT_TRUE(std::equal(zero->begin(), zero->begin() + 216, out->begin()));
  auto sb = UnmarshalSuperblock(suite(), *out);
  ASSERT_TRUE(sb);
  EXPECT_TRUE(VerifySignature(fakeVerify, *out, *sb));
}

TEST(SuperblockTest, MarshalSignedRefusals) {
  const base::Error refused = base::NewError("test: cle absente");
  auto out = MarshalSigned(sample(), suite(),
                           [&](ByteView) -> base::Result<Bytes> { return base::Fail(refused); });
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), refused));
  // The signer's error gains a prefix naming the step, and Is still finds the original inside it.
  EXPECT_EQ(out.error().Text(), "commit: signature: test: cle absente");

  // Here the signer succeeds but gives 64 bytes, so the second serialisation refuses the length.
  out = MarshalSigned(sample(), suite(),
                      [](ByteView) -> base::Result<Bytes> { return Bytes(64, 1); });
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrSignatureLength));

  // A record that cannot be written never reaches the signer.
  Superblock bad = sample();
  // The first serialisation, with the zero signature, already fails on the empty salt.
  bad.Salt.clear();
  bool called = false;
  out = MarshalSigned(bad, suite(), [&](ByteView m) {
    called = true;
    return fakeSign(m);
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), ErrSaltLength));
  EXPECT_FALSE(called);
}

// Every byte of 0..215 is signed; nothing after it is.
TEST(SuperblockTest, SignedRangeIsExactly0To215) {
  auto out = MarshalSigned(sample(), suite(), fakeSign);
  ASSERT_TRUE(out);
  const Bytes good = std::move(*out);
  auto parsed = UnmarshalSuperblock(suite(), good);
  ASSERT_TRUE(parsed);
  // The undamaged record must verify first, or the failures expected below would prove nothing.
  ASSERT_TRUE(VerifySignature(fakeVerify, good, *parsed));

  // The signature comes from the undamaged parse, so only the signed bytes differ. The damaged
  // buffer is not parsed, since a flip in the magic or the reserved zone would be refused before
  // any verification.
  for (size_t off = 0; off < 216; ++off) {
    SCOPED_TRACE(off);
    Bytes b = good;
    b[off] ^= 0x01;
    EXPECT_FALSE(VerifySignature(fakeVerify, b, *parsed));
  }
  // The signature itself is outside the signed part.
  for (size_t off : {size_t{216}, size_t{1000}, size_t{3524}}) {
    SCOPED_TRACE(off);
    Bytes b = good;
    b[off] ^= 0x01;
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 216, good.begin()));
    // VerifySignature takes the signature from the parsed record, not from the plaintext, so b
    // must be parsed again; with *parsed the flip would go unnoticed.
    auto sb = UnmarshalSuperblock(suite(), b);
    ASSERT_TRUE(sb);
    EXPECT_NE(sb->Signature, parsed->Signature);
    EXPECT_FALSE(VerifySignature(fakeVerify, b, *sb));
  }
  // After the signature nothing is parsed or signed.
  for (size_t off : {size_t{3525}, size_t{40000}, size_t{65535}}) {
    SCOPED_TRACE(off);
    Bytes b = good;
    b[off] ^= 0xFF;
    // The offsets are the first byte past the signature, one in the middle and the last of the
    // plaintext; the record must come out equal each time.
    auto sb = UnmarshalSuperblock(suite(), b);
    ASSERT_TRUE(sb) << sb.error().Text();
    EXPECT_EQ(*sb, *parsed);
    EXPECT_TRUE(VerifySignature(fakeVerify, b, *sb));
  }
}

TEST(SuperblockTest, VerifyNeedsTheSignedBytes) {
  auto out = MarshalSigned(sample(), suite(), fakeSign);
  ASSERT_TRUE(out);
  auto parsed = UnmarshalSuperblock(suite(), *out);
  ASSERT_TRUE(parsed);
  bool called = false;
  // This verifier accepts everything, so a false result can only come from the length check: 215
  // bytes are one short of the signed part.
  EXPECT_FALSE(VerifySignature(
      [&](ByteView, ByteView) {
        called = true;
        return true;
      },
      ByteView(*out).first(215), *parsed));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velmorfs::commit
