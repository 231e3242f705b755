// The Adapter API served over a mounted volume on the local directory
// store, through a real socket: each request goes through the listener, a
// session and the test client, as an adapter's would.

#include "adapter/adapter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/bytes.h"
#include "base/context.h"
#include "commit/errors.h"
#include "extent/errors.h"
#include "inode/errors.h"
#include "inode/inode.h"
#include "namespace/errors.h"
#include "store/errors.h"
#include "testing/api/test_server.h"
#include "testing/volume/recording_observer.h"
#include "testing/volume/volume_fixture.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::adapter {

using namespace volume;
namespace {

using namespace std::chrono_literals;
using api::ErrorCode;

// Drives the session handler from the client side and checks the answers, the statuses and, where
// an answer cannot show the effect, the volume itself. AdapterTest mounts a volume, serves it on a
// socket and dials one client; ListingTest adds eleven files whose names have equal length, so
// that page sizes can be computed. Tests make a request, then look at the outcome through another
// request, through the volume directly or through its internals. Nodes are normally created first
// and opened apart, since a creation returns no handle. The last test needs no server and calls
// translate directly.
constexpr uint64_t kRoot = inode::kRootNodeID;
constexpr uint64_t kBlock = 65'536;

// Fills a buffer with bytes that are never zero, because of the final or with 1, so data cannot be
// mistaken for a hole. With seed 5 the first two bytes are 5 and 12|1 = 13. The i / 509 term
// breaks the 256-byte period of i * 7; without it all the 64 KiB blocks of one buffer would be
// equal and a swapped block would go unnoticed.
base::Bytes reason(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 509 + seed) | 1);
  return b;
}

// The status a helper's failure carries; Success when it did not fail.
ErrorCode statusOf(const base::Error& err) {
  if (!err) return ErrorCode::Success;
  // An error that carries no status, such as one raised on the client's side, is reported as
  // InternalError.
  return api::StatusOf(err).value_or(ErrorCode::InternalError);
}
// Lets a call that returns a value be compared with a status in the same way as one that returns a
// bare error; the value itself is dropped.
template <class T>
ErrorCode statusOf(const base::Result<T>& r) {
  return r ? ErrorCode::Success : statusOf(r.error());
}

// Leaves Attrs at its defaults, so callers use it where the status matters and not the attribute
// values. In these tests mask bit 1 selects the size, 2 the mode, 8 the modification time and 32
// the creation time.
api::SetattrRequest setattrOf(uint64_t nodeID, uint32_t mask, api::Handle h = 0) {
  api::SetattrRequest r;
  r.NodeID = nodeID;
  r.Mask = mask;
  r.Handle = h;
  return r;
}
// Serves both setting and removing an attribute, which take the same record; a removal leaves the
// value empty.
api::XattrRequest xattrOf(uint64_t nodeID, std::string name, base::Bytes value = {},
                          api::Handle h = 0) {
  return {.NodeID = nodeID, .Name = std::move(name), .Value = std::move(value), .Handle = h};
}

// Holds one mounted volume, one server and one connected client for each test. The constructor
// body runs once the members below are built, so the server exists before the client dials it.
// Teardown goes the other way: the client leaves, the server stops, and only then is the volume
// closed, so no request is being served over a closing volume.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    auto c = api::Client::Dial(ctx, server.Path(), 5s);
    if (!c) {
      // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is recorded
      // and client stays null, which the destructor checks for.
      ADD_FAILURE() << c.error().Text();
      return;
    }
    client = std::move(*c);
  }
  ~AdapterTest() override {
    if (client) (void)client->Disconnect();
    server.Stop();
    (void)v->Close(ctx);
  }

  // Returns 0 after recording a failure, which lets callers that need the node write
  // ASSERT_NE(create(...), 0u).
  uint64_t create(uint64_t parent, const std::string& name) {
    auto a = client->Create(ctx, {.Parent = parent, .Name = name});
    if (!a) {
      ADD_FAILURE() << name << ": " << a.error().Text();
      return 0;
    }
    return a->NodeID;
  }
  // Issues a new handle at each call, even for a node already open; several tests depend on
  // holding two handles to one file. A failed open is recorded and gives 0, a handle value the
  // server refuses.
  api::Handle openFile(uint64_t nodeID) {
    auto o = client->Open(ctx, {.NodeID = nodeID});
    if (!o) {
      ADD_FAILURE() << nodeID << ": " << o.error().Text();
      return 0;
    }
    return o->Handle;
  }
  // Sends a body under any opcode without the typed helpers, so that malformed records and
  // unserved opcodes reach the server. Call hands a refusal back as an answer with its status; an
  // error from it means that the exchange itself failed, which is recorded as a test failure.
  ErrorCode raw(api::Opcode op, const base::Result<base::Bytes>& body) {
    if (!body) return ErrorCode::InternalError;
    auto a = client->Call(ctx, op, *body);
    if (!a) {
      ADD_FAILURE() << a.error().Text();
      return ErrorCode::InternalError;
    }
    return a->Status;
  }

  // Declaration order is construction order here: the volume is mounted from the fixture, and the
  // server receives a factory over that volume. Moving v below server would hand the factory a
  // pointer not yet set.
  const base::Context ctx = base::Background();
  testing::VolumeFixture fixture{{.store = testing::StoreKind::kLocal}};
  std::shared_ptr<Volume> v = fixture.Mount();
  api::testutil::TestServer server{NewHandlerFactory(v)};
  std::unique_ptr<api::Client> client;
};

