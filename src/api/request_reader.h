#pragma once

// Cuts the byte stream of one session into request frames, without doing
// any I/O itself: the caller reads into Want() exactly what it asks for and
// reports the count with Got(). Reading no further than the frame being
// assembled leaves the next frame in the socket while the session's request
// window is full.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/frame.h"
#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::api {

// What a body's buffer starts at.
inline constexpr size_t kFirstBodyPiece = 4096;

class RequestReader {
 public:
  // Where the next bytes go: the rest of the header, then the rest of the
  // body. Never empty.
  std::span<uint8_t> Want();

  // n bytes (at least 1, at most Want().size()) were put at the start of
  // Want(). Gives the frame once its last byte is in, nothing while bytes
  // are missing. An invalid header fails with ErrCadreInvalide over the
  // header's own error; the session ends there, without an answer.
  base::Result<std::optional<Frame>> Got(size_t n);

  // The stream ended: no error between two frames; otherwise
  // ErrLectureEnTete or ErrLectureCorps over the end (ErrUnexpectedEOF once
  // some bytes of the part were read, else ErrEOF).
  base::Error Ended() const;
  // Reading failed with `cause`: ErrLectureEnTete over it between frames or
  // inside a header, ErrLectureCorps inside a body.
  base::Error Failed(const base::Error& cause) const;

  // Bytes held for the frame being assembled (its header and the body's
  // buffer).
  size_t Held() const { return header_.size() + frame_.Body.capacity(); }

 private:
  bool inBody_ = false;
  // Bytes of the header so far; reused for every frame.
  std::array<uint8_t, kHeaderSize> header_{};
  size_t headerGot_ = 0;
  // The frame whose body is being read; Body is its buffer so far.
  Frame frame_;
  size_t bodyLen_ = 0;  // as the header announced it
  size_t bodyGot_ = 0;
};

}  // namespace velmorfs::api
