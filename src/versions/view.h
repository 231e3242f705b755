#pragma once

// A read-only view of one retained version's tree, and the path parser
// shared by the reads and restores of a version.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "inode/inode.h"
#include "namespace/entries.h"
#include "volume/published_trees.h"
#include "volume/volume.h"

namespace velmorfs::versions {

// Made by Catalog::OuvrirVersion and never changed; it holds no lock and
// needs no closing. Any number of views may be used at once, beside writes
// to the current tree, since a version's blocks never change.
class VueVersion {
 public:
  VueVersion(volume::PublishedTrees vol, base::Bytes inodeRoot, uint64_t treeGeneration,
             base::TimePoint horodatage, base::Bytes adresse);

  base::TimePoint Horodatage() const { return horodatage_; }
  const base::Bytes& Adresse() const { return adresse_; }
  const base::Bytes& InodeRoot() const { return inodeRoot_; }
  uint64_t TreeGeneration() const { return treeGeneration_; }

  // The NodeID's inode in the version; volume::ErrNodeAbsent when absent
  // or deleted there.
  base::Result<inode::Inode> InodeOf(const base::Context& ctx, uint64_t nodeID) const;
  base::Result<volume::EtatInode> EtatDansVersion(const base::Context& ctx, uint64_t nodeID) const;
  // The directory's entries in slot order, without those whose NodeID is
  // absent from or deleted in the version's table; an entry whose state
  // cannot be read is kept.
  base::Result<std::vector<namespace_::Entry>> Readdir(const base::Context& ctx,
                                                       uint64_t dir) const;
  // The entry the components name from the root, names compared byte for
  // byte. No component gives an empty entry (NodeID 0).
  base::Result<namespace_::Entry> Resoudre(const base::Context& ctx,
                                           const std::vector<std::string>& components) const;

 private:
  volume::PublishedTrees vol_;
  base::Bytes inodeRoot_;
  uint64_t treeGeneration_ = 0;
  base::TimePoint horodatage_;
  base::Bytes adresse_;
};

// The bytes read from a version's file, and its inode.
struct VersionRead {
  base::Bytes Content;
  inode::Inode Inode;
};

// Most bytes one read of a version answers: 1 MiB less a frame's margin, so
// that the answer fits one administration frame.
inline constexpr uint32_t kMaxReadVersion = 1'048'512;

// Splits a path on "/" without its empty components. Refuses invalid UTF-8,
// a zero byte, "." and "..", wrapping volume::ErrPathMissingInVersion.
base::Result<std::vector<std::string>> decouperChemin(std::string_view chemin);

}  // namespace velmorfs::versions
