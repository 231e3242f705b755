// WRITEs in flight together, served by WriteAll: the bytes they land and
// each one's answer are those of the same WRITEs served one by one, in
// order, whether they join into one volume write or not; through the
// connection's engine the answers are byte for byte those of the
// requests served alone (credits, signatures, refusals).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smb/example_client.h"
#include "smb/logged_in_test.h"
#include "smb/service/service_fixture_test.h"
#include "volume/quota.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;
namespace ex = example;

constexpr size_t kKiB = 1024;
// Equals the 65536-byte transfer size the session announces in NEGOTIATE, so a write of one block
// is as long as a client is told it may send.
constexpr size_t kBlock = 64 * kKiB;

// Bytes of the write numbered `n`, different for every write.
Bytes pattern(size_t n, size_t length) {
  Bytes b(length);
  // The sum is cut to a byte. i * 7 alone repeats after 256 bytes; i / 251 shifts it, so bytes
  // landed 256 too far still show: for n = 0, index 0 gives 0 and index 256 gives 1792 + 1, which
  // is 1. The factor 37 is odd, so up to 256 writes start on different bytes.
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(n * 37 + i * 7 + i / 251);
  return b;
}

class WriteTogetherTest : public ServiceTest {};

// Plays each case twice on fresh files, first in one WriteAll call and then through serve() body
// by body, and compares status, answer body and final contents. The one-by-one side is the
// reference, so no expected bytes are spelled out per case.
TEST_F(WriteTogetherTest, LandsWhatWritesOneByOneLand) {
  // Which open a write goes through: the first file, a second file, a
  // second open of the first file, or an identifier that names nothing.
  enum Target { kFirst, kSecond, kFirstAgain, kNobody };
  struct Write {
    Target target;
    uint64_t offset;
    size_t length;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"contiguous", {{kFirst, 0, kBlock}, {kFirst, kBlock, kBlock}, {kFirst, 2 * kBlock, kBlock}}},
      {"contiguous, not on block bounds",
       {{kFirst, 100, 1000}, {kFirst, 1100, 70000}, {kFirst, 71100, 5}}},
      {"with gaps",
       {{kFirst, 0, kBlock}, {kFirst, 2 * kBlock, kBlock}, {kFirst, 3 * kBlock + 1, 1000}}},
      {"overlapping",
       {{kFirst, 0, kBlock}, {kFirst, kBlock / 2, kBlock}, {kFirst, kBlock, kBlock}}},
      {"overlapping the end of the one before",
       {{kFirst, 0, kBlock}, {kFirst, kBlock, kBlock}, {kFirst, kBlock + 10, 20}}},
      {"out of order",
       {{kFirst, kBlock, kBlock}, {kFirst, 0, kBlock}, {kFirst, 2 * kBlock, kBlock}}},
      {"different opens",
       {{kFirst, 0, kBlock},
        {kSecond, kBlock, kBlock},
        {kFirst, kBlock, kBlock},
        {kFirstAgain, 2 * kBlock, kBlock}}},
      {"an empty write inside a run",
       {{kFirst, 0, kBlock}, {kFirst, kBlock, 0}, {kFirst, kBlock, kBlock}}},
      {"a refused write inside a run",
       {{kFirst, 0, kBlock}, {kNobody, kBlock, kBlock}, {kFirst, kBlock, kBlock}}},
      {"sixteen blocks and more",
       [] {
         std::vector<Write> w;
         // Twenty adjacent blocks, 1310720 bytes in all, so the run goes past the sixteen blocks
         // the case is named for.
         for (size_t i = 0; i < 20; ++i) w.push_back({kFirst, i * kBlock, kBlock});
         return w;
       }()},
  };
  // Goes into the file names, so that a case creates its files anew and finds no bytes left by the
  // case before it.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same writes together on one pair of files, one by one on another.
    struct Files {
      FileID first, second, firstAgain;
      std::string firstName, secondName;
    };
    // The order matters: firstAgain opens by name the file that the first line creates. It gives a
    // second identifier for the same contents, which is what kFirstAgain needs.
    const auto files = [&](const char* side) {
      Files f;
      f.firstName = fmt::format("{}-{}-a", side, round);
      f.secondName = fmt::format("{}-{}-b", side, round);
      f.first = openFile(f.firstName, kDispositionCreate, kGenericWrite);
      f.second = openFile(f.secondName, kDispositionCreate, kGenericWrite);
      f.firstAgain = openFile(f.firstName, kOpen, kGenericWrite);
      return f;
    };
    const Files together = files("together");
    const Files alone = files("alone");
    ++round;
    // The pattern depends on the write's index alone, so both sides carry the same bytes and
    // differ in nothing but the file identifier. FileID{0xEE} is 0xEE followed by zeros and stands
    // for an open nobody made.
    const auto bodies = [&](const Files& f) {
      std::vector<Bytes> out;
      for (size_t i = 0; i < c.writes.size(); ++i) {
        const Write& w = c.writes[i];
        const FileID id = w.target == kFirst        ? f.first
                          : w.target == kSecond     ? f.second
                          : w.target == kFirstAgain ? f.firstAgain
                                                    : FileID{0xEE};
        out.push_back(bodyWrite(id, w.offset, pattern(i, w.length)));
      }
      return out;
    };
    const std::vector<Bytes> togetherBodies = bodies(together);
    // The views point into togetherBodies, which therefore has to stay alive and unchanged until
    // WriteAll has returned.
    const std::vector<base::ByteView> views(togetherBodies.begin(), togetherBodies.end());
    const std::vector<Reply> replies = svc_.WriteAll(ctx_, views);
    // Fatal on purpose: the loop below indexes replies by the position of the write.
    ASSERT_EQ(replies.size(), c.writes.size());
    const std::vector<Bytes> aloneBodies = bodies(alone);
    for (size_t i = 0; i < aloneBodies.size(); ++i) {
      SCOPED_TRACE(i);
      // Served in list order, since the later of two overlapping writes wins. In "overlapping",
      // write 1 covers 32 KiB to 96 KiB and write 2 starts at 64 KiB, so write 1 keeps just the
      // bytes from 32 KiB to 64 KiB.
      const Reply expected = serve(kWrite, aloneBodies[i]);
      EXPECT_EQ(replies[i].status, expected.status);
      EXPECT_EQ(replies[i].body, expected.body);
    }
    for (const auto& [mine, theirs] : {std::pair{together.firstName, alone.firstName},
                                       {together.secondName, alone.secondName}}) {
      const Bytes got = content(node(mine));
      const Bytes want = content(node(theirs));
      EXPECT_EQ(got.size(), want.size()) << mine;
      // Compared as a bool, so a mismatch reports the file's name and not its bytes.
      EXPECT_TRUE(got == want) << mine << ": contents differ";
    }
    for (const Files* f : {&together, &alone}) {
      // The two opens of the first file are closed separately; both must still be valid after the
      // writes, the refused ones included.
      for (const FileID& id : {f->first, f->second, f->firstAgain}) EXPECT_EQ(close(id), kSuccess);
    }
  }
}

