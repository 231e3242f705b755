/*
 * Checks how the reader cuts a stream, mainly through feed(), which plays the part of the socket:
 * it takes whole messages until none is left, then copies the next piece into the space offered.
 * The sizes of the pieces decide where the stream is cut, so the same bytes can end a read inside
 * a prefix, on its edge or inside a body. One test steps through Want(), Got() and Next() by hand
 * to see the sizes offered, and another reads from a socket pair to compare Drained() with real
 * receives.
 */
#include "smb/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/unix_socket.h"
#include "smb/errors.h"
#include "smb/frame.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;

// The messages framed one after the other, as a client sends them.
Bytes framed(const std::vector<Bytes>& messages) {
  Bytes stream;
  for (const Bytes& m : messages) {
    const auto prefix = MessagePrefix(m.size());
    EXPECT_TRUE(prefix.has_value());
    stream.insert(stream.end(), prefix->begin(), prefix->end());
    stream.insert(stream.end(), m.begin(), m.end());
  }
  return stream;
}

// Neighbouring bytes differ by 7 modulo 256 and the pattern repeats only after 256 bytes, so a
// lost, doubled or shifted byte shows: filled(3, 5) is 5, 12, 19.
Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Feeds `stream` in pieces of the sizes given in turn (each cut to what
// the reader asks for) and takes every message as soon as it is whole.
struct Fed {
  std::vector<Bytes> messages;
  size_t reads = 0;
  base::Error failed;
};
Fed feed(FrameReader& reader, const Bytes& stream, const std::vector<size_t>& pieces) {
  Fed out;
  size_t at = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.failed = next.error();
      return out;
    }
    if (*next) {
      out.messages.push_back(std::move(**next));
      continue;
    }
    // Tested only once Next() has given nothing, so messages already whole in the reader come out
    // first; a partial one stays inside, and the caller can then ask Ended().
    if (at == stream.size()) return out;
    const std::span<uint8_t> want = reader.Want();
    EXPECT_FALSE(want.empty());
    EXPECT_LE(want.size(), std::max<size_t>(kStagingSize, kCapMessage));
    // The sizes are used in rotation, {5, 2} giving 5, 2, 5 and so on, and are cut to the offer,
    // which Got() requires.
    const size_t n = std::min({want.size(), stream.size() - at, pieces[out.reads % pieces.size()]});
    std::copy_n(stream.begin() + static_cast<ptrdiff_t>(at), n, want.begin());
    at += n;
    reader.Got(n);
    ++out.reads;
  }
}

TEST(FrameReader, MessagesComeOutWholeHoweverTheStreamIsCut) {
  // Lengths across the staging area's edge (a prefix and 8188 bytes fill
  // it), a long one read into its own buffer, empty ones.
  const std::vector<Bytes> messages = {filled(100, 1),  Bytes{},          filled(8188, 2),
                                       filled(8189, 3), filled(70000, 4), filled(3, 5),
                                       Bytes{},         filled(8187, 6),  filled(1, 7)};
  const Bytes stream = framed(messages);
  // {1} stops inside each prefix, {4} ends the first read exactly after one, and {stream.size()}
  // leaves the cut to what the reader asks for.
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {3}, {4}, {5, 2}, {4096}, {8191, 1}, {kStagingSize}, {stream.size()}};
  for (const std::vector<size_t>& pieces : cuts) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    FrameReader reader;
    const Fed got = feed(reader, stream, pieces);
    ASSERT_FALSE(got.failed) << got.failed.Text();
    ASSERT_EQ(got.messages.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(got.messages[i], messages[i]) << i;
    EXPECT_EQ(reader.Pending(), 0u);
    EXPECT_TRUE(base::Is(reader.Ended(), base::ErrEOF));
  }
}

TEST(FrameReader, LongMessagesComeInKeptBuffersWithNothingOfWhatTheyHeld) {
  // One kept buffer longer than the message it takes, one shorter; both
  // full of other bytes.
  base::KeptBuffers kept(4, kStagingSize);
  kept.Give(Bytes(100000, 0xAA));
  kept.Give(Bytes(20000, 0xBB));
  const std::vector<Bytes> messages = {filled(70000, 4), filled(9000, 5), filled(100, 6)};
  FrameReader reader(&kept);
  // Reads of 4096 bytes leave the first two messages incomplete after their prefix, so each takes
  // a kept buffer; the last frame, 104 bytes, comes whole and is copied from staging.
  const Fed got = feed(reader, framed(messages), {4096});
  ASSERT_FALSE(got.failed) << got.failed.Text();
  ASSERT_EQ(got.messages.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.messages[i].size(), messages[i].size());
    EXPECT_TRUE(got.messages[i] == messages[i]);
  }
  EXPECT_EQ(kept.Kept(), 0u) << "the long messages were not read into the kept buffers";
}

