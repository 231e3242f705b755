/*
 * Mounts a volume and reads its superblocks. Mounting checks the configuration, reads the root
 * reference, opens the superblock it names, installs it as the current state, fills the shared
 * publication state under the write lock, then replays the journal; a failure of the wake-ups is
 * logged, while the other failures end the mount. The superblock reader fetches a sealed block,
 * checks it against its address, opens it with a known tree key and caches the result by address.
 * Prefetching fills that same cache in batches from the roots the history records.
 */
#include <algorithm>
#include <chrono>
#include <span>

#include "block/block.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

constexpr int kRootsMax = 10'000;
constexpr base::Duration kHistoryDuration = std::chrono::seconds(30);
constexpr size_t kPrefetchBatch = 64;

}  // namespace

base::Result<std::shared_ptr<Volume>> Mount(const base::Context& ctx, Config cfg, Options options) {
  VELMORFS_TRY(checkConfig(cfg));
  auto root = cfg.Ref->Read();
  if (!root) return base::Fail(base::Errorf("volume: lecture de la racine: {}", root.error()));

  // cfg is moved away here, so the later steps read the configuration through e.cfg().
  std::shared_ptr<Volume> v = Volume::build(std::move(cfg), options);
  engine& e = internals(*v);
  VELMORFS_ASSIGN_OR_RETURN(commit::Superblock sb,
                            e.superblockReads().readSuperblock(ctx, root->Addr));
  auto current = std::make_shared<const commit::Superblock>(std::move(sb));
  e.poserEtat(current, root->Addr);

  {
    std::scoped_lock lock(e.writeLock());
    // Address and sequence come from the same read of the reference, so they describe one root.
    e.pub().racineSeqConnue() = root->Addr;
    e.pub().seqConnue() = root->Sequence;
    // Without wake-ups the volume still serves its current state.
    if (base::Error err = e.sync().initReveil(ctx)) traceReloadImpossible(err);
    e.baux().initBaux(*e.cfg().Store, *e.cfg().Suite, e.cfg().Salt);
    e.pub().journal() = commit::NewJournal(root->Addr);
    e.pub().dernierCommit() = e.horloge().Now();
  }
  // The replay takes the write lock itself.
  VELMORFS_TRY(e.sync().reprendreJournal(ctx));
  return v;
}

// --- Superblocks ----------------------------------------------------------------

superblockReader::superblockReader(const Config& cfg, base::Clock& horloge, size_t capacity,
                                   headFunc tete)
    : cfg_(cfg), horloge_(horloge), head_(std::move(tete)), cache_(capacity) {}

base::Result<base::Bytes> superblockReader::readStoreBlock(const base::Context& ctx,
                                                           base::ByteView addr) {
  base::Bytes sealedBytes(block::kSealedSize);
  VELMORFS_TRY(readStoredBlockInto(ctx, addr, sealedBytes));
  return sealedBytes;
}

base::Error superblockReader::readStoredBlockInto(const base::Context& ctx, base::ByteView addr,
                                                  std::span<uint8_t> sealed) {
  VELMORFS_ASSIGN_OR_RETURN(const size_t n, cfg_.Store->Get(ctx, addr, sealed));
  // A store could answer with another block sealed under the same key (an
  // older version of the same node): only the address vouches for it.
  if (base::Error err = block::Verify(sealed.first(std::min(n, sealed.size())), addr)) {
    return base::Errorf("{}: {}", ErrBlockNonconforming, err);
  }
  return {};
}

base::Result<commit::Superblock> superblockReader::readSuperblock(const base::Context& ctx,
                                                                  base::ByteView addr) {
  // The lookup needs the keys as well as the address: a cached superblock whose generation the
  // provider has dropped is not served.
  if (std::optional<commit::Superblock> sb = cache_.lire(addr, cfg_.Keys)) return *sb;
  auto sealedBytes = readStoreBlock(ctx, addr);
  if (!sealedBytes)
    return base::Fail(base::Errorf("volume: lecture du superbloc: {}", sealedBytes.error()));
  VELMORFS_ASSIGN_OR_RETURN(superblocOpen o, ouvrirSuperblocClair(*sealedBytes));
  cache_.poser(addr, o.sb, o.generation);
  return std::move(o.sb);
}

