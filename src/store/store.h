#pragma once

// How everything above reaches the block store: the Store interface, the
// optional capabilities a store may also serve (asked for with
// dynamic_cast on the Store a caller holds), the records that cross them,
// the authoriser the remote client asks for request headers, and the
// no-bring-back context flag. Fixed errors are in store/errors.h.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_bytes.h"
#include "base/thread_annotations.h"

namespace velmorfs::store {

using base::Bytes;
using base::ByteView;

// A block's name: the SHA-384 of its sealed bytes, 48 bytes wherever a
// block is named.
using Address = Bytes;

// Fails, wrapping ErrAddressLength, unless addr has the suite's address
// length.
base::Error CheckAddress(ByteView addr);

// Instants in these records are whole seconds since the Unix epoch, the
// store's precision; the zero TimePoint is the epoch itself.

// A sealed block ready to be queued and sent. Its bytes are shared with the
// write queue that holds it and never changed, so sending copies nothing.
struct Block {
  Address Addr;
  base::SharedBytes Raw;  // exactly 65,577 bytes
};

// Quota figures of the account that owns the container. All zero (no limit,
// no flags, empty state) means that no quota is known.
struct Quota {
  uint64_t Used = 0;
  uint64_t Limit = 0;  // 0: none given
  uint64_t Libre = 0;  // meaningful only with AvecLibre
  bool AvecLibre = false;
  int64_t ConteneurVive = 0;
  int64_t ConteneurDeCote = 0;
  int64_t Vive = 0;    // meaningful only with AvecDetail
  int64_t DeCote = 0;  // meaningful only with AvecDetail
  bool AvecDetail = false;
  int64_t Marge = 0;
  base::TimePoint JusquAu{};  // the epoch when none was given
  // "illimite", "depassement", "expire", any other word, or empty.
  std::string Etat;

  bool operator==(const Quota&) const = default;
};

// A lease granted by the store.
struct Lease {
  std::string Handle;
  base::TimePoint ExpiresAt{};

  bool operator==(const Lease&) const = default;
};

// One published root from the store's history of the container.
struct RacineConsignee {
  Bytes Valeur;  // a superblock address
  uint64_t Sequence = 0;
  base::TimePoint PublieLe{};
  Bytes Auteur;  // pseudonym of the publishing device

  bool operator==(const RacineConsignee&) const = default;
};

// One page of the history, newest first; Next is 0 on the last page.
struct HistoryPage {
  std::vector<RacineConsignee> Entries;
  uint64_t Next = 0;
};

// One listed live block.
struct BlocVif {
  Address Addr;
  base::TimePoint Arrive{};

  bool operator==(const BlocVif&) const = default;
};

// One page of the container's live blocks.
struct PageBlocsVifs {
  std::vector<BlocVif> Blocs;  // in the store's order
  Bytes Suite;                 // cursor of the next page; empty on the last
  base::TimePoint Heure{};     // the store's clock when it answered
};

// A reference's value and sequence.
struct RefValue {
  Bytes Value;
  uint64_t Sequence = 0;

  bool operator==(const RefValue&) const = default;
};

// What PutBatch answers: one entry per block in order (empty for a stored
// block), and an error for the batch as a whole; when Err is set, Entries
// must not be relied on.
struct PutBatchResult {
  std::vector<base::Error> Entries;
  base::Error Err;
};

// A bounded queue of empty signals: the store's side posts, the subscriber
// waits. Thread-safe.
class WakeSignals {
 public:
  explicit WakeSignals(size_t capacity);
  WakeSignals(const WakeSignals&) = delete;
  WakeSignals& operator=(const WakeSignals&) = delete;

  // Queues one signal; false when it was dropped because the queue is full
  // or closed.
  bool Post();
  // Ends the queue: waiters get the signals still queued, then kClosed.
  void CloseQueue();

  enum class Recv { kSignal, kClosed, kTimeout, kDone };
  // Takes one signal. Waits at most `limit` on the context's clock (a
  // negative limit means no limit); kDone when the context ends first.
  Recv Wait(const base::Context& ctx, base::Duration limit);

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards pending_ and closed_; leaf
  std::condition_variable changed_;
  size_t pending_ VELMORFS_GUARDED_BY(mu_) = 0;
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
};

// An open wake-up subscription.
class WakeStream {
 public:
  virtual ~WakeStream() = default;
  // Ends the subscription; safe to call more than once.
  virtual base::Error Close() = 0;
  // One signal per wake-up; closed when the subscription ends for any reason.
  virtual WakeSignals& Events() = 0;
  // The store's identifier for this subscriber, to pass to Wake so that a
  // device does not wake itself.
  virtual uint64_t SubscriberID() const = 0;
};

class QuotaStore {
 public:
  virtual ~QuotaStore() = default;
  [[nodiscard]] virtual base::Result<Quota> ReadQuota(const base::Context& ctx,
                                                      ByteView container) = 0;
};

class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  // mode is "shared" or "exclusive".
  [[nodiscard]] virtual base::Result<Lease> AcquireLease(const base::Context& ctx, ByteView token,
                                                         std::string_view mode) = 0;
  // A lease the store no longer knows counts as released.
  virtual base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) = 0;
  // ErrLeaseLost when the store no longer knows the lease.
  [[nodiscard]] virtual base::Result<Lease> RenewLease(const base::Context& ctx,
                                                       std::string_view handle) = 0;
};

