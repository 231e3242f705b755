#pragma once

// Cause tags and trace lines of the volume. Performance traces ("[perf]" and
// a few "[velmorfs]" lines) are written only while VELMORFS_PERF was
// non-empty at start; "[velmorfs] [diff] " lines only while
// VELMORFS_DIFF_LOG is non-empty; the other lines always. With tracing off
// a trace point costs one test: no clock read, no counter, no cause.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmorfs::volume {

// --- Switches -------------------------------------------------------------

// VELMORFS_PERF, read once when the program starts.
bool ActivePerf();
// VELMORFS_DIFF_LOG, read at every call.
bool ActiveDiff();

// Forces performance tracing on or off for the life of the object, then
// restores what was there. For tests; not meant to nest across threads.
class PerfForTests {
 public:
  explicit PerfForTests(bool active);
  ~PerfForTests();
  PerfForTests(const PerfForTests&) = delete;
  PerfForTests& operator=(const PerfForTests&) = delete;

 private:
  bool precedent_;
};

// --- Cause tags -----------------------------------------------------------

// The context with `cause` attached while tracing is on; the very context
// given otherwise.
base::Context AvecCause(const base::Context& ctx, std::string cause);
// The cause the context carries, "flush" when it carries none.
std::string CauseOf(const base::Context& ctx);

// --- Process counters -----------------------------------------------------

// The SMB server calls these on each FLUSH, and when one had no effect.
void NoterFlushRecu();
void NoterSansEffet(std::string_view label);

// One structure block fetched from the store (counted only while tracing).
void countStructureRead();
uint64_t structureReads();

// --- Formatting -----------------------------------------------------------

// A duration rounded to the microsecond, as "1.234ms", "1m30.5s" or "0s".
std::string textDuration(base::Duration d);
// The first 8 bytes of an address as 16 lower-case hexadecimal digits.
std::string shortAddress(base::ByteView adresse);

// --- Trace lines ----------------------------------------------------------

// Performance lines (written only while tracing).
void tracerLot(size_t blocs, int64_t octets);
void tracerElagage(size_t blocs, int64_t octets);
void tracerJournalAJour(std::string_view cause);
void traceReloadedRoot(base::ByteView adresse);
void traceWakeNotEmitted(const base::Error& err);
void traceCacheStructure(uint64_t succes, uint64_t manques, size_t entrees);

// Timings of one publication, for its "[perf]   commit" line.
struct CommitMeasures {
  base::Duration ref{0};
  base::Duration ascend{0};
  base::Duration superbloc{0};
  base::Duration compareAndSwap{0};
  base::Duration reread{0};
  int64_t pages = 0;
  int64_t levels = 0;
  int64_t shared = 0;
  int64_t rejeux = 0;
};
void tracerCommit(const CommitMeasures& m);

// Lines written always.
void traceCommitRefuse(const base::Error& err);
void traceRecognisedPublication(base::ByteView adresse);
void traceReloadImpossible(const base::Error& err);
// A name refused because its directory's one index page is full: the
// client sees a "no space" status only, so the cause is logged
// (rate-limited, not a trace).
void traceFullIndex(uint64_t dir, std::string_view nom);
void traceLeaseLost(uint64_t handle, const base::Error& err);
void traceQueueCap(size_t structureBlocks);
void traceAbandonedPruning(std::string_view motif);
void traceReadOnly(std::string_view motif, const base::Error& err);
void tracerAvis(std::string_view caseWord, int64_t count);

// "[velmorfs] [diff] " followed by the caller's line, while VELMORFS_DIFF_LOG
// is non-empty.
template <class... Args>
void traceDiff(fmt::format_string<Args...> format, Args&&... args) {
  if (!ActiveDiff()) return;
  base::LogLine("[velmorfs] [diff] " + fmt::format(format, std::forward<Args>(args)...));
}

// --- Per-volume counters --------------------------------------------------

// Publication and journal counts per cause. Changed only under the
// volume's write lock, by the traces of publications and journal writes.
class traceCounters {
 public:
  // cause: the context's cause, suffixed "/rien" when nothing was published.
  void tracerPublication(const std::string& cause);
  void tracerJournal(const std::string& cause);

 private:
  std::map<std::string, int64_t> publicationsParCause;
  int64_t publicationsTotal = 0;
  std::map<std::string, int64_t> journauxParCause;
  int64_t journauxTotal = 0;
};

// --- Measures -------------------------------------------------------------

// Times one read operation (InodeOf, Lookup, Readdir, ReadAt) and counts the
// structure blocks read from the store meanwhile by any task.
class mesureLecture {
 public:
  explicit mesureLecture(const base::Clock& horloge);
  // Logs the line for `operation`; call on every way out.
  void rendre(std::string_view operation);

 private:
  const base::Clock& horloge_;
  bool active_;
  base::TimePoint debut_{};
  uint64_t startReads_ = 0;
};

// Times one WriteAt: its blocks, its inode write and its recording.
class mesureEcriture {
 public:
  explicit mesureEcriture(const base::Clock& horloge);
  // Starts a step (a block, the inode, the recording).
  void top();
  // Ends the step as one block, as the inode write, as the recording.
  void bloc();
  void inode();
  void commit();
  // Logs the line of a successful write of `octets` bytes.
  void rendre(int64_t octets);

 private:
  base::Duration sinceTop() const;

  const base::Clock& horloge_;
  bool active_;
  base::TimePoint debut_{};
  base::TimePoint top_{};
  int64_t blocs_ = 0;
  base::Duration blocksTime_{0};
  base::Duration timeInode_{0};
  base::Duration timeCommit_{0};
};

// Counts the inode-table pages that inserting a new NodeID reads and writes.
class mesureInsertion {
 public:
  explicit mesureInsertion(const base::Clock& horloge);
  void lecture();
  void ecriture();
  // Logs the line after the insertion, whether it succeeded or not.
  void rendre();

 private:
  const base::Clock& horloge_;
  bool active_;
  base::TimePoint debut_;
  int64_t reads_ = 0;
  int64_t writes_ = 0;
};

}  // namespace velmorfs::volume
