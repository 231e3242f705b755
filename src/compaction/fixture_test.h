#pragma once

// The compaction tests' container (the versions tests' mounted volume on
// the in-memory store) and helpers that write crafted versions straight
// into the store: a table page with one more inode, sealed as the volume
// seals it, under a superblock over the head.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "block/block.h"
#include "compaction/compaction.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "inode/table.h"
#include "versions/fixture_test.h"
#include "volume/published_trees.h"

namespace velmorfs::compaction {

using versions::kGeneration;
using versions::kThirtyDays;
using versions::MountedVolume;

inline constexpr uint64_t kBlock = 65536;
inline constexpr uint64_t kRoot = inode::kRootNodeID;

// The volume's wake-up subscription keeps a poll timer due on the minute
// ticks of its mount and opens its stream on a task of its own; each
// publication posts a wake-up with a timer of its own. A test that waits for
// a run's timer steps one second off those ticks, then waits for the timer
// due at the run's instant rather than counting timers that come and go.
inline void outsideTicks(MountedVolume& m) { m.clock.Advance(std::chrono::seconds(1)); }

// The store calls other than the wake-up subscription's and posts, which
// run on the volume's own tasks whenever they are ready.
inline uint64_t callsOutsideWake(MountedVolume& m) { return m.mem.CallsBesidesWakeUps(); }

// Seals a structure block under the tree key and stores it; gives its
// address.
inline base::Bytes seal(MountedVolume& m, base::ByteView plain) {
  const base::Secret k = m.treeKey();
  auto sealed = block::Seal(crypto::DefaultSuite(), m.random, k.View(), plain);
  if (!sealed) base::Fatal(sealed.error().Text());
  auto a = block::Address(*sealed);
  if (!a) base::Fatal(a.error().Text());
  if (base::Error err = m.mem.Put(m.ctx, store::Block{*a, std::move(*sealed)})) {
    base::Fatal(err.Text());
  }
  return *a;
}

inline base::Bytes sealInode(MountedVolume& m, const inode::Inode& ino) {
  auto plain = ino.Marshal();
  if (!plain) base::Fatal(plain.error().Text());
  return seal(m, *plain);
}

// A version over the head, a minute later, whose inode table is the head's
// (one leaf page) with `ino` filed under its NodeID; the root reference
// moves to it and the volume is mounted again. Gives its address.
inline base::Bytes versionWith(MountedVolume& m, const inode::Inode& ino) {
  const commit::Superblock head = m.headSuperblock();
  volume::PublishedTrees trees(*m.v);
  auto page = trees.readPage(m.ctx, head.InodeRoot, head.TreeGeneration);
  if (!page || !page->IsLeaf()) base::Fatal("versionAvec: the head's table is not one leaf");
  if (base::Error err = page->Insert(crypto::DefaultSuite(), ino.NodeID, sealInode(m, ino))) {
    base::Fatal(err.Text());
  }
  auto plain = page->Marshal(crypto::DefaultSuite());
  if (!plain) base::Fatal(plain.error().Text());
  commit::Superblock sb = head;
  sb.Signature.clear();
  sb.InodeRoot = seal(m, *plain);
  sb.PrevBlock = m.head();
  sb.TimestampSec += 60;
  sb.CommitCounter += 1;
  sb.NextNodeID = std::max(sb.NextNodeID, ino.NodeID + 1);
  const base::Secret k = m.treeKey();
  auto a = testing::SealSuperblock(m.ctx, m.mem, crypto::DefaultSuite(), m.random, k.View(), sb);
  if (!a) base::Fatal(a.error().Text());
  m.clock.Advance(std::chrono::minutes(1));
  m.mem.ForceRef(m.container, *a);
  m.remount();
  return *a;
}

inline uint64_t file(MountedVolume& m, uint64_t dir, std::string_view name, base::ByteView data) {
  const uint64_t n = m.create(dir, name);
  m.write(n, data);
  return n;
}

// `n` bytes of a pattern that differs with `seed`, so that no two files
// share a data block unless a test wants them to.
inline base::Bytes reason(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / kBlock);
  return b;
}

inline PlanCompactage planOk(MountedVolume& m, base::Duration retention,
                             const ProgressionPlan& p = nullptr) {
  auto plan = Compaction(*m.v).planifier(m.ctx, retention, p);
  if (!plan) base::Fatal(plan.error().Text());
  return std::move(*plan);
}

}  // namespace velmorfs::compaction
