// Client records: the table's bound and restarts, and SETCLIENTID,
// SETCLIENTID_CONFIRM and RENEW through the test client's own encoding.

#include "nfs/client_table.h"

#include <gtest/gtest.h>

#include "nfs/client.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"
#include "testing/fixed_random.h"

namespace velmorfs::nfs {
namespace {

constexpr Verifier kV1{1, 1, 1, 1, 1, 1, 1, 1};
constexpr Verifier kV2{2, 2, 2, 2, 2, 2, 2, 2};

// Fills the table to its bound, then checks which record gives way and that a table of confirmed
// records refuses.
TEST(ClientTable, FullTableDropsTheOldestUnconfirmedThenRefuses) {
  ClientTable t;
  uint64_t next = 0;
  const auto draw = [&] { return ++next; };
  for (size_t i = 0; i < ClientTable::kMax; ++i) {
    // The ids come out as 1, 2, 3 and so on, in step with creation order, so the lower id is also
    // the older record.
    ASSERT_EQ(t.Create(kV1, "c" + std::to_string(i), draw).second, NFS4_OK);
  }
  // Ids 1..4096; leave 5 and 9 unconfirmed: 5 is the oldest of them.
  for (uint64_t id = 1; id <= ClientTable::kMax; ++id) {
    if (id != 5 && id != 9) {
      ASSERT_EQ(t.Confirm(id, kV1).first, NFS4_OK);
    }
  }
  // The 4097th draw gives id 4097. Record 5 is erased before the insertion, so the size stays at
  // the bound.
  EXPECT_EQ(t.Create(kV1, "new", draw), (std::pair<uint64_t, uint32_t>{4097, NFS4_OK}));
  EXPECT_EQ(t.Size(), ClientTable::kMax);
  EXPECT_EQ(t.Confirm(5, kV1).first, NFS4ERR_STALE_CLIENTID);
  // Record 9 was unconfirmed too, but younger than 5, so it is still there to confirm.
  EXPECT_EQ(t.Confirm(9, kV1).first, NFS4_OK);
  // Confirming 9 and 4097 leaves no unconfirmed record to drop, which the refusal below depends
  // on.
  EXPECT_EQ(t.Confirm(4097, kV1).first, NFS4_OK);
  EXPECT_EQ(t.Create(kV1, "one more", draw).second, NFS4ERR_RESOURCE);
  EXPECT_EQ(t.Size(), ClientTable::kMax);
  EXPECT_EQ(t.Renew(1), NFS4_OK);  // nothing confirmed was dropped
}

TEST(ClientTable, ATakenIdIsDrawnAgain) {
  ClientTable t;
  // The first Create takes 7; the second draws 7, finds it taken and draws 8. The list holds
  // exactly the three draws needed, and one more would read past its end.
  const std::vector<uint64_t> draws{7, 7, 8};
  size_t i = 0;
  const auto draw = [&] { return draws[i++]; };
  EXPECT_EQ(t.Create(kV1, "a", draw).first, 7u);
  EXPECT_EQ(t.Create(kV1, "b", draw).first, 8u);
}

// Ids are drawn in order: a is 1, other 2, same 3 and b 4.
TEST(ClientTable, ConfirmedRestartRemovesTheEarlierRecordOnly) {
  ClientTable t;
  uint64_t next = 0;
  const auto draw = [&] { return ++next; };
  const uint64_t a = t.Create(kV1, "c", draw).first;
  // When `same` is confirmed with kV1, this record is confirmed and has another verifier, so only
  // its different identifier keeps it in the table.
  const uint64_t other = t.Create(kV2, "d", draw).first;
  ASSERT_EQ(t.Confirm(a, kV1).first, NFS4_OK);
  ASSERT_EQ(t.Confirm(other, kV2).first, NFS4_OK);
  const uint64_t same = t.Create(kV1, "c", draw).first;
  // Record a shares both identifier and verifier with this one, so it counts as no restart and
  // nothing is replaced.
  EXPECT_EQ(t.Confirm(same, kV1), (std::pair<uint32_t, std::vector<uint64_t>>{NFS4_OK, {}}));
  const uint64_t b = t.Create(kV2, "c", draw).first;
  EXPECT_EQ(t.Renew(a), NFS4_OK) << "an unconfirmed restart removes nothing";
  const auto [status, replaced] = t.Confirm(b, kV2);
  EXPECT_EQ(status, NFS4_OK);
  // The map is walked by ascending id, so the replaced ids come back as 1 then 3; the comparison
  // relies on that order.
  EXPECT_EQ(replaced, (std::vector<uint64_t>{a, same}));
  EXPECT_EQ(t.Renew(a), NFS4ERR_STALE_CLIENTID);
  EXPECT_EQ(t.Renew(same), NFS4ERR_STALE_CLIENTID);
  EXPECT_EQ(t.Renew(b), NFS4_OK);
  EXPECT_EQ(t.Renew(other), NFS4_OK);
}

// The operations through the server's dispatch, with no volume behind.
class ClientOpsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: random_ before service_, which receives it, and
  // server_ before cli_. The transport only captures `this` here and reaches server_ when a call
  // is made, after the operations are registered.
  ClientOpsTest() : service_(nullptr, random_), cli_(transport()) { service_.Enregistrer(server_); }

