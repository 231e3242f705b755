#pragma once

// The volume's services to compaction, which lives above it and otherwise
// reads published trees through PublishedTrees: how long the volume has
// been idle, whether changes wait, the forgetting of deleted blocks in the
// caches, and the quota re-read after space was freed. Calls that look at
// the pending changes take the write lock briefly themselves (Inactivite
// only tries it): never call one with it held.

#include <utility>

#include "base/bytes.h"
#include "base/clock.h"
#include "volume/volume.h"

namespace velmorfs::volume {

class CompactionAccess {
 public:
  explicit CompactionAccess(Volume& v) : v_(&v) {}

  // The time since the last publication; 0 while a writer holds the write
  // lock or changes wait for publication.
  base::Duration Inactivite() const;
  // Under the write lock: whether changes wait (a journal block stored and
  // not published, publication attempts or entries in the intent journal,
  // a pending root, queued blocks), and the current head's address.
  std::pair<bool, base::Bytes> ecrituresEtTete() const;
  // A deleted block leaves the superblock, structure and recent caches.
  void oublierCaches(base::ByteView adresse) const;
  // Space was freed: the quota is re-read at the next upkeep.
  void apresLiberation() const;
  // This device's last quota reading carried the account's figures.
  bool estGestionnaireConnu() const;

 private:
  Volume* v_;
};

}  // namespace velmorfs::volume