TEST_F(AdapterTest, CreateWriteReadCloseThroughTheSocket) {
  auto created = client->Create(ctx, {.Parent = kRoot, .Name = "rapport.txt"});
  ASSERT_TRUE(created) << created.error().Text();
  // Type 1 is a file; directories answer 2, as the listing tests check.
  EXPECT_EQ(created->Type, 1);
  EXPECT_EQ(created->RealSize, 0u);
  EXPECT_EQ(created->Links, 1);
  // A creation issues no handle and is visible by name at once.
  auto vu = client->Lookup(ctx, kRoot, "RAPPORT.TXT");
  ASSERT_TRUE(vu) << vu.error().Text();
  EXPECT_EQ(vu->NodeID, created->NodeID);

  auto o = client->Open(ctx, {.NodeID = created->NodeID});
  ASSERT_TRUE(o) << o.error().Text();
  // Nothing touched the node between the two calls, so the open must return the very attributes
  // the creation did.
  EXPECT_EQ(o->Attrs, *created);

  // The 66,536 bytes written at offset 10 end at 66,546, past the first block boundary at 65,536,
  // so a single write covers parts of two blocks.
  const base::Bytes data = reason(kBlock + 1000, 5);
  auto n = client->Write(ctx, {.Handle = o->Handle, .Offset = 10, .Data = data});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, data.size());

  auto attrs = client->Getattr(ctx, created->NodeID);
  ASSERT_TRUE(attrs) << attrs.error().Text();
  EXPECT_EQ(attrs->RealSize, 10 + data.size());
  // Allocation is counted in whole blocks: 66,546 bytes occupy two of them, 131,072 bytes.
  EXPECT_EQ(attrs->AllocSize, 2 * kBlock);

  auto readBack = client->Read(ctx, {.Handle = o->Handle, .Offset = 10, .Length = 70'000});
  ASSERT_TRUE(readBack) << readBack.error().Text();
  // More was asked than the file holds: the read stops at its end.
  EXPECT_EQ(*readBack, data);
  // The first ten bytes are a hole; a read crossing the end stops there.
  auto start = client->Read(ctx, {.Handle = o->Handle, .Offset = 0, .Length = 12});
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, data[0], data[1]}));
  // Starts three bytes before the end and asks for 100, so exactly the last three bytes come back.
  auto end = client->Read(ctx, {.Handle = o->Handle, .Offset = attrs->RealSize - 3, .Length = 100});
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, base::Bytes(data.end() - 3, data.end()));
  // Reading at the end or five blocks past it is a success with no bytes, not an error.
  for (const uint64_t off : {attrs->RealSize, attrs->RealSize + 5 * kBlock}) {
    auto nothing = client->Read(ctx, {.Handle = o->Handle, .Offset = off, .Length = 100});
    ASSERT_TRUE(nothing) << nothing.error().Text();
    EXPECT_TRUE(nothing->empty());
  }

  // Calls with no value to return give an error object that is true on failure, hence ASSERT_FALSE
  // for success; calls returning a Result read the opposite way. Both forms alternate throughout
  // these tests.
  ASSERT_FALSE(client->Close(ctx, o->Handle));
  // The handle is gone; the content stays.
  EXPECT_EQ(statusOf(client->Close(ctx, o->Handle)), ErrorCode::InvalidHandle);
  EXPECT_EQ(statusOf(client->Read(ctx, {.Handle = o->Handle, .Length = 1})),
            ErrorCode::InvalidHandle);
  // Reads from the volume without the socket or any handle, which shows that the written content
  // does not depend on the closed handle.
  base::Bytes direct(data.size());
  const IoCount c = v->ReadAt(ctx, created->NodeID, direct, 10);
  ASSERT_FALSE(c.Err) << c.Err.Text();
  EXPECT_EQ(direct, data);
}

// Large answers reuse their buffers: each read still carries exactly its
// own bytes, whatever the read before it left in the buffer.
TEST_F(AdapterTest, LargeReadsInTurnCarryOnlyTheirOwnBytes) {
  const uint64_t f = create(kRoot, "gros");
  const api::Handle h = openFile(f);
  // The file is 197,108 bytes long: three full blocks and 500 bytes of a fourth.
  const base::Bytes data = reason(3 * kBlock + 500, 9);
  ASSERT_TRUE(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = data}));
  struct ReadCase {
    uint64_t offset;
    uint32_t length;
  };
  // Longest first, then shorter ones, one cut short by the end of the file,
  // one past it, then long again.
  const ReadCase reads[] = {{0, 3 * kBlock},
                            {kBlock, 2 * kBlock},
                            {2 * kBlock + 100, 3 * kBlock},
                            {10 * kBlock, 2 * kBlock},
                            {7, 3 * kBlock + 400}};
  // The second round puts the longest read from offset 0 after a read from offset 7, so a buffer
  // that kept earlier bytes would show them shifted.
  for (int round = 0; round < 2; ++round) {
    for (const ReadCase& l : reads) {
      SCOPED_TRACE(::testing::Message() << l.offset << "+" << l.length);
      auto readBack = client->Read(ctx, {.Handle = h, .Offset = l.offset, .Length = l.length});
      ASSERT_TRUE(readBack) << readBack.error().Text();
      // Both ends are clamped to the file size. For offset 131,172 and length 196,608 the end
      // becomes 197,108, leaving 65,936 bytes; for offset 655,360 start and end are both 197,108
      // and the expected answer is empty.
      const size_t start = std::min<size_t>(l.offset, data.size());
      const size_t end = std::min<size_t>(start + l.length, data.size());
      EXPECT_EQ(*readBack, base::Bytes(data.begin() + static_cast<ptrdiff_t>(start),
                                       data.begin() + static_cast<ptrdiff_t>(end)));
    }
  }
}

TEST_F(AdapterTest, TruncateAndSetattrAnswerTheNewAttributes) {
  const uint64_t f = create(kRoot, "f");
  const api::Handle h = openFile(f);
  ASSERT_TRUE(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = reason(5000, 1)}));
  // Shrinking from 5,000 to 100 bytes keeps one block allocated, since 100 bytes still need a
  // whole one.
  auto t = client->Truncate(ctx, {.Handle = h, .Size = 100});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->RealSize, 100u);
  EXPECT_EQ(t->AllocSize, kBlock);

  api::Attrs wanted;
  wanted.RealSize = 7;  // ignored: bit 0 is not in the mask
  wanted.Mode = 0640;
  // A day before the Unix epoch: seconds are signed, and a negative value must come back
  // unchanged.
  wanted.ModifySec = -86'400;
  wanted.ModifyNs = 5;
  wanted.CreateSec = 1'000;
  // Mask 2 | 8 applies the mode and the modification time only. The size and the creation time are
  // also filled in above, to show that fields outside the mask are left alone.
  auto s = client->Setattr(ctx, {.NodeID = f, .Mask = 2 | 8, .Attrs = wanted});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->RealSize, 100u);
  EXPECT_EQ(s->Mode, 0640u);
  EXPECT_EQ(s->ModifySec, -86'400);
  EXPECT_EQ(s->ModifyNs, 5u);
  // The creation time was set in the request, but bit 32 is not in the mask, so the node keeps its
  // own.
  EXPECT_NE(s->CreateSec, 1'000);
  // Mask 0 changes nothing and answers the attributes.
  auto zero = client->Setattr(ctx, {.NodeID = f, .Mask = 0, .Attrs = wanted});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Mode, 0640u);
  EXPECT_EQ(zero->RealSize, 100u);
  // Bit 0 resizes.
  auto size = client->Setattr(ctx, {.NodeID = f, .Mask = 1, .Attrs = wanted});
  ASSERT_TRUE(size);
  // The same record that left the size at 100 twice now sets it to 7, since the mask alone decides
  // which fields count.
  EXPECT_EQ(size->RealSize, 7u);
}

