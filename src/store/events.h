#pragma once

// A without-I/O reader of the wake-up event stream: bytes in, events out.
// Lines end with a line feed (a carriage return before it is dropped) and
// are at most 4,096 bytes long with it.
//
//   "event: " NAME      makes NAME the current event (an empty line keeps it)
//   "data: " ...        under "wake": one wake-up; under "ready": the
//                       subscriber identifier, the decimal digits that
//                       open the rest of the line (0 when none)
//   anything else       ignored

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::store {

inline const base::Error ErrLineTooLong =
    base::NewError("store: ligne du flux de reveil trop longue");

struct WakeEvent {
  enum Kind { kReady, kWake };
  Kind kind = kWake;
  uint64_t subscriber = 0;  // kReady
};

class EventLineReader {
 public:
  // With its line feed.
  static constexpr size_t kMaxLine = 4096;

  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void Event(const WakeEvent& ev) = 0;
  };

  explicit EventLineReader(Handler& handler) : handler_(handler) {}

  // Takes the next bytes of the stream. A line too long stops the reader:
  // this and every later call give ErrLineTooLong.
  base::Error Feed(base::ByteView data);

 private:
  void line(std::string_view text);

  Handler& handler_;
  std::string partial_;  // the current line so far, without its line feed
  std::string event_;    // the current event name
  bool failed_ = false;
};

}  // namespace velmorfs::store
