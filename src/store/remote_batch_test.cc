// Batches and references of the remote client against devstore, with the
// server's planned faults.

#include <algorithm>

#include "block/block.h"
#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"
#include "testing/store/remote_fixture.h"

namespace velmorfs::store {
namespace {

using velmorfs::testing::ErrorOf;
using velmorfs::testing::ErrorText;
using velmorfs::testing::MakeBlock;

// Holds a client of the shared server environment for each test. The seeds the tests pass to
// MakeBlock do not overlap (1000 to 1064, then 2000 to 2003, and so on). Keep it so: the failed
// chunk test, for one, relies on its blocks not being in the store already.
class RemoteBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RemoteEnv::Shared();
    // A fatal failure here keeps the test body from running with a null environment.
    ASSERT_NE(env_, nullptr);
    st_ = env_->Client();
  }

  // Stores n blocks from seed on and gives them.
  std::vector<Block> stored(uint64_t seed, size_t n) {
    std::vector<Block> blocks;
    for (size_t i = 0; i < n; ++i) blocks.push_back(MakeBlock(seed + i));
    // Both the batch's error and the entries are checked, because a batch of one reports its
    // failure in the entry alone. The checks are EXPECT, since ASSERT cannot be used in a function
    // that returns a value.
    const PutBatchResult result = st_->PutBatch(ctx_, blocks);
    EXPECT_FALSE(result.Err) << result.Err.Text();
    for (const base::Error& e : result.Entries) EXPECT_FALSE(e) << e.Text();
    return blocks;
  }

  // Keeps the blocks' order, so entry i of a GetBatch answer belongs to block i.
  static std::vector<Address> addrs(const std::vector<Block>& blocks) {
    std::vector<Address> out;
    for (const Block& b : blocks) out.push_back(b.Addr);
    return out;
  }

  const base::Context ctx_ = base::Background();
  RemoteEnv* env_ = nullptr;
  std::unique_ptr<Remote> st_;
};

// One block past a full chunk: (65 + 63) / 64 gives 2 chunks. The last one holds a single block
// and still goes as a batch-put, because only a whole batch of one becomes a plain Put.
TEST_F(RemoteBatchTest, SixtyFiveBlocksGoInChunksOf64And1) {
  const std::vector<Block> blocks = stored(1000, 65);
  EXPECT_EQ(env_->Count("POST batch-put"), 2);
  auto got = st_->GetBatch(ctx_, addrs(blocks));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 65u);
  for (size_t i = 0; i < 65; ++i) EXPECT_EQ((*got)[i], blocks[i].Raw) << i;
  EXPECT_EQ(env_->Count("POST batch-get"), 2);
}