// A client may set any creation time; the first write then hands it to the
// observer, held at the ends of the clock's range instead of overflowing
// (which ended the daemon under the sanitizers).
TEST_F(AdapterTest, ACreationTimeFarFromNowDoesNotOverflowTheWrite) {
  // The recorder keeps the creation times the volume announces, a value that no answer of the API
  // carries.
  auto observer = std::make_shared<testing::RecordingObserver>();
  v->Observer(observer);
  // Ten thousand million seconds lies just past what a signed 64-bit count of nanoseconds can
  // hold, about 9.22 thousand million, so those rows expect an end of the range. The row at 1,000
  // seconds checks that an ordinary date passes through unclamped.
  struct Case {
    const char* name;
    int64_t seconds;
    base::TimePoint wanted;
  } testCase[] = {
      {"dix milliards de secondes", 10'000'000'000, base::TimePoint::max()},
      {"moins dix milliards", -10'000'000'000, base::TimePoint::min()},
      {"le plus grand", std::numeric_limits<int64_t>::max(), base::TimePoint::max()},
      {"une date ordinaire", 1'000, base::TimePoint(std::chrono::seconds(1'000))},
  };
  for (const Case& c : testCase) {
    SCOPED_TRACE(c.name);
    const uint64_t f = create(kRoot, c.name);
    api::Attrs wanted;
    wanted.CreateSec = c.seconds;
    auto s = client->Setattr(ctx, {.NodeID = f, .Mask = 32, .Attrs = wanted});
    ASSERT_TRUE(s) << s.error().Text();
    // The stored attribute keeps the exact seconds the client sent; only the time point given to
    // the observer is held within range.
    EXPECT_EQ(s->CreateSec, c.seconds);
    const api::Handle h = openFile(f);
    auto n = client->Write(ctx, {.Handle = h, .Offset = 0, .Data = reason(100, 3)});
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_FALSE(observer->CreationTimes().empty());
    // Each case writes once to a file of its own, so the last recorded time is the one this write
    // produced.
    EXPECT_EQ(observer->CreationTimes().back(), c.wanted);
  }
}

TEST_F(AdapterTest, ExtendedAttributes) {
  const uint64_t f = create(kRoot, "x");
  ASSERT_FALSE(client->Setxattr(ctx, {.NodeID = f, .Name = "user.b", .Value = {1, 2}}));
  ASSERT_FALSE(client->Setxattr(ctx, {.NodeID = f, .Name = "user.a", .Value = {3}}));
  auto names = client->Listxattr(ctx, f);
  ASSERT_TRUE(names);
  // Names come back in the order they were set, not sorted: user.b was set first.
  EXPECT_EQ(*names, (std::vector<std::string>{"user.b", "user.a"}));
  auto val = client->Getxattr(ctx, f, "user.b");
  ASSERT_TRUE(val);
  EXPECT_EQ(*val, (base::Bytes{1, 2}));
  ASSERT_FALSE(client->Removexattr(ctx, xattrOf(f, "user.b")));
  EXPECT_EQ(statusOf(client->Getxattr(ctx, f, "user.b")), ErrorCode::ObjectNotFound);
  // An empty name is refused as a name, before the question of whether such an attribute exists.
  EXPECT_EQ(statusOf(client->Getxattr(ctx, f, "")), ErrorCode::InvalidName);
  // Removing is not idempotent: a second removal of the same attribute reports that it is missing.
  EXPECT_EQ(statusOf(client->Removexattr(ctx, xattrOf(f, "user.b"))), ErrorCode::ObjectNotFound);
}

TEST_F(AdapterTest, StatfsBeforeAnyQuotaReading) {
  auto s = client->Statfs(ctx);
  ASSERT_TRUE(s) << s.error().Text();
  // The whole record is compared, so the fields not named here must also hold their defaults while
  // no quota has been read.
  EXPECT_EQ(*s, (api::StatfsResponse{.BlockSize = 65'536, .NameMax = 1'020}));
}

// Send returns a request id without waiting for the answer, so the eight writes are issued before
// the first Wait. Each block is filled from its own seed, which makes a block written at another's
// offset visible when they are read back.
TEST_F(AdapterTest, WritesInFlightTogetherLandWhereTheySaid) {
  const uint64_t f = create(kRoot, "parallele");
  const api::Handle h = openFile(f);
  constexpr int kN = 8;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kN; ++i) {
    auto body =
        api::WriteRequest{.Handle = h, .Offset = i * kBlock, .Data = reason(kBlock, uint8_t(i))}
            .Marshal();
    ASSERT_TRUE(body);
    auto id = client->Send(ctx, api::OpWrite, *body);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (const uint64_t id : ids) {
    // Answers are claimed by request id, so the test does not depend on the order in which the
    // server finishes the writes.
    auto a = client->Wait(ctx, id);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, ErrorCode::Success);
  }
  for (int i = 0; i < kN; ++i) {
    auto readBack = client->Read(ctx, {.Handle = h, .Offset = i * kBlock, .Length = kBlock});
    ASSERT_TRUE(readBack);
    EXPECT_EQ(*readBack, reason(kBlock, uint8_t(i))) << "block " << i;
  }
}