class WakeStore {
 public:
  virtual ~WakeStore() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<WakeStream>> Subscribe(
      const base::Context& ctx, ByteView mailbox) = 0;
  // Wakes every subscriber of the mailbox but `subscriber` (0 excludes
  // nobody).
  virtual base::Error Wake(const base::Context& ctx, ByteView mailbox, uint64_t subscriber) = 0;
};

// Every store serves blocks, references, journal references, and answers
// the quota, lease and wake-up operations (a store without leases or
// wake-ups refuses them with ErrNotSupported). Safe for concurrent
// calls. Cancelling an operation's context ends it with an error that is,
// or wraps, the context's error.
class Store : public QuotaStore, public LeaseStore, public WakeStore {
 public:
  // Releases the implementation's resources.
  virtual base::Error Close() = 0;

  // Replaces the reference's value when its sequence equals `expected` (0
  // for a reference that does not exist yet) and gives the new sequence;
  // else ErrSequenceExceeded.
  [[nodiscard]] virtual base::Result<uint64_t> CompareAndSwap(const base::Context& ctx, ByteView id,
                                                              uint64_t expected,
                                                              ByteView value) = 0;
  // The same on the journal reference of (container, pseudonym), whose
  // value is the address of the device's persisted intent journal.
  [[nodiscard]] virtual base::Result<uint64_t> CompareAndSwapWAL(const base::Context& ctx,
                                                                 ByteView container,
                                                                 ByteView pseudonym,
                                                                 uint64_t expected,
                                                                 ByteView addr) = 0;
  virtual base::Error Delete(const base::Context& ctx, ByteView addr) = 0;
  // An absent journal reference counts as removed.
  virtual base::Error DeleteWAL(const base::Context& ctx, ByteView container,
                                ByteView pseudonym) = 0;
  // Writes the sealed block into the first 65,577 bytes of buf (which must
  // hold at least that many) and gives 65,577.
  [[nodiscard]] virtual base::Result<size_t> Get(const base::Context& ctx, ByteView addr,
                                                 std::span<uint8_t> buf) = 0;
  // One entry per address, in the same order.
  [[nodiscard]] virtual base::Result<std::vector<Bytes>> GetBatch(
      const base::Context& ctx, std::span<const Address> addrs) = 0;
  // Storing a block the store already has is no error.
  virtual base::Error Put(const base::Context& ctx, const Block& block) = 0;
  [[nodiscard]] virtual PutBatchResult PutBatch(const base::Context& ctx,
                                                std::span<const Block> blocks) = 0;
  // ErrReferenceNotFound when absent.
  [[nodiscard]] virtual base::Result<RefValue> Read(const base::Context& ctx, ByteView id) = 0;
  [[nodiscard]] virtual base::Result<RefValue> ReadWAL(const base::Context& ctx, ByteView container,
                                                       ByteView pseudonym) = 0;
};

// The store's history of published roots, and bringing set-aside blocks
// back into service.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Blocks of the container set aside since `since` are brought back; gives
  // how many.
  [[nodiscard]] virtual base::Result<int64_t> BringBack(const base::Context& ctx,
                                                        ByteView container,
                                                        base::TimePoint since) = 0;
  // Cursor 0 asks for the newest page; a limit of 0 leaves it to the store.
  [[nodiscard]] virtual base::Result<HistoryPage> History(const base::Context& ctx,
                                                          ByteView container, uint64_t before,
                                                          int limit) = 0;
};

// The listing of the container's live blocks and the conditional delete.
class BlocsVifsStore {
 public:
  virtual ~BlocsVifsStore() = default;
  // An empty cursor asks for the first page; a limit of 0 leaves it to the
  // store.
  [[nodiscard]] virtual base::Result<PageBlocsVifs> ListerBlocsVifs(const base::Context& ctx,
                                                                    ByteView after, int limit) = 0;
  // Deletes the block only if it arrived before `before`.
  virtual base::Error SupprimerSiAvant(const base::Context& ctx, ByteView addr,
                                       base::TimePoint before) = 0;
};

// Request headers: name to values.
using Headers = std::map<std::string, std::vector<std::string>>;

// What the remote client asks of the request authoriser.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Headers for a batch read of these blocks, in this order.
  [[nodiscard]] virtual base::Result<Headers> ReadBatchHeaders(std::span<const Address> addrs) = 0;
  // Headers for a read of one identifier (a block address, a reference or
  // container identifier, or a mailbox).
  [[nodiscard]] virtual base::Result<Headers> ReadHeaders(ByteView id) = 0;
  // Headers for a signed request; path begins with "/fs/v1" and body is the
  // exact body sent (empty when none).
  [[nodiscard]] virtual base::Result<Headers> WriteHeaders(std::string_view method,
                                                           std::string_view path,
                                                           ByteView body) = 0;
};

// A child of ctx whose block reads must not bring blocks back from the
// store's quarantine (walks over old versions set it).
base::Context SansRamener(const base::Context& ctx);
bool EstSansRamener(const base::Context& ctx);

}  // namespace velmorfs::store
