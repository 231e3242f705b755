#include "volume/trace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "base/repeat_limit.h"
#include "volume/errors.h"

namespace velmorfs::volume {

namespace {

bool variableNonVide(const char* nom) {
  const char* v = std::getenv(nom);
  return v != nullptr && v[0] != '\0';
}

std::atomic<bool>& interrupteurPerf() {
  static std::atomic<bool> actif{variableNonVide("VELMORFS_PERF")};
  return actif;
}

// Reads the switch while the program starts, not at the first trace.
[[maybe_unused]] const bool perfLuAuDemarrage = interrupteurPerf().load();

// Process-wide counters.
std::atomic<uint64_t> lecturesStructureTotal{0};
std::atomic<uint64_t> flushesRecus{0};
std::atomic<uint64_t> sansEffetTotal{0};

// The key under which a context carries its cause.
struct cleCause {
  std::string cause;
};

base::Duration arrondiMicro(base::Duration d) {
  using std::chrono::microseconds;
  const int64_t m = std::chrono::duration_cast<base::Duration>(microseconds(1)).count();
  const int64_t n = d.count();
  int64_t r = n % m;
  if (n < 0) {
    r = -r;
    if (r + r < m) return base::Duration(n + r);
    return base::Duration(n - m + r);
  }
  if (r + r < m) return base::Duration(n - r);
  if (n > std::numeric_limits<int64_t>::max() - (m - r)) {
    return base::Duration(std::numeric_limits<int64_t>::max());
  }
  return base::Duration(n + m - r);
}

}  // namespace

// --- Switches -------------------------------------------------------------

bool PerfActif() { return interrupteurPerf().load(std::memory_order_relaxed); }

bool DiffActif() { return variableNonVide("VELMORFS_DIFF_LOG"); }

PerfPourTests::PerfPourTests(bool actif) : precedent_(interrupteurPerf().exchange(actif)) {}

PerfPourTests::~PerfPourTests() { interrupteurPerf().store(precedent_); }

// --- Cause tags -----------------------------------------------------------

base::Context AvecCause(const base::Context& ctx, std::string cause) {
  if (!PerfActif()) return ctx;
  return base::WithValue(ctx, cleCause{std::move(cause)});
}

std::string CauseDe(const base::Context& ctx) {
  if (const cleCause* c = ctx.Value<cleCause>()) return c->cause;
  return "flush";
}

// --- Process counters -----------------------------------------------------

void NoterFlushRecu() {
  if (!PerfActif()) return;
  const uint64_t n = flushesRecus.fetch_add(1) + 1;
  base::Log("[perf] smb-flush recu — n°{}", n);
}

void NoterSansEffet(std::string_view label) {
  if (!PerfActif()) return;
  const uint64_t n = sansEffetTotal.fetch_add(1) + 1;
  base::Log("[perf] {} sans effet — n°{}", label, n);
}

void compterLectureStructure() {
  if (PerfActif()) lecturesStructureTotal.fetch_add(1);
}

uint64_t lecturesStructure() { return lecturesStructureTotal.load(); }

// --- Formatting -----------------------------------------------------------

std::string dureeTexte(base::Duration d) { return base::FormatDuration(arrondiMicro(d)); }

std::string adresseCourte(base::ByteView adresse) {
  return base::Hex(adresse.first(std::min<size_t>(adresse.size(), 8)));
}

// --- Trace lines ----------------------------------------------------------

void tracerLot(size_t blocs, int64_t octets) {
  if (!PerfActif() || blocs == 0) return;
  base::Log("[perf] lot — {} blocs, {} Kio", blocs, octets / 1024);
}

void tracerElagage(size_t blocs, int64_t octets) {
  if (!PerfActif() || blocs == 0) return;
  base::Log("[perf] elagage — {} blocs ecartes, {} Kio", blocs, octets / 1024);
}

void tracerJournalAJour(std::string_view cause) {
  if (!PerfActif()) return;
  base::Log("[perf] journal deja a jour {}", cause);
}

void tracerRacineRechargee(base::ByteView adresse) {
  if (!PerfActif()) return;
  base::Log("[velmorfs] racine rechargee: {}", adresseCourte(adresse));
}

void tracerReveilNonEmis(const base::Error& err) {
  if (!PerfActif()) return;
  base::Log("[velmorfs] reveil non emis: {}", err);
}

void tracerCacheStructure(uint64_t succes, uint64_t manques, size_t entrees) {
  if (!PerfActif() || succes + manques == 0) return;
  const double taux = static_cast<double>(succes) * 100.0 / static_cast<double>(succes + manques);
  base::Log("[perf] cache structure — {} succes, {} manques ({:.1f} %), {} entrees", succes,
            manques, taux, entrees);
}

void tracerCommit(const MesuresCommit& m) {
  if (!PerfActif()) return;
  base::Log(
      "[perf]   commit — ref {}, ascend {}, superbloc {}, cas {}, relecture {} | pages {}, niveaux "
      "{}, "
      "partagees {}, rejeux {}",
      dureeTexte(m.ref), dureeTexte(m.ascend), dureeTexte(m.superbloc), dureeTexte(m.cas),
      dureeTexte(m.relecture), m.pages, m.niveaux, m.partagees, m.rejeux);
}

void tracerCommitRefuse(const base::Error& err) {
  base::Log(
      "[velmorfs] commit refuse: {} — le travail reste en attente, un commit ulterieur reessaiera",
      err);
}

void tracerPublicationReconnue(base::ByteView adresse) {
  base::Log("[velmorfs] publication reconnue apres une reponse perdue du magasin: {}",
            adresseCourte(adresse));
}

void tracerIndexPlein(uint64_t dir, std::string_view nom) {
  // Built after the system clock it times with, so gone before it.
  static base::RepeatLimit lignes("volume: dossier plein",
                                  [](std::string line) { base::LogLine(line); });
  lignes.Write(fmt::format("volume: dossier {} plein, {} refuse : {}", dir, base::Quote(nom),
                           ErrIndexPlein));
}

void tracerRechargementImpossible(const base::Error& err) {
  base::Log("[velmorfs] rechargement impossible: {} — le volume sert son etat courant", err);
}

void tracerBailPerdu(uint64_t handle, const base::Error& err) {
  base::Log("[velmorfs] bail {} perdu: {} — un autre poste peut desormais prendre ce verrou",
            handle, err);
}

void tracerFilePlafond(size_t blocsStructure) {
  base::Log("[velmorfs] file : {} blocs de structure en attente, envoi de toute la file (plafond)",
            blocsStructure);
}

void tracerElagageAbandonne(std::string_view motif) {
  base::Log("[velmorfs] elagage abandonne ({}) : rien n est ecarte", motif);
}

void tracerLectureSeule(std::string_view motif, const base::Error& err) {
  base::Log(
      "[velmorfs] VOLUME EN LECTURE SEULE ({}) : {} — la reference du journal d intention est "
      "conservee intacte",
      motif, err);
}

void tracerAvis(std::string_view cas, int64_t nombre) {
  base::Log("[velmorfs] conflit resolu par copie : cas {}, {}", cas, nombre);
}

// --- Per-volume counters --------------------------------------------------

void compteursTrace::tracerPublication(const std::string& cause) {
  if (!PerfActif()) return;
  const int64_t pourCause = ++publicationsParCause[cause];
  constexpr std::string_view rien = "/rien";
  if (cause.size() > 4 && cause.ends_with(rien)) {
    base::Log("[perf] commit sans publication {} — {} pour cette cause", cause, pourCause);
    return;
  }
  ++publicationsTotal;
  base::Log("[perf] publication {} — n°{}, {} pour cette cause", cause, publicationsTotal,
            pourCause);
}

void compteursTrace::tracerJournal(const std::string& cause) {
  if (!PerfActif()) return;
  const int64_t pourCause = ++journauxParCause[cause];
  ++journauxTotal;
  base::Log("[perf] journal {} — n°{}, {} pour cette cause", cause, journauxTotal, pourCause);
}

// --- Measures -------------------------------------------------------------

mesureLecture::mesureLecture(const base::Clock& horloge) : horloge_(horloge), actif_(PerfActif()) {
  if (!actif_) return;
  debut_ = horloge_.Now();
  lecturesDebut_ = lecturesStructure();
}

void mesureLecture::rendre(std::string_view operation) {
  if (!actif_) return;
  actif_ = false;
  const base::Duration ecoule = horloge_.Now() - debut_;
  base::Log("[perf] lecture {} — {} blocs, {}", operation, lecturesStructure() - lecturesDebut_,
            dureeTexte(ecoule));
}

mesureEcriture::mesureEcriture(const base::Clock& horloge)
    : horloge_(horloge), actif_(PerfActif()) {
  if (!actif_) return;
  debut_ = horloge_.Now();
  top_ = debut_;
}

base::Duration mesureEcriture::depuisTop() const { return horloge_.Now() - top_; }

void mesureEcriture::top() {
  if (actif_) top_ = horloge_.Now();
}

void mesureEcriture::bloc() {
  if (!actif_) return;
  ++blocs_;
  tempsBlocs_ += depuisTop();
}

void mesureEcriture::inode() {
  if (actif_) tempsInode_ += depuisTop();
}

void mesureEcriture::commit() {
  if (actif_) tempsCommit_ += depuisTop();
}

void mesureEcriture::rendre(int64_t octets) {
  if (!actif_) return;
  actif_ = false;
  const base::Duration total = horloge_.Now() - debut_;
  if (total < base::Duration(1)) return;
  const double part =
      static_cast<double>(tempsCommit_.count()) / static_cast<double>(total.count()) * 100.0;
  base::Log(
      "[perf] ecriture {} octets, {} blocs — total {}, blocs {}, inode {}, commit {} ({:.0f} %)",
      octets, blocs_, dureeTexte(total), dureeTexte(tempsBlocs_), dureeTexte(tempsInode_),
      dureeTexte(tempsCommit_), part);
}

mesureInsertion::mesureInsertion(const base::Clock& horloge)
    : horloge_(horloge), actif_(PerfActif()), debut_(horloge.Now()) {}

void mesureInsertion::lecture() {
  if (actif_) ++lectures_;
}

void mesureInsertion::ecriture() {
  if (actif_) ++ecritures_;
}

void mesureInsertion::rendre() {
  const base::Duration duree = horloge_.Now() - debut_;
  if (!actif_) return;
  actif_ = false;
  base::Log("[perf]   insertion — duree {} | lectures {}, ecritures {}", dureeTexte(duree),
            lectures_, ecritures_);
}

}  // namespace velmorfs::volume
