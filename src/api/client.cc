/*
 * Shares one connection between many concurrent requests. Sending registers an identifier in
 * pending_ and writes the frame; waiting looks for the answer there, and when it is absent one
 * waiter becomes the reader for all while the others sleep on answered_. The reader parses frames
 * out of a staging buffer, or reads a long payload straight into its own buffer, and files each
 * answer under its identifier. mu_ guards the pending requests, the failure and the reader flag,
 * while the parsing state belongs to whoever holds the reader's role. The typed calls at the end
 * marshal a request, go through this path and decode the payload.
 */
#include "api/client.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "api/errors.h"
#include "api/session.h"

namespace velmorfs::api {

namespace {

// A code missing from this list gets the shared unknown-status error from StatusError and cannot
// be recovered by StatusOf, so a new ErrorCode has to be added here too.
constexpr std::array kCodes = {
    ErrorCode::UnknownOperation,    ErrorCode::MalformedFrame,    ErrorCode::InvalidLength,
    ErrorCode::InvalidHandle,       ErrorCode::InvalidArgument,   ErrorCode::OperationNotServed,
    ErrorCode::ObjectNotFound,      ErrorCode::ObjectExists,      ErrorCode::NotADirectory,
    ErrorCode::IsADirectory,        ErrorCode::DirectoryNotEmpty, ErrorCode::NameTooLong,
    ErrorCode::InvalidName,         ErrorCode::AccessDenied,      ErrorCode::LockedFile,
    ErrorCode::SharingViolation,    ErrorCode::LectureSeule,      ErrorCode::InsufficientSpace,
    ErrorCode::QuotaExceeded,       ErrorCode::FileTooLarge,      ErrorCode::UnavailableStore,
    ErrorCode::ConcurrencyConflict, ErrorCode::VolumeNotMounted,  ErrorCode::InternalError,
};

// `other` stands outside the map, so StatusOf finds no code for it.
struct statusErrors {
  std::map<ErrorCode, base::Error> known;
  base::Error other = base::NewError("api: statut inconnu");
};

// Built once, on first use, and kept until the program ends. StatusError can therefore hand out
// references, and StatusOf compares against the very same errors.
const statusErrors& statusTable() {
  static const statusErrors table = [] {
    statusErrors t;
    for (ErrorCode c : kCodes) {
      t.known.emplace(c, base::NewError(fmt::format("api: statut {} ({})", static_cast<uint32_t>(c),
                                                    String(c))));
    }
    return t;
  }();
  return table;
}

}  // namespace

const base::Error& StatusError(ErrorCode code) {
  const auto& t = statusTable();
  auto it = t.known.find(code);
  return it == t.known.end() ? t.other : it->second;
}

// Meant for wrapped errors as well, such as those payloadOf builds by adding the opcode to a
// StatusError.
std::optional<ErrorCode> StatusOf(const base::Error& err) {
  for (const auto& [code, e] : statusTable().known) {
    if (base::Is(err, e)) return code;
  }
  return std::nullopt;
}

// `timeout` does not limit the dialling, which only `ctx` bounds; it becomes the limit of each
// later wait.
base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   const std::string& path,
                                                   base::Duration timeout) {
  VELMORFS_ASSIGN_OR_RETURN(auto conn, base::DialUnix(ctx, path));
  // Only a speed-up: a system that refuses the size keeps its own.
  (void)conn->SetBuffers(kConnectionBuffer);
  return std::make_unique<Client>(std::move(conn), timeout);
}

Client::Client(std::unique_ptr<base::UnixConn> conn, base::Duration timeout)
    : conn_(std::move(conn)), timeout_(timeout) {
  auto w = base::WakePipe::New();
  if (w) {
    wake_ = std::move(*w);
  } else {
    // A constructor cannot return an error, so this one is kept and given by WaitAny when it would
    // have to read.
    wakeError_ = w.error();
  }
}

Client::~Client() { (void)Disconnect(); }

