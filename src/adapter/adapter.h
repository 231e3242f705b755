#pragma once

// The Adapter API front end over the mounted volume: the handler that serves
// every request of one session. It decodes the request records, calls the
// volume's public operations only, attaches to mutations the write epoch of
// the descriptor they are made through, turns the volume's errors into
// status codes and encodes the answers. Open files live in the session's
// handle table.

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/handles.h"
#include "api/session.h"
#include "api/status.h"
#include "base/error.h"
#include "volume/volume.h"
#include "volume/write_epochs.h"

namespace velmorfs::adapter {

// What the session's table keeps for each handle OpOpen issued.
class openFile final : public api::HandleValue {
 public:
  openFile(uint64_t nodeID, volume::Epoque epoque) : nodeID(nodeID), epoque(epoque) {}

  const uint64_t nodeID;
  // The node's write epoch when the handle was opened.
  const volume::Epoque epoque;
  // Set after the first write or truncation through the handle; a write and
  // a close of the same handle may run at once.
  std::atomic<bool> ecrit{false};
};

// The handler of one session: its requests run over `v` under the context
// the session is served with (the daemon's stop context), with the open
// files of `handles`, which must outlive the handler (the session's table).
std::unique_ptr<api::Handler> NewHandler(std::shared_ptr<volume::Volume> v,
                                         api::HandleTable& handles);

// The factory given to the listener: NewHandler over each session's own
// handle table.
api::HandlerFactory NewHandlerFactory(std::shared_ptr<volume::Volume> v);

// The status of a volume operation's error: the first fixed error it is or
// wraps, in the order of the front ends' table; 255 for anything else.
api::ErrorCode translate(const base::Error& err);

// Directory listings are paged: a listing answer holds at most MaxLen bytes
// (0: as many as one answer frame holds), an entry's cookie resumes the
// listing after that entry. The cookie holds the entry's 1-based position in
// the listing (high 16 bits) and the low 48 bits of its NodeID: a later
// request resumes after the entry with that NodeID wherever it now stands,
// or at its old position when it was removed meanwhile.
inline constexpr uint64_t kCookieNodeMask = (uint64_t{1} << 48) - 1;

}  // namespace velmorfs::adapter