  client::Transport transport() {
    // Hands the encoded call to the server in memory, with no socket. A call that fails to decode
    // comes back as a transport error, which run() reports.
    return [this](const base::Context& ctx, base::ByteView rec) -> base::Result<base::Bytes> {
      VELMORFS_ASSIGN_OR_RETURN(Call a, DecoderAppel(rec));
      return server_.ServirAppel(ctx, a);
    };
  }
  // An ASSERT cannot be used in a function that returns a value, so a failed exchange is recorded
  // and an empty reply returned.
  client::Reply run(const client::Compound& c) {
    auto r = cli_.Execute(ctx_, c);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : client::Reply{};
  }
  uint32_t status(const client::Compound& c) { return run(c).status; }
  // SETCLIENTID alone: the id and the confirmation verifier.
  std::pair<uint64_t, Verifier> setclientid(const Verifier& v, std::string_view identifier) {
    const client::Reply r = run(client::Compound().SetClientID(v, identifier));
    EXPECT_EQ(r.status, NFS4_OK);
    // Without this check a failed call would index an empty result list; the caller gets id 0
    // instead.
    if (r.results.size() != 1) return {};
    return {r.results[0].clientID, r.results[0].verifier};
  }

  base::Context ctx_ = base::Background();
  testing::FixedRandom random_{3};
  Service service_;
  Serveur server_;
  client::Client cli_;
};

TEST_F(ClientOpsTest, SetclientidAnswersANewIdAndTheClientsVerifier) {
  const auto [id1, conf1] = setclientid(kV1, "host-a");
  // Repeating the same verifier and identifier makes a second record rather than returning the
  // first.
  const auto [id2, conf2] = setclientid(kV1, "host-a");
  EXPECT_NE(id1, 0u);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(conf1, kV1);
  EXPECT_EQ(conf2, kV1);
  EXPECT_EQ(status(client::Compound().Renew(id1)), NFS4ERR_STALE_CLIENTID) << "unconfirmed";
  // The verifier is compared before the record is marked, so a mismatch leaves it unconfirmed, as
  // the next Renew shows.
  EXPECT_EQ(status(client::Compound().SetClientIDConfirm(id1, kV2)), NFS4ERR_CLID_INUSE);
  EXPECT_EQ(status(client::Compound().Renew(id1)), NFS4ERR_STALE_CLIENTID) << "still unconfirmed";
  EXPECT_EQ(status(client::Compound().SetClientIDConfirm(id1, kV1)), NFS4_OK);
  EXPECT_EQ(status(client::Compound().SetClientIDConfirm(id2, kV1)), NFS4_OK);
  // Both renewals travel in one compound, whose status is OK only if neither fails.
  EXPECT_EQ(status(client::Compound().Renew(id1).Renew(id2)), NFS4_OK)
      << "same verifier: both stay";
}

TEST_F(ClientOpsTest, Refusals) {
  // Sixteen bytes of value 1: eight for the verifier, then a length word of 0x01010101 with only
  // four bytes behind it. The other short cases stop after the id, before the verifier, and
  // halfway through a 64-bit id.
  const client::Compound cutShort = client::Compound().Raw(35, base::Bytes(8 + 4 + 4, 1));
  const struct {
    const char* name;
    client::Compound c;
    uint32_t status;
  } cases[] = {
      {"empty identifier", client::Compound().SetClientID(kV1, ""), NFS4ERR_INVAL},
      {"setclientid cut short", cutShort, NFS4ERR_BADXDR},
      {"confirm of an unknown id", client::Compound().SetClientIDConfirm(42, kV1),
       NFS4ERR_STALE_CLIENTID},
      {"confirm cut short", client::Compound().Raw(36, base::Bytes(8, 0)), NFS4ERR_BADXDR},
      {"renew of an unknown id", client::Compound().Renew(42), NFS4ERR_STALE_CLIENTID},
      {"renew cut short", client::Compound().Raw(30, base::Bytes(4, 0)), NFS4ERR_BADXDR},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows share the same check.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.c), c.status);
  }
}

TEST_F(ClientOpsTest, RestartedClientReplacesItsEarlierRecordOnceConfirmed) {
  auto a = cli_.EstablishClient(ctx_, "c", kV1);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Only SETCLIENTID is sent, so the new record is unconfirmed and the old client can still renew.
  const auto [b, conf] = setclientid(kV2, "c");
  EXPECT_EQ(status(client::Compound().Renew(*a)), NFS4_OK);
  // Sends back the verifier the server answered with, as a real client does.
  EXPECT_EQ(status(client::Compound().SetClientIDConfirm(b, conf)), NFS4_OK);
  EXPECT_EQ(status(client::Compound().Renew(*a)), NFS4ERR_STALE_CLIENTID);
  EXPECT_EQ(status(client::Compound().Renew(b)), NFS4_OK);
}

}  // namespace
}  // namespace velmorfs::nfs
