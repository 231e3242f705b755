#pragma once

// The client of the block store service's HTTP/2 protocol, under /fs/v1 of
// a base address. Every request is authorised by the Authorizer (read
// capabilities or a write signature), limited in time as a whole, and its
// answer's status mapped to the store's errors. Safe for concurrent calls:
// requests of every task share the client's connections.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/answers.h"
#include "store/http2.h"
#include "store/store.h"

namespace velmorfs::store {

class Remote final : public Store, public HistoryStore, public BlocsVifsStore {
 public:
  // Use NewRemote.
  Remote(std::string base, Authorizer& auth, Bytes holder, std::unique_ptr<Transport> transport);

  // Closes idle connections only; the client stays usable.
  base::Error Close() override;
  base::Result<uint64_t> CompareAndSwap(const base::Context& ctx, ByteView id, uint64_t expected,
                                        ByteView value) override;
  base::Result<uint64_t> CompareAndSwapWAL(const base::Context& ctx, ByteView container,
                                           ByteView pseudonym, uint64_t expected,
                                           ByteView addr) override;
  // A 403 is the store's retention refusal.
  base::Error Delete(const base::Context& ctx, ByteView addr) override;
  base::Error DeleteWAL(const base::Context& ctx, ByteView container, ByteView pseudonym) override;
  // Reads straight into buf. The bytes are not hashed here.
  base::Result<size_t> Get(const base::Context& ctx, ByteView addr,
                           std::span<uint8_t> buf) override;
  // Chunks of 64; an entry stays empty when the store did not send it.
  base::Result<std::vector<Bytes>> GetBatch(const base::Context& ctx,
                                            std::span<const Address> addrs) override;
  // Not hashed here: the store names the block by its bytes.
  base::Error Put(const base::Context& ctx, const Block& block) override;
  // Chunks of 64 without addresses, up to four under way at once; one block
  // goes as a plain Put. After a failed chunk no new chunk starts, and the
  // entries of failed and unsent chunks carry an error.
  PutBatchResult PutBatch(const base::Context& ctx, std::span<const Block> blocks) override;
  base::Result<RefValue> Read(const base::Context& ctx, ByteView id) override;
  base::Result<RefValue> ReadWAL(const base::Context& ctx, ByteView container,
                                 ByteView pseudonym) override;
  base::Result<Quota> ReadQuota(const base::Context& ctx, ByteView container) override;

  base::Result<Lease> AcquireLease(const base::Context& ctx, ByteView token,
                                   std::string_view mode) override;
  base::Error ReleaseLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<Lease> RenewLease(const base::Context& ctx, std::string_view handle) override;
  base::Result<std::unique_ptr<WakeStream>> Subscribe(const base::Context& ctx,
                                                      ByteView mailbox) override;
  base::Error Wake(const base::Context& ctx, ByteView mailbox, uint64_t subscriber) override;

  base::Result<int64_t> BringBack(const base::Context& ctx, ByteView container,
                                  base::TimePoint since) override;
  base::Result<HistoryPage> History(const base::Context& ctx, ByteView container, uint64_t before,
                                    int limit) override;
  base::Result<PageBlocsVifs> ListerBlocsVifs(const base::Context& ctx, ByteView after,
                                              int limit) override;
  // The delete carries the instant unsigned, after authorisation, as the
  // service's protocol has it.
  base::Error SupprimerSiAvant(const base::Context& ctx, ByteView addr,
                               base::TimePoint before) override;

  // One request as an operation describes it (store/remote_call.h).
  struct call;

 private:
  // Authorises, sends and maps the status of one request.
  base::Result<HTTPResponse> send(const base::Context& ctx, const call& c);
  base::Result<std::vector<Bytes>> getBatchChunk(const base::Context& ctx,
                                                 std::span<const Address> addrs);
  base::Error putBatchChunk(const base::Context& ctx, std::span<const Block> blocks,
                            std::span<base::Error> entries);
  base::Result<RefValue> readRef(const base::Context& ctx, const call& c, std::string_view what,
                                 std::string_view encoding);
  // The answer's JSON object, read through at most `limit` bytes; a failure
  // to read it is wrapped as "<what>: ...".
  base::Result<Json> answerWithin(const base::Context& ctx, call& c, size_t limit,
                                  std::string_view what);
  base::Result<uint64_t> swapRef(const base::Context& ctx, call& c, uint64_t expected,
                                 ByteView value, std::string_view what);

  const std::string base_;  // the base address, unchanged
  Authorizer& auth_;
  const Bytes holder_;  // sent as the holder of leases
  std::unique_ptr<Transport> transport_;
};

// An empty base fails with ErrEmptyBaseURL, a null authoriser with
// ErrAuthorizerAbsent. A time limit of 0 means 30 s. Without tls, TLS 1.3
// with the system's trust store; with `cleartext`, HTTP/2 with prior
// knowledge over plain TCP to the base's host and port, and tls unused.
base::Result<std::unique_ptr<Remote>> NewRemote(std::string_view base, Authorizer* auth,
                                                ByteView holder, std::chrono::milliseconds timeout,
                                                std::optional<TLSConfig> tls, bool cleartext);

}  // namespace velmorfs::store