TEST_F(AdapterTest, FsyncRenameUnlinkRmdir) {
  const uint64_t f = create(kRoot, "a.txt");
  const api::Handle h = openFile(f);
  ASSERT_TRUE(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = reason(3000, 4)}));
  // NonDurable must be true before the fsync, or the false after it would prove nothing.
  ASSERT_TRUE(v->NonDurable({f}));
  ASSERT_FALSE(client->Fsync(ctx, h));
  EXPECT_FALSE(v->NonDurable({f}));
  // A handle never written still asks for durability, of every change.
  const uint64_t g = create(kRoot, "g");
  const api::Handle hg = openFile(g);
  // Makes f pending again, and leaves 7 as its first byte, which is read back after the rename.
  ASSERT_TRUE(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = base::Bytes{7}}));
  ASSERT_TRUE(v->NonDurable({f}));
  // The fsync goes through g's handle, yet f's pending write must become durable too.
  ASSERT_FALSE(client->Fsync(ctx, hg));
  EXPECT_FALSE(v->NonDurable({f, g}));

  auto inner = client->Mkdir(ctx, {.Parent = kRoot, .Name = "sous"});
  ASSERT_TRUE(inner);
  // The old name is given in another case and still finds a.txt. The handle and the expected node
  // both designate f; either one pointing elsewhere would have the rename refused.
  ASSERT_FALSE(client->Rename(ctx, {.OldParent = kRoot,
                                    .OldName = "A.TXT",
                                    .NewParent = inner->NodeID,
                                    .NewName = "b.txt",
                                    .Handle = h,
                                    .ExpectedNodeID = f}));
  EXPECT_EQ(statusOf(client->Lookup(ctx, kRoot, "a.txt")), ErrorCode::ObjectNotFound);
  auto b = client->Lookup(ctx, inner->NodeID, "b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->NodeID, f);
  // The handle follows the node, not the name.
  auto readBack = client->Read(ctx, {.Handle = h, .Offset = 0, .Length = 1});
  ASSERT_TRUE(readBack);
  EXPECT_EQ(*readBack, base::Bytes{7});

  // An open handle on the node does not prevent the unlink, even when the request names that
  // handle.
  ASSERT_FALSE(client->Unlink(
      ctx, {.Parent = inner->NodeID, .Name = "b.txt", .Handle = h, .ExpectedNodeID = f}));
  EXPECT_EQ(statusOf(client->Lookup(ctx, inner->NodeID, "b.txt")), ErrorCode::ObjectNotFound);
  // The node itself is gone at once, although h is still open on it.
  EXPECT_EQ(statusOf(client->Getattr(ctx, f)), ErrorCode::ObjectNotFound);
  // The directory can be removed because its one entry, b.txt, was unlinked just above.
  ASSERT_FALSE(client->Rmdir(ctx, {.Parent = kRoot, .Name = "sous"}));
  ASSERT_FALSE(client->Unlink(ctx, {.Parent = kRoot, .Name = "g"}));
  auto r = client->Readdir(ctx, {.NodeID = kRoot});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Entries.empty());
  EXPECT_TRUE(r->Eof);
  // The handles outlive their names; closing them is still answered.
  EXPECT_FALSE(client->Close(ctx, h));
  EXPECT_FALSE(client->Close(ctx, hg));
}

// Closing a handle sends the data blocks it wrote (without publishing); a
// handle never written makes no volume call.
TEST_F(AdapterTest, CloseSendsWrittenBlocksOnly) {
  const uint64_t f = create(kRoot, "c");
  const api::Handle reader = openFile(f);
  const api::Handle writer = openFile(f);
  // Exactly one full block is written, so exactly one data block is expected in the queue.
  ASSERT_TRUE(client->Write(ctx, {.Handle = writer, .Offset = 0, .Data = reason(kBlock, 2)}));
  fileEcriture& file = internals(*v).fileBlocs();
  ASSERT_EQ(file.nombreDonnees(), 1u);
  // The reader is a handle on the same file, but nothing was written through it: its close must
  // leave the other handle's block queued. This follows the per-handle ecrit flag, not the state
  // of the node.
  ASSERT_FALSE(client->Close(ctx, reader));
  EXPECT_EQ(file.nombreDonnees(), 1u);
  ASSERT_FALSE(client->Close(ctx, writer));
  EXPECT_EQ(file.nombreDonnees(), 0u);
}

// --- Directory listings -----------------------------------------------------------

class ListingTest : public AdapterTest {
 protected:
  static constexpr size_t kName = 20;  // every name here is this long
  // The encoded size of one listing entry: 98 fixed bytes and the 20 of the name, 118 in all. An
  // answer adds 8 bytes before its entries, hence the 8 + n * kEntry used below. A name of another
  // length in these tests would make the page arithmetic wrong.
  static constexpr uint32_t kEntry = 98 + kName;

  void SetUp() override {
    // The prefix has 15 characters and the number 5, which gives the 20 of kName. Listings follow
    // creation order here, so names doubles as the expected listing.
    for (int i = 0; i < 11; ++i) names.push_back(fmt::format("fichier-numero-{:05}", i));
    for (const std::string& n : names) ids.push_back(create(kRoot, n));
  }
  static std::vector<std::string> namesOf(const std::vector<api::DirEntry>& e) {
    std::vector<std::string> out;
    for (const auto& d : e) out.push_back(d.Name);
    return out;
  }
  // Pages through the listing `perPage` entries at a time from `cookie`.
  std::vector<std::string> readAll(uint32_t perPage, uint64_t cookie = 0, int* pages = nullptr) {
    std::vector<std::string> seen;
    // The bound stops a listing whose cookie never advances from looping for ever.
    for (int n = 1; n < 100; ++n) {
      auto r =
          client->Readdir(ctx, {.NodeID = kRoot, .Cookie = cookie, .MaxLen = 8 + perPage * kEntry});
      if (!r) {
        ADD_FAILURE() << r.error().Text();
        return seen;
      }
      EXPECT_LE(r->Entries.size(), perPage);
      for (const auto& e : r->Entries) seen.push_back(e.Name);
      if (!r->Entries.empty()) cookie = r->Entries.back().Cookie;
      if (r->Eof) {
        if (pages != nullptr) *pages = n;
        return seen;
      }
      // A page with neither entries nor Eof would leave the cookie where it was, and the next
      // request would ask the same thing again.
      EXPECT_FALSE(r->Entries.empty());
    }
    ADD_FAILURE() << "no end of listing";
    return seen;
  }

  std::vector<std::string> names;
  std::vector<uint64_t> ids;
};

TEST_F(ListingTest, OneCallThatFitsGetsEverythingWithEof) {
  // 0 leaves the limit to the answer frame; 8 + 11 * 118 = 1,306 bytes is an exact fit. Eof must
  // come with the last entry in both cases, without a further empty page.
  for (const uint32_t maxLen : {0u, uint32_t(8 + 11 * kEntry)}) {
    SCOPED_TRACE(maxLen);
    auto r = client->Readdir(ctx, {.NodeID = kRoot, .Cookie = 0, .MaxLen = maxLen});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Eof);
    EXPECT_EQ(namesOf(r->Entries), names);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(r->Entries[i].Attrs.NodeID, ids[i]);
      EXPECT_EQ(r->Entries[i].Attrs.Type, 1);
    }
  }
}

