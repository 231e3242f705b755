/*
 * Checks sealed blocks and structure headers: round trips, the exact error and order of each
 * refusal, addresses alone and in batches, and the number of allocations. A seeded random source
 * makes nonces and padding repeatable, so a second source with the same seed can predict them. The
 * global allocation operators are replaced for the whole test program, but count only between the
 * construction of an AllocationCount and its Stop.
 */
#include "block/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "block/batch.h"
#include "block/errors.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "crypto/sysrand/sysrand.h"
#include "testing/fixed_random.h"
#include "testing/outcome.h"

// Counts every allocation made through operator new on this thread while
// counting is on, so tests can hold Seal, Open and Address to the
// allocations their formats need.
namespace {
// Both variables have constant initial values, so operator new can read them at any time, even
// before main.
thread_local bool countingAllocations = false;
thread_local size_t allocations = 0;
}  // namespace

// These replace the global operators with malloc and free as a pair; GCC's
// mismatch warning sees only the inlined halves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (countingAllocations) ++allocations;
  // malloc(0) may return null, which would look like running out of memory, so a request for
  // nothing asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the operator above, so an array allocation is counted exactly once.
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The compiler may call the sized forms instead; free needs no size, so it is ignored.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmorfs::block {
namespace {

using velmorfs::testing::ErrorOf;
using velmorfs::testing::FailsWith;
using velmorfs::testing::FixedRandom;

// The fixed error itself, not a wrapping of it.
template <class R>
::testing::AssertionResult FailsWithBare(const R& got, const base::Error& want) {
  ::testing::AssertionResult r = FailsWith(got, want);
  // Hands back the message of FailsWith when even the kind of error is wrong.
  if (!r) return r;
  // A wrapped error still matches its fixed error but carries added detail in its text, so
  // comparing the texts tells the two apart.
  if (ErrorOf(got).Text() != want.Text()) {
    return ::testing::AssertionFailure() << "wrapped: \"" << ErrorOf(got).Text() << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Counting starts with the declaration and runs until Stop. The counters behind it are shared by
// the whole thread, so only one count can run at a time, and each new one starts from zero.
struct AllocationCount {
  AllocationCount() {
    allocations = 0;
    countingAllocations = true;
  }
  size_t Stop() {
    countingAllocations = false;
    return allocations;
  }
};

// Bytes that climb by 31 and wrap at 256: seed 1 gives 1, 32, 63. The sequence repeats only every
// 256 bytes, and two different seeds differ at every position.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// Each test starts with the same key and a source at the start of seed 42. Within a test the
// source moves on with each seal, so later blocks get other nonces.
class BlockTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSeed = 42;

  // Despite the name, a failure is recorded and an empty buffer returned, and the test goes on;
  // ASSERT macros cannot be used in a function that returns a value.
  Bytes SealOrDie(ByteView plain) {
    auto sealed = Seal(suite_, rnd_, key_, plain);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : Bytes();
  }

  // A valid block with one byte xor-ed.
  Bytes Damaged(size_t at, uint8_t mask = 0x01) {
    Bytes b = SealOrDie(pattern(kPlaintextSize, 3));
    // Any mask other than zero is sure to change the byte.
    b[at] ^= mask;
    return b;
  }

  // What a fresh source of the same seed gives, for comparing draws.
  static Bytes Expected(void (FixedRandom::*op)(std::span<uint8_t>), size_t n) {
    // The twin starts at the beginning of the seed, so its bytes match only the first draw from a
    // source that was seeded alike.
    FixedRandom twin(kSeed);
    Bytes b(n);
    (twin.*op)(b);
    return b;
  }

  const crypto::Suite& suite_ = crypto::DefaultSuite();
  Bytes key_ = pattern(32, 1);
  FixedRandom rnd_{kSeed};
};

TEST_F(BlockTest, SealFullPlaintextDrawsNoPaddingAndRoundTrips) {
  const Bytes plain = pattern(kPlaintextSize, 9);
  const Bytes sealed = SealOrDie(plain);

  ASSERT_EQ(sealed.size(), kSealedSize);
  EXPECT_EQ(sealed[0], 0x41);
  // Bytes 1 to 24 hold the nonce, in clear, just as it was drawn.
  EXPECT_EQ(Bytes(sealed.begin() + 1, sealed.begin() + 25), Expected(&FixedRandom::Nonce, 24));
  // A full plaintext leaves no tail to fill.
  EXPECT_EQ(rnd_.PaddingDraws().calls, 0u);
  EXPECT_EQ(rnd_.NonceDraws().bytes, 24u);
  // The key comes from the caller; sealing must not draw one.
  EXPECT_EQ(rnd_.KeyDraws().calls, 0u);

  auto opened = Open(sealed, key_);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, plain);
}

TEST_F(BlockTest, ShortPlaintextIsCompletedWithPadding) {
  // From all padding (0 bytes of data) to a single byte of it (65,535 bytes of data).
  for (size_t n : {size_t{0}, size_t{1}, size_t{20}, kPlaintextSize - 1}) {
    SCOPED_TRACE(n);
    // A new source for each length, so that the padding is its first draw and can be compared with
    // the twin's.
    FixedRandom rnd(kSeed);
    const Bytes data = pattern(n, 5);
    auto sealed = Seal(suite_, rnd, key_, data);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    ASSERT_EQ(sealed->size(), kSealedSize);

    auto opened = Open(*sealed, key_);
    ASSERT_TRUE(opened) << opened.error().Text();
    // Opening returns the padding along with the data. The block does not record where the data
    // ends, so a caller has to know the length by other means.
    ASSERT_EQ(opened->size(), kPlaintextSize);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), opened->begin()));
    // The tail is exactly what Padding drew, drawn once.
    EXPECT_EQ(Bytes(opened->begin() + static_cast<ptrdiff_t>(n), opened->end()),
              Expected(&FixedRandom::Padding, kPlaintextSize - n));
    EXPECT_EQ(rnd.PaddingDraws().calls, 1u);
    EXPECT_EQ(rnd.PaddingDraws().bytes, kPlaintextSize - n);
  }
}