TEST(FrameReader, SmallMessagesSentTogetherTakeOneRead) {
  const std::vector<Bytes> messages = {filled(200, 1), filled(64, 2), Bytes{}, filled(1000, 3)};
  FrameReader reader;
  const Fed got = feed(reader, framed(messages), {kStagingSize});
  ASSERT_FALSE(got.failed) << got.failed.Text();
  EXPECT_EQ(got.messages, messages);
  // The frames take 204 + 68 + 4 + 1004 = 1280 bytes, well inside one offer of 8192.
  EXPECT_EQ(got.reads, 1u);
}

TEST(FrameReader, ALongMessageIsReadIntoItsOwnBufferAndNothingBeyondIt) {
  const Bytes big = filled(70000, 9);
  const Bytes stream = framed({big, filled(10, 1)});
  FrameReader reader;
  std::span<uint8_t> want = reader.Want();
  ASSERT_EQ(want.size(), kStagingSize);
  std::copy_n(stream.begin(), want.size(), want.begin());
  reader.Got(want.size());
  auto next = reader.Next();
  ASSERT_TRUE(next && !*next);
  // Exactly the rest of the long message: the next one stays in the socket.
  want = reader.Want();
  // 4 + 70000 - 8192 = 61812 bytes are still due; Pending() is 8188 because the prefix is consumed
  // and not counted.
  EXPECT_EQ(want.size(), 4 + big.size() - kStagingSize);
  EXPECT_EQ(reader.Pending(), kStagingSize - 4);
  std::copy_n(stream.begin() + kStagingSize, want.size(), want.begin());
  reader.Got(want.size());
  next = reader.Next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, big);
}

TEST(FrameReader, DrainedSaysWhetherTheReceiveThatEndedAMessageTookAllThatHadCome) {
  // Everything sent is in the socket before the first read. For each
  // message read in turn: whether Drained() and how many bytes wait.
  struct Case {
    const char* name;
    std::vector<Bytes> sent;
    std::vector<std::pair<bool, bool>> drainedAndPending;
  };
  // The two small frames, 168 bytes, come in one short read, so the first is drained with the
  // second pending, and the second reports false because it needed no receive. A frame of 8192
  // bytes fills the offer, so nothing tells whether more had come.
  const Case cases[] = {
      {"a small message alone", {filled(100, 1)}, {{true, false}}},
      {"two small ones: the second was already here",
       {filled(100, 1), filled(60, 2)},
       {{true, true}, {false, false}}},
      {"a long one: its rest is asked for exactly", {filled(70000, 3)}, {{false, false}}},
      {"one that fills the staging area exactly", {filled(kStagingSize - 4, 4)}, {{false, false}}},
      {"a small one after a long one",
       {filled(70000, 5), filled(10, 6)},
       {{false, false}, {true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = base::UnixConn::Pair();
    ASSERT_TRUE(pair);
    auto& [client, server] = *pair;
    // This thread sends everything, up to 70018 bytes, before it reads any, so the socket must
    // hold it all or WriteAll would wait for a reader that cannot run.
    ASSERT_FALSE(server->SetBuffers(1 << 20));
    ASSERT_FALSE(client->SetBuffers(1 << 20));
    ASSERT_FALSE(client->WriteAll(base::Background(), framed(c.sent)));
    FrameReader reader;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      SCOPED_TRACE(i);
      auto m = reader.Read(base::Background(), *server);
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(*m, c.sent[i]);
      EXPECT_EQ(reader.Drained(), c.drainedAndPending[i].first);
      EXPECT_EQ(reader.Pending() > 0, c.drainedAndPending[i].second);
    }
  }
}

TEST(FrameReader, RefusalsAndEndsOfTheStream) {
  struct Case {
    const char* name;
    Bytes stream;
    const base::Error* want;  // the refusal, or the end once the stream is fed
    size_t keep = SIZE_MAX;   // the stream cut to this many bytes
  };
  const Case cases[] = {
      {"netbios keep-alive", {0x85, 0, 0, 0}, &ErrTypeMessage},
      {"one byte past the ceiling", {0, 0x80, 0, 1}, &ErrCapMessage},
      {"a good message, then one past the ceiling",
       {0, 0, 0, 1, 9, 0, 0xFF, 0xFF, 0xFF},
       &ErrCapMessage},
      {"end before the prefix", {}, &base::ErrEOF},
      {"end inside the prefix", {0, 0}, &base::ErrUnexpectedEOF},
      {"end right after the prefix", {0, 0, 0, 5}, &base::ErrEOF},
      {"end inside the message", {0, 0, 0, 5, 1, 2}, &base::ErrUnexpectedEOF},
      {"end inside a long message", framed({filled(9000, 1)}), &base::ErrUnexpectedEOF, 8500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = c.stream;
    stream.resize(std::min(stream.size(), c.keep));
    FrameReader reader;
    const Fed got = feed(reader, stream, {3});
    // After a refusal feed() stops at once; otherwise the stream ran out and Ended() judges where:
    // after 00 00 00 05 nothing of the body has come, hence ErrEOF, but a single body byte makes
    // it ErrUnexpectedEOF.
    const base::Error err = got.failed ? got.failed : reader.Ended();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Text();
  }
}

}  // namespace
}  // namespace velmorfs::smb