// The order matters. The failure is recorded first, so waiters get this cause and not the EOF that
// follows; the shutdown then ends a read in progress; and the descriptor is closed only when no
// reader is left to use it.
base::Error Client::Disconnect() {
  fail(base::ErrClosedSocket);
  conn_->Shutdown();
  {
    // The reading waiter sees the end of the stream and lets go.
    std::unique_lock lock(mu_);
    answered_.wait(lock, [this] { return !reading_; });
  }
  return conn_->Close();
}

// The first cause is kept and later ones are ignored. It takes mu_ itself, so it must be called
// without that lock. Answers already filed stay available, because WaitAny looks for them before
// it looks at broken_.
void Client::fail(const base::Error& cause) {
  {
    std::scoped_lock lock(mu_);
    if (!broken_) broken_ = base::Errorf("{}: {}", ErrBrokenClient, cause);
  }
  answered_.notify_all();
}

// Gives the place for the next read, and took() must then be told how many bytes landed there.
// During a long payload it is the unfilled rest of that payload, so the read cannot run into the
// following frame.
std::span<uint8_t> Client::want() {
  if (inPayload_) return std::span(payload_.Payload).subspan(payloadGot_);
  if (stagedBegin_ > 0) {
    // Less than an answer is left: moved to the front, so that the free
    // end can take the rest.
    std::memmove(staging_.data(), staging_.data() + stagedBegin_, staged());
    // staged() depends on both marks, so the beginning is cleared last. Ten bytes at 100 to 110
    // become 0 to 10, and the next read lands at 10.
    stagedEnd_ = staged();
    stagedBegin_ = 0;
  }
  return std::span(staging_).subspan(stagedEnd_);
}

// Accounts for `n` bytes read into want() and tells whether one of `ids` was answered.
bool Client::took(size_t n, std::span<const uint64_t> ids) {
  bool mine = false;
  if (inPayload_) {
    payloadGot_ += n;
    if (payloadGot_ < payload_.Payload.size()) return false;
    inPayload_ = false;
    // The exchange leaves payload_ empty for the next long answer.
    mine = deliver(payloadID_, std::exchange(payload_, Answer{}), ids);
  } else {
    stagedEnd_ += n;
  }
  // takeStaged is called first so that it runs even when the payload was already a match.
  return takeStaged(ids) || mine;
}

// Files every complete answer in the staging buffer, whoever it belongs to, and returns true if
// one of them was among `ids`. A malformed frame breaks the connection, since the start of the
// next one can no longer be found, but answers filed before it still count.
bool Client::takeStaged(std::span<const uint64_t> ids) {
  bool mine = false;
  while (!inPayload_ && staged() >= kHeaderSize) {
    const base::ByteView bytes = std::span(staging_).subspan(stagedBegin_, staged());
    auto h = UnmarshalHeader(bytes.first(kHeaderSize));
    if (!h) {
      fail(h.error());
      return mine;
    }
    const auto& [frame, bodyLen] = *h;
    if (frame.Op != OpResponse) {
      fail(base::Errorf("{}: opcode 0x{:04X}", ErrMalformedReply, frame.Op));
      return mine;
    }
    const base::ByteView body = bytes.subspan(kHeaderSize);
    // Nothing has been consumed yet, so the same header is parsed again once more bytes are in.
    // The minimum keeps a body shorter than a status from being waited on for bytes that will not
    // come.
    if (body.size() < std::min<size_t>(bodyLen, kStatusSize)) break;  // the status is to come
    auto status = UnmarshalAnswerStatus(body, bodyLen);
    if (!status) {
      fail(status.error());
      return mine;
    }
    stagedBegin_ += kHeaderSize;
    if (body.size() >= bodyLen) {
      Answer a{*status, {}};
      if (bodyLen > kStatusSize)
        a.Payload.assign(body.begin() + kStatusSize, body.begin() + bodyLen);
      stagedBegin_ += bodyLen;
      // deliver stands on the left so that it is called for each answer, even after an earlier
      // match.
      mine = deliver(frame.RequestID, std::move(a), ids) || mine;
      continue;
    }
    // A success longer than what came (a refusal is its status alone): the
    // rest is read into the answer's own buffer (one given back, when there
    // is one), with no copy after.
    const base::ByteView part = body.subspan(kStatusSize);
    // At least the status is present here, so `part` is the beginning of the payload. With 300 of
    // 1000 payload bytes staged, those 300 are copied and want() offers the other 700.
    payload_ = Answer{ErrorCode::Success, kept_.Take(bodyLen - kStatusSize)};
    std::ranges::copy(part, payload_.Payload.begin());
    payloadGot_ = part.size();
    payloadID_ = frame.RequestID;
    // All the staged bytes belonged to this answer, so the buffer restarts empty.
    stagedBegin_ = stagedEnd_ = 0;
    inPayload_ = true;
  }
  return mine;
}