TEST_F(BlockTest, SealWithSystemSource) {
  // Draws from the system cannot be predicted, so only the round trip is checked.
  crypto::sysrand::Source rnd;
  const Bytes data = pattern(1000, 2);
  auto sealed = Seal(suite_, rnd, key_, data);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto opened = Open(*sealed, key_);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), opened->begin()));
}

TEST_F(BlockTest, SameInputTwiceGivesDifferentBlocks) {
  // With 100 bytes both the padding and the nonce change between the two blocks; with a full
  // plaintext only the nonce can make them differ.
  for (size_t n : {size_t{100}, kPlaintextSize}) {
    SCOPED_TRACE(n);
    const Bytes data = pattern(n, 4);
    const Bytes a = SealOrDie(data);
    const Bytes b = SealOrDie(data);
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::equal(a.begin() + 1, a.begin() + 25, b.begin() + 1));  // fresh nonce
    EXPECT_NE(*Address(a), *Address(b));
    for (const Bytes* sealed : {&a, &b}) {
      auto opened = Open(*sealed, key_);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_TRUE(std::equal(data.begin(), data.end(), opened->begin()));
    }
  }
}

TEST_F(BlockTest, SealRefusesBadInputsBeforeDrawing) {
  // A copy of the default suite with a nonce one byte too long for the block layout. It keeps its
  // identifier, which is why the expected text still says 0x41.
  crypto::Suite badEnvelope = suite_;
  badEnvelope.NonceLen = 25;
  struct Case {
    const char* name;
    const crypto::Suite* suite;
    size_t plainLen;
    size_t keyLen;
    base::Error want;
    std::string text;
  };
  const Case cases[] = {
      {"plaintext 65537", &suite_, 65537, 32, ErrPlaintextTooLarge,
       "block: plaintext trop grand: 65537 octets, maximum 65536"},
      {"key 31", &suite_, 10, 31, crypto::ErrKeyLength,
       "crypto: longueur de cle non conforme: 31 octets, attendu 32"},
      {"key 33", &suite_, 10, 33, crypto::ErrKeyLength,
       "crypto: longueur de cle non conforme: 33 octets, attendu 32"},
      {"no key", &suite_, 10, 0, crypto::ErrKeyLength,
       "crypto: longueur de cle non conforme: 0 octets, attendu 32"},
      {"envelope", &badEnvelope, 10, 32, crypto::ErrEnvelopeSuite,
       "crypto: suite incompatible avec l enveloppe de bloc: suite 0x41"},
      // Checks run in order: suite, then length, then key.
      {"envelope before length", &badEnvelope, 65537, 31, crypto::ErrEnvelopeSuite,
       "crypto: suite incompatible avec l enveloppe de bloc: suite 0x41"},
      {"length before key", &suite_, 65537, 31, ErrPlaintextTooLarge,
       "block: plaintext trop grand: 65537 octets, maximum 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom rnd(kSeed);
    auto sealed = Seal(*c.suite, rnd, pattern(c.keyLen, 1), pattern(c.plainLen, 2));
    ASSERT_TRUE(FailsWith(sealed, c.want));
    EXPECT_EQ(sealed.error().Text(), c.text);
    // A refused call must use up no randomness, neither padding nor nonce.
    EXPECT_EQ(rnd.PaddingDraws().calls, 0u);
    EXPECT_EQ(rnd.NonceDraws().calls, 0u);
  }
}

TEST_F(BlockTest, OpenRefusesAnyChangedByteAfterTheSuite) {
  // Both edges of the nonce, the ciphertext and the tag. Offset 0 is absent because a changed
  // suite byte is refused earlier, with another error.
  const size_t offsets[] = {
      1,                // first nonce byte
      24,               // last nonce byte
      25,               // first ciphertext byte
      25 + 32768,       // middle of the ciphertext
      65560,            // last ciphertext byte
      65561,            // first tag byte
      kSealedSize - 1,  // last tag byte
  };
  for (size_t at : offsets) {
    // Flips the lowest bit, then the highest.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
      SCOPED_TRACE(::testing::Message() << "offset " << at << " mask " << int{mask});
      // Whichever part was damaged, the caller sees the same bare error with no hint of where.
      EXPECT_TRUE(FailsWithBare(Open(Damaged(at, mask), key_), ErrDecryption));
    }
  }
}

