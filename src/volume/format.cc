/*
 * Turns plaintext blocks into sealed, addressed blocks and gets them into the store, and uses that
 * to lay out a new container. A write passes through sealing, then addressing over the sealed
 * bytes, then either the write queue (with the plaintext kept in caches for structure blocks) or
 * an immediate Put. Children are written before parents, because a parent's plaintext holds the
 * address its child got. Formatting runs the same writer without a queue and ends with one
 * compare-and-swap on the root reference, which is what makes the container exist.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include "block/batch.h"
#include "block/block.h"
#include "commit/superblock.h"
#include "inode/table.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "volume/errors.h"
#include "volume/formatter.h"
#include "volume/volume.h"

namespace velmorfs::volume {

// Returns the first problem found. The suite is tested first because the salt check reads its
// SaltLen. JournalRef is not tested, so a configuration without one passes.
base::Error checkConfig(const Config& cfg) {
  if (cfg.Suite == nullptr) return ErrSuiteMissing;
  if (cfg.Random == nullptr) return ErrRandomAbsent;
  if (cfg.Keys == nullptr) return ErrKeyFileAbsent;
  if (cfg.Store == nullptr) return ErrStoreAbsent;
  if (cfg.Ref == nullptr) return ErrMissingRootReference;
  if (static_cast<int64_t>(cfg.Salt.size()) != cfg.Suite->SaltLen) {
    return base::Errorf("volume: sel de {} octets, attendu {}", cfg.Salt.size(),
                        cfg.Suite->SaltLen);
  }
  return {};
}

// --- The block writer ---------------------------------------------------------

formatter::formatter(const Config& c, base::Secret k, uint64_t g, fileEcriture* f)
    : cfg(c), kTree(std::move(k)), generation(g), file(f) {}

// Draws from the configuration's own random source, so successive calls consume it in call order;
// sealBlock lets the caller supply another source instead.
base::Result<store::Block> formatter::seal(base::ByteView plaintext, base::ByteView key) const {
  return sealBlock(plaintext, key, *cfg.Random);
}

base::Result<store::Block> formatter::sealBlock(base::ByteView plaintext, base::ByteView key,
                                                crypto::Random& rnd) const {
  VELMORFS_ASSIGN_OR_RETURN(store::Block bloc, sealUnaddressed(plaintext, key, rnd));
  // The address is computed from the sealed bytes, so it can only come after sealing.
  VELMORFS_ASSIGN_OR_RETURN(bloc.Addr, block::Address(bloc.Raw));
  return bloc;
}

base::Result<store::Block> formatter::sealUnaddressed(base::ByteView plaintext, base::ByteView key,
                                                      crypto::Random& rnd) const {
  return sealUnaddressed(cfg, file, plaintext, key, rnd);
}

base::Result<store::Block> formatter::sealUnaddressed(const Config& cfg, fileEcriture* file,
                                                      base::ByteView plaintext, base::ByteView key,
                                                      crypto::Random& rnd) {
  // Sealed straight into the buffer the queue and the store will share,
  // one used before when the queue has one unused.
  auto [sealedBytes, output] =
      file != nullptr ? file->sealedBuffer() : base::SharedBytes::ForOverwrite(block::kSealedSize);
  VELMORFS_TRY(block::SealInto(*cfg.Suite, rnd, key, plaintext, output));
  // Addr is left empty here: the block must go through block::Address or addressSealed before it
  // is queued or stored.
  return store::Block{{}, std::move(sealedBytes)};
}

// The two vectors run in parallel and skip failed sealings. With three blocks of which the second
// failed, raws holds two views and addresses[1] belongs to the third block, which sealed[1] points
// to.
void formatter::addressSealed(std::span<base::Result<store::Block>* const> blocks) {
  std::vector<base::ByteView> raws;
  std::vector<base::Result<store::Block>*> sealed;
  for (base::Result<store::Block>* b : blocks) {
    if (!*b) continue;
    // Only a view is taken: the sealed bytes stay owned by the caller's results, which must stay
    // in place until the hashing below is done.
    raws.push_back((*b)->Raw);
    sealed.push_back(b);
  }
  std::vector<base::Result<base::Bytes>> addresses = block::AddressEach(raws);
  for (size_t i = 0; i < sealed.size(); ++i) {
    // A failure to address one block replaces that block's result with the error and leaves the
    // others usable.
    if (addresses[i]) {
      (*sealed[i])->Addr = std::move(*addresses[i]);
    } else {
      *sealed[i] = base::Fail(addresses[i].error());
    }
  }
}

// Gives the entry block's address first and the index page's second. If the second write fails, a
// first block already queued stays there unless a repriseBlocks is watching this writer.
base::Result<std::pair<store::Address, store::Address>> formatter::emptyDirectory(
    const base::Context& ctx, uint64_t) {
  // Each plaintext moves into the recent-block cache: no copy of 64 KiB.
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes entrees, namespace_::NewEntryBlock(generation).Marshal());
  VELMORFS_ASSIGN_OR_RETURN(
      store::Address aEntries,
      writeBlockClasse(ctx, std::move(entrees), kTree.View(), kDirectoryClass));
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes index, namespace_::NewIndexPage(generation).Marshal());
  VELMORFS_ASSIGN_OR_RETURN(store::Address aIndex,
                            writeBlockClasse(ctx, std::move(index), kTree.View(), kDirectoryClass));
  return std::pair{std::move(aEntries), std::move(aIndex)};
}

base::Result<store::Address> formatter::writeInode(const base::Context& ctx,
                                                   const inode::Inode& ino) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes plaintext, ino.Marshal());
  // Without a queue there is no cache to feed, so the plaintext is sealed straight from the local
  // buffer and dropped.
  if (queued(kTree.View())) {
    // The recent-block cache keeps the serialised inode itself, not a copy.
    return writeClass(ctx, std::make_shared<const base::Bytes>(std::move(plaintext)), kClassInode,
                      nullptr);
  }
  return writeBlockSync(ctx, plaintext, kTree.View());
}

base::Result<store::Address> formatter::writeBlock(const base::Context& ctx,
                                                   base::ByteView plaintext, base::ByteView key) {
  return writeBlockClasse(ctx, plaintext, key, kNoClass);
}

base::Result<store::Address> formatter::writeBlockClasse(const base::Context& ctx,
                                                         base::ByteView plaintext,
                                                         base::ByteView key, uint8_t infoClass) {
  // Tested before the copy is made, so a block stored at once never pays for a cached plaintext.
  if (!queued(key)) return writeBlockSync(ctx, plaintext, key);
  return writeClass(ctx, std::make_shared<const base::Bytes>(plaintext.begin(), plaintext.end()),
                    infoClass, nullptr);
}

base::Result<store::Address> formatter::writeBlockClasse(const base::Context& ctx,
                                                         base::Bytes&& plaintext,
                                                         base::ByteView key, uint8_t infoClass) {
  if (!queued(key)) return writeBlockSync(ctx, plaintext, key);
  return writeClass(ctx, std::make_shared<const base::Bytes>(std::move(plaintext)), infoClass,
                    nullptr);
}

// Also guards writeClass, which uses the queue without testing it and seals under the tree key
// whatever key its caller was given.
bool formatter::queued(base::ByteView key) const {
  // Only blocks under the tree key are queued: another key (a file's block
  // key for a rewritten tail) is written at once.
  return file != nullptr && std::ranges::equal(key, kTree.View());
}

base::Result<store::Address> formatter::writeClass(const base::Context& ctx, Plaintext plaintext,
                                                   uint8_t infoClass, Plaintext* kept) {
  // An 8-bit class widened to a genre has a zero high byte, so the block is queued without the
  // data mark.
  VELMORFS_ASSIGN_OR_RETURN(store::Address adresse,
                            writeContentBlockGenre(ctx, *plaintext, kTree.View(), infoClass));
  // Cached only once queueing succeeded, since the address is the cache key and is known only
  // then. The cache and `kept` share one plaintext.
  file->recents().poser(adresse, plaintext);
  if (kept != nullptr) *kept = std::move(plaintext);
  return adresse;
}

base::Result<store::Address> formatter::writePageEnCache(const base::Context& ctx,
                                                         base::ByteView plaintext) {
  if (!queued(kTree.View())) return writeBlockSync(ctx, plaintext, kTree.View());
  Plaintext kept;
  VELMORFS_ASSIGN_OR_RETURN(
      store::Address adresse,
      writeClass(ctx, std::make_shared<const base::Bytes>(plaintext.begin(), plaintext.end()),
                 kClassPage, &kept));
  // The structure cache is optional. It receives the same shared plaintext as the recent-block
  // cache, not a second copy.
  if (file->structure() != nullptr) {
    file->structure()->poser(adresse, std::move(kept));
  }
  return adresse;
}

base::Result<store::Address> formatter::writeContentBlock(const base::Context& ctx,
                                                          base::ByteView plaintext,
                                                          base::ByteView key) {
  return writeContentBlockGenre(ctx, plaintext, key, kDataKind);
}

// Despite its name, a block written this way is not marked as data: the class fills only the
// genre's low byte.
base::Result<store::Address> formatter::writeContentBlockClasse(const base::Context& ctx,
                                                                base::ByteView plaintext,
                                                                base::ByteView key,
                                                                uint8_t infoClass) {
  return writeContentBlockGenre(ctx, plaintext, key, infoClass);
}

base::Result<store::Address> formatter::writeContentBlockGenre(const base::Context& ctx,
                                                               base::ByteView plaintext,
                                                               base::ByteView key, uint16_t genre) {
  // Unlike writeBlockClasse, the key plays no part in this choice: with a queue, a block under a
  // file's own key is queued too.
  if (file == nullptr) return writeBlockSync(ctx, plaintext, key);
  VELMORFS_ASSIGN_OR_RETURN(store::Block bloc, seal(plaintext, key));
  return queueSealed(ctx, std::move(bloc), genre);
}

base::Result<store::Address> formatter::queueSealed(const base::Context& ctx, store::Block bloc,
                                                    uint16_t genre) {
  // Copied before the block is moved into the queue, because the address is still needed for the
  // mark, the notes and the result.
  store::Address adresse = bloc.Addr;
  file->ajouterClasse(std::move(bloc), static_cast<uint8_t>(genre & 0xFF));
  // The genre packs two values: 0x100 gives class 0 with the data mark, while 0x002 gives class 2
  // without it.
  if ((genre >> 8) != 0) file->marquerDonnee(adresse);
  // Noted before the thresholds run, so that a block whose upload fails can still be taken back by
  // repriseBlocks.
  if (notes != nullptr) notes->push_back(adresse);
  // A failed upload leaves every block queued.
  VELMORFS_TRY(file->applyThresholds(ctx, *cfg.Store));
  return adresse;
}

repriseBlocks::~repriseBlocks() {
  // Detached in every case, kept or not: the writer may outlive this object and would otherwise
  // append to a destroyed vector. Since this clears the pointer outright, only one such object can
  // watch a writer at a time.
  f_.notes = nullptr;
  if (kept_ || f_.file == nullptr || adresses_.empty()) return;
  std::vector<blockQueue> leaving;
  leaving.reserve(adresses_.size());
  // Only the address is filled in; the removal gets no block contents.
  for (store::Address& a : adresses_) leaving.push_back(blockQueue{std::move(a), {}});
  f_.file->retirerBlocs(leaving);
}

base::Result<store::Address> formatter::writeBlockSync(const base::Context& ctx,
                                                       base::ByteView plaintext,
                                                       base::ByteView key) {
  VELMORFS_ASSIGN_OR_RETURN(store::Block bloc, seal(plaintext, key));
  const base::Error err = cfg.Store->Put(ctx, bloc);
  // Reported on failure as well, with 0 bytes, so the queue learns of the error before it is
  // returned.
  if (file != nullptr) file->noterEnvoi(err, err ? 0 : static_cast<int64_t>(bloc.Raw.size()));
  if (err) return base::Fail(base::Errorf("volume: ecriture d un bloc: {}", err));
  return std::move(bloc.Addr);
}

base::Error formatter::viderVers(const base::Context& ctx) {
  // Without a queue each write has already reached the store or returned its error, so nothing is
  // pending.
  if (file == nullptr) return {};
  return file->envoyerFile(ctx, *cfg.Store);
}

// --- Formatting -----------------------------------------------------------------

base::Error Format(const base::Context& ctx, Config cfg) {
  VELMORFS_TRY(checkConfig(cfg));
  const crypto::Suite& suite = *cfg.Suite;
  // Read once, so that the tree key, the blocks and the superblock agree on one generation even if
  // the current one changes meanwhile.
  const uint64_t g = cfg.Keys->CurrentGeneration();
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, cfg.Keys->TreeKey(g));
  // No queue: every block is in the store before the root names it.
  formatter f(cfg, std::move(kTree), g, nullptr);

  VELMORFS_ASSIGN_OR_RETURN(const auto repertoire, f.emptyDirectory(ctx, inode::kRootNodeID));

  const inode::Timestamp maintenant = inode::Timestamp::From(ctx.GetClock().Now());
  inode::Inode root = inode::New(g, inode::kRootNodeID, inode::Type::Directory, maintenant);
  // A directory has no file key: the field holds padding.
  cfg.Random->Padding(root.WrappedKey);
  root.Direct[0] = repertoire.first;
  root.DirIndex = inode::DirIndexRoot{repertoire.second, 1};
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aRoot, f.writeInode(ctx, root));

  inode::Page page = inode::NewPage(g, 0);
  // The page maps the root's NodeID to its inode's address, so the inode has to be written first.
  VELMORFS_TRY(page.Insert(suite, inode::kRootNodeID, aRoot));
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plainPage, page.Marshal(suite));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aPage,
                            f.writeBlock(ctx, plainPage, f.kTree.View()));

  commit::Superblock sb;
  sb.TreeGeneration = g;
  sb.CommitCounter = 1;
  // The root directory has taken kRootNodeID, so the next identifier to give out is the one after
  // it.
  sb.NextNodeID = inode::kRootNodeID + 1;
  sb.TimestampSec = maintenant.Seconds;
  sb.TimestampNsec = maintenant.Nanos;
  sb.InodeRoot = aPage;
  // There is no earlier superblock: the previous address is all zeros, at the suite's full address
  // length, and its generation is 0.
  sb.PrevBlock = base::Bytes(static_cast<size_t>(suite.AddressLen), 0);
  sb.PrevGeneration = 0;
  sb.Salt = cfg.Salt;
  // The genesis superblock is never signed, even with a signer configured.
  const base::Bytes signature(static_cast<size_t>(suite.SignatureLen), 0);
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plainSb, sb.Marshal(suite, signature));
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aSb, f.writeBlock(ctx, plainSb, f.kTree.View()));

  // The swap expects sequence 0, so it fails on a reference already in use and leaves that root as
  // it was. Any error from it is reported under ErrNotBlank, and the blocks stored above are not
  // removed.
  if (auto seq = cfg.Ref->CompareAndSwap(0, aSb); !seq) {
    return base::Errorf("{}: {}", ErrNotBlank, seq.error());
  }
  return {};
}

}  // namespace velmorfs::volume