TEST_F(RemoteBatchTest, AnswerVariants) {
  const std::vector<Block> blocks = stored(2000, 4);
  struct Case {
    std::string name;
    nlohmann::json fault;
    std::vector<bool> present;  // empty: the call fails with `text`
    std::string text;
  };
  // Four ids are asked for, so the reader fails at the end of a fifth part. An omitted part leaves
  // its entry empty without an error. A part of 70,000 bytes keeps its first 65,577 and loses the
  // other 4,423, whereas one of 100 bytes fails the read. The content type cases fail when the
  // reader is opened, except the wrong boundary, which shows only when the body ends without a
  // part having been found.
  const Case cases[] = {
      {"two omitted", {{"omit", {1, 3}}}, {true, false, true, false}, ""},
      // Within n parts: the last block is left out.
      {"duplicate, the second wins",
       {{"duplicate", true}, {"omit", {3}}},
       {true, true, true, false},
       ""},
      {"parts of 70,000 bytes", {{"part_length", 70000}}, {true, true, true, true}, ""},
      {"a surplus part",
       {{"surplus", true}},
       {},
       "store: plus de parties que d adresses demandees"},
      {"a short part", {{"part_length", 100}}, {}, "store: lecture de partie: unexpected EOF"},
      {"not multipart",
       {{"content_type", "application/json"}},
       {},
       "store: reponse de lot non multipart: application/json"},
      {"no media type",
       {{"content_type", "multipart"}},
       {},
       "store: type de reponse: type de media mal forme: \"multipart\""},
      {"no boundary",
       {{"content_type", "multipart/mixed"}},
       {},
       "store: partie de lot: multipart: parametre boundary absent"},
      {"another boundary",
       {{"content_type", "multipart/mixed; boundary=other"}},
       {},
       "store: partie de lot: multipart: corps mal forme: fin de corps inattendue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json fault = c.fault;
    // The cases leave the path out; it is added here so that the fault applies to the batch read.
    fault["path"] = "/fs/v1/blocks/batch-get";
    env_->Fault(fault);
    auto got = st_->GetBatch(ctx_, addrs(blocks));
    if (c.present.empty()) {
      EXPECT_EQ(ErrorText(ErrorOf(got)), c.text);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Compares whole entries, so a part cut at the wrong length or put in the wrong place would
      // show as well.
      EXPECT_EQ((*got)[i], c.present[i] ? blocks[i].Raw : Bytes()) << i;
    }
  }
}

TEST_F(RemoteBatchTest, UnrequestedPartFailsTheChunk) {
  const std::vector<Block> blocks = stored(2100, 2);
  // Ask for the first only; the server's answer names the second too.
  env_->Fault({{"path", "/fs/v1/blocks/batch-get"},
               {"status", 200},
               {"headers", {{"content-type", "multipart/mixed; boundary=b"}}},
               {"body", "--b\r\nX-Velmor-Block-Id: " + base::Base64URL(blocks[1].Addr) +
                            "\r\n\r\nxyz\r\n--b--\r\n"}});
  // Begin refuses the part on its id, before any of its data is taken. The three bytes "xyz"
  // therefore never reach the length check in End, which would give another error.
  auto got = st_->GetBatch(ctx_, std::vector<Address>{blocks[0].Addr});
  EXPECT_TRUE(base::Is(ErrorOf(got), ErrBlockNotRequested)) << ErrorText(ErrorOf(got));
}

// The flag travels in the context: poserSansRamener carries it over to the call, for single and
// batch reads alike. The first two reads use the plain context and must leave both counters at 0;
// the same reads under SansRamener then raise each to 1.
TEST_F(RemoteBatchTest, NoBringBackFlagIsSent) {
  const std::vector<Block> blocks = stored(2200, 1);
  // Get refuses a buffer shorter than a sealed block before it sends anything.
  Bytes buf(block::kSealedSize);
  ASSERT_TRUE(st_->Get(ctx_, blocks[0].Addr, buf));
  ASSERT_TRUE(st_->GetBatch(ctx_, addrs(blocks)));
  EXPECT_EQ(env_->Count("GET blocks sans-ramener"), 0);
  EXPECT_EQ(env_->Count("POST batch-get sans-ramener"), 0);
  ASSERT_TRUE(st_->Get(SansRamener(ctx_), blocks[0].Addr, buf));
  // Unlike PutBatch, GetBatch has no short cut for one address, so this is still a batch-get.
  auto got = st_->GetBatch(SansRamener(ctx_), addrs(blocks));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0), blocks[0].Raw);
  EXPECT_EQ(env_->Count("GET blocks sans-ramener"), 1);
  EXPECT_EQ(env_->Count("POST batch-get sans-ramener"), 1);
}

// PutBatch hands a lone block to Put and returns at once, with Err unset whatever the outcome.
// Callers must therefore read the entries even when the batch reports no error.
TEST_F(RemoteBatchTest, PutBatchOfOneIsAPlainPut) {
  const Block b = MakeBlock(3000);
  PutBatchResult result = st_->PutBatch(ctx_, std::vector<Block>{b});
  ASSERT_FALSE(result.Err);
  ASSERT_EQ(result.Entries.size(), 1u);
  EXPECT_FALSE(result.Entries[0]);
  EXPECT_EQ(env_->Count("PUT blocks"), 1);
  EXPECT_EQ(env_->Count("POST batch-put"), 0);

  // A network failure is the block's entry, not the batch's.
  env_->Fault({{"method", "PUT"}, {"drop_after_apply", true}});
  result = st_->PutBatch(ctx_, std::vector<Block>{MakeBlock(3001)});
  EXPECT_FALSE(result.Err) << result.Err.Text();
  ASSERT_EQ(result.Entries.size(), 1u);
  EXPECT_TRUE(result.Entries[0]);
}