// Three adjacent writes of which only two fit in the space left: joined,
// they are refused as one; each then gets the answer it gets alone.
TEST_F(WriteTogetherTest, ARefusalOfTheJoinedWriteGivesEachItsOwnAnswer) {
  const FileID id = openFile("plein.bin", kDispositionCreate, kGenericWrite);
  store::Quota q;
  q.Etat = "ok";
  // Room for two and a half blocks as the volume counts them.
  constexpr uint64_t kStored = volume::kBytesPerBlock;
  q.Limit = 10 * kStored;
  // Used becomes 10 - 2.5 = 7.5 units of kStored, which leaves 2.5. Two blocks fit, the third
  // finds half a unit, and the three joined would need 3.
  q.Used = q.Limit - 5 * kStored / 2;
  f_.mem.SetQuota(q);
  // Comes after SetQuota and before the writes: the file was opened under the earlier quota, and
  // the volume has to take up the new numbers first.
  ASSERT_FALSE(vol_->RafraichirQuota(f_.ctx));
  std::vector<Bytes> bodies;
  for (size_t i = 0; i < 3; ++i) bodies.push_back(bodyWrite(id, i * kBlock, pattern(i, kBlock)));
  const std::vector<base::ByteView> views(bodies.begin(), bodies.end());
  const std::vector<Reply> replies = svc_.WriteAll(ctx_, views);
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, kSuccess);
    // Checked fatally before the byte count is read at offset 4 of the 16-byte WRITE answer.
    ASSERT_EQ(replies[i].body.size(), 16u);
    EXPECT_EQ(LE::U32(replies[i].body, 4), kBlock);
  }
  EXPECT_EQ(replies[2].status, kDiskFull);
  EXPECT_TRUE(replies[2].body.empty());
  // The file must end exactly after the second block, at 131072 bytes; a part of the third write
  // left behind would make the comparison fail.
  Bytes want = pattern(0, kBlock);
  const Bytes second = pattern(1, kBlock);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_TRUE(content(node("plein.bin")) == want);
}

