#pragma once

// A small published tree for the tests of removal and rename, with a
// recording observer installed once the tree is built:
//
//   /Docs/a.txt
//   /Docs/Sous/Profond/
//   /Vide/
//   /Rapport.txt

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inode/table.h"
#include "testing/volume/recording_observer.h"
#include "testing/volume/volume_fixture.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// Writes `ino` as its node's new inode and records it: how a test damages
// a node. The Locked form with the write lock held (from an observer).
inline base::Error rewriteInodeLocked(engine& e, const base::Context& ctx,
                                      const inode::Inode& ino) {
  VELMORFS_TRY(e.sealDeferred(ctx));
  VELMORFS_ASSIGN_OR_RETURN(const engine::mutationState m, e.readMutationState());
  VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address a, f.writeInode(ctx, ino));
  return e.commitFrom(ctx, f, m.root, commit::Writes{{ino.NodeID, a}});
}
inline base::Error rewriteInode(Volume& v, const base::Context& ctx, const inode::Inode& ino) {
  return internals(v).withWriteLock(
      [&](engine& e) -> base::Error { return rewriteInodeLocked(e, ctx, ino); });
}

// Records an entry for an existing node in a directory, as a move does but
// without removing the node's own name: how a test damages the tree.
inline base::Error insertEntry(Volume& v, const base::Context& ctx, uint64_t dir, uint64_t nodeID,
                               std::string_view name, namespace_::Type type) {
  return internals(v).withWriteLock([&](engine& e) -> base::Error {
    VELMORFS_TRY(e.sealDeferred(ctx));
    VELMORFS_ASSIGN_OR_RETURN(const engine::mutationState m, e.readMutationState());
    VELMORFS_ASSIGN_OR_RETURN(const inode::Inode d,
                              e.tree().inodeOf(ctx, m.root, m.generation, dir));
    VELMORFS_ASSIGN_OR_RETURN(formatter f, e.currentFormatter());
    VELMORFS_ASSIGN_OR_RETURN(const store::Address a,
                              e.names().insertExisting(ctx, f, d, nodeID, name, type));
    return e.commitFrom(ctx, f, m.root, commit::Writes{{dir, a}});
  });
}

// Seals the directories that creations left waiting in memory, as the
// next publication or durability point would.
inline base::Error sealWaiting(Volume& v, const base::Context& ctx) {
  return internals(v).withWriteLock([&](engine& e) { return e.sealDeferred(ctx); });
}

class treeTest {
 public:
  static constexpr uint64_t kRoot = inode::kRootNodeID;

  treeTest() {
    docs = create(kRoot, "Docs", true);
    a = create(docs, "a.txt", false);
    inner = create(docs, "Sous", true);
    deep = create(inner, "Profond", true);
    empty = create(kRoot, "Vide", true);
    report = create(kRoot, "Rapport.txt", false);
    if (base::Error err = v->Flush(ctx)) base::Fatal(err.Text());
    childInode = inode(inner);
    v->Observer(observer);
  }
  ~treeTest() {
    if (v != nullptr) (void)v->Close(ctx);
  }
  treeTest(const treeTest&) = delete;
  treeTest& operator=(const treeTest&) = delete;

  uint64_t create(uint64_t parent, std::string_view name, bool directory) {
    auto n = directory ? v->Mkdir(ctx, parent, name) : v->Create(ctx, parent, name);
    if (!n) base::Fatal(n.error().Text());
    return *n;
  }
  inode::Inode inode(uint64_t n) {
    auto i = v->InodeOf(ctx, n);
    if (!i) base::Fatal(i.error().Text());
    return *i;
  }
  // The names of a directory's live entries, in slot order.
  std::vector<std::string> names(uint64_t dir) {
    std::vector<std::string> out;
    auto list = v->Readdir(ctx, dir);
    if (!list) {
      ADD_FAILURE() << list.error().Text();
      return out;
    }
    for (const auto& e : *list) out.push_back(e.Name);
    return out;
  }
  size_t records() { return internals(*v).publicationState().records; }
  std::vector<testing::RecordingObserver::Event> events() { return observer->Events(); }
  // Publishes, closes and mounts again: only what the store holds is left.
  void remount() {
    ASSERT_FALSE(v->Flush(ctx));
    ASSERT_FALSE(v->Close(ctx));
    v = fixture.Mount();
  }

  testing::VolumeFixture fixture;
  const base::Context& ctx = fixture.ctx;
  std::shared_ptr<Volume> v = fixture.Mount();
  std::shared_ptr<testing::RecordingObserver> observer =
      std::make_shared<testing::RecordingObserver>();
  uint64_t docs = 0, a = 0, inner = 0, deep = 0, empty = 0, report = 0;
  inode::Inode childInode;
};

}  // namespace velmorfs::volume
