/*
 * Sends hand-built COMPOUND arguments and RPC calls to a Serveur in the same process and compares
 * the replies byte for byte. The fixture registers a Service's operations without a volume, then
 * four entries that share one echo function and differ in what they ask of the engine. The
 * argument word of echo picks its status, so a request itself decides where evaluation stops.
 * Other tests cover the trace text, the RPC dispatch and the names given to codes.
 */
#include "nfs/server.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"
#include "nfs/trace.h"
#include "nfs/xdr_words_test.h"
#include "testing/fixed_random.h"

namespace velmorfs::nfs {
namespace {

constexpr uint32_t kEcho = 3;      // reads a word and answers it
constexpr uint32_t kRefusal = 12;  // like kEcho, and its body counts on DENIED
constexpr uint32_t kRequired = 9;  // needs the current handle
constexpr uint32_t kTwo = 29;      // needs both handles

// The argument decides the outcome: 5 gives NFS4_OK with the body 5, "x", while NFS4ERR_DENIED
// comes back as the status. The body is written before a failing status is returned, so a reply
// without it shows that the engine took it out again.
uint32_t echo(Contexte&, Lecteur& l, Ecrivain& e) {
  const uint32_t v = l.Uint32();
  // Checked before anything is written: a missing argument must end in BADXDR, not in an echoed
  // word that was not sent.
  if (l.Err()) return NFS4ERR_BADXDR;
  e.Uint32(v);
  e.Chaine("x");                 // a body that needs padding
  return v >= 64 ? v : NFS4_OK;  // words below 64 are values, from 64 up statuses
}

class CompoundTest : public ::testing::Test {
 protected:
  CompoundTest() : service_(nullptr, random_) {
    service_.Enregistrer(server_);
    server_.Enregistrer(kEcho, echo);
    server_.Enregistrer(kRefusal, echo, {.BodyIfRefused = true});
    server_.Enregistrer(kRequired, echo, {.Courant = true});
    server_.Enregistrer(kTwo, echo, {.Courant = true, .Sauvegarde = true});
  }

  // Tag, minor version, count, then the operations' words as given.
  static testWords request(std::string_view tag, uint32_t minor, uint32_t count) {
    testWords m;
    // The count goes in as given and is not compared with the operations that follow, which lets a
    // case announce 4 and send 2.
    m.text(tag).u32(minor).u32(count);
    return m;
  }
  base::Bytes serve(const base::Bytes& args) { return server_.ServirCompound(ctx_, args); }

