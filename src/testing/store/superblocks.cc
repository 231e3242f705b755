/*
 * Marshals, seals and stores superblocks one at a time. The chain writer puts each returned
 * address into the next superblock's PrevBlock, so links are written oldest first. An error
 * returns at once and leaves the links already stored in place.
 */
#include "testing/store/superblocks.h"

#include "block/block.h"

namespace velmorfs::testing {

base::Result<store::Address> SealSuperblock(const base::Context& ctx, store::Store& st,
                                            const crypto::Suite& suite, crypto::Random& rnd,
                                            base::ByteView treeKey, const commit::Superblock& sb) {
  const base::Bytes signature(static_cast<size_t>(suite.SignatureLen), 0);
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, sb.Marshal(suite, signature));
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes sealed, block::Seal(suite, rnd, treeKey, plain));
  // The address is computed from the sealed bytes, so a link can only be named after it has been
  // sealed.
  VELMORFS_ASSIGN_OR_RETURN(store::Address address, block::Address(sealed));
  VELMORFS_TRY(st.Put(ctx, store::Block{address, std::move(sealed)}));
  return address;
}

base::Result<std::vector<store::Address>> WriteSuperblockChain(
    const base::Context& ctx, store::Store& st, const crypto::Suite& suite, crypto::Random& rnd,
    base::ByteView treeKey, const commit::Superblock& base, base::ByteView prev, int count,
    const std::function<void(int i, commit::Superblock& sb)>& edit) {
  std::vector<store::Address> out;
  out.reserve(static_cast<size_t>(count));
  base::Bytes precedent(prev.begin(), prev.end());
  for (int i = 0; i < count; ++i) {
    commit::Superblock sb = base;
    sb.Signature.clear();
    sb.PrevBlock = precedent;
    // With base.CommitCounter 5 and count 3, the links carry 6, 7 and 8.
    sb.CommitCounter = base.CommitCounter + static_cast<uint64_t>(i) + 1;
    // Runs after PrevBlock and CommitCounter are set, so it can override either for this link.
    if (edit) edit(i, sb);
    VELMORFS_ASSIGN_OR_RETURN(store::Address a, SealSuperblock(ctx, st, suite, rnd, treeKey, sb));
    // Copied before the move below empties `a`.
    precedent = a;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace velmorfs::testing
