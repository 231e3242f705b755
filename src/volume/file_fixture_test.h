#pragma once

// For the tests of file contents and inode changes: a formatted container
// mounted with an intent-journal reference (so that a change stays pending
// until a flush), on the in-memory store or on the local directory store,
// and the helpers those tests share.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/suite.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume::files {

inline constexpr uint64_t kGen = 3;
inline constexpr uint64_t kB = 65536;
inline constexpr uint64_t kP = 1364;  // pointers per indirect block

// Bytes that differ from one offset to the next and from one seed to
// another, so that a misplaced copy shows.
inline base::Bytes pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + i / 251 + seed) | 1);
  return b;
}

// The shared fixture, mounted, with reads through a substituting store and
// no container identifier, and the helpers the file tests share.
class Fixture : public testing::VolumeFixture {
 public:
  explicit Fixture(testing::StoreKind store = testing::StoreKind::kMemory,
                   size_t readAheadBlocks = kReadAheadBlocks, size_t readAheadCap = kReadAheadCap)
      : testing::VolumeFixture({.store = store,
                                .substituting = true,
                                .containerID = false,
                                .generation = kGen,
                                .readAheadBlocks = readAheadBlocks,
                                .readAheadCap = readAheadCap}) {
    v = Mount();
  }
  ~Fixture() {
    if (v != nullptr) (void)v->Close(ctx);
    v.reset();
  }

  // Publishes, closes and mounts the container again: nothing is left in
  // memory but what the store holds.
  void remount() {
    ASSERT_FALSE(v->Flush(ctx)) << "flush";
    ASSERT_FALSE(v->Close(ctx));
    v = Mount();
  }

  uint64_t create(std::string_view name = "f") {
    auto n = v->Create(ctx, inode::kRootNodeID, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  void write(uint64_t n, base::ByteView data, uint64_t offset) {
    const IoCount c = v->WriteAt(ctx, n, data, offset);
    ASSERT_FALSE(c.Err) << c.Err.Text();
    ASSERT_EQ(c.N, data.size());
  }
  // Reads `length` bytes; the count read is the result's size.
  base::Bytes read(uint64_t n, uint64_t offset, size_t length, base::Error* err = nullptr) {
    base::Bytes buf(length, 0xEE);
    const IoCount c = v->ReadAt(ctx, n, buf, offset);
    if (err != nullptr) {
      *err = c.Err;
    } else {
      EXPECT_FALSE(c.Err) << c.Err.Text();
    }
    buf.resize(c.N);
    return buf;
  }
  inode::Inode inode(uint64_t n) {
    auto ino = v->InodeOf(ctx, n);
    if (!ino) base::Fatal(ino.error().Text());
    return *ino;
  }
  // The indirect block at an address, read as the volume reads it.
  extent::IndirectBlock indirect(base::ByteView address) {
    auto p = internals(*v).tree().readNode(base::Background(), address, kGen);
    if (!p) base::Fatal(p.error().Text());
    auto b = extent::UnmarshalIndirect(crypto::DefaultSuite(), **p);
    if (!b) base::Fatal(b.error().Text());
    return std::move(*b);
  }
  size_t records() { return internals(*v).publicationState().records; }

  std::shared_ptr<Volume> v;
};

// Pointers present in an indirect block, by index.
inline std::vector<int64_t> presents(const extent::IndirectBlock& b) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < b.Count(); ++i) {
    if (b.Get(i)) out.push_back(i);
  }
  return out;
}

}  // namespace velmorfs::volume::files