TEST_F(ListingTest, PagesCoverTheListingOnceInOrder) {
  for (const uint32_t perPage : {1u, 3u, 10u}) {
    SCOPED_TRACE(perPage);
    int pages = 0;
    EXPECT_EQ(readAll(perPage, 0, &pages), names);
    // The page count rounds up: eleven names take 11 pages of one, 4 of three and 2 of ten. At one
    // per page this also requires Eof on the page holding the last name.
    EXPECT_EQ(pages, int((names.size() + perPage - 1) / perPage));
  }
}

// Another session creates and removes names while this one lists page by
// page: an entry whose node went between the reading of the directory and
// that of its attributes is left out of the page, and no listing fails (29%
// of them did, with "volume: noeud absent").
TEST_F(ListingTest, RemovalsByAnotherSessionLeaveEntriesOutWithoutFailingTheListing) {
  // A second connection is a second session, with requests that can run alongside the listing's.
  auto other = api::Client::Dial(ctx, server.Path(), 5s);
  ASSERT_TRUE(other) << other.error().Text();
  std::atomic<bool> done = false;
  std::atomic<int> rounds = 0;
  // Eight names come and go in turn, so that a listing nearly always
  // holds some that are about to go.
  auto ephemeral = [](int k) { return fmt::format("ephemere-numero-{:04}", k); };
  for (int k = 0; k < 8; ++k)
    ASSERT_TRUE((*other)->Create(ctx, {.Parent = kRoot, .Name = ephemeral(k)}));
  // Each turn removes one of the eight names and creates it again. Unlink yields an error that is
  // true on failure while Create yields a Result that is false on failure, so both conditions
  // leave the loop when a call fails.
  std::thread removals([&] {
    for (int k = 0; !done; k = (k + 1) % 8, ++rounds) {
      if ((*other)->Unlink(ctx, {.Parent = kRoot, .Name = ephemeral(k)})) break;
      if (!(*other)->Create(ctx, {.Parent = kRoot, .Name = ephemeral(k)})) break;
    }
  });
  const std::set<std::string> permanents(names.begin(), names.end());
  // The loop stops at the first failure but goes on to the join below. A fatal assertion in here
  // would return with the thread still joinable, and destroying it then terminates the process.
  for (int n = 0; n < 100 && !HasFailure(); ++n) {
    std::set<std::string> seen;
    for (const std::string& name : readAll(3)) {
      // Whether an ephemeral name shows up depends on timing, so those are dropped; the eleven
      // permanent names must appear in each listing.
      if (!name.starts_with("ephemere-")) seen.insert(name);
    }
    EXPECT_EQ(seen, permanents);
  }
  done = true;
  removals.join();
  // Without at least one completed removal and creation, the listings would have met no
  // interference at all.
  EXPECT_GT(rounds, 0);
}

TEST_F(ListingTest, TooSmallForOneEntryIsRefused) {
  // The limits are below the 8 leading bytes (1 and 7), room for those bytes alone (8), and one
  // byte short of a single entry (125, where 126 is needed). An empty page would give the client
  // no cookie to advance with, so these are refused.
  for (const uint32_t maxLen : {1u, 7u, 8u, 8 + kEntry - 1}) {
    SCOPED_TRACE(maxLen);
    auto r = client->Readdir(ctx, {.NodeID = kRoot, .MaxLen = maxLen});
    EXPECT_EQ(statusOf(r), ErrorCode::InvalidArgument);
  }
  // At the end of the listing there is nothing left that must fit.
  auto all = client->Readdir(ctx, {.NodeID = kRoot});
  ASSERT_TRUE(all);
  auto end =
      client->Readdir(ctx, {.NodeID = kRoot, .Cookie = all->Entries.back().Cookie, .MaxLen = 8});
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_TRUE(end->Eof);
  EXPECT_TRUE(end->Entries.empty());
}

// A listing resumed after entries were added or removed meanwhile neither
// skips nor repeats the entries that stayed.
TEST_F(ListingTest, ResumesAfterChangesMadeBetweenPages) {
  auto page = client->Readdir(ctx, {.NodeID = kRoot, .MaxLen = 8 + 4 * kEntry});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 4u);
  const uint64_t cookie = page->Entries.back().Cookie;
  // Entries are added at the end of the listing.
  ASSERT_NE(create(kRoot, "fichier-numero-99999"), 0u);
  // The cookie stands after the fourth name, so the rest starts at names[4] and ends with the file
  // just created.
  std::vector<std::string> expected(names.begin() + 4, names.end());
  expected.push_back("fichier-numero-99999");
  EXPECT_EQ(readAll(3, cookie), expected);
}

TEST_F(ListingTest, ResumesAfterRemovalsBeforeOrAtTheCookie) {
  auto page = client->Readdir(ctx, {.NodeID = kRoot, .MaxLen = 8 + 4 * kEntry});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 4u);
  // Removed before the cookie's entry: the listing goes on after it.
  ASSERT_FALSE(client->Unlink(ctx, {.Parent = kRoot, .Name = names[1]}));
  // The cookie names the entry at position 4, names[3], which stands third after the removal.
  // Resuming by position alone would begin at the fifth entry and skip names[4]; finding the node
  // again avoids that.
  EXPECT_EQ(readAll(3, page->Entries.back().Cookie),
            std::vector<std::string>(names.begin() + 4, names.end()));

  // The cookie's own entry removed: the listing goes on with the next one.
  auto again = client->Readdir(ctx, {.NodeID = kRoot, .MaxLen = 8 + 4 * kEntry});
  ASSERT_TRUE(again);
  ASSERT_EQ(namesOf(again->Entries),
            (std::vector<std::string>{names[0], names[2], names[3], names[4]}));
  ASSERT_FALSE(client->Unlink(ctx, {.Parent = kRoot, .Name = names[4]}));
  // The cookie's node, names[4], was at position 4 and no longer exists. Its old position now
  // holds names[5], so the listing resumes there instead of one further on.
  EXPECT_EQ(readAll(3, again->Entries.back().Cookie),
            std::vector<std::string>(names.begin() + 5, names.end()));
}

