/*
 * Holds blocks in memory until the store has accepted them. Blocks join at the back of blocs_, and
 * those marked in donnees_ are data while the rest count as structure. Data leaves in batches once
 * a threshold is reached, in the background if the capabilities allow it, and structure leaves
 * when the whole queue is sent. Uploads work on a snapshot with mu_ released, and sent blocks are
 * removed only after their batch succeeds, so a failed one can be sent again. Around a
 * publication, candidats and mettreDeCote set classed blocks apart, then remettre requeues them or
 * oublierRetenus drops them.
 */
#include "volume/write_queue.h"

#include <algorithm>

#include "block/block.h"
#include "volume/errors.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

int64_t taille(const blockQueue& b) { return static_cast<int64_t>(b.raw.size()); }

}  // namespace

fileEcriture::fileEcriture(cacheStructure* structure, UploadHook surEnvoi,
                           capabilityQueue capabilities)
    : structure_(structure),
      recents_(capabilities.recents),
      surEnvoi_(std::move(surEnvoi)),
      capabilities_(capabilities),
      buffers_(block::kSealedSize, kKeptBuffers),
      sends_(capabilities.batchesInProgress) {}

fileEcriture::~fileEcriture() {
  std::unique_lock lock(mu_);
  waitLocked(lock);
}

// --- Queueing and snapshots -------------------------------------------------

void fileEcriture::indexerLocked(const blockQueue& b) {
  parAdresse_.insert_or_assign(base::ToString(b.addr), b.raw);
}

// Undoes all the accounting of a queued block but leaves it in blocs_. Callers pass the queue's
// own element, so they must erase it after this call, not before. Dropping the address from
// donnees_ and enCours_ together keeps the second a subset of the first, which launchData's
// subtraction needs.
void fileEcriture::desindexerLocked(const blockQueue& b) {
  octets_ -= taille(b);
  EraseAddress(classes_, b.addr);
  EraseAddress(donnees_, b.addr);
  EraseAddress(enCours_, b.addr);
  EraseAddress(parAdresse_, b.addr);
}

void fileEcriture::ajouterClasse(store::Block bloc, uint8_t infoClass) {
  blockQueue b{std::move(bloc.Addr), std::move(bloc.Raw)};
  std::scoped_lock lock(mu_);
  octets_ += taille(b);
  indexerLocked(b);
  // The class entry is what makes a block eligible for mettreDeCote; kNoClass adds none.
  if (infoClass != kNoClass) classes_.insert_or_assign(base::ToString(b.addr), infoClass);
  blocs_.push_back(std::move(b));
}

void fileEcriture::marquerDonnee(base::ByteView adresse) {
  std::scoped_lock lock(mu_);
  // Only a queued block can be marked, so that the structure count holds.
  if (parAdresse_.contains(base::AsText(adresse))) donnees_.insert(base::ToString(adresse));
}

batchFile fileEcriture::lot() const {
  std::scoped_lock lock(mu_);
  return batchFile{std::vector<blockQueue>(blocs_.begin(), blocs_.end()), octets_};
}

batchFile fileEcriture::lotDonnees() const {
  std::scoped_lock lock(mu_);
  batchFile l;
  for (const blockQueue& b : blocs_) {
    if (!donnees_.contains(base::AsText(b.addr))) continue;
    l.octets += taille(b);
    l.blocs.push_back(b);
  }
  return l;
}

// The predicate runs under mu_, which is not recursive, so it must not call back into the queue.
batchFile fileEcriture::lotSelectif(const std::function<bool(base::ByteView)>& accepted) const {
  std::scoped_lock lock(mu_);
  batchFile l;
  for (const blockQueue& b : blocs_) {
    if (!accepted(b.addr)) continue;
    l.octets += taille(b);
    l.blocs.push_back(b);
  }
  return l;
}

// Takes up to n blocks off the front. envoyerFile counts on new blocks joining at the back: if 3
// were sent and 2 arrived during the upload, the first 3 are the ones to remove, provided nothing
// else left the front meanwhile.
void fileEcriture::retirer(size_t n) {
  std::scoped_lock lock(mu_);
  for (; n > 0 && !blocs_.empty(); --n) {
    desindexerLocked(blocs_.front());
    blocs_.pop_front();
  }
}

