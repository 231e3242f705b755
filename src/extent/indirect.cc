/*
 * Keeps child addresses in one flat byte array with a presence flag for each slot, and converts
 * them to and from the block plaintext. Get and Set share one index check and work on the array;
 * Marshal writes the header, the count and the present slots, and UnmarshalIndirect reads them
 * back. The format has no separate mark for a hole, so the parser derives the flags from the
 * bytes. The address length is fixed at construction, and suites passed in later are checked
 * against it.
 */
#include "extent/indirect.h"

#include <algorithm>

#include "base/endian.h"
#include "block/block.h"
#include "extent/errors.h"

namespace velmorfs::extent {

using base::BigEndian;
using base::Bytes;
using base::ByteView;

namespace {

constexpr size_t kOffCount = 20;
constexpr size_t kOffPointers = 24;

size_t addrLen(const crypto::Suite& suite) { return static_cast<size_t>(suite.AddressLen); }

}  // namespace

int64_t PointersPerBlock(const crypto::Suite& suite) {
  // The division rounds down: with 48-byte addresses 65,512 bytes hold 1,364 pointers and leave 40
  // bytes over.
  return static_cast<int64_t>(block::kPlaintextSize - kOffPointers) / suite.AddressLen;
}

// Members are initialised in the order of their declaration, and slots_ is sized from addrLen_, so
// addrLen_ must stay declared before it.
IndirectBlock::IndirectBlock(uint64_t generation, const crypto::Suite& suite, size_t count)
    : TreeGeneration(generation),
      addrLen_(addrLen(suite)),
      slots_(count * addrLen_, 0),
      present_(count, 0) {}

IndirectBlock NewIndirect(uint64_t generation, const crypto::Suite& suite) {
  return IndirectBlock(generation, suite, static_cast<size_t>(PointersPerBlock(suite)));
}

// The bound is the block's own count, not the suite's capacity: a block parsed with 3 pointers
// refuses index 3.
base::Error IndirectBlock::checkIndex(int64_t index) const {
  if (index < 0 || index >= Count()) {
    return base::Errorf("{}: index {}, {} pointeurs", ErrPointerCount, index, Count());
  }
  return {};
}

base::Result<Bytes> IndirectBlock::Get(int64_t index) const {
  VELMORFS_TRY(checkIndex(index));
  const auto i = static_cast<size_t>(index);
  if (!present_[i]) return base::Fail(ErrHole);
  const auto from = slots_.begin() + static_cast<ptrdiff_t>(i * addrLen_);
  return Bytes(from, from + static_cast<ptrdiff_t>(addrLen_));
}

base::Error IndirectBlock::Set(const crypto::Suite& suite, int64_t index, ByteView address) {
  VELMORFS_TRY(checkIndex(index));
  const auto i = static_cast<size_t>(index);
  const auto slot = slots_.begin() + static_cast<ptrdiff_t>(i * addrLen_);
  // Comes before the length check, which would refuse an empty address.
  if (address.empty()) {
    std::fill_n(slot, addrLen_, uint8_t{0});
    present_[i] = 0;
    return {};
  }
  // Slots lie addrLen_ bytes apart, so a longer address would run into the next slot. The suite is
  // compared too, as it may not be the one the block was made with.
  if (address.size() != addrLen(suite) || address.size() != addrLen_) {
    return base::Errorf("{}: {} octets, attendu {}", ErrPointerLength, address.size(),
                        suite.AddressLen);
  }
  std::copy(address.begin(), address.end(), slot);
  present_[i] = 1;
  return {};
}

base::Result<Bytes> IndirectBlock::Marshal(const crypto::Suite& suite) const {
  const int64_t capacity = PointersPerBlock(suite);
  if (Count() > capacity) {
    return base::Fail(
        base::Errorf("{}: {} pointeurs, capacite {}", ErrPointerCount, Count(), capacity));
  }
  // Starts zeroed, so holes and the tail after the last pointer need no writing.
  Bytes out(block::kPlaintextSize, 0);
  std::span<uint8_t> b(out);
  block::Header h;
  h.Magic = block::MagicIndirect;
  h.Layout = block::kLayout;
  h.Generation = TreeGeneration;
  VELMORFS_TRY(block::MarshalHeader(b, h));
  BigEndian::PutU32(b, kOffCount, static_cast<uint32_t>(Count()));
  const size_t want = addrLen(suite);
  for (size_t i = 0; i < present_.size(); ++i) {
    if (!present_[i]) continue;
    // Tested only for present slots: a block of holes can be marshalled for a suite with another
    // address length.
    if (addrLen_ != want) {
      return base::Fail(base::Errorf("{}: pointeur {} de {} octets, attendu {}", ErrPointerLength,
                                     i, addrLen_, want));
    }
    const auto from = slots_.begin() + static_cast<ptrdiff_t>(i * addrLen_);
    std::copy_n(from, addrLen_, b.begin() + static_cast<ptrdiff_t>(kOffPointers + i * want));
  }
  return out;
}

base::Result<IndirectBlock> UnmarshalIndirect(const crypto::Suite& suite, ByteView p) {
  if (p.size() < kOffPointers) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, p.size(), kOffPointers));
  }
  VELMORFS_ASSIGN_OR_RETURN(const block::Header h, block::UnmarshalHeader(p, block::MagicIndirect));
  const uint32_t n = BigEndian::U32(p, kOffCount);
  const int64_t capacity = PointersPerBlock(suite);
  // Checked before the count sizes anything, so an announced 0xFFFFFFFF is refused as a bad count
  // and never reaches the multiplication or the allocation.
  if (n > capacity) {
    return base::Fail(base::Errorf("{}: {} annonces, capacite {}", ErrPointerCount, n, capacity));
  }
  const size_t len = addrLen(suite);
  const size_t need = kOffPointers + len * n;
  // Ten pointers need 24 + 480 = 504 bytes. A longer input is accepted and the excess ignored.
  if (p.size() < need) {
    return base::Fail(base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, p.size(), need));
  }
  IndirectBlock ib(h.Generation, suite, n);
  std::copy_n(p.begin() + kOffPointers, len * n, ib.slots_.begin());
  for (size_t i = 0; i < n; ++i) {
    const ByteView slot = p.subspan(kOffPointers + i * len, len);
    // One non-zero byte is enough to make the slot a pointer.
    ib.present_[i] = std::any_of(slot.begin(), slot.end(), [](uint8_t x) { return x != 0; });
  }
  return ib;
}

}  // namespace velmorfs::extent