void Client::GiveBack(base::Bytes payload) { kept_.Give(std::move(payload)); }

// Files an answer and says whether the reader itself was waiting for it. A second answer to the
// same identifier is dropped and the first one stays.
bool Client::deliver(uint64_t got, Answer answer, std::span<const uint64_t> ids) {
  {
    std::scoped_lock lock(mu_);
    auto it = pending_.find(got);
    // An answer nobody waits for any more (given up on) is dropped.
    if (it == pending_.end() || it->second) return false;
    it->second = std::move(answer);
  }
  // The reader learns of its own answer from the result; a wake-up is needed only for the sleeping
  // waiters.
  if (std::ranges::find(ids, got) != ids.end()) return true;
  answered_.notify_all();
  return false;
}

// Runs with reading_ set and mu_ released, so other threads can send and collect while it blocks.
// It reports nothing: WaitAny looks again at the answers, the failure, the context and the time.
void Client::readUntil(const base::Context& ctx, std::span<const uint64_t> ids,
                       base::Duration left) {
  // Answers that came with an earlier read are taken without waiting.
  if (takeStaged(ids)) return;
  {
    std::scoped_lock lock(mu_);
    // The staged bytes may just have broken the connection, and then nothing more is read.
    if (broken_) return;
  }
  // Clears wake-ups left by an earlier reader. It has to come before the registrations below, or
  // it could swallow this wait's own signal.
  wake_->Drain();
  // The real clock's limit is the poll's own; another clock's comes as a
  // wake-up from its timer.
  const bool realTime = &ctx.GetClock() == &base::SystemClock();
  auto reg = ctx.OnDone([this] { wake_->Signal(); });
  std::unique_ptr<base::Timer> timer;
  if (!realTime) timer = ctx.GetClock().AfterFunc(left, [this] { wake_->Signal(); });
  // The limit counts from the start of the wait, not of each read.
  const auto until = std::chrono::steady_clock::now() + left;
  for (;;) {
    // Held at zero once the time is past, because a negative limit is what the other branch uses
    // to leave the waiting to the timer's wake-up.
    const base::Duration limit =
        realTime ? std::max(base::Duration(until - std::chrono::steady_clock::now()),
                            base::Duration::zero())
                 : base::Duration(-1);
    // Only the next answer is polled for: the rest of a long payload comes
    // at the daemon's pace, and a poller would take the processor it needs.
    auto n = conn_->ReadOrWake(want(), wake_->Fd(), limit, inPayload_ ? nullptr : &spin_);
    if (!n) {
      fail(n.error());
      break;
    }
    if (!*n) break;  // the context ended or the limit passed
    if (**n == 0) {
      // An end between two answers is a plain EOF; within a header, a status or a payload it is an
      // unexpected one.
      const bool started = inPayload_ || staged() > 0;
      fail(started ? base::ErrUnexpectedEOF : base::ErrEOF);
      break;
    }
    if (took(**n, ids)) break;
    {
      std::scoped_lock lock(mu_);
      if (broken_) break;
    }
  }
  // Both registrations end with the wait, as their signals would interrupt the next reader. A
  // stray one makes readUntil return early, and WaitAny then checks and reads again.
  reg.Reset();
  if (timer) timer->Stop();
}

base::Result<uint64_t> Client::Send(const base::Context& ctx, Opcode op, base::ByteView body) {
  return sendParts(ctx, op, std::span<const base::ByteView>(&body, 1));
}

