// The wake-up event stream's line reader, fed whole and in pieces.

#include "store/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorfs::store {
namespace {

// Events written as "ready:N" and "wake".
class eventRecorder final : public EventLineReader::Handler {
 public:
  void Event(const WakeEvent& ev) override {
    // The subscriber is written for ready events only, so a wake that carried one would look the
    // same.
    seen.push_back(ev.kind == WakeEvent::kWake ? "wake" : "ready:" + std::to_string(ev.subscriber));
  }
  std::vector<std::string> seen;
};

// Cuts the text into chunks of piece bytes, the last one possibly shorter, and returns the first
// error without feeding the rest. A piece of 0 would loop for ever.
base::Error feed(EventLineReader& r, std::string_view text, size_t piece) {
  for (size_t at = 0; at < text.size(); at += piece) {
    VELMORFS_TRY(r.Feed(base::AsBytes(text.substr(at, piece))));
  }
  return {};
}

TEST(EventLineReaderTest, Lines) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ready then wakes",
       "event: ready\ndata: 17\n\nevent: wake\ndata: \n\nevent: wake\ndata: \n\n",
       {"ready:17", "wake", "wake"}},
      {"carriage returns", "event: ready\r\ndata: 42\r\n\r\n", {"ready:42"}},
      {"digits then text", "event: ready\ndata: 9abc\n", {"ready:9"}},
      {"no digits", "event: ready\ndata: x1\n", {"ready:0"}},
      {"more than 64 bits", "event: ready\ndata: 18446744073709551616\n", {"ready:0"}},
      {"largest", "event: ready\ndata: 18446744073709551615\n", {"ready:18446744073709551615"}},
      {"event without its space", "event:wake\ndata: \n", {}},
      {"event without its space keeps the name before",
       "event: wake\ndata: \nevent:ready\ndata: 3\n",
       {"wake", "wake"}},
      {"an empty line keeps the name", "event: wake\n\ndata: \n", {"wake"}},
      {"data without its space", "event: wake\ndata:\n", {}},
      {"data before any event", "data: 5\n", {}},
      {"every data line counts", "event: wake\ndata: a\ndata: b\n", {"wake", "wake"}},
      {"another event", "event: ping\ndata: 1\n", {}},
      {"comment", ": keepalive\nevent: wake\ndata: \n", {"wake"}},
      {"line not ended", "event: wake\ndata: ", {}},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every prefix and every CR LF pair; size() + 1 hands over the whole
    // stream in a single call.
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, c.stream.size() + 1}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      // Recorder and reader are new for each cut, since a kept event name or partial line would
      // leak into the next run.
      eventRecorder rec;
      EventLineReader r(rec);
      ASSERT_FALSE(feed(r, c.stream, piece));
      EXPECT_EQ(rec.seen, c.want);
    }
  }
}

TEST(EventLineReaderTest, LineLengthLimit) {
  const size_t max = EventLineReader::kMaxLine;
  struct Case {
    const char* name;
    std::string line;
    bool fits;
  };
  // The limit counts the bytes before the line feed, which must stay under 4,096. 4,095 letters
  // pass; adding a carriage return makes 4,096 and fails, although that byte would have been
  // dropped from the line.
  const Case cases[] = {
      {"4,096 bytes with its line feed", std::string(max - 1, 'x') + "\n", true},
      {"4,097 bytes with its line feed", std::string(max, 'x') + "\n", false},
      {"with a carriage return", std::string(max - 1, 'x') + "\r\n", false},
      {"5,000 bytes", std::string(5000, 'x') + "\n", false},
      {"4,096 bytes not ended", std::string(max, 'x'), false},
  };
  for (const Case& c : cases) {
    // The last size is that of the tested line alone; the stream is 26 bytes longer, so it arrives
    // in two calls.
    for (const size_t piece : {size_t{1}, size_t{1000}, c.line.size()}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      eventRecorder rec;
      EventLineReader r(rec);
      // The tested line sits between two data lines under "wake". It is ignored when it fits and
      // leaves the event name alone, so a second wake shows that reading went on after it.
      const std::string stream = "event: wake\ndata: \n" + c.line + "data: \n";
      const base::Error err = feed(r, stream, piece);
      if (c.fits) {
        EXPECT_FALSE(err);
        EXPECT_EQ(rec.seen, (std::vector<std::string>{"wake", "wake"}));
      } else {
        EXPECT_TRUE(base::Is(err, ErrLineTooLong));
        // Reading stopped at the long line, for good.
        EXPECT_EQ(rec.seen, std::vector<std::string>{"wake"});
        // feed returned at the failing chunk, so this separate call is what shows that the refusal
        // lasts, even for a short and valid line.
        EXPECT_TRUE(base::Is(r.Feed(base::AsBytes(std::string_view("data: \n"))), ErrLineTooLong));
      }
    }
  }
}

}  // namespace
}  // namespace velmorfs::store