// Blocks of the wrong size get their error locally and the rest are sent without them. Here
// positions 0 and 2 go out, so the server's second result has to land in entry 2, not in entry 1.
TEST_F(RemoteBatchTest, WrongSizeBlocksStayOut) {
  std::vector<Block> blocks = {MakeBlock(3100), MakeBlock(3101), MakeBlock(3102)};
  blocks[1] = velmorfs::testing::Resized(blocks[1], 100);
  const PutBatchResult result = st_->PutBatch(ctx_, blocks);
  ASSERT_FALSE(result.Err) << result.Err.Text();
  EXPECT_FALSE(result.Entries[0]);
  EXPECT_EQ(ErrorText(result.Entries[1]),
            "store: taille de bloc non conforme: 100 octets, requis 65577");
  EXPECT_FALSE(result.Entries[2]);
  EXPECT_EQ(env_->Count("POST batch-put"), 1);  // with n = 2, or the server refuses it
  auto got = st_->GetBatch(ctx_, addrs(blocks));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(0), blocks[0].Raw);
  // The refused block was never stored, so reading its address gives an empty entry rather than an
  // error.
  EXPECT_TRUE(got->at(1).empty());
  EXPECT_EQ(got->at(2), blocks[2].Raw);

  // Nothing left to send: no request at all.
  blocks[0] = velmorfs::testing::Resized(blocks[0], 1);
  blocks[2] = velmorfs::testing::Resized(blocks[2], 0);
  const PutBatchResult none = st_->PutBatch(ctx_, blocks);
  // With no block left, putBatchChunk returns success before building a body. The refusals are
  // found in the entries only, and the request count stays at the 1 of the first write.
  EXPECT_FALSE(none.Err);
  for (const base::Error& e : none.Entries) EXPECT_TRUE(base::Is(e, ErrBlockSize));
  EXPECT_EQ(env_->Count("POST batch-put"), 1);
}

TEST_F(RemoteBatchTest, BatchPutResults) {
  const std::vector<Block> blocks = {MakeBlock(3200), MakeBlock(3201), MakeBlock(3202)};
  // Two results for three blocks cannot be matched by position, so the whole chunk fails instead
  // of a guess being made.
  env_->Fault({{"path", "/fs/v1/blocks/batch-put"}, {"results", {201, 201}}});
  PutBatchResult result = st_->PutBatch(ctx_, blocks);
  EXPECT_EQ(ErrorText(result.Err), "store: 2 resultats pour 3 blocs envoyes");

  env_->Fault({{"path", "/fs/v1/blocks/batch-put"},
               {"results", {200, 507, 418}},
               {"headers", {{"x-velmor-plein", "magasin"}}}});
  // Results are matched to blocks by position, each with its own outcome. A block's 507 takes its
  // cause from the header of the whole answer, here "magasin", which makes it ErrStoreFull.
  result = st_->PutBatch(ctx_, blocks);
  ASSERT_FALSE(result.Err) << result.Err.Text();
  EXPECT_FALSE(result.Entries[0]);
  EXPECT_TRUE(base::Is(result.Entries[1], ErrStoreFull));
  EXPECT_EQ(ErrorText(result.Entries[1]), "store: magasin plein (cause magasin)");
  EXPECT_EQ(ErrorText(result.Entries[2]), "store: bloc refuse, code 418");

  // A refusal of the request is the batch's error.
  env_->Fault({{"path", "/fs/v1/blocks/batch-put"}, {"status", 507}});
  result = st_->PutBatch(ctx_, blocks);
  // The same code as the status of the request, this time without the header, maps to the quota
  // error.
  EXPECT_TRUE(base::Is(result.Err, ErrQuotaExceeded));

  // Status 200 gets past the status mapping, so it is the parsing of the truncated body that
  // fails.
  env_->Fault({{"path", "/fs/v1/blocks/batch-put"}, {"status", 200}, {"body", "[1"}});
  result = st_->PutBatch(ctx_, blocks);
  EXPECT_EQ(ErrorText(result.Err), "store: reponse de lot: JSON illisible");
}