// The data travels as a separate part, so it is not copied behind the head. It has to stay valid
// until this returns.
base::Result<uint64_t> Client::SendWrite(const base::Context& ctx, const WriteRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(auto head, req.MarshalHead());
  const base::ByteView parts[] = {head, req.Data};
  return sendParts(ctx, OpWrite, parts);
}

base::Result<uint64_t> Client::sendParts(const base::Context& ctx, Opcode op,
                                         std::span<const base::ByteView> body) {
  size_t bodyLen = 0;
  for (base::ByteView p : body) bodyLen += p.size();
  std::array<uint8_t, kHeaderSize> head{};
  uint64_t id;
  {
    std::scoped_lock lock(mu_);
    if (broken_) return base::Fail(broken_);
    id = nextID_++;
    // A refused header returns before anything is registered; the identifier is used up but no
    // request is left pending.
    VELMORFS_TRY(MarshalHeaderLen(head, op, id, bodyLen));
    // Registered before the frame leaves, so its answer always finds it.
    pending_.emplace(id, std::nullopt);
  }
  base::Error err;
  {
    // The frame's header, then the body's parts, gathered in one write.
    std::vector<base::ByteView> parts{head};
    parts.insert(parts.end(), body.begin(), body.end());
    // Keeps frames of concurrent senders from mixing. It is not mu_, so answers can be filed
    // during a long write. Since mu_ is released first, frames may leave in another order than
    // their identifiers.
    std::scoped_lock lock(writeMu_);
    err = conn_->WriteAllv(ctx, parts);
  }
  if (err) {
    {
      std::scoped_lock lock(mu_);
      pending_.erase(id);
    }
    // A frame that cannot leave breaks the connection for every caller,
    // whether the reader has noticed the peer's end yet or not.
    fail(err);
    // A caller whose context ended gets the error of its own write; otherwise it gets the recorded
    // cause, which may be older than this failure.
    if (ctx.Done()) return base::Fail(err);
    std::scoped_lock lock(mu_);
    return base::Fail(broken_);
  }
  return id;
}

base::Result<Answer> Client::Wait(const base::Context& ctx, uint64_t id) {
  VELMORFS_ASSIGN_OR_RETURN(auto got, WaitAny(ctx, std::span<const uint64_t>(&id, 1)));
  return std::move(got.second);
}

// Waits for the first answer among `ids` and removes only that request; the others stay pending
// for a later wait. A failure gives up on the whole set. Each identifier should have one waiter,
// since collecting or giving up erases the entry that the lookups here expect.
base::Result<std::pair<uint64_t, Answer>> Client::WaitAny(const base::Context& ctx,
                                                          std::span<const uint64_t> ids) {
  // Counted from this call and not from the sending, and kept over all the turns of the loop.
  const base::TimePoint deadline = ctx.GetClock().Now() + timeout_;
  std::unique_lock lock(mu_);
  if (ids.empty()) return base::Fail(base::Errorf("{}: aucune", ErrUnknownRequest));
  for (uint64_t id : ids) {
    // Also the result for a request already collected or given up.
    if (!pending_.contains(id)) return base::Fail(base::Errorf("{}: {}", ErrUnknownRequest, id));
  }
  // The first of `ids` whose answer is in, if any.
  const auto answeredOne = [&]() VELMORFS_REQUIRES(mu_) -> std::optional<uint64_t> {
    for (uint64_t id : ids) {
      if (pending_.at(id)) return id;
    }
    return std::nullopt;
  };
  for (;;) {
    base::Error failure;
    // Comes before the failure checks, so an answer that made it in is returned even if the
    // connection broke or the time ran out meanwhile.
    if (std::optional<uint64_t> id = answeredOne()) {
      auto it = pending_.find(*id);
      Answer answer = std::move(*it->second);
      pending_.erase(it);
      return std::pair{*id, std::move(answer)};
    }
    const base::Duration left = deadline - ctx.GetClock().Now();
    if (broken_) {
      failure = broken_;
    } else if (ctx.Done()) {
      failure = ctx.Err();
    } else if (left <= base::Duration::zero()) {
      failure = base::Errorf("{}: requete {}: {}", ErrNoReply, fmt::join(ids, ", "),
                             base::ErrDeadlineExceeded);
    } else if (!wake_) {
      failure = wakeError_;
    }
    if (failure) {
      // With the entries gone, answers that come later find no request in deliver and are dropped.
      for (uint64_t id : ids) pending_.erase(id);
      return base::Fail(failure);
    }
    // The flag is set before the lock is released, so two waiters cannot read the connection
    // together.
    if (!reading_) {
      reading_ = true;
      lock.unlock();
      readUntil(ctx, ids, left);
      lock.lock();
      reading_ = false;
      // Another waiter may take the reading over.
      answered_.notify_all();
      continue;
    }
    (void)base::WaitFor(ctx, lock, answered_, left, [&]() VELMORFS_REQUIRES(mu_) {
      // The last condition lets a sleeper wake when the reader leaves and take its place. Without
      // it, nobody would read for the remaining requests until a limit passed.
      return answeredOne().has_value() || bool(broken_) || !reading_;
    });
  }
}