TEST_F(BlockTest, OpenWithAnotherKeyFails) {
  const Bytes sealed = SealOrDie(pattern(kPlaintextSize, 3));
  Bytes other = key_;
  // The key keeps its 32 bytes, so it passes the length check and is refused only by
  // authentication.
  other[31] ^= 0x01;
  EXPECT_TRUE(FailsWithBare(Open(sealed, other), ErrDecryption));
}

TEST_F(BlockTest, OpenRefusesUnknownSuiteByte) {
  // Both neighbours of the valid 0x41 and both ends of the byte range.
  for (uint8_t id : {uint8_t{0x00}, uint8_t{0x40}, uint8_t{0x42}, uint8_t{0xFF}}) {
    SCOPED_TRACE(int{id});
    // An empty plaintext is allowed, and makes a valid block of nothing but padding.
    Bytes b = SealOrDie({});
    b[0] = id;
    auto opened = Open(b, key_);
    ASSERT_TRUE(FailsWith(opened, crypto::ErrUnknownSuite));
    // The lookup's own error, not rewrapped.
    EXPECT_EQ(opened.error().Text(), crypto::LookupSuite(id).error().Text());
  }
}

TEST_F(BlockTest, OpenChecksSuiteBeforeKey) {
  Bytes b = SealOrDie({});
  EXPECT_TRUE(FailsWith(Open(b, pattern(31, 1)), crypto::ErrKeyLength));
  // With the same short key, the unknown suite is now reported first: the key length to demand is
  // only known once the suite has been found.
  b[0] = 0x42;
  EXPECT_TRUE(FailsWith(Open(b, pattern(31, 1)), crypto::ErrUnknownSuite));
}

TEST_F(BlockTest, WrongBlockSizeIsRefusedEverywhere) {
  const Bytes good = SealOrDie({});
  const Bytes addr = *Address(good);
  for (size_t n : {kSealedSize - 1, kSealedSize + 1, size_t{0}}) {
    SCOPED_TRACE(n);
    Bytes b = good;
    // One size cuts off the last tag byte, one appends a zero, and one leaves nothing.
    b.resize(n, 0);
    const std::string text =
        "block: taille de bloc non conforme: " + std::to_string(n) + " octets, attendu 65577";
    auto opened = Open(b, key_);
    ASSERT_TRUE(FailsWith(opened, ErrBlockSize));
    EXPECT_EQ(opened.error().Text(), text);
    auto address = Address(b);
    ASSERT_TRUE(FailsWith(address, ErrBlockSize));
    EXPECT_EQ(address.error().Text(), text);
    base::Error verified = Verify(b, addr);
    ASSERT_TRUE(FailsWith(verified, ErrBlockSize));
    // Opening, addressing and verifying must all refuse with the same words.
    EXPECT_EQ(verified.Text(), text);
  }
}