TEST_F(ListingTest, ListingAFileOrAMissingNode) {
  auto file = client->Readdir(ctx, {.NodeID = ids[0]});
  // A file and a missing node are told apart, so a client can tell a wrong kind of object from one
  // that has gone.
  EXPECT_EQ(statusOf(file), ErrorCode::NotADirectory);
  auto absent = client->Readdir(ctx, {.NodeID = 999'999});
  EXPECT_EQ(statusOf(absent), ErrorCode::ObjectNotFound);
}

TEST_F(ListingTest, SubdirectoriesAreListedAsDirectories) {
  auto d = client->Mkdir(ctx, {.Parent = kRoot, .Name = "sous"});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Type, 2);
  ASSERT_NE(create(d->NodeID, "dedans"), 0u);
  auto r = client->Readdir(ctx, {.NodeID = d->NodeID});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Entries.size(), 1u);
  EXPECT_EQ(r->Entries[0].Name, "dedans");
  auto root = client->Readdir(ctx, {.NodeID = kRoot});
  ASSERT_TRUE(root);
  // The directory was created after the eleven files and therefore comes last; its own child does
  // not appear in the root's listing.
  EXPECT_EQ(root->Entries.back().Name, "sous");
  EXPECT_EQ(root->Entries.back().Attrs.Type, 2);
}

// --- Refused requests -------------------------------------------------------------

