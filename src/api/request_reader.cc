#include "api/request_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/errors.h"
#include "base/unix_socket.h"

namespace velmorfs::api {

std::span<uint8_t> RequestReader::Want() {
  if (inBody_) return std::span<uint8_t>(frame_.Body).subspan(bodyGot_);
  if (stagedBegin_ > 0) {
    // What is left is less than a frame: moved to the front, so that the
    // free end can take the rest.
    std::memmove(staging_.data(), staging_.data() + stagedBegin_, staged());
    stagedEnd_ = staged();
    stagedBegin_ = 0;
  }
  return std::span<uint8_t>(staging_).subspan(stagedEnd_);
}

base::Result<std::optional<Frame>> RequestReader::Got(size_t n) {
  if (!inBody_) {
    stagedEnd_ += n;
    return Next();
  }
  bodyGot_ += n;
  if (bodyGot_ < frame_.Body.size()) return std::nullopt;
  if (bodyGot_ < bodyLen_) {
    // The buffer is full and more is announced: twice what arrived.
    frame_.Body.resize(std::min(bodyLen_, 2 * bodyGot_));
    return std::nullopt;
  }
  inBody_ = false;
  return std::optional<Frame>(std::exchange(frame_, Frame{}));
}

base::Result<std::optional<Frame>> RequestReader::Next() {
  if (inBody_ || staged() < kHeaderSize) return std::nullopt;
  const std::span<const uint8_t> bytes = std::span(staging_).subspan(stagedBegin_, staged());
  auto head = UnmarshalHeader(bytes.first(kHeaderSize));
  if (!head) return base::Fail(base::Errorf("{}: {}", ErrInvalidFrame, head.error()));
  stagedBegin_ += kHeaderSize;
  Frame f = std::move(head->first);
  const size_t bodyLen = head->second;
  const std::span<const uint8_t> body = bytes.subspan(kHeaderSize);
  if (body.size() >= bodyLen) {
    f.Body.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(bodyLen));
    stagedBegin_ += bodyLen;
    return std::optional<Frame>(std::move(f));
  }
  // The rest of the body is read straight into its buffer, which grows with
  // the bytes received rather than the length announced (a kept buffer is
  // memory already held).
  frame_ = std::move(f);
  bodyLen_ = bodyLen;
  bodyGot_ = body.size();
  if (bodies_ != nullptr) frame_.Body = bodies_->TakeAsIs(bodyLen_);
  const size_t first = std::min(bodyLen_, std::max(kFirstBodyPiece, 2 * bodyGot_));
  if (frame_.Body.size() < first) frame_.Body.resize(first);
  std::ranges::copy(body, frame_.Body.begin());
  stagedBegin_ = stagedEnd_ = 0;
  inBody_ = true;
  return std::nullopt;
}

base::Error RequestReader::Ended() const {
  if (inBody_) return Failed(bodyGot_ == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
  if (staged() == 0) return {};
  return Failed(base::ErrUnexpectedEOF);
}

base::Error RequestReader::Failed(const base::Error& cause) const {
  return base::Errorf("{}: {}", inBody_ ? ErrReadingBody : ErrReadHeader, cause);
}

}  // namespace velmorfs::api