  // Declared before service_, whose constructor takes it: members are initialised in declaration
  // order.
  testing::FixedRandom random_{1};
  Service service_;  // its handle operations never reach the volume
  Serveur server_;
  base::Context ctx_ = base::Background();
};

// The body of echo for v: v, then "x" padded.
testWords bodyEcho(uint32_t v) { return testWords().u32(v).text("x"); }

TEST_F(CompoundTest, RefusedHeaders) {
  struct Case {
    const char* name;
    base::Bytes request;
    base::Bytes expected;
  };
  // One tag at kTagMax and one a byte above it. The longer one is not echoed: its reply carries an
  // empty tag.
  const std::string t128(128, 't'), t129(129, 't');
  // Each reply is a status, the tag and a result count of 0. The tag comes back once it has been
  // read within its limit, even when the minor version or the count after it is missing. The 65
  // operations are refused on the count alone: none follows, yet the status is RESOURCE and not
  // BADXDR.
  const Case cases[] = {
      {"tag of 128 bytes", request(t128, 0, 0), testWords().u32(0).text(t128).u32(0)},
      {"tag of 129 bytes", request(t129, 0, 0), testWords().u32(NFS4ERR_BADXDR).u32(0).u32(0)},
      {"tag past the end", testWords().u32(8).raw(base::Bytes{'a'}),
       testWords().u32(NFS4ERR_BADXDR).u32(0).u32(0)},
      {"minor version 1", request("mv", 1, 0), testWords().u32(NFS4ERR_NOTSUPP).text("mv").u32(0)},
      {"minor version missing", testWords().text("mv"),
       testWords().u32(NFS4ERR_BADXDR).text("mv").u32(0)},
      {"count missing", testWords().text("c").u32(0),
       testWords().u32(NFS4ERR_BADXDR).text("c").u32(0)},
      {"65 operations", request("r", 0, 65), testWords().u32(NFS4ERR_RESOURCE).text("r").u32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.request), c.expected);
  }
}

TEST_F(CompoundTest, SixtyFourOperations) {
  // 64 is kOperationsMax, the largest count accepted; RefusedHeaders holds the other side of the
  // limit with 65.
  testWords req = request("", 0, 64);
  testWords expected;
  expected.u32(0).u32(0).u32(64);
  // The values 0 to 63 stay below the point where echo turns its word into a status, so every
  // operation succeeds and none cuts the request short.
  for (uint32_t i = 0; i < 64; ++i) {
    req.u32s({kEcho, i});
    expected.u32s({kEcho, 0}).raw(bodyEcho(i));
  }
  EXPECT_EQ(serve(req), base::Bytes(expected));
}

TEST_F(CompoundTest, EvaluationAndStop) {
  struct Case {
    const char* name;
    base::Bytes request;
    base::Bytes expected;
  };
  // Expected words are the overall status, the empty tag's length, the number of results, then
  // number, status and body for each operation. The overall status is that of the last operation
  // run, except where the next operation number is missing: count 4 with two sent gives BADXDR
  // over two successful results. A number present without its arguments does get a result of its
  // own. GETFH's body 8, 0, 3 is an 8-byte handle holding node 3.
  const Case cases[] = {
      {"PUTROOTFH, GETFH, op 99", request("", 0, 3).u32s({24, 10, 99}),
       testWords().u32s({NFS4ERR_NOTSUPP, 0, 3, 24, 0, 10, 0, 8, 0, 3, 99, NFS4ERR_NOTSUPP})},
      {"count above the operations sent", request("", 0, 4).u32s({kEcho, 5, kEcho, 6}),
       testWords()
           .u32s({NFS4ERR_BADXDR, 0, 2, kEcho, 0})
           .raw(bodyEcho(5))
           .u32s({kEcho, 0})
           .raw(bodyEcho(6))},
      {"an operation's failure stops the request",
       request("", 0, 3).u32s({kEcho, 1, kEcho, NFS4ERR_NOTEMPTY, kEcho, 2}),
       testWords()
           .u32s({NFS4ERR_NOTEMPTY, 0, 2, kEcho, 0})
           .raw(bodyEcho(1))
           .u32s({kEcho, NFS4ERR_NOTEMPTY})},
      {"DENIED keeps the body of an operation that describes it",
       request("", 0, 1).u32s({kRefusal, NFS4ERR_DENIED}),
       testWords()
           .u32s({NFS4ERR_DENIED, 0, 1, kRefusal, NFS4ERR_DENIED})
           .raw(bodyEcho(NFS4ERR_DENIED))},
      {"DENIED of another operation has no body", request("", 0, 1).u32s({kEcho, NFS4ERR_DENIED}),
       testWords().u32s({NFS4ERR_DENIED, 0, 1, kEcho, NFS4ERR_DENIED})},
      {"arguments past the end", request("", 0, 1).u32(kEcho),
       testWords().u32s({NFS4ERR_BADXDR, 0, 1, kEcho, NFS4ERR_BADXDR})},
      {"current handle required", request("", 0, 1).u32s({kRequired, 1}),
       testWords().u32s({NFS4ERR_NOFILEHANDLE, 0, 1, kRequired, NFS4ERR_NOFILEHANDLE})},
      {"saved handle required", request("", 0, 2).u32s({24, kTwo, 1}),
       testWords().u32s({NFS4ERR_NOFILEHANDLE, 0, 2, 24, 0, kTwo, NFS4ERR_NOFILEHANDLE})},
      {"both handles present", request("", 0, 3).u32s({24, 32, kTwo, 4}),
       testWords().u32s({0, 0, 3, 24, 0, 32, 0, kTwo, 0}).raw(bodyEcho(4))},
      {"GETFH without a handle", request("", 0, 1).u32(10),
       testWords().u32s({NFS4ERR_NOFILEHANDLE, 0, 1, 10, NFS4ERR_NOFILEHANDLE})},
      {"RESTOREFH without SAVEFH", request("", 0, 2).u32s({24, 31}),
       testWords().u32s({NFS4ERR_RESTOREFH, 0, 2, 24, 0, 31, NFS4ERR_RESTOREFH})},
      {"SAVEFH without a handle", request("", 0, 1).u32(32),
       testWords().u32s({NFS4ERR_NOFILEHANDLE, 0, 1, 32, NFS4ERR_NOFILEHANDLE})},
      {"SAVEFH, RESTOREFH, GETFH", request("", 0, 4).u32s({24, 32, 31, 10}),
       testWords().u32s({0, 0, 4, 24, 0, 32, 0, 31, 0, 10, 0, 8, 0, 3})},
      {"bytes after the last operation are ignored", request("", 0, 1).u32s({24, 77, 78}),
       testWords().u32s({0, 0, 1, 24, 0})},
      {"handles do not carry over: a fresh request has none", request("", 0, 1).u32(10),
       testWords().u32s({NFS4ERR_NOFILEHANDLE, 0, 1, 10, NFS4ERR_NOFILEHANDLE})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.request), c.expected);
  }
}

