/*
 * Gathers figures on the volume's work and writes them, with other events, to the log. One
 * process-wide atomic switch decides whether performance lines are written and their counters
 * advance; lines such as a refused commit or a lost lease ignore it. The measuring objects copy
 * the switch when they are built, are fed during the operation and write their line from rendre. A
 * read measure takes its block count as the difference of a process-wide counter between those two
 * moments, so blocks read by concurrent work are included.
 */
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

// Emptiness alone decides, not the value: VELMORFS_PERF=0 turns tracing on, as 1 does.
bool variableNotEmpty(const char* nom) {
  const char* v = std::getenv(nom);
  return v != nullptr && v[0] != '\0';
}

// A function-local static is initialised at its first use, so a static initialiser in another
// source file may ask for the switch before this file's own globals are set up.
std::atomic<bool>& perfSwitch() {
  static std::atomic<bool> active{variableNotEmpty("VELMORFS_PERF")};
  return active;
}

// Reads the switch while the program starts, not at the first trace.
[[maybe_unused]] const bool perfReadAtStartup = perfSwitch().load();

// Process-wide counters.
std::atomic<uint64_t> structureReadsTotal{0};
std::atomic<uint64_t> flushesReceived{0};
std::atomic<uint64_t> noEffectTotal{0};

// The key under which a context carries its cause.
struct cleCause {
  // The lookup in CauseOf is by type, so this file-local struct keeps the cause apart from plain
  // strings a context may carry.
  std::string cause;
};