TEST_F(BlockTest, AddressIsSHA384OfTheWholeBlock) {
  const Bytes sealed = SealOrDie(pattern(500, 6));
  auto addr = Address(sealed);
  ASSERT_TRUE(addr) << addr.error().Text();
  // Hashes everything stored: suite byte, nonce, ciphertext and tag.
  const crypto::Digest384 want = crypto::SHA384(sealed);
  EXPECT_EQ(*addr, Bytes(want.begin(), want.end()));
  EXPECT_TRUE(Verify(sealed, *addr).ok());

  // The suite byte is outside the tag but inside the address.
  for (size_t at : {size_t{0}, size_t{1}, kSealedSize - 1}) {
    SCOPED_TRACE(at);
    Bytes changed = sealed;
    changed[at] ^= 0x01;
    EXPECT_TRUE(FailsWithBare(Verify(changed, *addr), ErrAddress));
  }
}

TEST_F(BlockTest, VerifyRefusesAnyOtherAddress) {
  const Bytes sealed = SealOrDie({});
  const Bytes addr = *Address(sealed);
  struct Case {
    const char* name;
    Bytes claimed;
  };
  // Copies the right address and changes one bit, so each call starts from an undamaged one.
  auto flipped = [&](size_t at) {
    Bytes b = addr;
    b[at] ^= 0x01;
    return b;
  };
  // The 49-byte claim begins with the whole right address, and the 47-byte one is a prefix of it,
  // so comparing only the common bytes would accept both.
  Bytes longer = addr;
  longer.push_back(0);
  const Case cases[] = {
      {"empty", Bytes()},         {"47 bytes", Bytes(addr.begin(), addr.end() - 1)},
      {"49 bytes", longer},       {"first byte", flipped(0)},
      {"last byte", flipped(47)}, {"zeros", Bytes(48, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(FailsWithBare(Verify(sealed, c.claimed), ErrAddress));
  }
}

// The batch forms give, block by block, what Address and Verify give: a
// run long enough to be hashed together, broken by a block of the wrong
// size, with a damaged block and a wrong claim among them.
TEST_F(BlockTest, EachFormsAgreeWithOneBlockAtATime) {
  std::vector<Bytes> blocks;
  for (uint8_t i = 0; i < 12; ++i) blocks.push_back(SealOrDie(pattern(kPlaintextSize, i)));
  std::vector<Bytes> claimed;
  // The claims are computed before the damage below, so block 4 no longer matches its own.
  for (const Bytes& b : blocks) claimed.push_back(*Address(b));
  blocks[4][100] ^= 0x01;                                        // damaged after addressing
  claimed[2][0] ^= 0x01;                                         // a wrong claim
  // Leaves a gap in the digests: from block 7 on, each block's digest stands one place before its
  // index.
  blocks[6].pop_back();                                          // wrong size
  claimed[9] = Bytes(claimed[9].begin(), claimed[9].end() - 1);  // 47 bytes

  // The views are made after all the changes, since a view keeps the size it was made with and
  // would miss the shortened block and claim.
  std::vector<ByteView> sealed(blocks.begin(), blocks.end());
  std::vector<ByteView> claims(claimed.begin(), claimed.end());
  const auto addresses = AddressEach(sealed);
  const auto verified = VerifyEach(sealed, claims);
  ASSERT_EQ(addresses.size(), blocks.size());
  ASSERT_EQ(verified.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto one = Address(blocks[i]);
    // Only block 6 has no address. The damaged block 4 still has one, just not the one claimed.
    ASSERT_EQ(addresses[i].has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(*addresses[i], *one);
    } else {
      EXPECT_EQ(addresses[i].error().Text(), one.error().Text());
    }
    const base::Error want = Verify(blocks[i], claimed[i]);
    EXPECT_EQ(verified[i].Text(), want.Text());
    // Fixes the expected outcome by index, so the batch and single forms cannot pass by being
    // wrong together: wrong claim at 2, damage at 4, size at 6, short claim at 9.
    EXPECT_EQ(verified[i].ok(), i != 2 && i != 4 && i != 6 && i != 9);
  }
}

TEST_F(BlockTest, AllocatesOnlyWhatTheFormatNeeds) {
  const Bytes plain = pattern(kPlaintextSize, 8);
  // Once-per-process set-up (the suite registry, the libraries) is not
  // counted.
  ASSERT_TRUE(Open(SealOrDie(plain), key_));

  // A short plaintext needs its padded buffer; a full one is sealed in place.
  AllocationCount shortCount;
  auto sealedShort = Seal(suite_, rnd_, key_, ByteView(plain).first(100));
  // Stopped before the assertions, which may allocate for their own messages.
  const size_t shortAllocs = shortCount.Stop();
  ASSERT_TRUE(sealedShort) << sealedShort.error().Text();
  EXPECT_EQ(shortAllocs, 2u);  // the output and the padded plaintext

  AllocationCount sealCount;
  auto sealed = Seal(suite_, rnd_, key_, plain);
  const size_t sealAllocs = sealCount.Stop();
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(sealAllocs, 1u);  // the output
  // Capacity equal to the size shows that the buffer was made once at its final length and never
  // grown.
  EXPECT_EQ(sealed->capacity(), kSealedSize);

  AllocationCount addressCount;
  auto addr = Address(*sealed);
  EXPECT_EQ(addressCount.Stop(), 1u);
  ASSERT_TRUE(addr);
  // An SHA-384 digest is 48 bytes long.
  EXPECT_EQ(addr->capacity(), 48u);

  AllocationCount verifyCount;
  base::Error verified = Verify(*sealed, *addr);
  // The digest is kept on the stack, and a success carries no allocated error.
  EXPECT_EQ(verifyCount.Stop(), 0u);
  EXPECT_TRUE(verified.ok());

  AllocationCount openCount;
  auto opened = Open(*sealed, key_);
  // One allocation, the plaintext returned, so nothing is decrypted into a temporary buffer first.
  EXPECT_EQ(openCount.Stop(), 1u);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->capacity(), kPlaintextSize);

  // Into the caller's buffer: nothing at all.
  Bytes into(kPlaintextSize);
  AllocationCount intoCount;
  base::Error err = OpenInto(*sealed, key_, into);
  EXPECT_EQ(intoCount.Stop(), 0u);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(into, plain);
}

// A block that does not open leaves nothing of its unchecked plaintext in
// the caller's buffer; a buffer of another size is refused before anything.
TEST_F(BlockTest, OpenIntoWipesOnRefusal) {
  const Bytes plain = pattern(kPlaintextSize, 9);
  // The 0xAA filling tells the outcomes apart: zeros mean wiped, 0xAA means never touched.
  Bytes out(kPlaintextSize, 0xAA);
  // Only the last tag byte is wrong, so the ciphertext would still decrypt to the real plaintext,
  // which is what must not be left behind.
  EXPECT_TRUE(FailsWithBare(OpenInto(Damaged(kSealedSize - 1, 0x01), key_, out), ErrDecryption));
  EXPECT_EQ(out, Bytes(kPlaintextSize, 0));

  Bytes shorter(kPlaintextSize - 1, 0xAA);
  EXPECT_TRUE(FailsWith(OpenInto(SealOrDie(plain), key_, shorter), ErrBlockSize));
  // Still 0xAA and not zero: the size is refused before anything is written, even though the block
  // itself is valid.
  EXPECT_EQ(shorter, Bytes(kPlaintextSize - 1, 0xAA));
}

// --- Structure header -------------------------------------------------------

class HeaderTest : public ::testing::Test {
 protected:
  // A well-formed header of `magic` at the start of a full plaintext.
  static Bytes Plaintext(const Magic& magic, uint64_t generation = 7) {
    // The bytes after the header stay zero.
    Bytes b(kPlaintextSize, 0);
    EXPECT_TRUE(MarshalHeader(b, Header{magic, kLayout, generation}).ok());
    return b;
  }
};

TEST_F(HeaderTest, RoundTripIsBigEndian) {
  for (uint64_t gen :
       {uint64_t{0x0102030405060708}, std::numeric_limits<uint64_t>::max(), uint64_t{0}}) {
    SCOPED_TRACE(gen);
    Bytes b(kPlaintextSize, 0xFF);  // marshalling must clear the reserved bytes
    ASSERT_TRUE(MarshalHeader(b, Header{MagicIndirect, kLayout, gen}).ok());
    EXPECT_EQ(base::AsText(ByteView(b).first(8)), "VLFSIND1");
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[9], 0);
    EXPECT_EQ(b[10], 0);
    EXPECT_EQ(b[11], 0);
    // The highest byte comes first: for 0x0102030405060708, i = 0 shifts by 56 and gives 0x01, and
    // i = 7 shifts by 0 and gives 0x08.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(b[12 + i], static_cast<uint8_t>(gen >> (56 - 8 * i)));
    EXPECT_EQ(b[20], 0xFF);  // nothing written past the header

    auto h = UnmarshalHeader(b, MagicIndirect);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->Magic, MagicIndirect);
    EXPECT_EQ(h->Layout, 1);
    EXPECT_EQ(h->Generation, gen);
  }
  const Bytes gen = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  Bytes b(kHeaderSize, 0);
  ASSERT_TRUE(MarshalHeader(b, Header{MagicJournal, kLayout, 0x0102030405060708}).ok());
  // The expected bytes are spelled out here, so this check does not lean on the shift formula used
  // above.
  EXPECT_EQ(Bytes(b.begin() + 12, b.end()), gen);
  auto h = UnmarshalHeader(b, MagicJournal);  // exactly the header's 20 bytes
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Generation, 0x0102030405060708u);
}

