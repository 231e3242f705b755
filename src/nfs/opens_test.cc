// Stateids, the open-owner sequence rule, OPEN, OPEN_CONFIRM and CLOSE.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "nfs/state.h"
#include "nfs/state_fixture_test.h"

namespace velmorfs::nfs {
namespace {

using client::Compound;

// Only two pairs count as special: seqid 0 with twelve zero bytes, and seqid 0xFFFFFFFF with
// twelve 0xFF bytes. The crossed pairs fail, so neither half decides alone.
TEST(Stateid, SpecialOnlyWhenAllSixteenBytesMatch) {
  Autre zeros{};
  Autre ones;
  ones.fill(0xFF);
  Autre almost = zeros;
  // Index 11 is the last of the twelve bytes, so a comparison that stopped early would pass this
  // value as special.
  almost[11] = 1;
  EXPECT_TRUE((Stateid{0, zeros}.EstSpecial()));
  EXPECT_TRUE((Stateid{0xFFFFFFFF, ones}.EstSpecial()));
  EXPECT_FALSE((Stateid{0, almost}.EstSpecial()));
  EXPECT_FALSE((Stateid{0, ones}.EstSpecial()));
  EXPECT_FALSE((Stateid{0xFFFFFFFF, zeros}.EstSpecial()));
  EXPECT_FALSE((Stateid{1, zeros}.EstSpecial()));
}

// The key is the client id in big-endian order, then the owner padded with zeros to a multiple of
// four: 8 + 5 + 3 = 16 bytes. The expected string needs its explicit length because it contains
// zero bytes, and its literal is split so that the "a" is not read as part of the \x08 escape.
TEST(Stateid, OwnerKeyIsTheClientThenThePaddedOwner) {
  EXPECT_EQ(clePropriétaire(0x0102030405060708, base::AsBytes(std::string_view("abcde"))),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08"
                        "abcde\0\0\0",
                        16));
  // Four bytes are already aligned, so nothing is added: 8 + 4 = 12.
  EXPECT_EQ(clePropriétaire(1, base::AsBytes(std::string_view("abcd"))).size(), 12u);
}

// Makes an owner whose last accepted seqid is `last`, with a saved reply.
void createA(registreEtat& r, uint32_t last) {
  // The first check of an unknown key creates the owner with whatever seqid it brings, which is
  // how the tests start from an arbitrary value.
  EXPECT_EQ(r.verifierSeqid("k", last).status, NFS4_OK);
  r.retenirReponse("k", last, base::Bytes{9, 9, 9, 9}, Autre{});
}

TEST(OpenSequence, Table) {
  struct Case {
    const char* name;
    uint32_t last, request;
    uint32_t status;
    bool rejeu;
    uint32_t after;  // the owner's seqid after the check
  };
  // An immediate successor passes without moving the stored seqid (6 after 5 leaves 5), and the
  // successor of 0xFFFFFFFF is 0. A jump is stored by the check itself (9 after 5 leaves 9).
  const Case cases[] = {
      {"next", 5, 6, NFS4_OK, false, 5},
      {"same: the saved reply", 5, 5, NFS4_OK, true, 5},
      {"a jump is accepted at once", 5, 9, NFS4_OK, false, 9},
      {"an earlier one", 5, 3, NFS4ERR_BAD_SEQID, false, 5},
      {"0 after 0xFFFFFFFF", 0xFFFFFFFF, 0, NFS4_OK, false, 0xFFFFFFFF},
      {"0xFFFFFFFF after 0 is behind", 0, 0xFFFFFFFF, NFS4_OK, false, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registreEtat r;
    createA(r, c.last);
    const Sequence s = r.verifierSeqid("k", c.request);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.rejeu.has_value(), c.rejeu);
    if (s.rejeu) {
      EXPECT_EQ(s.rejeu->body, (base::Bytes{9, 9, 9, 9}));
    }
    EXPECT_EQ(r.proprietaires["k"].seqid, c.after);
    // A jump forgets the saved reply.
    if (c.request != c.last && c.status == NFS4_OK && c.after == c.request) {
      // The condition above leaves out the plain successor, whose stored seqid still differs from
      // the request.
      EXPECT_FALSE(r.proprietaires["k"].derniereReponse.has_value());
    }
  }
}

// A repeated seqid is a replay only if there is a reply to send back. An owner whose first OPEN
// failed is in this state, so its retransmission is executed again.
TEST(OpenSequence, SameSeqidWithoutSavedReplyIsNew) {
  registreEtat r;
  ASSERT_EQ(r.verifierSeqid("k", 4).status, NFS4_OK);  // created, nothing saved
  const Sequence s = r.verifierSeqid("k", 4);
  EXPECT_EQ(s.status, NFS4_OK);
  EXPECT_FALSE(s.rejeu);
}

TEST(OpenSequence, The4097thOwnerIsRefused) {
  registreEtat r;
  for (size_t i = 0; i < registreEtat::kMaxOwners; ++i) {
    ASSERT_EQ(r.verifierSeqid("p" + std::to_string(i), 1).status, NFS4_OK);
  }
  EXPECT_EQ(r.verifierSeqid("one more", 1).status, NFS4ERR_RESOURCE);
  // The refused key must not have been inserted, or refusals would themselves grow the table past
  // its limit.
  EXPECT_EQ(r.proprietaires.size(), registreEtat::kMaxOwners);
  EXPECT_EQ(r.verifierSeqid("p7", 2).status, NFS4_OK) << "known owners go on";
}

class OpensTest : public stateFixture {};

TEST_F(OpensTest, ChecksInOrder) {
  ASSERT_TRUE(b.vol->Create(b.fixture.ctx, kRoot, "present").has_value());
  ASSERT_TRUE(b.vol->Mkdir(b.fixture.ctx, kRoot, "rep").has_value());
  // The client id is requested but not confirmed, which gives an id that OPEN must refuse as
  // stale.
  auto unknown =
      cli.Execute(b.fixture.ctx, Compound().SetClientID({4, 4, 4, 4, 4, 4, 4, 4}, "autre"));
  ASSERT_TRUE(unknown.has_value());
  const uint64_t notConfirmed = unknown->results[0].clientID;
  const std::string o1025(1025, 'o');
  const std::string n256(256, 'n');
  struct Case {
    const char* name;
    Compound c;
    uint32_t expected;
  };
  // Open takes seqid, access, deny, client, owner, name, then the creation mode (left out for no
  // creation) and the claim. Owner "a" can send seqid 1 in case after case because a failed OPEN
  // saves no reply, so the repeat counts as new. The unconfirmed client also asks for access 0, so
  // its status shows which check runs first.
  const std::vector<Case> cases = {
      {"empty owner", Compound().PutRootFH().Open(1, 1, 0, clientID, "", "f", 0), NFS4ERR_INVAL},
      {"owner of 1,025 bytes", Compound().PutRootFH().Open(1, 1, 0, clientID, o1025, "f", 0),
       NFS4ERR_INVAL},
      {"unconfirmed client, before the access bits",
       Compound().PutRootFH().Open(1, 0, 0, notConfirmed, "a", "f", 0), NFS4ERR_STALE_CLIENTID},
      {"access 0", Compound().PutRootFH().Open(1, 0, 0, clientID, "a", "f", 0), NFS4ERR_INVAL},
      {"creation mode 3", Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "f", 3),
       NFS4ERR_INVAL},
      {"CLAIM_PREVIOUS", Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "f", 0, 1),
       NFS4ERR_NOTSUPP},
      {"empty name", Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "", 0), NFS4ERR_INVAL},
      {"name of 256 bytes", Compound().PutRootFH().Open(1, 1, 0, clientID, "a", n256, 0),
       NFS4ERR_NAMETOOLONG},
      {"missing name without creation",
       Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "absent"), NFS4ERR_NOENT},
      {"GUARDED of an existing name",
       Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "present", 1), NFS4ERR_EXIST},
      {"EXCLUSIVE of an existing name",
       Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "present", 2), NFS4ERR_EXIST},
      {"a directory", Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "rep"), NFS4ERR_ISDIR},
      {"without a handle", Compound().Open(1, 1, 0, clientID, "a", "present"),
       NFS4ERR_NOFILEHANDLE},
      {"arguments cut short", Compound().PutRootFH().Raw(18, base::Bytes{0, 0, 0, 1, 0, 0, 0, 1}),
       NFS4ERR_BADXDR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Reply r = run(c.c);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(opens(), 0u);
  }
}

