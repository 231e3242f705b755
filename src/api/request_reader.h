#pragma once

// Cuts the byte stream of one session into request frames, without doing
// any I/O itself: the caller reads into Want() what it asks for, reports
// the count with Got(), and takes the frames with Next(). Between frames
// the reader asks for a small staging area, so that a header and a small
// body (most requests) arrive in one read, and a few frames sent together
// in one more; inside a body longer than what was staged it asks for the
// rest of that body exactly. What is read beyond a frame is thus bounded
// by the staging area, and the next frames stay in the socket while the
// session's request window is full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/frame.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/kept_buffers.h"

namespace velmorfs::api {

// What a body's buffer starts at when the body did not come whole with
// its header.
inline constexpr size_t kFirstBodyPiece = 4096;
// Bytes read at once between frames: a header and a small write (4 KiB of
// data and its fields) fit.
inline constexpr size_t kStagingSize = 8192;

class RequestReader {
 public:
  // With `bodies`, a long body starts in a buffer kept there from an
  // earlier body, taken as long as it already is (up to the body's
  // length), so that a stream of large writes neither zero-fills nor
  // copies its buffers as they grow; the caller gives each frame's body
  // back there once its request has run.
  explicit RequestReader(base::KeptBuffers* bodies = nullptr) : bodies_(bodies) {}

  // Where the next bytes go: the free end of the staging area between
  // frames, the rest of the body inside a long one. Never empty once
  // Next() has given nothing.
  std::span<uint8_t> Want();

  // n bytes (at least 1, at most Want().size()) were put at the start of
  // Want(); gives Next().
  base::Result<std::optional<Frame>> Got(size_t n);

  // The next frame whose last byte is in, nothing while bytes are missing.
  // An invalid header fails with ErrInvalidFrame over the header's own
  // error; the session ends there, without an answer.
  base::Result<std::optional<Frame>> Next();

  // The stream ended: no error between two frames; otherwise
  // ErrReadHeader or ErrReadingBody over the end (ErrUnexpectedEOF once
  // some bytes of the part were read, else ErrEOF).
  base::Error Ended() const;
  // Reading failed with `cause`: ErrReadHeader over it between frames or
  // inside a header, ErrReadingBody inside a body.
  base::Error Failed(const base::Error& cause) const;

  // Bytes received and not yet given in a frame.
  size_t Pending() const { return inBody_ ? bodyGot_ : staged(); }
  // Inside a body longer than what came with its header.
  bool InBody() const { return inBody_; }

  // Bytes held for the frames being assembled (the staging area and the
  // long body's buffer).
  size_t Held() const { return staging_.size() + frame_.Body.capacity(); }

 private:
  size_t staged() const { return stagedEnd_ - stagedBegin_; }

  base::KeptBuffers* const bodies_;

  // Bytes received between frames, not yet taken: [stagedBegin_, stagedEnd_).
  std::array<uint8_t, kStagingSize> staging_{};
  size_t stagedBegin_ = 0;
  size_t stagedEnd_ = 0;

  // Inside a body that did not come whole with its header: the frame, its
  // buffer so far, and the bytes of it received.
  bool inBody_ = false;
  Frame frame_;
  size_t bodyLen_ = 0;  // as the header announced it
  size_t bodyGot_ = 0;
};

}  // namespace velmorfs::api