// Rounds to the nearest microsecond, halves away from zero; m is the number of clock ticks in one
// microsecond. With nanosecond ticks m is 1,000: 1,499 has remainder 499 and becomes 1,000, while
// 1,500 becomes 2,000. The remainder of a negative count is negative in C++, hence the sign flip:
// -1,500 gives r = 500 and then -1,500 - 1,000 + 500 = -2,000.
base::Duration roundedMicro(base::Duration d) {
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

bool ActivePerf() { return perfSwitch().load(std::memory_order_relaxed); }

bool ActiveDiff() { return variableNotEmpty("VELMORFS_DIFF_LOG"); }

PerfForTests::PerfForTests(bool active) : precedent_(perfSwitch().exchange(active)) {}

// Overlapping objects must end in reverse order of creation, otherwise the last one destroyed puts
// back the value another had forced.
PerfForTests::~PerfForTests() { perfSwitch().store(precedent_); }

// --- Cause tags -----------------------------------------------------------

base::Context AvecCause(const base::Context& ctx, std::string cause) {
  if (!ActivePerf()) return ctx;
  return base::WithValue(ctx, cleCause{std::move(cause)});
}

// A cause given to AvecCause while tracing was off was not attached, so it does not show up here.
std::string CauseOf(const base::Context& ctx) {
  if (const cleCause* c = ctx.Value<cleCause>()) return c->cause;
  return "flush";
}

// --- Process counters -----------------------------------------------------

void NoterFlushRecu() {
  if (!ActivePerf()) return;
  // fetch_add returns the count before the addition; adding 1 gives this call its own number,
  // starting at 1, even when several threads arrive together.
  const uint64_t n = flushesReceived.fetch_add(1) + 1;
  base::Log("[perf] smb-flush recu — n°{}", n);
}

void NoterSansEffet(std::string_view label) {
  if (!ActivePerf()) return;
  const uint64_t n = noEffectTotal.fetch_add(1) + 1;
  base::Log("[perf] {} sans effet — n°{}", label, n);
}

void countStructureRead() {
  if (ActivePerf()) structureReadsTotal.fetch_add(1);
}

uint64_t structureReads() { return structureReadsTotal.load(); }

// --- Formatting -----------------------------------------------------------

std::string textDuration(base::Duration d) { return base::FormatDuration(roundedMicro(d)); }

// The minimum keeps first() within bounds for an address shorter than 8 bytes, which is then
// printed whole.
std::string shortAddress(base::ByteView adresse) {
  return base::Hex(adresse.first(std::min<size_t>(adresse.size(), 8)));
}

// --- Trace lines ----------------------------------------------------------

void tracerLot(size_t blocs, int64_t octets) {
  if (!ActivePerf() || blocs == 0) return;
  // Integer division drops the remainder: 1,535 bytes show as 1 Kio, and less than 1,024 as 0.
  base::Log("[perf] lot — {} blocs, {} Kio", blocs, octets / 1024);
}

void tracerElagage(size_t blocs, int64_t octets) {
  if (!ActivePerf() || blocs == 0) return;
  base::Log("[perf] elagage — {} blocs ecartes, {} Kio", blocs, octets / 1024);
}

void tracerJournalAJour(std::string_view cause) {
  if (!ActivePerf()) return;
  base::Log("[perf] journal deja a jour {}", cause);
}

void traceReloadedRoot(base::ByteView adresse) {
  if (!ActivePerf()) return;
  base::Log("[velmorfs] racine rechargee: {}", shortAddress(adresse));
}

void traceWakeNotEmitted(const base::Error& err) {
  if (!ActivePerf()) return;
  base::Log("[velmorfs] reveil non emis: {}", err);
}

void traceCacheStructure(uint64_t succes, uint64_t manques, size_t entrees) {
  // With no lookups there is no rate, and the division below would be by zero. Otherwise 3 hits
  // and 1 miss give 75.0 %.
  if (!ActivePerf() || succes + manques == 0) return;
  const double rate = static_cast<double>(succes) * 100.0 / static_cast<double>(succes + manques);
  base::Log("[perf] cache structure — {} succes, {} manques ({:.1f} %), {} entrees", succes,
            manques, rate, entrees);
}

void tracerCommit(const CommitMeasures& m) {
  if (!ActivePerf()) return;
  base::Log(
      "[perf]   commit — ref {}, ascend {}, superbloc {}, cas {}, relecture {} | pages {}, niveaux "
      "{}, "
      "partagees {}, rejeux {}",
      textDuration(m.ref), textDuration(m.ascend), textDuration(m.superbloc),
      textDuration(m.compareAndSwap), textDuration(m.reread), m.pages, m.levels, m.shared,
      m.rejeux);
}

void traceCommitRefuse(const base::Error& err) {
  base::Log(
      "[velmorfs] commit refuse: {} — le travail reste en attente, un commit ulterieur reessaiera",
      err);
}

void traceRecognisedPublication(base::ByteView adresse) {
  base::Log("[velmorfs] publication reconnue apres une reponse perdue du magasin: {}",
            shortAddress(adresse));
}

// The limiter is a static shared by all directories and volumes of the process, since a full
// directory can refuse names again and again.
void traceFullIndex(uint64_t dir, std::string_view nom) {
  // Built after the system clock it times with, so gone before it.
  static base::RepeatLimit lines("volume: dossier plein",
                                 [](std::string line) { base::LogLine(line); });
  lines.Write(
      fmt::format("volume: dossier {} plein, {} refuse : {}", dir, base::Quote(nom), ErrFullIndex));
}

void traceReloadImpossible(const base::Error& err) {
  base::Log("[velmorfs] rechargement impossible: {} — le volume sert son etat courant", err);
}

void traceLeaseLost(uint64_t handle, const base::Error& err) {
  base::Log("[velmorfs] bail {} perdu: {} — un autre poste peut desormais prendre ce verrou",
            handle, err);
}

void traceQueueCap(size_t structureBlocks) {
  base::Log("[velmorfs] file : {} blocs de structure en attente, envoi de toute la file (plafond)",
            structureBlocks);
}

void traceAbandonedPruning(std::string_view motif) {
  base::Log("[velmorfs] elagage abandonne ({}) : rien n est ecarte", motif);
}

void traceReadOnly(std::string_view motif, const base::Error& err) {
  base::Log(
      "[velmorfs] VOLUME EN LECTURE SEULE ({}) : {} — la reference du journal d intention est "
      "conservee intacte",
      motif, err);
}

void tracerAvis(std::string_view caseWord, int64_t count) {
  base::Log("[velmorfs] conflit resolu par copie : cas {}, {}", caseWord, count);
}

// --- Per-volume counters --------------------------------------------------

void traceCounters::tracerPublication(const std::string& cause) {
  if (!ActivePerf()) return;
  const int64_t forCause = ++publicationsParCause[cause];
  constexpr std::string_view rien = "/rien";
  // A commit that published nothing is counted under its suffixed cause and leaves
  // publicationsTotal alone. For the causes flush, flush/rien, flush, the lines show n°1 with 1
  // for the cause, then 1 for the cause, then n°2 with 2 for the cause.
  if (cause.size() > 4 && cause.ends_with(rien)) {
    base::Log("[perf] commit sans publication {} — {} pour cette cause", cause, forCause);
    return;
  }
  ++publicationsTotal;
  base::Log("[perf] publication {} — n°{}, {} pour cette cause", cause, publicationsTotal,
            forCause);
}

void traceCounters::tracerJournal(const std::string& cause) {
  if (!ActivePerf()) return;
  const int64_t forCause = ++journauxParCause[cause];
  ++journauxTotal;
  base::Log("[perf] journal {} — n°{}, {} pour cette cause", cause, journauxTotal, forCause);
}

// --- Measures -------------------------------------------------------------

mesureLecture::mesureLecture(const base::Clock& horloge)
    : horloge_(horloge), active_(ActivePerf()) {
  // The copied switch, not the current one, governs the rest of the measure: without a start time
  // and a starting count, rendre would have nothing valid to subtract.
  if (!active_) return;
  debut_ = horloge_.Now();
  startReads_ = structureReads();
}

void mesureLecture::rendre(std::string_view operation) {
  if (!active_) return;
  // Makes a second call silent, so one operation logs at most one line.
  active_ = false;
  const base::Duration elapsed = horloge_.Now() - debut_;
  base::Log("[perf] lecture {} — {} blocs, {}", operation, structureReads() - startReads_,
            textDuration(elapsed));
}

mesureEcriture::mesureEcriture(const base::Clock& horloge)
    : horloge_(horloge), active_(ActivePerf()) {
  if (!active_) return;
  debut_ = horloge_.Now();
  // A step ended before the first top() is thus timed from construction, not from the clock's
  // epoch.
  top_ = debut_;
}

// Does not move top_, so each step needs its own top(). If top() is at 0 ms, bloc() at 3 ms and
// inode() at 5 ms, the inode is charged 5 ms, not 2.
base::Duration mesureEcriture::sinceTop() const { return horloge_.Now() - top_; }

void mesureEcriture::top() {
  if (active_) top_ = horloge_.Now();
}

void mesureEcriture::bloc() {
  if (!active_) return;
  ++blocs_;
  blocksTime_ += sinceTop();
}

void mesureEcriture::inode() {
  if (active_) timeInode_ += sinceTop();
}

void mesureEcriture::commit() {
  if (active_) timeCommit_ += sinceTop();
}

void mesureEcriture::rendre(int64_t octets) {
  if (!active_) return;
  active_ = false;
  const base::Duration total = horloge_.Now() - debut_;
  // A clock that has not advanced would make the share below a division by zero, so no line is
  // written. Otherwise 2 ms of commit in a total of 8 ms give 25 %. Time outside the three steps
  // appears in the total alone.
  if (total < base::Duration(1)) return;
  const double part =
      static_cast<double>(timeCommit_.count()) / static_cast<double>(total.count()) * 100.0;
  base::Log(
      "[perf] ecriture {} octets, {} blocs — total {}, blocs {}, inode {}, commit {} ({:.0f} %)",
      octets, blocs_, textDuration(total), textDuration(blocksTime_), textDuration(timeInode_),
      textDuration(timeCommit_), part);
}

mesureInsertion::mesureInsertion(const base::Clock& horloge)
    : horloge_(horloge), active_(ActivePerf()), debut_(horloge.Now()) {}

void mesureInsertion::lecture() {
  if (active_) ++reads_;
}

void mesureInsertion::ecriture() {
  if (active_) ++writes_;
}

void mesureInsertion::rendre() {
  const base::Duration duration = horloge_.Now() - debut_;
  if (!active_) return;
  // The counts are not reset and the measure stays off from here on, so each insertion needs a new
  // object.
  active_ = false;
  base::Log("[perf]   insertion — duree {} | lectures {}, ecritures {}", textDuration(duration),
            reads_, writes_);
}

}  // namespace velmorfs::volume