TEST_F(CompoundTest, OperationTrace) {
  base::LogCapture capture;
  // The switch belongs to no object, so it has to be turned off again before the test ends or
  // later tests in the process would trace too.
  SetTrace(true);
  (void)serve(request("", 0, 3).u32s({24, 10, 99}));
  (void)serve(request("", 0, 1).u32(31));
  // Off before the third request, whose PUTROOTFH would otherwise add a fifth line.
  SetTrace(false);
  (void)serve(request("", 0, 1).u32(24));
  const std::string t = capture.Text();
  EXPECT_NE(t.find("[nfs]   PUTROOTFH\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[nfs]   GETFH\n"), std::string::npos) << t;
  // A success prints the name alone, a failure adds an arrow and the status. Operation 99 has no
  // name and shows its number.
  EXPECT_NE(t.find("[nfs]   op99 → NON SERVIE\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[nfs]   RESTOREFH → RESTOREFH\n"), std::string::npos) << t;
  // Three lines from the first request and one from the second; the exact count also proves that
  // the untraced request wrote nothing.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4) << t;
}

// A call record as a client sends it, with an empty credential.
Call call(uint32_t programme, uint32_t version, uint32_t procedure, base::Bytes args = {}) {
  return Call{.Xid = 0x42,
              .Programme = programme,
              .Version = version,
              .Procedure = procedure,
              .Arguments = std::move(args)};
}

TEST_F(CompoundTest, CallDispatch) {
  struct Case {
    const char* name;
    Call a;
    base::Bytes expected;
  };
  // The words are the xid, 1 for a reply, 0 for accepted, an empty verifier (0, 0) and the accept
  // status. Status 2 is followed by the lowest and highest version served, both 4. In the COMPOUND
  // case the second of the two zeros before the tag is already the COMPOUND's own status.
  const Case cases[] = {
      {"another program", call(100005, 4, 0), testWords().u32s({0x42, 1, 0, 0, 0, 1})},
      {"version 3", call(100003, 3, 0), testWords().u32s({0x42, 1, 0, 0, 0, 2, 4, 4})},
      {"NULL", call(100003, 4, 0), testWords().u32s({0x42, 1, 0, 0, 0, 0})},
      {"procedure 2", call(100003, 4, 2), testWords().u32s({0x42, 1, 0, 0, 0, 3})},
      {"COMPOUND", call(100003, 4, 1, request("t", 0, 1).u32(24)),
       testWords().u32s({0x42, 1, 0, 0, 0, 0, 0}).text("t").u32s({1, 24, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_.ServirAppel(ctx_, c.a), c.expected);
    // Built in place as one record, the same reply behind its marking word.
    auto record = server_.ServeRecord(ctx_, c.a);
    // ASSERT rather than EXPECT, since the next check dereferences the record.
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    // The top bit marks the last fragment and the rest is the reply's length without the marking
    // word: the NULL reply of 6 words, 24 bytes, gives 0x80000018.
    EXPECT_EQ(*record,
              testWords().u32(0x80000000u | uint32_t(c.expected.size())).raw(c.expected).bytes());
  }
}

TEST(Descriptions, TraceNames) {
  EXPECT_EQ(DescriptionErreur(0), "OK");
  EXPECT_EQ(DescriptionErreur(10036), "BAD_XDR");
  // A code without a name falls back to its number, as operation 19 does below.
  EXPECT_EQ(DescriptionErreur(10010), "erreur 10010");
  EXPECT_EQ(DescriptionOperation(39), "RELEASE_LOCKOWNER");
  EXPECT_EQ(DescriptionOperation(19), "op19");
}

}  // namespace
}  // namespace velmorfs::nfs
