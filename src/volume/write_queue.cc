#include "volume/write_queue.h"

#include <algorithm>

#include "block/block.h"
#include "volume/errors.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

int64_t taille(const blocFile& b) { return static_cast<int64_t>(b.raw.size()); }

}  // namespace

fileEcriture::fileEcriture(cacheStructure* structure, SurEnvoi surEnvoi, CapacitesFile capacites)
    : structure_(structure),
      recents_(capacites.recents),
      surEnvoi_(std::move(surEnvoi)),
      capacites_(capacites),
      tampons_(block::kSealedSize, kTamponsGardes),
      envois_(capacites.lotsEnCours) {}

fileEcriture::~fileEcriture() {
  std::unique_lock lock(mu_);
  attendreLocked(lock);
}

// --- Queueing and snapshots -------------------------------------------------

void fileEcriture::indexerLocked(const blocFile& b) {
  parAdresse_.insert_or_assign(base::ToString(b.addr), b.raw);
}

void fileEcriture::desindexerLocked(const blocFile& b) {
  octets_ -= taille(b);
  EraseAddress(classes_, b.addr);
  EraseAddress(donnees_, b.addr);
  EraseAddress(enCours_, b.addr);
  EraseAddress(parAdresse_, b.addr);
}

void fileEcriture::ajouterClasse(store::Block bloc, uint8_t classe) {
  blocFile b{std::move(bloc.Addr), std::move(bloc.Raw)};
  std::scoped_lock lock(mu_);
  octets_ += taille(b);
  indexerLocked(b);
  if (classe != kClasseAucune) classes_.insert_or_assign(base::ToString(b.addr), classe);
  blocs_.push_back(std::move(b));
}

void fileEcriture::marquerDonnee(base::ByteView adresse) {
  std::scoped_lock lock(mu_);
  // Only a queued block can be marked, so that the structure count holds.
  if (parAdresse_.contains(base::AsText(adresse))) donnees_.insert(base::ToString(adresse));
}

lotFile fileEcriture::lot() const {
  std::scoped_lock lock(mu_);
  return lotFile{std::vector<blocFile>(blocs_.begin(), blocs_.end()), octets_};
}

lotFile fileEcriture::lotDonnees() const {
  std::scoped_lock lock(mu_);
  lotFile l;
  for (const blocFile& b : blocs_) {
    if (!donnees_.contains(base::AsText(b.addr))) continue;
    l.octets += taille(b);
    l.blocs.push_back(b);
  }
  return l;
}

lotFile fileEcriture::lotSelectif(const std::function<bool(base::ByteView)>& accepte) const {
  std::scoped_lock lock(mu_);
  lotFile l;
  for (const blocFile& b : blocs_) {
    if (!accepte(b.addr)) continue;
    l.octets += taille(b);
    l.blocs.push_back(b);
  }
  return l;
}

void fileEcriture::retirer(size_t n) {
  std::scoped_lock lock(mu_);
  for (; n > 0 && !blocs_.empty(); --n) {
    desindexerLocked(blocs_.front());
    blocs_.pop_front();
  }
}