base::Result<superblockReader::superblocOpen> superblockReader::ouvrirSuperblocClair(
    base::ByteView sealed) {
  const uint64_t courante = cfg_.Keys->CurrentGeneration();
  for (const uint64_t g : cfg_.Keys->KnownGenerations()) {
    // Generations above the current one, those without a key and those whose key does not open the
    // block are passed over.
    if (g > courante) continue;
    base::Result<base::Secret> cle = cfg_.Keys->TreeKey(g);
    if (!cle) continue;
    base::Result<base::Bytes> plain = block::Open(sealed, cle->View());
    if (!plain) continue;
    // The generation that opens it decides: a plaintext that does not parse
    // is not passed over to older generations.
    VELMORFS_ASSIGN_OR_RETURN(commit::Superblock sb,
                              commit::UnmarshalSuperblock(*cfg_.Suite, *plain));
    return superblocOpen{std::move(sb), g, std::move(*plain)};
  }
  return base::Fail(ErrNoGeneration);
}

base::Result<std::vector<store::RacineConsignee>> superblockReader::racinesConsignees(
    const base::Context& ctx) {
  // The lock stays held during the history read, so concurrent callers wait for one read and then
  // find its list.
  std::scoped_lock lock(histoMu);
  const base::Bytes courante = head_();
  const base::TimePoint maintenant = horloge_.Now();
  if (lue_ && maintenant - *lue_ < kHistoryDuration && readHead_ == courante) {
    return racines_;
  }
  if (cfg_.Historique == nullptr) return std::vector<store::RacineConsignee>{};
  // A failed read returns before the cached list, time and head are touched, so the failure itself
  // is not remembered.
  VELMORFS_ASSIGN_OR_RETURN(std::vector<store::RacineConsignee> read,
                            cfg_.Historique->Racines(ctx, kRootsMax));
  std::vector<store::RacineConsignee> kept;
  for (store::RacineConsignee& r : read) {
    // The limit is applied again here, in case the history gives more than it was asked for.
    if (kept.size() >= static_cast<size_t>(kRootsMax)) break;
    if (static_cast<int64_t>(r.Valeur.size()) != cfg_.Suite->AddressLen) continue;
    kept.push_back(std::move(r));
  }
  racines_ = kept;
  lue_ = maintenant;
  readHead_ = courante;
  return kept;
}

// Failures are not reported: a superblock that could not be prefetched is simply not added to the
// cache.
void superblockReader::prechargerSuperblocs(const base::Context& ctx) {
  if (cfg_.Historique == nullptr) return;
  auto racines = racinesConsignees(ctx);
  if (!racines) return;
  std::vector<store::Address> missing;
  for (const store::RacineConsignee& r : *racines) {
    if (!cache_.connu(r.Valeur)) missing.push_back(r.Valeur);
  }
  // 150 missing addresses go out as lots of 64, 64 and 22.
  for (size_t debut = 0; debut < missing.size(); debut += kPrefetchBatch) {
    const std::span<const store::Address> lot(missing.data() + debut,
                                              std::min(kPrefetchBatch, missing.size() - debut));
    auto blocs = cfg_.Store->GetBatch(ctx, lot);
    if (!blocs) {
      // A failed lot is skipped and the next one tried, unless the context has ended.
      if (ctx.Done()) return;
      continue;
    }
    // Answers match the addresses by position; extra blocks are ignored.
    for (size_t i = 0; i < lot.size() && i < blocs->size(); ++i) {
      const base::Bytes& b = (*blocs)[i];
      // Verify returns an error, so true means that the block does not match its address.
      if (b.empty() || block::Verify(b, lot[i])) continue;
      auto o = ouvrirSuperblocClair(b);
      if (!o) continue;
      cache_.poser(lot[i], o->sb, o->generation);
    }
  }
}

base::Result<formatter> engine::currentFormatter() {
  auto [sb, addr] = etat();
  if (sb == nullptr) return base::Fail(ErrNotMounted);
  // The key follows the generation of the mounted superblock, not the provider's current one, so
  // key and recorded generation agree.
  VELMORFS_ASSIGN_OR_RETURN(base::Secret cle, cfg().Keys->TreeKey(sb->TreeGeneration));
  return formatter(cfg(), std::move(cle), sb->TreeGeneration, &fileBlocs());
}

}  // namespace velmorfs::volume
