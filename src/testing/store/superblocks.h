#pragma once

// Superblocks written straight into a store, without a volume: long chains,
// a link that no key opens, a link the store lost. The superblocks are
// sealed as the volume seals them, with a zero signature.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "commit/superblock.h"
#include "crypto/suite.h"
#include "store/store.h"

namespace velmorfs::testing {

// Seals `sb` under `treeKey`, stores it, and gives its address.
base::Result<store::Address> SealSuperblock(const base::Context& ctx, store::Store& st,
                                            const crypto::Suite& suite, crypto::Random& rnd,
                                            base::ByteView treeKey, const commit::Superblock& sb);

// Writes `count` superblocks over `base`, each a copy of it whose PrevBlock
// names the one written before it (the first names `prev`) and whose
// CommitCounter goes up by one. `edit`, when given, changes link i (from 0,
// the oldest) before it is sealed. Gives the addresses, oldest first.
base::Result<std::vector<store::Address>> WriteSuperblockChain(
    const base::Context& ctx, store::Store& st, const crypto::Suite& suite, crypto::Random& rnd,
    base::ByteView treeKey, const commit::Superblock& base, base::ByteView prev, int count,
    const std::function<void(int i, commit::Superblock& sb)>& edit = nullptr);

}  // namespace velmorfs::testing