TEST_F(OpensTest, CreationConfirmationAndFlags) {
  auto before = b.vol->InodeOf(b.fixture.ctx, kRoot);
  ASSERT_TRUE(before.has_value());
  // Time moves on between the snapshot of the root and the creation, so the two do not share a
  // timestamp.
  b.fixture.clock.Advance(std::chrono::seconds(2));
  const client::Reply r =
      run(Compound().PutRootFH().Open(1, 3, 0, clientID, "a", "nouveau", 0).GetFH());
  ASSERT_EQ(r.status, NFS4_OK);
  // Results follow the order of the operations: 0 is PUTROOTFH, 1 is OPEN and 2 is GETFH.
  const client::OpResult& o = r.results[1];
  EXPECT_EQ(o.stateid.seqid, 1u);
  EXPECT_EQ(o.stateid.other, (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // 2 asks the client for OPEN_CONFIRM, because this owner has not been confirmed yet.
  EXPECT_EQ(o.drapeaux, 2u);
  EXPECT_EQ(o.changes[0].avant, compteurChangement(*before));
  EXPECT_NE(o.changes[0].after, o.changes[0].avant);
  auto id = b.vol->Lookup(b.fixture.ctx, kRoot, "nouveau");
  ASSERT_TRUE(id.has_value());
  // Only the low byte of the id is compared with the last byte of the handle.
  EXPECT_EQ(r.results[2].handle.back(), uint8_t(*id)) << "the file became the current handle";

  const client::Reply c = run(Compound().PutFH(*id).OpenConfirm(o.stateid, 2));
  ASSERT_EQ(c.status, NFS4_OK);
  EXPECT_EQ(c.results[1].stateid.seqid, 2u);
  EXPECT_EQ(c.results[1].stateid.other, o.stateid.other);

  // The owner is confirmed: its next OPEN needs no confirmation, and the
  // existing name is reported unchanged.
  const client::Reply again =
      run(Compound().PutRootFH().Open(3, 1, 0, clientID, "a", "nouveau", 0));
  ASSERT_EQ(again.status, NFS4_OK);
  EXPECT_EQ(again.results[1].drapeaux, 0u);
  // The same owner opening the same file again reuses its open: 1 at creation, 2 after the
  // confirmation, 3 now.
  EXPECT_EQ(again.results[1].stateid.seqid, 3u);
  EXPECT_EQ(again.results[1].changes[0].avant, again.results[1].changes[0].after);
}

TEST_F(OpensTest, RetransmissionAnswersTheSavedBytes) {
  const Compound c = Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "f", 0);
  const base::Bytes first = raw(c);
  const base::Bytes second = raw(c);
  EXPECT_EQ(second, first);
  EXPECT_EQ(opens(), 1u);
  std::scoped_lock lock(b.service.Etat().mu);
  // Executing the OPEN a second time would have raised this to 2. The state's mutex is taken only
  // after both calls, since OPEN locks it too.
  EXPECT_EQ(b.service.Etat().ouvertures.begin()->second.sequence, 1u) << "nothing was widened";
}

// Two creators of one lock file: the second learns that it exists, while
// the first one's retransmission still gets its own reply.
TEST_F(OpensTest, ExclusiveCreationOfALockFile) {
  const Compound first = Compound().PutRootFH().Open(1, 3, 0, clientID, "a", "verrou.lock", 2);
  const base::Bytes reply = raw(first);
  // The replay is answered before the name is looked up; otherwise the first creator would be told
  // that its own file exists.
  EXPECT_EQ(run(first).status, NFS4_OK);
  EXPECT_EQ(raw(first), reply);
  EXPECT_EQ(run(Compound().PutRootFH().Open(1, 3, 0, clientID, "b", "verrou.lock", 2)).status,
            NFS4ERR_EXIST);
  EXPECT_EQ(opens(), 1u);
}

TEST_F(OpensTest, ReplayLeavesTheReaderOnTheNextOperation) {
  const Compound c = Compound().PutRootFH().Open(1, 1, 0, clientID, "a", "f", 0).GetFH();
  ASSERT_EQ(run(c).status, NFS4_OK);
  // GETFH decodes properly only if the replayed OPEN consumed its creation arguments, claim and
  // name.
  const client::Reply r = run(c);
  EXPECT_EQ(statuses(r), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(OpensTest, ShareReservations) {
  client::OpenOwner a = owner("a");
  client::OpenOwner bb = owner("b");
  const client::OpenedFile oa = openFile(a, "f", kReadAccess, kWriteAccess);
  const auto openB = [&](uint32_t access) {
    // The seqid advances even when the OPEN is refused, so B sends 1 and then 2.
    return run(Compound().PutRootFH().Open(bb.seqid++, access, 0, clientID, bb.nom, "f")).status;
  };
  EXPECT_EQ(openB(kWriteAccess), NFS4ERR_SHARE_DENIED);
  EXPECT_EQ(openB(kReadAccess), NFS4_OK);
  // B now reads: A cannot deny reading any more.
  EXPECT_EQ(run(Compound().PutRootFH().Open(a.seqid, 1, 1, clientID, a.nom, "f")).status,
            NFS4ERR_SHARE_DENIED);
  // The refused OPEN left the stored seqid at 2, so a.seqid + 1, which is 4, is accepted as a
  // jump. A's own denial of writing does not block A, and B denies nothing, so A's existing open
  // is widened in place.
  const client::Reply plus =
      run(Compound().PutRootFH().Open(a.seqid + 1, 3, 0, clientID, a.nom, "f"));
  ASSERT_EQ(plus.status, NFS4_OK);
  EXPECT_EQ(plus.results[1].stateid.other, oa.stateid.other);
  EXPECT_EQ(plus.results[1].stateid.seqid, oa.stateid.seqid + 1);
  EXPECT_EQ(opens(), 2u);
}

TEST_F(OpensTest, CloseOldAndTwice) {
  client::OpenOwner a = owner("a");
  const client::OpenedFile o = openFile(a, "f", kReadAccess);  // confirmed: seqid 2
  client::Stateid old = o.stateid;
  old.seqid = 1;
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Close(a.seqid, old)).status, NFS4ERR_OLD_STATEID);
  // The refused CLOSE saved no reply, so the same seqid is still the next one.
  const client::Reply r = run(Compound().PutFH(o.nodeID).Close(a.seqid, o.stateid));
  ASSERT_EQ(r.status, NFS4_OK);
  EXPECT_EQ(r.results[1].stateid.seqid, o.stateid.seqid + 1);
  EXPECT_EQ(opens(), 0u);
  // A fresh seqid makes this a new request and not a retransmission, so it reaches the missing
  // open.
  EXPECT_EQ(run(Compound().PutFH(o.nodeID).Close(a.seqid + 1, o.stateid)).status,
            NFS4ERR_BAD_STATEID);
}

TEST_F(OpensTest, FailedRequestLeavesTheSeqid) {
  client::OpenOwner a = owner("a");
  openFile(a, "f", kReadAccess);  // seqids 1 and 2
  EXPECT_EQ(run(Compound().PutRootFH().Open(3, 1, 0, clientID, a.nom, "absent")).status,
            NFS4ERR_NOENT);
  std::scoped_lock lock(b.service.Etat().mu);
  // A successor seqid is stored only along with a successful reply, so the client may send 3
  // again.
  EXPECT_EQ(b.service.Etat().proprietaires.begin()->second.seqid, 2u);
}

// An UNCHECKED creation racing a creation of the same name made beside NFS
// (the SMB server, the Adapter API): the name created between the OPEN's
// lookup and its creation is opened, never refused as existing.
class UncheckedCreationRaceTest : public stateFixture {};

TEST_F(UncheckedCreationRaceTest, OpensWhatACreationElsewhereMadeMeanwhile) {
  constexpr int kRounds = 60;
  client::OpenOwner p = owner("course");
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = fmt::format("course-{}", round);
    // The latch releases both threads together to bring the creation close to OPEN's lookup. A
    // single round may miss the window, hence the many rounds.
    std::latch start(2);
    // The thread is declared after the name and the latch it captures by reference, so it is
    // joined before they are destroyed, even on continue or a failed assertion.
    std::jthread elsewhere([&] {
      start.arrive_and_wait();
      (void)b.vol->Create(b.fixture.ctx, kRoot, name);
    });
    start.arrive_and_wait();
    // The last two arguments are deny 0 and creation mode 0, UNCHECKED.
    auto o = cli.OpenFile(b.fixture.ctx, p, kRoot, name, kReadAccess, 0, 0);
    if (!o) {
      ++refused;
      continue;
    }
    auto id = b.vol->Lookup(b.fixture.ctx, kRoot, name);
    ASSERT_TRUE(id);
    // Whichever thread created the file, the OPEN must have landed on the one that the name now
    // designates.
    EXPECT_EQ(o->nodeID, *id);
  }
  EXPECT_EQ(refused, 0) << "of " << kRounds << " opens";
}

}  // namespace
}  // namespace velmorfs::nfs