// Each of n chunks of a write is a request that the store holds until it
// sees the n of them under way together (or 10 s pass).
TEST_F(RemoteBatchTest, ChunksOfOneWriteAreUnderWayTogether) {
  std::vector<Block> blocks;
  // Three chunks stay within the limit of four under way: the calling task sends one and two
  // helpers send the others.
  for (uint64_t i = 0; i < 3 * 64; ++i) blocks.push_back(MakeBlock(3300 + i));
  // One fault is planned for each of the three requests, so that every one of them waits for the
  // others.
  for (int i = 0; i < 3; ++i) env_->Fault({{"path", "/fs/v1/blocks/batch-put"}, {"attendre", 3}});
  const PutBatchResult result = st_->PutBatch(ctx_, blocks);
  ASSERT_FALSE(result.Err) << result.Err.Text();
  EXPECT_EQ(env_->Count("POST batch-put simultanes"), 3) << "the chunks were sent one by one";
  auto got = st_->GetBatch(ctx_, addrs(blocks));
  ASSERT_TRUE(got) << got.error().Text();
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_FALSE(result.Entries[i]) << i;
    EXPECT_EQ((*got)[i], blocks[i].Raw) << i;
  }
}

// One chunk of three refused while the others are stored: the call fails,
// and a block's entry is empty exactly when the store holds it.
TEST_F(RemoteBatchTest, AFailedChunkFailsItsBlocksAndOnlyStoredOnesReadAsStored) {
  std::vector<Block> blocks;
  // 138 blocks make chunks of 64, 64 and 10.
  for (uint64_t i = 0; i < 2 * 64 + 10; ++i) blocks.push_back(MakeBlock(3600 + i));
  // The refusal is held until all three requests are under way. Otherwise an early failure could
  // keep a later chunk from starting, and the count of 3 requests at the end would not hold.
  env_->Fault({{"path", "/fs/v1/blocks/batch-put"}, {"attendre", 3}, {"status", 500}});
  const PutBatchResult result = st_->PutBatch(ctx_, blocks);
  EXPECT_EQ(ErrorText(result.Err), "store: code inattendu 500");
  ASSERT_EQ(result.Entries.size(), blocks.size());
  // Reads back what the store really holds; blocks of the refused chunk come back as empty
  // entries.
  auto got = st_->GetBatch(ctx_, addrs(blocks));
  ASSERT_TRUE(got) << got.error().Text();
  size_t refused = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool stored = !(*got)[i].empty();
    // An entry without an error must mean a stored block, and the reverse.
    EXPECT_EQ(!result.Entries[i], stored) << "block " << i << ": " << ErrorText(result.Entries[i]);
    if (result.Entries[i]) {
      ++refused;
      EXPECT_EQ(ErrorText(result.Entries[i]), "store: code inattendu 500") << i;
    }
  }
  // The refused request's blocks only: a whole chunk of 64 or the last 10.
  EXPECT_TRUE(refused == 64 || refused == 10) << refused;
  EXPECT_EQ(env_->Count("POST batch-put"), 3);
}

