#pragma once

// Cuts a connection's byte stream into SMB2 messages (the 4-byte prefix of
// frame.h, then the message) with one receive for a message and more: the
// caller reads into Want() what it asks for, reports the count with Got(),
// and takes the messages with Next(). Between messages the reader stages
// up to kStagingSize bytes, so that a prefix and a small message (most
// requests) arrive in one read, and several sent together in one read as
// well; inside a message longer than what was staged it asks for the rest
// of that message exactly, straight into the message's own buffer. What is
// read beyond a message is thus bounded by the staging area, and the next
// requests stay in the socket while the connection's bound of messages in
// flight holds the reader back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept_buffers.h"
#include "base/stream_socket.h"

namespace velmorfs::smb {

// Bytes read at once between messages: a prefix and a CREATE with a long
// path, or a few small requests, fit.
inline constexpr size_t kStagingSize = 8192;

class FrameReader {
 public:
  // A long message's buffer comes from `buffers` when given (one the
  // caller gave back once it served a message), not from fresh memory.
  explicit FrameReader(base::KeptBuffers* buffers = nullptr) : buffers_(buffers) {}

  // Where the next bytes go: the free end of the staging area between
  // messages, the rest of the message inside a long one. Never empty once
  // Next() has given nothing.
  std::span<uint8_t> Want();

  // n bytes (at most Want().size()) were put at the start of Want().
  void Got(size_t n);

  // The next message whose last byte is in (an empty one for a zero
  // length), nothing while bytes are missing. A prefix of another type
  // fails with ErrTypeMessage, a length past the ceiling with
  // ErrCapMessage; the connection ends there.
  base::Result<std::optional<base::Bytes>> Next();

  // The stream ended: base::ErrEOF before a prefix or right after one
  // (nothing of its message read), base::ErrUnexpectedEOF inside either.
  base::Error Ended() const;

  // Bytes received and not yet given in a message.
  size_t Pending() const { return inMessage_ ? got_ : staged(); }

  // The next message from `conn`, read through this reader: one receive
  // gives every message it completes, the later ones waiting here.
  base::Result<base::Bytes> Read(const base::Context& ctx, base::StreamConn& conn);

  // Whether the message Next() gave last was completed by the latest
  // Got(), and that one was less than Want() offered: nothing more had
  // come at that instant, so with nothing Pending() the caller need not
  // ask the socket again. False for a message that was already here, or
  // whose last bytes filled what was asked for (the rest of a long one).
  bool Drained() const { return drained_; }

 private:
  size_t staged() const { return stagedEnd_ - stagedBegin_; }
  // Next() but for Drained().
  base::Result<std::optional<base::Bytes>> cut();

  // Bytes received between messages, not yet taken: [stagedBegin_, stagedEnd_).
  std::array<uint8_t, kStagingSize> staging_{};
  size_t stagedBegin_ = 0;
  size_t stagedEnd_ = 0;

  // Inside a message that did not come whole with its prefix: its buffer,
  // as long as the prefix announced, and the bytes of it received.
  base::KeptBuffers* const buffers_;
  bool inMessage_ = false;
  base::Bytes message_;
  size_t got_ = 0;

  size_t offered_ = 0;          // what the latest Want() offered
  bool receivedShort_ = false;  // the latest Got() took less than that
  bool receivedSince_ = false;  // bytes came since the last message given
  bool drained_ = false;
};

}  // namespace velmorfs::smb
