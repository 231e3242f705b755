#pragma once

// A client of the Adapter API for tests and benchmarks: framed requests
// over one connection, answers matched to requests by identifier (so
// several may be in flight), a time limit on every wait, and one typed
// helper per operation. A helper fails with StatusError(status) when the
// daemon answers a non-zero status. There is no reading thread: one waiter
// at a time reads the connection, keeps the answers of the others for them
// and hands the reading on when its own has come, so an answer reaches its
// caller without a hand-off between threads.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/frame.h"
#include "api/records.h"
#include "api/request_reader.h"
#include "api/status.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_buffers.h"
#include "base/thread_annotations.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

// How long a call waits for its answer unless told otherwise.
inline constexpr base::Duration kClientTimeout = std::chrono::seconds(30);
// Payload buffers given back and kept for later answers: a window of reads
// in flight.
inline constexpr size_t kKeptPayloads = 16;

// The fixed error of a non-zero status (one per code of the table; one
// shared error for codes outside it). Test with base::Is.
const base::Error& StatusError(ErrorCode code);
// The status an error of a helper carries, if any.
std::optional<ErrorCode> StatusOf(const base::Error& err);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    const std::string& path,
                                                    base::Duration timeout = kClientTimeout);
  // A client over a connection already open; waits for answers at most
  // `timeout` (on the waiting context's clock).
  explicit Client(std::unique_ptr<base::UnixConn> conn, base::Duration timeout = kClientTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request under a fresh identifier and returns the identifier;
  // Wait collects the answer. Identifiers start at 1.
  base::Result<uint64_t> Send(const base::Context& ctx, Opcode op, base::ByteView body);
  // Send of a write request whose data is sent from where it lies.
  base::Result<uint64_t> SendWrite(const base::Context& ctx, const WriteRequest& req);
  // The answer to a request sent with Send: ErrNoReply over
  // base::ErrDeadlineExceeded after the time limit, the context's error
  // when it ends first, ErrBrokenClient over the cause once the connection
  // has failed. A request given up on is forgotten; its late answer is
  // dropped.
  base::Result<Answer> Wait(const base::Context& ctx, uint64_t id);
  // The first answer to come of requests `ids` (each sent with Send and
  // waited for by this caller alone), with its identifier; the others stay
  // pending. Fails as Wait does, and a request failed on is forgotten: on a
  // failure, every one of `ids` is.
  base::Result<std::pair<uint64_t, Answer>> WaitAny(const base::Context& ctx,
                                                    std::span<const uint64_t> ids);
  base::Result<Answer> Call(const base::Context& ctx, Opcode op, base::ByteView body);
  // Gives back the payload of an answer the caller is done with: its buffer
  // then takes a later payload too long to come with its head, which
  // neither zero-fills nor faults in a fresh buffer. At most kKeptPayloads
  // are kept; a buffer no longer than the staging area is dropped.
  void GiveBack(base::Bytes payload);
  // Bytes as they are, to send what the daemon must refuse.
  base::Error SendRaw(const base::Context& ctx, base::ByteView bytes);

  base::Result<StatfsResponse> Statfs(const base::Context& ctx);
  base::Result<Attrs> Lookup(const base::Context& ctx, uint64_t parent, const std::string& name);
  base::Result<ReaddirResponse> Readdir(const base::Context& ctx, const ReaddirRequest& req);
  base::Result<Attrs> Create(const base::Context& ctx, const CreateRequest& req);
  base::Result<Attrs> Mkdir(const base::Context& ctx, const CreateRequest& req);
  base::Error Unlink(const base::Context& ctx, const UnlinkRequest& req);
  base::Error Rmdir(const base::Context& ctx, const UnlinkRequest& req);
  base::Error Rename(const base::Context& ctx, const RenameRequest& req);
  base::Result<OpenResponse> Open(const base::Context& ctx, const OpenRequest& req);
  base::Result<base::Bytes> Read(const base::Context& ctx, const ReadRequest& req);
  base::Result<uint32_t> Write(const base::Context& ctx, const WriteRequest& req);
  base::Result<Attrs> Truncate(const base::Context& ctx, const TruncateRequest& req);
  base::Error Close(const base::Context& ctx, Handle h);
  base::Error Fsync(const base::Context& ctx, Handle h);
  base::Result<Attrs> Getattr(const base::Context& ctx, uint64_t nodeID);
  base::Result<Attrs> Setattr(const base::Context& ctx, const SetattrRequest& req);
  base::Result<base::Bytes> Getxattr(const base::Context& ctx, uint64_t nodeID,
                                     const std::string& name);
  base::Error Setxattr(const base::Context& ctx, const XattrRequest& req);
  base::Result<std::vector<std::string>> Listxattr(const base::Context& ctx, uint64_t nodeID);
  base::Error Removexattr(const base::Context& ctx, const XattrRequest& req);

  // Ends the connection; pending waits fail. A second call does nothing.
  base::Error Disconnect();

 private:
  // The payload of a successful answer, or the status as an error.
  base::Result<base::Bytes> call(const base::Context& ctx, Opcode op,
                                 const base::Result<base::Bytes>& body);
  static base::Result<base::Bytes> payloadOf(base::Result<Answer> a, Opcode op);
  // Send of a body made of `parts` in order, each sent from where it lies.
  base::Result<uint64_t> sendParts(const base::Context& ctx, Opcode op,
                                   std::span<const base::ByteView> parts);
  // Reads answers for everyone until one of `ids` has come, the context
  // ends, `left` passes or the connection fails. Only the waiter that holds
  // the reading runs it.
  void readUntil(const base::Context& ctx, std::span<const uint64_t> ids, base::Duration left);
  // Takes n bytes read into want(); true once an answer to one of `ids` is in.
  bool took(size_t n, std::span<const uint64_t> ids);
  // Hands every answer that came whole with the staged bytes to its waiter
  // and starts reading a longer one; true when one of `ids`' was among them.
  bool takeStaged(std::span<const uint64_t> ids);
  // Gives request `got` its answer; true when it is one of `ids`.
  bool deliver(uint64_t got, Answer answer, std::span<const uint64_t> ids);
  std::span<uint8_t> want();
  size_t staged() const { return stagedEnd_ - stagedBegin_; }
  void fail(const base::Error& cause);

  std::unique_ptr<base::UnixConn> conn_;
  const base::Duration timeout_;
  // Wakes the reading waiter at its context's end or its limit; null when
  // none could be made (waits then fail with wakeError_).
  std::unique_ptr<base::WakePipe> wake_;
  base::Error wakeError_;

  std::mutex writeMu_;  // one request at a time on conn_; leaf

  // The answers being read, touched only by the waiter that holds the
  // reading (handed on under mu_), so that a waiter that gives up in the
  // middle of a frame leaves it to the next. Between answers the waiter
  // reads into a staging area, where a small answer comes whole in one
  // read; a longer payload is read straight into its answer's buffer.
  std::array<uint8_t, kStagingSize> staging_{};
  size_t stagedBegin_ = 0;  // [stagedBegin_, stagedEnd_): received, not taken
  size_t stagedEnd_ = 0;
  bool inPayload_ = false;
  uint64_t payloadID_ = 0;
  Answer payload_;  // a success whose payload is being read
  size_t payloadGot_ = 0;
  // How long the reading waiter polls for an answer before it sleeps.
  base::ReadSpin spin_;

  // Buffers given back, for the long payloads to come.
  base::KeptBuffers kept_{kKeptPayloads, kStagingSize + 1};

  std::mutex mu_;                     // guards everything below; leaf
  std::condition_variable answered_;  // an answer came, the reading is free, or the link broke
  uint64_t nextID_ VELMORFS_GUARDED_BY(mu_) = 1;
  // Requests awaiting their answer; the answer once it has come.
  std::map<uint64_t, std::optional<Answer>> pending_ VELMORFS_GUARDED_BY(mu_);
  base::Error broken_ VELMORFS_GUARDED_BY(mu_);
  bool reading_ VELMORFS_GUARDED_BY(mu_) = false;  // a waiter reads the connection
};

}  // namespace velmorfs::api