void fileEcriture::retirerBlocs(std::span<const blocFile> liste) {
  if (liste.empty()) return;
  std::unordered_set<std::string_view> partants;
  for (const blocFile& b : liste) partants.insert(base::AsText(b.addr));
  std::scoped_lock lock(mu_);
  for (auto it = blocs_.begin(); it != blocs_.end();) {
    if (partants.contains(base::AsText(it->addr))) {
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
  for (const blocFile& b : retenus_) {
    if (std::ranges::equal(b.addr, adresse)) return b.raw;
  }
  for (const auto& generation : cimetiere_) {
    if (auto it = generation.find(k); it != generation.end()) return it->second;
  }
  return std::nullopt;
}

int64_t fileEcriture::octetsEnAttente() const {
  std::scoped_lock lock(mu_);
  int64_t donnees = 0;
  for (const std::string& k : donnees_) {
    if (auto it = parAdresse_.find(k); it != parAdresse_.end())
      donnees += static_cast<int64_t>(it->second.size());
  }
  const size_t structure = std::min(blocs_.size() - donnees_.size(), kStructureEstimee);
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
  if (surEnvoi_) surEnvoi_(err, octets);
}

base::Error fileEcriture::prendreRefus() {
  std::scoped_lock lock(mu_);
  return std::exchange(refus_, base::Error());
}

void fileEcriture::noterDonneesEnvoyees(std::span<const blocFile> liste,
                                        std::span<const base::Error> erreurs) {
  std::scoped_lock lock(mu_);
  const size_t n = std::min(liste.size(), erreurs.size());
  for (size_t i = 0; i < n; ++i) {
    if (erreurs[i]) continue;
    if (!donnees_.contains(base::AsText(liste[i].addr))) continue;
    if (envoyesDeborde_) return;
    if (envoyes_.size() >= capacites_.envoyes) {
      envoyes_.clear();
      envoyesDeborde_ = true;
      return;
    }
    envoyes_.insert(base::ToString(liste[i].addr));
  }
}

void fileEcriture::oublierEnvoyes() {
  std::scoped_lock lock(mu_);
  envoyes_.clear();
  envoyesDeborde_ = false;
}

std::pair<std::vector<store::Address>, bool> fileEcriture::prendreEnvoyes() {
  std::unique_lock lock(mu_);
  attendreLocked(lock);
  std::vector<store::Address> adresses;
  adresses.reserve(envoyes_.size());
  for (const std::string& k : envoyes_) adresses.emplace_back(k.begin(), k.end());
  envoyes_.clear();
  return {std::move(adresses), std::exchange(envoyesDeborde_, false)};
}

void fileEcriture::abandonner() {
  std::unique_lock lock(mu_);
  attendreLocked(lock);
  lotEchoue_ = false;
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
  for (blocFile& b : retenus_) {
    octets_ += taille(b);
    indexerLocked(b);
    blocs_.push_back(std::move(b));
  }
  retenus_.clear();
}

std::unordered_map<std::string, uint8_t> fileEcriture::candidats() {
  std::scoped_lock lock(mu_);
  remettreLocked();
  std::unordered_map<std::string, uint8_t> c;
  for (const blocFile& b : blocs_) {
    if (auto it = classes_.find(base::AsText(b.addr)); it != classes_.end()) {
      c.emplace(it->first, it->second);
    }
  }
  return c;
}

std::pair<size_t, int64_t> fileEcriture::mettreDeCote(
    const std::function<bool(base::ByteView)>& garde) {
  std::scoped_lock lock(mu_);
  size_t n = 0;
  int64_t total = 0;
  for (auto it = blocs_.begin(); it != blocs_.end();) {
    if (!classes_.contains(base::AsText(it->addr)) || garde(it->addr)) {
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
  AddressMap<base::SharedBytes> nouvelle;
  for (const blocFile& b : retenus_) {
    EraseAddress(classes_, b.addr);
    if (nouvelle.size() < capacites_.cimetiere) nouvelle.emplace(base::ToString(b.addr), b.raw);
  }
  retenus_.clear();
  cimetiere_[1] = std::move(cimetiere_[0]);
  cimetiere_[0] = std::move(nouvelle);
}

// --- Uploads ------------------------------------------------------------------

base::Error fileEcriture::envoyerFile(const base::Context& ctx, store::Store& st) {
  // What a batch failed to store is still queued, and goes now.
  attendreEnvois();
  const lotFile l = lot();
  if (l.blocs.empty()) return {};
  VELMORFS_TRY(envoyerLot(ctx, st, l));
  retirer(l.blocs.size());
  donneesStockees();
  return {};
}

base::Error fileEcriture::envoyerDonnees(const base::Context& ctx, store::Store& st) {
  attendreEnvois();
  const lotFile l = lotDonnees();
  if (l.blocs.empty()) return {};
  VELMORFS_TRY(envoyerLot(ctx, st, l));
  retirerBlocs(l.blocs);
  donneesStockees();
  return {};
}

void fileEcriture::donneesStockees() {
  std::scoped_lock lock(mu_);
  lotEchoue_ = false;
}

base::Error fileEcriture::envoyerLot(const base::Context& ctx, store::Store& st, const lotFile& l) {
  std::vector<store::Block> envoi;
  envoi.reserve(l.blocs.size());
  // The queue's own bytes: nothing is copied.
  for (const blocFile& b : l.blocs) envoi.push_back(store::Block{b.addr, b.raw});

  store::PutBatchResult res = st.PutBatch(ctx, envoi);
  if (!res.Err && res.Entries.size() != envoi.size()) {
    // Without one answer per block, nothing can be counted as stored.
    res.Err = base::Errorf("{}: {} reponses pour {} blocs", ErrReponseLot, res.Entries.size(),
                           envoi.size());
  }
  if (res.Err) {
    noterEnvoi(res.Err, 0);
    return base::Errorf("volume: envoi du lot: {}", res.Err);
  }
  noterDonneesEnvoyees(l.blocs, res.Entries);

  // The first space refusal wins, else the first failure.
  size_t choisi = res.Entries.size();
  for (size_t i = 0; i < res.Entries.size(); ++i) {
    const base::Error& e = res.Entries[i];
    if (!e) continue;
    if (choisi == res.Entries.size() || (EstRefusPlace(e) && !EstRefusPlace(res.Entries[choisi]))) {
      choisi = i;
    }
  }
  if (choisi == res.Entries.size()) {
    noterEnvoi({}, l.octets);
    tracerLot(l.blocs.size(), l.octets);
    return {};
  }
  noterEnvoi(res.Entries[choisi], 0);
  return base::Errorf("volume: bloc {} sur {} du lot: {}", choisi + 1, envoi.size(),
                      res.Entries[choisi]);
}

base::Error fileEcriture::appliquerSeuils(const base::Context& ctx, store::Store& st) {
  if (const size_t structure = structureEnFile(); structure >= kPlafondStructure) {
    tracerFilePlafond(structure);
    return envoyerFile(ctx, st);
  }
  return lancerDonnees(ctx, st);
}

base::Error fileEcriture::lancerDonnees(const base::Context& ctx, store::Store& st) {
  std::unique_lock lock(mu_);
  if (donnees_.size() - enCours_.size() < kSeuilDonnees) return {};
  if (capacites_.lotsEnCours == 0) {
    lock.unlock();
    return envoyerDonnees(ctx, st);
  }
  // Back-pressure: what waits in memory stays bounded by the batches under
  // way and one threshold's worth.
  lotTermine_.wait(lock, [&] { return lotsEnCours_ < capacites_.lotsEnCours; });
  if (lotEchoue_) {
    // The store failed a batch: the writer waits for it again, and its
    // write fails while the store does.
    lock.unlock();
    return envoyerDonnees(ctx, st);
  }
  auto l = std::make_shared<lotNumerote>(prendreLocked());
  lock.unlock();

  // The batch outlives the writer's call: it keeps the context's values,
  // not its end.
  base::Context c = base::WithoutCancel(ctx);
  if (envois_.Go(
          [this, &st, l, c = std::move(c)] { terminerLot(*l, envoyerLot(c, st, l->lot)); })) {
    // No thread to spare: the writer sends it and waits.
    const base::Error err = envoyerLot(ctx, st, l->lot);
    terminerLot(*l, err);
    return err;
  }
  return {};
}

fileEcriture::lotNumerote fileEcriture::prendreLocked() {
  lotNumerote l{.numero = ++lotsLances_, .lot = {}};
  for (const blocFile& b : blocs_) {
    const std::string_view k = base::AsText(b.addr);
    if (!donnees_.contains(k) || enCours_.contains(k)) continue;
    l.lot.octets += taille(b);
    l.lot.blocs.push_back(b);
    enCours_.emplace(k);
  }
  numerosEnCours_.insert(l.numero);
  ++lotsEnCours_;
  return l;
}

std::optional<fileEcriture::lotFermeture> fileEcriture::prendreDonnees() {
  std::scoped_lock lock(mu_);
  if (capacites_.lotsEnCours == 0 || lotEchoue_) return std::nullopt;
  lotFermeture f;
  // Its blocks are in memory already: no back-pressure here.
  if (donnees_.size() > enCours_.size()) f.lot = prendreLocked();
  f.dernier = lotsLances_;
  f.echecs = lotsEchoues_;
  return f;
}

bool fileEcriture::envoyerFermeture(const base::Context& ctx, store::Store& st,
                                    const lotFermeture& f) {
  if (f.lot.has_value()) terminerLot(*f.lot, envoyerLot(ctx, st, f.lot->lot));
  std::unique_lock lock(mu_);
  lotTermine_.wait(lock,
                   [&] { return numerosEnCours_.empty() || *numerosEnCours_.begin() > f.dernier; });
  return lotsEchoues_ == f.echecs;
}

void fileEcriture::terminerLot(const lotNumerote& l, const base::Error& err) {
  {
    std::scoped_lock lock(mu_);
    // Views of the batch's own addresses, which outlive this call.
    std::unordered_set<std::string_view> partis;
    for (const blocFile& b : l.lot.blocs) {
      EraseAddress(enCours_, b.addr);
      if (!err) partis.insert(base::AsText(b.addr));
    }
    // Stored: the blocks leave the queue, wherever they stand in it (the
    // writer may have queued others meanwhile, or taken some back).
    for (auto it = blocs_.begin(); !partis.empty() && it != blocs_.end();) {
      if (partis.erase(base::AsText(it->addr)) != 0) {
        desindexerLocked(*it);
        it = blocs_.erase(it);
      } else {
        ++it;
      }
    }
    if (err) {
      lotEchoue_ = true;
      ++lotsEchoues_;
    }
    numerosEnCours_.erase(l.numero);
    --lotsEnCours_;
  }
  lotTermine_.notify_all();
}

void fileEcriture::attendreLocked(std::unique_lock<std::mutex>& lock) {
  lotTermine_.wait(lock, [&] { return lotsEnCours_ == 0; });
}

void fileEcriture::attendreEnvois() {
  std::unique_lock lock(mu_);
  attendreLocked(lock);
}

size_t fileEcriture::lotsEnCours() const {
  std::scoped_lock lock(mu_);
  return lotsEnCours_;
}

}  // namespace velmorfs::volume