TEST_F(HeaderTest, MarshalRefusesShortBuffer) {
  Bytes b(19, 0xAA);
  base::Error err = MarshalHeader(b, Header{MagicInode, kLayout, 1});
  ASSERT_TRUE(FailsWith(err, ErrHeaderBuffer));
  EXPECT_EQ(err.Text(), "block: tampon trop court pour un en-tete: 19 octets, requis 20");
  // One byte too few is refused before anything is written, so no partial header is left.
  EXPECT_EQ(b, Bytes(19, 0xAA));
}

TEST_F(HeaderTest, UnmarshalChecksInOrder) {
  struct Case {
    const char* name;
    Bytes buf;
    Magic expected;
    base::Error want;
    std::string text;  // empty: the bare fixed error
  };
  // Takes the buffer by value, so the shared inode stays intact, and calls can be nested to put
  // two faults into one header.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes inode = Plaintext(MagicInode);
  const Case cases[] = {
      {"19 bytes", Bytes(inode.begin(), inode.begin() + 19), MagicInode, ErrHeaderBuffer,
       "block: tampon trop court pour un en-tete: 19 octets, requis 20"},
      {"empty", Bytes(), MagicInode, ErrHeaderBuffer,
       "block: tampon trop court pour un en-tete: 0 octets, requis 20"},
      {"inode read as superblock", inode, MagicSuperblock, ErrTypeStructure,
       "block: type de structure inattendu: \"VLFSINOD\", attendu \"VLFSSUPR\""},
      {"zero magic", Bytes(kPlaintextSize, 0), MagicInode, ErrTypeStructure,
       "block: type de structure inattendu: "
       "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\", attendu \"VLFSINOD\""},
      {"layout 2", with(inode, 8, 2), MagicInode, ErrVersionDisposition,
       "block: version de disposition inconnue: 0x02"},
      {"layout 0", with(inode, 8, 0), MagicInode, ErrVersionDisposition,
       "block: version de disposition inconnue: 0x00"},
      {"layout 0xAB", with(inode, 8, 0xAB), MagicInode, ErrVersionDisposition,
       "block: version de disposition inconnue: 0xAB"},
      {"byte 9", with(inode, 9, 1), MagicInode, ErrReservedZone, ""},
      {"byte 10", with(inode, 10, 0x80), MagicInode, ErrReservedZone, ""},
      {"byte 11", with(inode, 11, 1), MagicInode, ErrReservedZone, ""},
      {"short before magic", Bytes(19, 0), MagicInode, ErrHeaderBuffer,
       "block: tampon trop court pour un en-tete: 19 octets, requis 20"},
      {"magic before layout", with(with(inode, 8, 2), 10, 1), MagicDirIndex, ErrTypeStructure,
       "block: type de structure inattendu: \"VLFSINOD\", attendu \"VLFSDIRX\""},
      {"layout before reserved", with(with(inode, 8, 2), 9, 1), MagicInode, ErrVersionDisposition,
       "block: version de disposition inconnue: 0x02"},
  };
  // The cases with two faults pin the order of the checks: length, then magic, then layout, then
  // the reserved bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = UnmarshalHeader(c.buf, c.expected);
    ASSERT_TRUE(FailsWith(h, c.want));
    // An empty text stands for the reserved bytes, whose error comes back without added detail.
    EXPECT_EQ(h.error().Text(), c.text.empty() ? c.want.Text() : c.text);
  }
}

}  // namespace
}  // namespace velmorfs::block
