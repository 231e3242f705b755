#pragma once

// Sealed blocks and the header every structure's plaintext begins with.
//
// Sealed block, 65,577 bytes:
//   0       1  suite identifier (0x41)
//   1      24  nonce
//   25  65536  ciphertext of the 65,536-byte plaintext
//   65561  16  tag
// Address: SHA-384 of all 65,577 bytes.
//
// Structure header, first 20 bytes of a structure's plaintext:
//   0   8  magic      8  1  layout (1)   9  3  reserved, zero
//   12  8  key generation, big-endian

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::block {

using base::Bytes;
using base::ByteView;

inline constexpr size_t kPlaintextSize = 65536;
inline constexpr size_t kSealedSize = 65577;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint8_t kLayout = 1;

using Magic = std::array<uint8_t, 8>;
constexpr Magic MakeMagic(std::string_view s) {
  Magic m{};
  for (size_t i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(s[i]);
  return m;
}
inline constexpr Magic MagicSuperblock = MakeMagic("VLFSSUPR");
inline constexpr Magic MagicInodeTable = MakeMagic("VLFSBTRE");
inline constexpr Magic MagicInode = MakeMagic("VLFSINOD");
inline constexpr Magic MagicIndirect = MakeMagic("VLFSIND1");
inline constexpr Magic MagicDirEntries = MakeMagic("VLFSDIRE");
inline constexpr Magic MagicDirIndex = MakeMagic("VLFSDIRX");
inline constexpr Magic MagicJournal = MakeMagic("VLFSJRNL");

struct Header {
  // Qualified: the member's name is the type's own.
  block::Magic Magic{};
  uint8_t Layout = kLayout;
  uint64_t Generation = 0;
};

// Seals at most 65,536 bytes; a shorter plaintext is completed with Padding.
base::Result<Bytes> Seal(const crypto::Suite& suite, crypto::Random& rnd, ByteView key,
                         ByteView plaintext);
// The same into `out`, exactly 65,577 bytes that need not be set
// beforehand (a buffer about to be shared, made without zeroing it).
base::Error SealInto(const crypto::Suite& suite, crypto::Random& rnd, ByteView key,
                     ByteView plaintext, std::span<uint8_t> out);
// The 65,536-byte plaintext of a sealed block.
base::Result<Bytes> Open(ByteView sealed, ByteView key);
// The same into `out`, exactly 65,536 bytes that need not be set
// beforehand; wiped when the block does not open.
base::Error OpenInto(ByteView sealed, ByteView key, std::span<uint8_t> out);
// SHA-384 of the sealed block.
base::Result<Bytes> Address(ByteView sealed);
// Empty when `claimed` is the block's own address (compared in constant time).
base::Error Verify(ByteView sealed, ByteView claimed);

base::Error MarshalHeader(std::span<uint8_t> buf, const Header& h);
base::Result<Header> UnmarshalHeader(ByteView buf, const Magic& expected);

}  // namespace velmorfs::block
