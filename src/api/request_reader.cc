#include "api/request_reader.h"

#include <algorithm>
#include <utility>

#include "api/errors.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

std::span<uint8_t> RequestReader::Want() {
  if (inBody_) return std::span<uint8_t>(frame_.Body).subspan(bodyGot_);
  return std::span<uint8_t>(header_).subspan(headerGot_);
}

base::Result<std::optional<Frame>> RequestReader::Got(size_t n) {
  if (inBody_) {
    bodyGot_ += n;
  } else {
    headerGot_ += n;
    if (headerGot_ < kHeaderSize) return std::nullopt;
    headerGot_ = 0;
    auto head = UnmarshalHeader(header_);
    if (!head) return base::Fail(base::Errorf("{}: {}", ErrCadreInvalide, head.error()));
    frame_ = std::move(head->first);
    bodyLen_ = head->second;
    frame_.Body.resize(std::min(bodyLen_, kFirstBodyPiece));
    bodyGot_ = 0;
    inBody_ = true;
  }
  if (bodyGot_ < frame_.Body.size()) return std::nullopt;
  if (bodyGot_ < bodyLen_) {
    // The buffer is full and more is announced: twice what arrived.
    frame_.Body.resize(std::min(bodyLen_, 2 * bodyGot_));
    return std::nullopt;
  }
  inBody_ = false;
  return std::optional<Frame>(std::exchange(frame_, Frame{}));
}

base::Error RequestReader::Ended() const {
  if (inBody_) return Failed(bodyGot_ == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
  if (headerGot_ == 0) return {};
  return Failed(base::ErrUnexpectedEOF);
}

base::Error RequestReader::Failed(const base::Error& cause) const {
  return base::Errorf("{}: {}", inBody_ ? ErrLectureCorps : ErrLectureEnTete, cause);
}

}  // namespace velmorfs::api
