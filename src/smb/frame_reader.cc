/*
 * Turns a byte stream into length-prefixed messages by moving between two states: bytes gather in
 * the staging array until a prefix can be read, and a message not yet whole then gets a buffer of
 * its own to be filled. Next() must be called until it gives nothing before Want() is asked for
 * room, as Read() does. Got() counts against the size and the state that Want() saw, so no Next()
 * may come between the two.
 */
#include "smb/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "smb/errors.h"
#include "smb/frame.h"

namespace velmorfs::smb {

using base::Bytes;

namespace {

constexpr size_t kPrefixSize = 4;

}  // namespace

std::span<uint8_t> FrameReader::Want() {
  std::span<uint8_t> free;
  if (inMessage_) {
    free = std::span<uint8_t>(message_).subspan(got_);
  } else {
    if (stagedBegin_ > 0) {
      // What is left is less than a message: moved to the front, so that
      // the free end can take the rest.
      std::memmove(staging_.data(), staging_.data() + stagedBegin_, staged());
      stagedEnd_ = staged();
      stagedBegin_ = 0;
    }
    free = std::span<uint8_t>(staging_).subspan(stagedEnd_);
  }
  offered_ = free.size();
  return free;
}

void FrameReader::Got(size_t n) {
  receivedShort_ = n < offered_;
  receivedSince_ = true;
  if (inMessage_) {
    got_ += n;
  } else {
    stagedEnd_ += n;
  }
}

base::Result<std::optional<Bytes>> FrameReader::Next() {
  VELMORFS_ASSIGN_OR_RETURN(std::optional<Bytes> message, cut());
  if (message) {
    // A second message cut from the same receive finds receivedSince_ already cleared, so it
    // reports false.
    drained_ = receivedSince_ && receivedShort_;
    receivedSince_ = false;
  }
  return message;
}

base::Result<std::optional<Bytes>> FrameReader::cut() {
  if (inMessage_) {
    if (got_ < message_.size()) return std::nullopt;
    inMessage_ = false;
    got_ = 0;
    return std::optional<Bytes>(std::exchange(message_, Bytes{}));
  }
  if (staged() < kPrefixSize) return std::nullopt;
  const uint8_t* prefix = staging_.data() + stagedBegin_;
  if (prefix[0] != 0) return base::Fail(base::Errorf("{}: type {:#x}", ErrTypeMessage, prefix[0]));
  // Big-endian over three bytes: 01 11 70 gives 65536 + 4464 = 70000.
  const size_t length = (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) | prefix[3];
  // Refused before a buffer is taken, and with the prefix left staged, so a further call fails the
  // same way.
  if (length > kCapMessage)
    return base::Fail(base::Errorf("{}: {} octets annonces", ErrCapMessage, length));
  stagedBegin_ += kPrefixSize;
  const uint8_t* body = staging_.data() + stagedBegin_;
  if (staged() >= length) {
    stagedBegin_ += length;
    return std::optional<Bytes>(Bytes(body, body + length));
  }
  // The rest is read straight into the message's buffer.
  message_ = buffers_ != nullptr ? buffers_->Take(length) : Bytes(length);
  got_ = staged();
  std::copy_n(body, got_, message_.begin());
  // Fewer than length bytes were staged, so all of them belong to this message and the staging
  // area can be emptied.
  stagedBegin_ = stagedEnd_ = 0;
  inMessage_ = true;
  return std::nullopt;
}

base::Error FrameReader::Ended() const {
  if (inMessage_) return got_ == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  return staged() == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
}

base::Result<Bytes> FrameReader::Read(const base::Context& ctx, base::StreamConn& conn) {
  for (;;) {
    VELMORFS_ASSIGN_OR_RETURN(std::optional<Bytes> message, Next());
    if (message) return std::move(*message);
    VELMORFS_ASSIGN_OR_RETURN(const size_t n, conn.Read(ctx, Want()));
    if (n == 0) return base::Fail(Ended());
    Got(n);
  }
}

}  // namespace velmorfs::smb