base::Result<Answer> Client::Call(const base::Context& ctx, Opcode op, base::ByteView body) {
  VELMORFS_ASSIGN_OR_RETURN(uint64_t id, Send(ctx, op, body));
  return Wait(ctx, id);
}

// The bytes go out as they are, with no identifier registered, so there is nothing to wait for
// afterwards. Unlike sendParts, a failed write here does not mark the client as broken.
base::Error Client::SendRaw(const base::Context& ctx, base::ByteView bytes) {
  std::scoped_lock lock(writeMu_);
  return conn_->WriteAll(ctx, bytes);
}

// Takes the result of a Marshal directly, so a request that cannot be encoded returns its error
// and nothing is sent.
base::Result<base::Bytes> Client::call(const base::Context& ctx, Opcode op,
                                       const base::Result<base::Bytes>& body) {
  if (!body) return base::Fail(body.error());
  return payloadOf(Call(ctx, op, *body), op);
}

// Turns a refusal into an error that names the opcode and wraps the StatusError, from which
// StatusOf can recover the code.
base::Result<base::Bytes> Client::payloadOf(base::Result<Answer> a, Opcode op) {
  if (!a) return base::Fail(a.error());
  if (a->Status != ErrorCode::Success) {
    return base::Fail(base::Errorf("{}: opcode 0x{:04X}", StatusError(a->Status), op));
  }
  return std::move(a->Payload);
}

namespace {

base::Result<Attrs> attrsOf(base::Result<base::Bytes> payload) {
  if (!payload) return base::Fail(payload.error());
  VELMORFS_ASSIGN_OR_RETURN(AttrsResponse r, UnmarshalAttrsResponse(*payload));
  return r.Attrs;
}

// For operations whose success carries no data: any extra byte is a malformed reply, even though
// the status was a success.
base::Error noPayload(base::Result<base::Bytes> payload) {
  if (!payload) return payload.error();
  if (!payload->empty()) {
    return base::Errorf("{}: {} octets inattendus", ErrMalformedReply, payload->size());
  }
  return {};
}

}  // namespace

base::Result<StatfsResponse> Client::Statfs(const base::Context& ctx) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, call(ctx, OpStatfs, base::Bytes{}));
  return UnmarshalStatfsResponse(p);
}

base::Result<Attrs> Client::Lookup(const base::Context& ctx, uint64_t parent,
                                   const std::string& name) {
  return attrsOf(call(ctx, OpLookup, LookupRequest{.Parent = parent, .Name = name}.Marshal()));
}

base::Result<ReaddirResponse> Client::Readdir(const base::Context& ctx, const ReaddirRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, call(ctx, OpReaddir, req.Marshal()));
  return UnmarshalReaddirResponse(p);
}

base::Result<Attrs> Client::Create(const base::Context& ctx, const CreateRequest& req) {
  return attrsOf(call(ctx, OpCreate, req.Marshal()));
}

