#pragma once

// A bounded picture of the mounted volume: the chain's length and, in the
// current version only, its inodes and the blocks they reach.

#include <cstdint>

#include "base/clock.h"

namespace velmorfs::versions {

struct Stats {
  int Superblocs = 0;      // superblock addresses visited on the chain
  int Repertoires = 0;     // directory inodes
  int Fichiers = 0;        // regular-file inodes
  int BlocsStructure = 0;  // pages, inode, indirect and entry blocks, tombstones, index roots
  int BlocsContenu = 0;    // distinct data blocks of the files, direct and indirect
  uint64_t TailleUtile = 0;
  bool ParcoursBorne = false;  // the inode walk stopped at its limit
  bool ChaineBornee = false;   // the chain count stopped at its limit
  int Supprimes = 0;           // tombstones in the inode table
  base::Duration Duree{};
};

}  // namespace velmorfs::versions