TEST_F(AdapterTest, BadRequestsGetTheirStatus) {
  const uint64_t f = create(kRoot, "existant");
  const api::Handle h = openFile(f);
  // Opening a directory succeeds; it is reading or writing through the handle that the table
  // expects to fail.
  const api::Handle folder = openFile(kRoot);
  // Built locally instead of being received from an open, unlike stale, which was issued and then
  // closed. Both must give InvalidHandle.
  const api::Handle unknown = api::NewHandle(40, 1);
  const api::Handle stale = openFile(f);
  ASSERT_FALSE(client->Close(ctx, stale));
  auto full = client->Mkdir(ctx, {.Parent = kRoot, .Name = "plein"});
  ASSERT_TRUE(full);
  const uint64_t inside = create(full->NodeID, "dedans");

  // The body is a Result so that the output of Marshal can be placed in a row directly; raw
  // reports a body that failed to marshal as InternalError.
  struct testCase {
    const char* name;
    api::Opcode op;
    base::Result<base::Bytes> body;
    ErrorCode wanted;
  };
  // The rows share one session and one tree, so a row must not alter what later ones rely on. Some
  // fix the order of checks: a setattr with mask 0, which would change nothing, is still refused
  // when its handle belongs to another node. Names collide regardless of case, so EXISTANT meets
  // existant. Opcodes 1 and 2 are unknown, while 0x40 and 0x41 are recognised but not served.
  const testCase table[] = {
      {"opcode 1", 0x0001, base::Bytes{}, ErrorCode::UnknownOperation},
      {"opcode 2", 0x0002, base::Bytes{}, ErrorCode::UnknownOperation},
      {"opcode 0x40", 0x0040, base::Bytes{}, ErrorCode::OperationNotServed},
      {"opcode 0x41", 0x0041, base::Bytes{}, ErrorCode::OperationNotServed},
      {"statfs ignores its body", api::OpStatfs, base::Bytes{1, 2, 3}, ErrorCode::Success},
      {"short body", api::OpGetattr, base::Bytes{0, 0, 0}, ErrorCode::InvalidArgument},
      {"trailing bytes", api::OpGetattr, base::Bytes(9, 0), ErrorCode::InvalidArgument},
      {"read of handle 0", api::OpRead, base::Bytes(24, 0), ErrorCode::InvalidArgument},
      {"unknown handle", api::OpRead, api::ReadRequest{.Handle = unknown, .Length = 1}.Marshal(),
       ErrorCode::InvalidHandle},
      {"closed handle", api::OpWrite,
       api::WriteRequest{.Handle = stale, .Data = base::Bytes{1}}.Marshal(),
       ErrorCode::InvalidHandle},
      {"close of unknown handle", api::OpClose, api::HandleRequest{.Handle = unknown}.Marshal(),
       ErrorCode::InvalidHandle},
      {"fsync of unknown handle", api::OpFsync, api::HandleRequest{.Handle = unknown}.Marshal(),
       ErrorCode::InvalidHandle},
      {"truncate of unknown handle", api::OpTruncate,
       api::TruncateRequest{.Handle = unknown}.Marshal(), ErrorCode::InvalidHandle},
      {"read of a directory", api::OpRead,
       api::ReadRequest{.Handle = folder, .Length = 1}.Marshal(), ErrorCode::InternalError},
      {"write to a directory", api::OpWrite,
       api::WriteRequest{.Handle = folder, .Data = base::Bytes{1}}.Marshal(),
       ErrorCode::InternalError},
      {"setattr mask 64", api::OpSetattr, setattrOf(f, 64).Marshal(), ErrorCode::InvalidArgument},
      {"setattr with a handle on another node", api::OpSetattr, setattrOf(kRoot, 0, h).Marshal(),
       ErrorCode::InvalidHandle},
      {"setxattr with a handle on another node", api::OpSetxattr,
       xattrOf(kRoot, "n", {}, h).Marshal(), ErrorCode::InvalidHandle},
      {"setattr of unknown node", api::OpSetattr, setattrOf(999'999, 2).Marshal(),
       ErrorCode::ObjectNotFound},
      {"getattr of unknown node", api::OpGetattr, api::NodeRequest{.NodeID = 999'999}.Marshal(),
       ErrorCode::ObjectNotFound},
      {"open of unknown node", api::OpOpen, api::OpenRequest{.NodeID = 999'999}.Marshal(),
       ErrorCode::ObjectNotFound},
      {"lookup of a missing name", api::OpLookup,
       api::LookupRequest{.Parent = kRoot, .Name = "absent"}.Marshal(), ErrorCode::ObjectNotFound},
      {"create of an existing name", api::OpCreate,
       api::CreateRequest{.Parent = kRoot, .Name = "EXISTANT"}.Marshal(), ErrorCode::ObjectExists},
      {"mkdir of an existing name", api::OpMkdir,
       api::CreateRequest{.Parent = kRoot, .Name = "existant"}.Marshal(), ErrorCode::ObjectExists},
      {"create of an empty name", api::OpCreate,
       api::CreateRequest{.Parent = kRoot, .Name = ""}.Marshal(), ErrorCode::InvalidName},
      {"create with a slash", api::OpCreate,
       api::CreateRequest{.Parent = kRoot, .Name = "a/b"}.Marshal(), ErrorCode::InvalidName},
      {"create of the name ..", api::OpCreate,
       api::CreateRequest{.Parent = kRoot, .Name = ".."}.Marshal(), ErrorCode::InvalidName},
      {"mkdir of the name .", api::OpMkdir,
       api::CreateRequest{.Parent = kRoot, .Name = "."}.Marshal(), ErrorCode::InvalidName},
      {"mkdir with a NUL", api::OpMkdir,
       api::CreateRequest{.Parent = kRoot, .Name = std::string("a\0b", 3)}.Marshal(),
       ErrorCode::InvalidName},
      {"create in a missing directory", api::OpCreate,
       api::CreateRequest{.Parent = 999'999, .Name = "n"}.Marshal(), ErrorCode::ObjectNotFound},
      {"truncate beyond the largest file", api::OpTruncate,
       api::TruncateRequest{.Handle = h, .Size = ~uint64_t{0}}.Marshal(), ErrorCode::FileTooLarge},
      {"write beyond the largest file", api::OpWrite,
       api::WriteRequest{.Handle = h, .Offset = ~uint64_t{0} - 10, .Data = base::Bytes{1}}
           .Marshal(),
       ErrorCode::FileTooLarge},
      {"removexattr of a missing name", api::OpRemovexattr, xattrOf(f, "absent").Marshal(),
       ErrorCode::ObjectNotFound},
      {"unlink of a missing name", api::OpUnlink,
       api::UnlinkRequest{.Parent = kRoot, .Name = "absent"}.Marshal(), ErrorCode::ObjectNotFound},
      {"unlink of a directory", api::OpUnlink,
       api::UnlinkRequest{.Parent = kRoot, .Name = "plein"}.Marshal(), ErrorCode::IsADirectory},
      {"rmdir of a file", api::OpRmdir,
       api::UnlinkRequest{.Parent = kRoot, .Name = "existant"}.Marshal(), ErrorCode::NotADirectory},
      {"rmdir of a directory with entries", api::OpRmdir,
       api::UnlinkRequest{.Parent = kRoot, .Name = "plein"}.Marshal(),
       ErrorCode::DirectoryNotEmpty},
      {"unlink with a handle on another node", api::OpUnlink,
       api::UnlinkRequest{
           .Parent = full->NodeID, .Name = "dedans", .Handle = h, .ExpectedNodeID = inside}
           .Marshal(),
       ErrorCode::InvalidHandle},
      {"unlink of a name that no longer designates the expected node", api::OpUnlink,
       api::UnlinkRequest{.Parent = kRoot, .Name = "existant", .ExpectedNodeID = inside}.Marshal(),
       ErrorCode::ConcurrencyConflict},
      {"rename onto an existing name", api::OpRename,
       api::RenameRequest{.OldParent = full->NodeID,
                          .OldName = "dedans",
                          .NewParent = kRoot,
                          .NewName = "Existant"}
           .Marshal(),
       ErrorCode::ObjectExists},
      {"rename of a missing name", api::OpRename,
       api::RenameRequest{
           .OldParent = kRoot, .OldName = "absent", .NewParent = kRoot, .NewName = "b"}
           .Marshal(),
       ErrorCode::ObjectNotFound},
      {"rename with a handle on another node", api::OpRename,
       api::RenameRequest{.OldParent = kRoot,
                          .OldName = "existant",
                          .NewParent = kRoot,
                          .NewName = "b",
                          .Handle = h,
                          .ExpectedNodeID = inside}
           .Marshal(),
       ErrorCode::InvalidHandle},
  };
  for (const testCase& c : table) {
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one wrong status does not hide the rows after it; the trace names the
    // row.
    EXPECT_EQ(raw(c.op, c.body), c.wanted);
  }
  // The refused requests changed nothing.
  auto r = client->Readdir(ctx, {.NodeID = kRoot});
  ASSERT_TRUE(r);
  // Root must still hold just the two entries made during setup, which shows that no refused
  // create, mkdir, rename or removal took partial effect.
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_EQ(r->Entries[0].Name, "existant");
  EXPECT_EQ(r->Entries[1].Name, "plein");
  auto d = client->Readdir(ctx, {.NodeID = full->NodeID});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Entries.size(), 1u);
  EXPECT_EQ(d->Entries[0].Attrs.NodeID, inside);
}

TEST_F(AdapterTest, ReadOnlyVolumeRefusesChangesAndServesReads) {
  const uint64_t f = create(kRoot, "avant");
  const api::Handle h = openFile(f);
  ASSERT_TRUE(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = base::Bytes{1, 2, 3}}));
  // Switches the volume to read-only through its internals, after the file has content and an open
  // handle, so the refusals below come from the volume's state and not from a missing object.
  internals(*v).notices().passerEnLectureSeule("test", store::ErrStoreFull);

  EXPECT_EQ(statusOf(client->Create(ctx, {.Parent = kRoot, .Name = "apres"})),
            ErrorCode::LectureSeule);
  EXPECT_EQ(statusOf(client->Mkdir(ctx, {.Parent = kRoot, .Name = "apres"})),
            ErrorCode::LectureSeule);
  EXPECT_EQ(statusOf(client->Write(ctx, {.Handle = h, .Offset = 0, .Data = base::Bytes{9}})),
            ErrorCode::LectureSeule);
  EXPECT_EQ(statusOf(client->Truncate(ctx, {.Handle = h, .Size = 0})), ErrorCode::LectureSeule);
  // Mask 2 asks for a real change.
  EXPECT_EQ(statusOf(client->Setattr(ctx, setattrOf(f, 2))), ErrorCode::LectureSeule);
  EXPECT_EQ(statusOf(client->Setxattr(ctx, xattrOf(f, "n"))), ErrorCode::LectureSeule);

  // The handle opened before the switch still reads, and the three bytes show that the refused
  // write and truncation left the content alone.
  auto readBack = client->Read(ctx, {.Handle = h, .Offset = 0, .Length = 10});
  ASSERT_TRUE(readBack) << readBack.error().Text();
  EXPECT_EQ(*readBack, (base::Bytes{1, 2, 3}));
  EXPECT_TRUE(client->Readdir(ctx, {.NodeID = kRoot}));
}

// --- Write epochs -----------------------------------------------------------------

// Once this device's version of a file was set aside as a conflict copy, a
// handle opened before it refuses writes, and so do changes by node that
// the session makes while it still holds that handle open.
TEST_F(AdapterTest, StaleHandleAndChangesByNodeAreRefused) {
  const uint64_t f = create(kRoot, "doc");
  const uint64_t other = create(kRoot, "autre");
  const api::Handle old = openFile(f);
  // The order around this line is the point of the test: a handle keeps the epoch its node had
  // when it was opened, so old carries the earlier one and fresh the one after the marking.
  internals(*v).ecartes().marquerEcartes({f});
  const api::Handle fresh = openFile(f);

  EXPECT_EQ(statusOf(client->Write(ctx, {.Handle = old, .Data = base::Bytes{1}})),
            ErrorCode::ConcurrencyConflict);
  EXPECT_EQ(statusOf(client->Truncate(ctx, {.Handle = old, .Size = 0})),
            ErrorCode::ConcurrencyConflict);
  // By node, without a handle: made in the stale descriptor's name.
  EXPECT_EQ(statusOf(client->Setattr(ctx, setattrOf(f, 2))), ErrorCode::ConcurrencyConflict);
  EXPECT_EQ(statusOf(client->Setxattr(ctx, xattrOf(f, "n"))), ErrorCode::ConcurrencyConflict);
  // Another node, and the fresh handle, are not concerned.
  EXPECT_EQ(statusOf(client->Setattr(ctx, setattrOf(other, 2))), ErrorCode::Success);
  // The same file accepts the same kind of write through the handle opened after the marking; the
  // epoch of the handle decides, not the node alone.
  EXPECT_EQ(statusOf(client->Write(ctx, {.Handle = fresh, .Data = base::Bytes{1}})),
            ErrorCode::Success);
  // The same change by node that was refused without a handle passes once the request names fresh,
  // even though old is still open.
  EXPECT_EQ(statusOf(client->Setattr(ctx, setattrOf(f, 2, fresh))), ErrorCode::Success);

  // By name, with or without the expected node.
  EXPECT_EQ(
      statusOf(client->Rename(
          ctx, {.OldParent = kRoot, .OldName = "doc", .NewParent = kRoot, .NewName = "doc2"})),
      ErrorCode::ConcurrencyConflict);
  // Giving the right expected node does not help: the name does designate f, but the session still
  // holds the stale handle.
  EXPECT_EQ(statusOf(client->Unlink(ctx, {.Parent = kRoot, .Name = "doc", .ExpectedNodeID = f})),
            ErrorCode::ConcurrencyConflict);

  // The stale handle closes; then changes by node and by name go through.
  EXPECT_EQ(statusOf(client->Close(ctx, old)), ErrorCode::Success);
  // Repeats the request refused earlier, unchanged; closing old is the only difference. The handle
  // fresh stays open and does not hold it back.
  EXPECT_EQ(statusOf(client->Setattr(ctx, setattrOf(f, 2))), ErrorCode::Success);
  EXPECT_EQ(
      statusOf(client->Rename(
          ctx, {.OldParent = kRoot, .OldName = "doc", .NewParent = kRoot, .NewName = "doc2"})),
      ErrorCode::Success);
  // Uses the new name, since the rename just above succeeded this time.
  EXPECT_EQ(statusOf(client->Unlink(ctx, {.Parent = kRoot, .Name = "doc2", .ExpectedNodeID = f})),
            ErrorCode::Success);
}

// --- Translation ------------------------------------------------------------------

TEST(ErrorTranslation, FirstFixedErrorInTheTableOrderDecides) {
  // Pairs an error, bare or wrapped by Errorf, with the status that translate must give it.
  struct testCase {
    const char* name;
    base::Error err;
    ErrorCode wanted;
  };
  // The order of translate's own table decides, not the order in the message: the row wrapping
  // read-only before a missing name still gives ObjectNotFound. An abandonment for lack of space
  // gives InsufficientSpace only when it also wraps the store's error, and InternalError alone.
  // Matching is by error identity and not by text, so a plain message that merely says a node is
  // not a directory stays InternalError.
  const testCase table[] = {
      {"none", {}, ErrorCode::Success},
      {"absent node", base::Errorf("{}: NodeID 9", ErrNodeAbsent), ErrorCode::ObjectNotFound},
      {"inode absent", inode::ErrNodeIDNotFound, ErrorCode::ObjectNotFound},
      {"missing name before read-only",
       base::Errorf("{} {}", ErrReadOnly, namespace_::ErrNameNotFound), ErrorCode::ObjectNotFound},
      {"name taken", base::Errorf("volume: \"a\": {}", namespace_::ErrNameAlreadyPresent),
       ErrorCode::ObjectExists},
      {"not mounted", ErrNotMounted, ErrorCode::VolumeNotMounted},
      {"name too long", inode::ErrNameTooLong, ErrorCode::NameTooLong},
      {"xattr name empty", ErrEmptyAttributeName, ErrorCode::InvalidName},
      {"not a directory", ErrNotDirectory, ErrorCode::NotADirectory},
      {"is a directory", ErrIsDirectory, ErrorCode::IsADirectory},
      {"not empty", base::Errorf("volume: \"d\", 2 entrees: {}", ErrDirectoryNotEmpty),
       ErrorCode::DirectoryNotEmpty},
      {"beyond extent", extent::ErrOverCapacity, ErrorCode::FileTooLarge},
      {"xattrs too large", inode::ErrXattrsTooLarge, ErrorCode::InsufficientSpace},
      {"variable zone", inode::ErrZoneVariable, ErrorCode::InsufficientSpace},
      {"set aside", base::Errorf("NodeID 5: {}", ErrVersionInConflict),
       ErrorCode::ConcurrencyConflict},
      {"name no longer the descriptor's", ErrNameNoLongerDesignates,
       ErrorCode::ConcurrencyConflict},
      {"read-only", ErrReadOnly, ErrorCode::LectureSeule},
      {"abandoned for a full store",
       base::Errorf("NodeID 5: {} ({})", ErrAbandonNoSpace, store::ErrStoreFull),
       ErrorCode::InsufficientSpace},
      {"soft limit", ErrSoftLimit, ErrorCode::QuotaExceeded},
      {"held by another device", exclusionRefusal(store::ErrLeaseHeld),
       ErrorCode::SharingViolation},
      {"exclusion unreachable", exclusionRefusal(base::NewError("store: POST /baux: EOF")),
       ErrorCode::UnavailableStore},
      {"full name index", base::Errorf("volume: creation de \"f\": {}", ErrFullIndex),
       ErrorCode::InsufficientSpace},
      {"abandonment alone", ErrAbandonNoSpace, ErrorCode::InternalError},
      {"plain text", base::NewError("volume: NodeID 4 n est pas un repertoire"),
       ErrorCode::InternalError},
  };
  for (const testCase& c : table) {
    SCOPED_TRACE(c.name);
    // Calls translate without a session, so errors that are hard to provoke through a request are
    // covered as well.
    EXPECT_EQ(translate(c.err), c.wanted);
  }
}

}  // namespace
}  // namespace velmorfs::adapter