// Shares its request type with Create; the opcode alone tells the two apart.
base::Result<Attrs> Client::Mkdir(const base::Context& ctx, const CreateRequest& req) {
  return attrsOf(call(ctx, OpMkdir, req.Marshal()));
}

base::Error Client::Unlink(const base::Context& ctx, const UnlinkRequest& req) {
  return noPayload(call(ctx, OpUnlink, req.Marshal()));
}

base::Error Client::Rmdir(const base::Context& ctx, const UnlinkRequest& req) {
  return noPayload(call(ctx, OpRmdir, req.Marshal()));
}

base::Error Client::Rename(const base::Context& ctx, const RenameRequest& req) {
  return noPayload(call(ctx, OpRename, req.Marshal()));
}

base::Result<OpenResponse> Client::Open(const base::Context& ctx, const OpenRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, call(ctx, OpOpen, req.Marshal()));
  return UnmarshalOpenResponse(p);
}

base::Result<base::Bytes> Client::Read(const base::Context& ctx, const ReadRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, call(ctx, OpRead, req.Marshal()));
  VELMORFS_ASSIGN_OR_RETURN(ReadResponse r, UnmarshalReadResponse(p));
  return std::move(r.Data);
}

// Does not go through call(), which needs one joined body. The count is the daemon's own and is
// not compared with the size of the data.
base::Result<uint32_t> Client::Write(const base::Context& ctx, const WriteRequest& req) {
  VELMORFS_ASSIGN_OR_RETURN(uint64_t id, SendWrite(ctx, req));
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, payloadOf(Wait(ctx, id), OpWrite));
  VELMORFS_ASSIGN_OR_RETURN(CountResponse r, UnmarshalCountResponse(p));
  return r.Count;
}

base::Result<Attrs> Client::Truncate(const base::Context& ctx, const TruncateRequest& req) {
  return attrsOf(call(ctx, OpTruncate, req.Marshal()));
}

// Closes a file handle on the daemon's side; the connection itself ends through Disconnect.
base::Error Client::Close(const base::Context& ctx, Handle h) {
  return noPayload(call(ctx, OpClose, HandleRequest{.Handle = h}.Marshal()));
}

base::Error Client::Fsync(const base::Context& ctx, Handle h) {
  return noPayload(call(ctx, OpFsync, HandleRequest{.Handle = h}.Marshal()));
}

base::Result<Attrs> Client::Getattr(const base::Context& ctx, uint64_t nodeID) {
  return attrsOf(call(ctx, OpGetattr, NodeRequest{.NodeID = nodeID}.Marshal()));
}

base::Result<Attrs> Client::Setattr(const base::Context& ctx, const SetattrRequest& req) {
  return attrsOf(call(ctx, OpSetattr, req.Marshal()));
}

base::Result<base::Bytes> Client::Getxattr(const base::Context& ctx, uint64_t nodeID,
                                           const std::string& name) {
  XattrRequest req;
  req.NodeID = nodeID;
  req.Name = name;
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p, call(ctx, OpGetxattr, req.Marshal()));
  // The value comes in the same response form as the data of a read.
  VELMORFS_ASSIGN_OR_RETURN(ReadResponse r, UnmarshalReadResponse(p));
  return std::move(r.Data);
}

base::Error Client::Setxattr(const base::Context& ctx, const XattrRequest& req) {
  return noPayload(call(ctx, OpSetxattr, req.Marshal()));
}

base::Result<std::vector<std::string>> Client::Listxattr(const base::Context& ctx,
                                                         uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes p,
                            call(ctx, OpListxattr, NodeRequest{.NodeID = nodeID}.Marshal()));
  VELMORFS_ASSIGN_OR_RETURN(XattrListResponse r, UnmarshalXattrListResponse(p));
  return std::move(r.Names);
}

base::Error Client::Removexattr(const base::Context& ctx, const XattrRequest& req) {
  return noPayload(call(ctx, OpRemovexattr, req.Marshal()));
}

}  // namespace velmorfs::api