TEST_F(RemoteBatchTest, ReferenceAnswers) {
  const Bytes id(env_->Container().begin(), env_->Container().end());
  struct Case {
    std::string name;
    std::string body;
    std::string text;  // or the value and sequence below
    Bytes value;
    uint64_t seq;
  };
  // A missing root reads as an empty value and keeps its sequence. "AQI" is unpadded base64url for
  // the bytes 1 and 2; the same text with "=" is refused. A sequence is unsigned, so -1 fails the
  // parse.
  const Case cases[] = {
      {"no root", R"({"sequence":7})", "", {}, 7},
      {"unknown keys", R"({"root":"AQI","sequence":2,"x":[1]})", "", {1, 2}, 2},
      {"padded root", R"({"root":"AQI=","sequence":2})", "store: racine mal encodee: ", {}, 0},
      {"negative sequence", R"({"sequence":-1})", "store: reponse de reference: ", {}, 0},
      {"not JSON", "<html>", "store: reponse de reference: JSON illisible", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Fault({{"method", "GET"}, {"path", "/fs/v1/refs/"}, {"status", 200}, {"body", c.body}});
    auto got = st_->Read(ctx_, id);
    // Only the start of the message is compared, since some of these texts go on with the detail
    // of the decoding failure.
    if (!c.text.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Value, c.value);
    EXPECT_EQ(got->Sequence, c.seq);
  }
}

TEST_F(RemoteBatchTest, ReferenceStatuses) {
  const Bytes id(env_->Container().begin(), env_->Container().end());
  const Bytes device(env_->Pseudonym(0).begin(), env_->Pseudonym(0).end());
  const Bytes journal(48, 0x11);
  // Absent: never "bloc introuvable".
  EXPECT_TRUE(base::Is(ErrorOf(st_->Read(ctx_, id)), ErrReferenceNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(st_->ReadWAL(ctx_, id, device)), ErrReferenceNotFound));
  // Expecting sequence 0 creates the reference. The swap moves the sequence on, so the repeat with
  // 0 below is out of date and loses.
  ASSERT_TRUE(st_->CompareAndSwap(ctx_, id, 0, journal));
  EXPECT_TRUE(base::Is(ErrorOf(st_->CompareAndSwap(ctx_, id, 0, journal)), ErrSequenceExceeded));
  EXPECT_FALSE(st_->DeleteWAL(ctx_, id, device));  // absent: removed
  // A 409 on the journal is a lost race too.
  env_->Fault({{"method", "PUT"}, {"path", "/fs/v1/wal/"}, {"status", 409}});
  EXPECT_TRUE(
      base::Is(ErrorOf(st_->CompareAndSwapWAL(ctx_, id, device, 0, journal)), ErrSequenceExceeded));

  // Refused before any request.
  EXPECT_TRUE(base::Is(ErrorOf(st_->Read(ctx_, {})), ErrEmptyIdentifier));
  EXPECT_TRUE(base::Is(ErrorOf(st_->CompareAndSwap(ctx_, {}, 0, journal)), ErrEmptyIdentifier));
  EXPECT_TRUE(base::Is(ErrorOf(st_->ReadWAL(ctx_, id, {})), ErrEmptyContainerOrPseudonym));
  EXPECT_TRUE(
      base::Is(ErrorOf(st_->CompareAndSwapWAL(ctx_, id, device, 0, {})), ErrEmptyJournalAddress));
  EXPECT_TRUE(base::Is(st_->DeleteWAL(ctx_, {}, device), ErrEmptyContainerOrPseudonym));
  EXPECT_EQ(env_->Count("GET wal"), 1);
  EXPECT_EQ(env_->Count("PUT wal"), 1);
  EXPECT_EQ(env_->Count("DELETE wal"), 1);
  EXPECT_EQ(env_->Count("GET refs"), 1);
  EXPECT_EQ(env_->Count("PUT refs"), 2);
}

// The swap takes effect but its answer is lost, so the client cannot know the outcome. It must not
// report ErrSequenceExceeded, which would tell the caller that the swap had lost. Sending it again
// would do just that, because the expected 0 no longer matches the sequence of 1.
TEST_F(RemoteBatchTest, SwapAppliedThenConnectionDroppedIsATransportError) {
  const Bytes id(env_->Container().begin(), env_->Container().end());
  env_->Fault({{"method", "PUT"}, {"path", "/fs/v1/refs/"}, {"drop_after_apply", true}});
  auto seq = st_->CompareAndSwap(ctx_, id, 0, Bytes(48, 0x22));
  ASSERT_FALSE(seq);
  EXPECT_FALSE(base::Is(seq.error(), ErrSequenceExceeded)) << seq.error().Text();
  // Sent once: the swap was applied, and not sent again.
  EXPECT_EQ(env_->Count("PUT refs"), 1);
  // Reading the reference back is how a caller can settle the doubt: the value is there, at
  // sequence 1.
  auto got = st_->Read(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (RefValue{Bytes(48, 0x22), 1}));
}

}  // namespace
}  // namespace velmorfs::store