// Two connections in the same state, one serving its WRITEs together,
// the other one by one: the same answer frames, byte for byte.
TEST_F(WriteTogetherTest, ThroughTheEngineEachAnswerIsTheOneItGetsAlone) {
  ex::ChallengeRandom random;
  auto srv = NouveauServeur(ex::ExampleConfig(&random, &svc_, &f_.clock));
  ASSERT_TRUE(srv);
  // Brings a session to the state in which WRITEs are accepted, with message numbers 0 to 4. The
  // order is forced by the session: no setup before a dialect, no tree before authentication, no
  // CREATE before a tree.
  const auto logIn = [&](Session& s, uint64_t connection, const std::string& name) {
    const base::Context ctx = AvecConnexion(f_.ctx, connection);
    for (const ex::Request& r : std::vector<ex::Request>{
             {kNegotiate, ex::NegotiateBody({0x0210}), 0},
             {kSessionSetup, ex::SessionSetupBody(ex::InitialToken()), 1},
             {kSessionSetup, ex::SessionSetupBody(ex::ResponseToken(ex::Authenticate())), 2},
             {kTreeConnect, ex::TreeConnectBody(ntlm::versUTF16("partage")), 3}}) {
      auto a = s.servirMessage(ctx, ex::Member(r));
      EXPECT_TRUE(a);
    }
    auto a = s.servirMessage(
        ctx, ex::Member({kCreate, bodyCreate(name, kDispositionCreate, 0, kGenericWrite), 4}));
    EXPECT_TRUE(a && a->size() >= 64 + 80);
    FileID id{};
    // The FileId sits at byte 64 of the CREATE body, after the 64-byte header, so the frame needs
    // 144 bytes. The size is tested again because EXPECT_TRUE does not stop; on failure the
    // identifier stays zero.
    if (a && a->size() >= 64 + 80) std::copy_n(a->begin() + 64 + 64, 16, id.begin());
    return id;
  };
  Session together(**srv, 21), alone(**srv, 22);
  const FileID togetherID = logIn(together, 21, "ensemble.bin");
  const FileID aloneID = logIn(alone, 22, "seul.bin");

  struct Message {
    uint64_t offset;
    size_t length;
    uint16_t credits;
    bool badSignature;
    bool unknownFile;
  };
  // The refused second message asks for 300 credits and the third for 400, which together exceed
  // the cap of 512: the later grant depends on the refused request having been counted in its
  // turn. The last asks for 0. The message with the unknown file aims at the same range as the one
  // before it.
  const std::vector<Message> plan = {
      {0, kBlock, 1, false, false},        {kBlock, kBlock, 300, true, false},
      {kBlock, kBlock, 400, false, false}, {2 * kBlock, 1000, 1, false, false},
      {2 * kBlock, 1000, 1, false, true},  {2 * kBlock + 1000, kBlock, 3, false, false},
      {5 * kBlock, 10, 0, false, false},
  };
  const auto messages = [&](const FileID& id) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < plan.size(); ++i) {
      const Message& m = plan[i];
      ex::Request r{kWrite,
                    bodyWrite(m.unknownFile ? FileID{0xEE} : id, m.offset, pattern(i, m.length)),
                    10 + i, m.credits};
      Bytes b = ex::Member(r);
      // Signed once the frame is complete, as the signature covers all of it. Flipping a bit of
      // byte 48, the first of the header's signature field, then spoils the signature and leaves
      // the request itself intact.
      Signer(b, ex::kSessionKey);
      if (m.badSignature) b[48] ^= 1;
      out.push_back(std::move(b));
    }
    return out;
  };
  const std::vector<base::Result<Bytes>> answers =
      together.servirWrites(AvecConnexion(f_.ctx, 21), messages(togetherID));
  ASSERT_EQ(answers.size(), plan.size());
  const std::vector<Bytes> one = messages(aloneID);
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(i);
    auto want = alone.servirMessage(AvecConnexion(f_.ctx, 22), one[i]);
    ASSERT_TRUE(want);
    ASSERT_TRUE(answers[i]) << answers[i].error().Text();
    // Whole frames are compared, so a difference in credits, identifiers or signature fails as
    // well as one in status or body.
    EXPECT_EQ(*answers[i], *want);
  }
  // The status is the 32-bit field at byte 8 of the header. These two checks pin the refusals
  // themselves, which equality of both sides would not.
  EXPECT_EQ(LE::U32(*answers[1], 8), kAccessDenied);
  EXPECT_EQ(LE::U32(*answers[4], 8), kFileClosed);
  EXPECT_TRUE(content(node("ensemble.bin")) == content(node("seul.bin")));
  // The last write starts at 5 * 65536 and adds 10 bytes: 327690. The stretch between the sixth
  // write's end, at 197608, and 327680 is never written, yet counts in the size.
  EXPECT_EQ(content(node("ensemble.bin")).size(), 5 * kBlock + 10);
}

}  // namespace
}  // namespace velmorfs::smb