void fileEcriture::retirerBlocs(std::span<const blockQueue> list) {
  if (list.empty()) return;
  // Matched by address because data blocks stand among structure blocks. The set holds views into
  // list, which must outlive the loop.
  std::unordered_set<std::string_view> leaving;
  for (const blockQueue& b : list) leaving.insert(base::AsText(b.addr));
  std::scoped_lock lock(mu_);
  for (auto it = blocs_.begin(); it != blocs_.end();) {
    if (leaving.contains(base::AsText(it->addr))) {
      desindexerLocked(*it);
      it = blocs_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- Queries ----------------------------------------------------------------

std::optional<base::SharedBytes> fileEcriture::chercher(base::ByteView adresse) const {
  const std::string_view k = base::AsText(adresse);
  std::scoped_lock lock(mu_);
  if (auto it = parAdresse_.find(k); it != parAdresse_.end()) return it->second;
  // Blocks set aside have left parAdresse_, and forgotten ones remain for a while in the two
  // generations of cimetiere_, so both stay readable.
  for (const blockQueue& b : retenus_) {
    if (std::ranges::equal(b.addr, adresse)) return b.raw;
  }
  for (const auto& generation : cimetiere_) {
    if (auto it = generation.find(k); it != generation.end()) return it->second;
  }
  return std::nullopt;
}

// Counts data at its real size and structure as an estimate, kSealedSize per block up to
// kEstimatedStructure blocks. With two data blocks of 100 bytes and no structure the answer is
// 200.
int64_t fileEcriture::octetsEnAttente() const {
  std::scoped_lock lock(mu_);
  int64_t donnees = 0;
  for (const std::string& k : donnees_) {
    if (auto it = parAdresse_.find(k); it != parAdresse_.end())
      donnees += static_cast<int64_t>(it->second.size());
  }
  const size_t structure = std::min(blocs_.size() - donnees_.size(), kEstimatedStructure);
  return donnees + static_cast<int64_t>(structure * block::kSealedSize);
}

size_t fileEcriture::nombreDonnees() const {
  std::scoped_lock lock(mu_);
  return donnees_.size();
}

size_t fileEcriture::structureEnFile() const {
  std::scoped_lock lock(mu_);
  return blocs_.size() - donnees_.size();
}

bool fileEcriture::vide() const {
  std::scoped_lock lock(mu_);
  return blocs_.empty();
}

// --- Upload accounting --------------------------------------------------------

void fileEcriture::noterEnvoi(const base::Error& err, int64_t octets) {
  if (EstRefusPlace(err)) {
    std::scoped_lock lock(mu_);
    refus_ = err;
  }
  // Called with mu_ released, so the hook may use the queue.
  if (surEnvoi_) surEnvoi_(err, octets);
}

base::Error fileEcriture::prendreRefus() {
  std::scoped_lock lock(mu_);
  return std::exchange(refus_, base::Error());
}

// Records which data blocks the store accepted, judged by the marks in donnees_; it must therefore
// run before the blocks leave the queue.
void fileEcriture::noterDonneesEnvoyees(std::span<const blockQueue> list,
                                        std::span<const base::Error> errors) {
  std::scoped_lock lock(mu_);
  const size_t n = std::min(list.size(), errors.size());
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) continue;
    if (!donnees_.contains(base::AsText(list[i].addr))) continue;
    if (envoyesDeborde_) return;
    // Past the limit the list would be incomplete, so it is emptied and only the overflow is
    // remembered. With a limit of 2, the third accepted data block clears the two recorded ones.
    if (envoyes_.size() >= capabilities_.envoyes) {
      envoyes_.clear();
      envoyesDeborde_ = true;
      return;
    }
    envoyes_.insert(base::ToString(list[i].addr));
  }
}

void fileEcriture::oublierEnvoyes() {
  std::scoped_lock lock(mu_);
  envoyes_.clear();
  envoyesDeborde_ = false;
}

// Waits for the running batches so that their addresses are included. A true flag means the list
// overflowed and is empty for that reason, not that nothing was sent.
std::pair<std::vector<store::Address>, bool> fileEcriture::prendreEnvoyes() {
  std::unique_lock lock(mu_);
  waitLocked(lock);
  std::vector<store::Address> adresses;
  adresses.reserve(envoyes_.size());
  for (const std::string& k : envoyes_) adresses.emplace_back(k.begin(), k.end());
  envoyes_.clear();
  return {std::move(adresses), std::exchange(envoyesDeborde_, false)};
}

void fileEcriture::abandonner() {
  std::unique_lock lock(mu_);
  // A batch still running would change the accounting after it was cleared. Once all have ended,
  // finishBatch has already emptied enCours_, which is why it is not cleared below.
  waitLocked(lock);
  failedBatch_ = false;
  blocs_.clear();
  retenus_.clear();
  octets_ = 0;
  classes_.clear();
  donnees_.clear();
  parAdresse_.clear();
  refus_ = base::Error();
}

// --- Pruning of a publication -------------------------------------------------

void fileEcriture::remettreLocked() {
  for (blockQueue& b : retenus_) {
    // mettreDeCote took the bytes and the index entry away, so both are restored here; the class
    // was kept all along. The block rejoins at the back, not at its former place.
    octets_ += taille(b);
    indexerLocked(b);
    blocs_.push_back(std::move(b));
  }
  retenus_.clear();
}

std::unordered_map<std::string, uint8_t> fileEcriture::candidats() {
  std::scoped_lock lock(mu_);
  // Blocks still set aside from an earlier pruning come back first, so they are judged again with
  // the rest.
  remettreLocked();
  std::unordered_map<std::string, uint8_t> c;
  for (const blockQueue& b : blocs_) {
    if (auto it = classes_.find(base::AsText(b.addr)); it != classes_.end()) {
      c.emplace(it->first, it->second);
    }
  }
  return c;
}

std::pair<size_t, int64_t> fileEcriture::mettreDeCote(
    const std::function<bool(base::ByteView)>& kept) {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  int64_t total = 0;
  for (auto it = blocs_.begin(); it != blocs_.end();) {
    // Blocks without a class stay queued whatever kept would say. The predicate runs under mu_ and
    // must not call the queue.
    if (!classes_.contains(base::AsText(it->addr)) || kept(it->addr)) {
      ++it;
      continue;
    }
    ++n;
    total += taille(*it);
    octets_ -= taille(*it);
    EraseAddress(parAdresse_, it->addr);
    retenus_.push_back(std::move(*it));
    it = blocs_.erase(it);
  }
  return {n, total};
}

void fileEcriture::remettre() {
  std::scoped_lock lock(mu_);
  remettreLocked();
}

void fileEcriture::oublierRetenus() {
  std::scoped_lock lock(mu_);
  AddressMap<base::SharedBytes> fresh;
  for (const blockQueue& b : retenus_) {
    EraseAddress(classes_, b.addr);
    if (fresh.size() < capabilities_.cimetiere) fresh.emplace(base::ToString(b.addr), b.raw);
  }
  retenus_.clear();
  // Contents stay findable through one more call and vanish at the next: a block forgotten in call
  // 1 moves to the second generation in call 2 and is dropped in call 3. Blocks beyond the size
  // limit are not kept at all.
  cimetiere_[1] = std::move(cimetiere_[0]);
  cimetiere_[0] = std::move(fresh);
}

// --- Uploads ------------------------------------------------------------------

base::Error fileEcriture::envoyerFile(const base::Context& ctx, store::Store& st) {
  // What a batch failed to store is still queued, and goes now.
  waitSends();
  const batchFile l = lot();
  if (l.blocs.empty()) return {};
  // A failure leaves the whole snapshot queued, including any blocks the store did accept, and the
  // next attempt sends them all again.
  VELMORFS_TRY(envoyerLot(ctx, st, l));
  retirer(l.blocs.size());
  storedData();
  return {};
}

base::Error fileEcriture::envoyerDonnees(const base::Context& ctx, store::Store& st) {
  // Blocks of a running batch are still marked in donnees_, so without this wait they would be
  // sent a second time.
  waitSends();
  const batchFile l = lotDonnees();
  if (l.blocs.empty()) return {};
  VELMORFS_TRY(envoyerLot(ctx, st, l));
  retirerBlocs(l.blocs);
  storedData();
  return {};
}

void fileEcriture::storedData() {
  std::scoped_lock lock(mu_);
  failedBatch_ = false;
}

// Sends one snapshot and succeeds only if every block was stored. It leaves the queue itself
// alone: removal is up to the caller. Call it without mu_, which the accounting methods take.
base::Error fileEcriture::envoyerLot(const base::Context& ctx, store::Store& st,
                                     const batchFile& l) {
  std::vector<store::Block> send;
  send.reserve(l.blocs.size());
  // The queue's own bytes: nothing is copied.
  for (const blockQueue& b : l.blocs) send.push_back(store::Block{b.addr, b.raw});

  store::PutBatchResult res = st.PutBatch(ctx, send);
  if (!res.Err && res.Entries.size() != send.size()) {
    // Without one answer per block, nothing can be counted as stored.
    res.Err = base::Errorf("{}: {} reponses pour {} blocs", ErrBatchReply, res.Entries.size(),
                           send.size());
  }
  if (res.Err) {
    noterEnvoi(res.Err, 0);
    return base::Errorf("volume: envoi du lot: {}", res.Err);
  }
  // Done before looking for failures, since blocks accepted within a batch that fails are in the
  // store all the same.
  noterDonneesEnvoyees(l.blocs, res.Entries);

  // The first space refusal wins, else the first failure.
  size_t chosen = res.Entries.size();
  for (size_t i = 0; i < res.Entries.size(); ++i) {
    const base::Error& e = res.Entries[i];
    if (!e) continue;
    // The size of Entries stands for no failure yet. If entry 1 fails for another reason and
    // entries 2 and 3 are space refusals, the choice moves from 1 to 2 and stays there, and the
    // message names block 3.
    if (chosen == res.Entries.size() || (EstRefusPlace(e) && !EstRefusPlace(res.Entries[chosen]))) {
      chosen = i;
    }
  }
  if (chosen == res.Entries.size()) {
    noterEnvoi({}, l.octets);
    tracerLot(l.blocs.size(), l.octets);
    return {};
  }
  noterEnvoi(res.Entries[chosen], 0);
  return base::Errorf("volume: bloc {} sur {} du lot: {}", chosen + 1, send.size(),
                      res.Entries[chosen]);
}

// Too much structure sends the whole queue while the caller waits; otherwise only the data
// threshold is looked at.
base::Error fileEcriture::applyThresholds(const base::Context& ctx, store::Store& st) {
  if (const size_t structure = structureEnFile(); structure >= kStructureCap) {
    traceQueueCap(structure);
    return envoyerFile(ctx, st);
  }
  return launchData(ctx, st);
}

base::Error fileEcriture::launchData(const base::Context& ctx, store::Store& st) {
  std::unique_lock lock(mu_);
  // Data already in a running batch does not count again towards the threshold. The unsigned
  // difference cannot wrap, because enCours_ holds only addresses that are also in donnees_.
  if (donnees_.size() - enCours_.size() < kDataThreshold) return {};
  if (capabilities_.batchesInProgress == 0) {
    lock.unlock();
    return envoyerDonnees(ctx, st);
  }
  // Back-pressure: what waits in memory stays bounded by the batches under
  // way and one threshold's worth.
  finishedBatch_.wait(lock, [&] { return batchesInProgress_ < capabilities_.batchesInProgress; });
  if (failedBatch_) {
    // The store failed a batch: the writer waits for it again, and its
    // write fails while the store does.
    lock.unlock();
    return envoyerDonnees(ctx, st);
  }
  // Taken under the same lock as the checks above, so two writers cannot pick the same blocks. The
  // batch is shared because the fallback below still needs it when the task could not start.
  auto l = std::make_shared<numberedBatch>(takeLocked());
  lock.unlock();

  // The batch outlives the writer's call: it keeps the context's values,
  // not its end.
  base::Context c = base::WithoutCancel(ctx);
  // An error from Go means the task did not start, so finishBatch runs once either way; without it
  // the batch would count as in progress and block every wait.
  if (sends_.Go([this, &st, l, c = std::move(c)] { finishBatch(*l, envoyerLot(c, st, l->lot)); })) {
    // No thread to spare: the writer sends it and waits.
    const base::Error err = envoyerLot(ctx, st, l->lot);
    finishBatch(*l, err);
    return err;
  }
  return {};
}

// Collects the data that no running batch holds and registers the batch. Its blocks stay in
// blocs_, still readable, and enCours_ keeps the next batch from taking them again. Numbers start
// at 1 and only grow.
fileEcriture::numberedBatch fileEcriture::takeLocked() {
  numberedBatch l{.number = ++launchedBatches_, .lot = {}};
  for (const blockQueue& b : blocs_) {
    const std::string_view k = base::AsText(b.addr);
    if (!donnees_.contains(k) || enCours_.contains(k)) continue;
    l.lot.octets += taille(b);
    l.lot.blocs.push_back(b);
    enCours_.emplace(k);
  }
  numbersInProgress_.insert(l.number);
  ++batchesInProgress_;
  return l;
}

// Prepares the data upload of a closing descriptor. Nothing is returned when background batches
// are disabled or an earlier failure has yet to be made good.
std::optional<fileEcriture::closingBatch> fileEcriture::takeData() {
  std::scoped_lock lock(mu_);
  if (capabilities_.batchesInProgress == 0 || failedBatch_) return std::nullopt;
  closingBatch f;
  // Its blocks are in memory already: no back-pressure here.
  if (donnees_.size() > enCours_.size()) f.lot = takeLocked();
  // Read after takeLocked, so that the new batch is covered too. Together with the failure count
  // it marks the point sendClosing compares against.
  f.dernier = launchedBatches_;
  f.failures = failedBatches_;
  return f;
}

bool fileEcriture::sendClosing(const base::Context& ctx, store::Store& st, const closingBatch& f) {
  if (f.lot.has_value()) finishBatch(*f.lot, envoyerLot(ctx, st, f.lot->lot));
  std::unique_lock lock(mu_);
  // Waits only for batches up to dernier: if 5 is the last one recorded, a batch 6 launched later
  // does not delay the close. The set is ordered, so its first number is the oldest batch still
  // running.
  finishedBatch_.wait(
      lock, [&] { return numbersInProgress_.empty() || *numbersInProgress_.begin() > f.dernier; });
  // The count covers all batches, so a later one failing in the meantime also gives false; true
  // means that none failed since takeData.
  return failedBatches_ == f.failures;
}

// Ends a batch begun by takeLocked, and must run exactly once for each. On failure its blocks stay
// queued and leave enCours_, so they can be taken again.
void fileEcriture::finishBatch(const numberedBatch& l, const base::Error& err) {
  {
    std::scoped_lock lock(mu_);
    // Views of the batch's own addresses, which outlive this call.
    std::unordered_set<std::string_view> gone;
    for (const blockQueue& b : l.lot.blocs) {
      EraseAddress(enCours_, b.addr);
      if (!err) gone.insert(base::AsText(b.addr));
    }
    // Stored: the blocks leave the queue, wherever they stand in it (the
    // writer may have queued others meanwhile, or taken some back).
    for (auto it = blocs_.begin(); !gone.empty() && it != blocs_.end();) {
      if (gone.erase(base::AsText(it->addr)) != 0) {
        desindexerLocked(*it);
        it = blocs_.erase(it);
      } else {
        ++it;
      }
    }
    if (err) {
      // The flag stops background sending until storedData or abandonner clears it, while the
      // count never goes back, so sendClosing notices a failure even after the flag is cleared.
      failedBatch_ = true;
      ++failedBatches_;
    }
    numbersInProgress_.erase(l.number);
    --batchesInProgress_;
  }
  finishedBatch_.notify_all();
}

// The wait releases mu_ while it sleeps, so callers must not rely on queue state they read before
// it.
void fileEcriture::waitLocked(std::unique_lock<std::mutex>& lock) {
  finishedBatch_.wait(lock, [&] { return batchesInProgress_ == 0; });
}

void fileEcriture::waitSends() {
  std::unique_lock lock(mu_);
  waitLocked(lock);
}

size_t fileEcriture::batchesInProgress() const {
  std::scoped_lock lock(mu_);
  return batchesInProgress_;
}

}  // namespace velmorfs::volume
