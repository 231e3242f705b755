/*
 * Drives the administration handlers through servirAdmin against a volume mounted on an in-memory
 * store, decoding each answer and checking its status and fields. Versions are made by advancing
 * the fixture's clock, creating a name and flushing, so a version's age depends on the clock alone
 * and no test sleeps. Lines meant for standard error collect in errors_, which lets a test tell a
 * client's mistake, answered by a status only, from a failure of the daemon, which also leaves a
 * line. Limits and retention are changed on the AdminServices value that services() returns, so a
 * change lasts for one case.
 */
#include "velmorfsd/admin_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "api/admin_records.h"
#include "base/log.h"
#include "inode/table.h"
#include "velmorfsd/admin_handlers_test.h"
#include "versions/catalog.h"
#include "volume/published_trees.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;
using api::AdminOp;
using api::ErrorCode;

// The one directory is the root and both files are created without a write, hence two files and no
// useful bytes. The superblock count is only a lower bound, because reserving NodeIDs adds
// publications of its own.
TEST_F(AdminHandlersTest, StatsCountTheCurrentTree) {
  publish("a", 1s);
  publish("b", 1s);
  auto [payload, status] = serve(AdminOp::Stats);
  ASSERT_EQ(status, ErrorCode::Success);
  auto s = api::UnmarshalStatsResponse(payload);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_GE(s->Superblocks, 3u);
  EXPECT_EQ(s->Directories, 1u);
  EXPECT_EQ(s->Files, 2u);
  EXPECT_EQ(s->UsefulBytes, 0u);
  EXPECT_FALSE(s->Truncated);
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// A canceled stop context makes the walk fail with InternalError but writes no line, whereas the
// compaction plan writes one in the same situation.
TEST_F(AdminHandlersTest, StatsAfterTheStopFailQuietly) {
  auto [ctx, cancel] = base::WithCancel(f_.ctx);
  cancel();
  // Fields left out of the initializer keep their defaults: no retention, no supervisor, and an
  // `out` that drops its lines.
  auto [payload, status] =
      servirAdmin({.ctx = ctx,
                   .volume = *vol_,
                   .errors = [this](std::string_view l) { errors_.emplace_back(l); }},
                  AdminOp::Stats, {});
  EXPECT_EQ(status, ErrorCode::InternalError);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// The time bound is exclusive and filters only what is listed. With the head at time T, a bound of
// T drops one entry, T + 1 drops none and 1 drops them all.
TEST_F(AdminHandlersTest, VersionsBoundAndBadBodies) {
  publish("a", 100s);
  publish("b", 100s);
  const api::VersionsResponse all = versions({});
  // Two publications on top of the version that existed at mounting give at least three entries.
  ASSERT_GE(all.Versions.size(), 3u);
  EXPECT_EQ(all.Versions[0].Rank, 0u);
  EXPECT_FALSE(all.ChainTruncated);
  // A version that only reserved NodeIDs is counted but not listed.
  EXPECT_GE(all.RootsKept, all.Versions.size());
  // Strictly falling times are what make the cases below exact: if two versions shared the head's
  // second, a bound equal to it would skip more than one entry.
  for (size_t i = 1; i < all.Versions.size(); ++i) {
    EXPECT_LT(all.Versions[i].TimeSec, all.Versions[i - 1].TimeSec);
  }
  const int64_t head = all.Versions[0].TimeSec;

  struct Case {
    const char* name;
    base::Bytes body;
    size_t listed;  // from the full list's start, when the status is 0
    size_t skipped;
  };
  // Each expected list is a contiguous piece of the full one, given by its length and by how many
  // of the newest entries are skipped.
  const Case cases[] = {
      {"an 8-byte 0 is no bound", api::MarshalVersionsRequest(0), all.Versions.size(), 0},
      {"a bound equal to the head's time excludes it",
       api::MarshalVersionsRequest(static_cast<uint64_t>(head)), all.Versions.size() - 1, 1},
      {"a bound past the head keeps it",
       api::MarshalVersionsRequest(static_cast<uint64_t>(head) + 1), all.Versions.size(), 0},
      {"a bound before every version", api::MarshalVersionsRequest(1), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const api::VersionsResponse r = versions(c.body);
    // Must stop the test on a mismatch, since the loop below indexes the answer up to the expected
    // length.
    ASSERT_EQ(r.Versions.size(), c.listed);
    for (size_t i = 0; i < c.listed; ++i) EXPECT_EQ(r.Versions[i], all.Versions[i + c.skipped]);
    // The chain's counts describe the whole chain.
    EXPECT_EQ(r.RootsKept, all.RootsKept);
    EXPECT_EQ(r.ChainComplete, all.ChainComplete);
  }

  // Two bodies have a wrong length, 4 and 9 bytes; the third has the right 8 bytes but carries
  // 2^62 + 1, which is refused for its value.
  for (const base::Bytes& bad :
       {base::Bytes(4, 0), base::Bytes(9, 0), api::MarshalVersionsRequest((1ull << 62) + 1)}) {
    // The sizes 4, 9 and 8 are distinct, so the size alone identifies the failing case.
    SCOPED_TRACE(bad.size());
    auto [payload, status] = serve(AdminOp::Versions, bad);
    EXPECT_EQ(status, ErrorCode::InvalidArgument);
    EXPECT_TRUE(payload.empty());
  }
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(AdminHandlersTest, AReservationIsListedOnlyAsTheCurrentVersion) {
  // A first creation reserves NodeIDs in a publication of its own, the head
  // until the creation is published.
  ASSERT_TRUE(vol_->Create(f_.ctx, inode::kRootNodeID, "a").has_value());
  // Before the flush the chain is the reservation at rank 0 and the initial version at rank 1. The
  // reservation is listed because it is the current version.
  const api::VersionsResponse before = versions();
  ASSERT_EQ(before.Versions.size(), 2u);
  EXPECT_EQ(before.Versions[0].Rank, 0u);
  EXPECT_EQ(before.Versions[1].Rank, 1u);

  // Flush returns an error that tests false on success. It publishes the creation, which takes
  // rank 0 and pushes the reservation to rank 1, no longer listed, and the initial version to rank
  // 2.
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const api::VersionsResponse after = versions();
  ASSERT_EQ(after.Versions.size(), 2u);
  EXPECT_EQ(after.Versions[0].Rank, 0u);
  EXPECT_EQ(after.Versions[1].Rank, 2u);
  // The same address at a new rank shows that rank counts positions in the whole chain, gaps
  // included, while the address stays the stable way to name a version.
  EXPECT_EQ(after.Versions[1].Address, before.Versions[1].Address);
  // Counted all the same.
  EXPECT_EQ(after.RootsKept, 3u);
}

TEST_F(AdminHandlersTest, VersionsStopAtTheListedCap) {
  // The daemon lists at most the decoder's 512; a lowered cap shows the same
  // cut on a chain short enough to publish quickly.
  for (int i = 0; i < 12; ++i) publish("f" + std::to_string(i), 1s);
  const api::VersionsResponse whole = versions();
  const size_t all = whole.Versions.size();
  // Twelve publications plus the initial version, so every cap below is at or under the chain's
  // listed length.
  ASSERT_GT(all, 12u);
  ASSERT_FALSE(whole.ChainTruncated);
  struct Case {
    size_t cap;
    bool truncated;
  };
  // One below the length cuts the last entry, and the length itself is an exact fit that must not
  // be reported as truncated.
  for (const Case c : {Case{all - 1, true}, Case{all, false}, Case{4, true}}) {
    SCOPED_TRACE(c.cap);
    AdminServices s = services();
    s.versionsListed = c.cap;
    auto [payload, status] = servirAdmin(s, api::AdminOp::Versions, {});
    ASSERT_EQ(status, api::ErrorCode::Success);
    auto r = api::UnmarshalVersionsResponse(payload);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Versions.size(), std::min(c.cap, all));
    EXPECT_EQ(r->ChainTruncated, c.truncated);
    // The chain's counts describe the whole chain, not what is listed.
    EXPECT_EQ(r->RootsKept, whole.RootsKept);
    EXPECT_EQ(r->RootsExpired, whole.RootsExpired);
  }
}

// The cases run in order on one volume and depend on it: the first three must leave the quota
// unread, the fourth reads it, and the fifth finds that reading kept. Only bit 0 of the body
// counts, so 0x02 asks nothing while 0x03 triggers the reading.
TEST_F(AdminHandlersTest, Quota) {
  struct Case {
    const char* name;
    base::Bytes body;
    ErrorCode status;
    bool known;
  };
  // The fixture's in-memory store answers a quota reading; the volume has
  // not read it yet.
  const Case cases[] = {
      {"nothing read yet", {}, ErrorCode::Success, false},
      {"bit 0 clear asks nothing", {0x02}, ErrorCode::Success, false},
      {"two bytes", {0x01, 0x00}, ErrorCode::InvalidArgument, false},
      {"bit 0 set re-reads", {0x03}, ErrorCode::Success, true},
      {"then known without asking", {0x00}, ErrorCode::Success, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [payload, status] = serve(AdminOp::Quota, c.body);
    EXPECT_EQ(status, c.status);
    if (status != ErrorCode::Success) {
      EXPECT_TRUE(payload.empty());
      continue;
    }
    auto q = api::UnmarshalQuotaResponse(payload);
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    EXPECT_EQ(q->Connu, c.known);
    if (!c.known) {
      // Compares the whole record, so a field filled in without a reading fails here even though
      // Connu is false.
      EXPECT_EQ(*q, api::QuotaResponse{});
    }
  }
}

// Every number in the reading is different, so two fields swapped in the conversion cannot cancel
// out.
TEST(ReponseQuota, Fields) {
  const base::TimePoint read = base::TimePoint{} + 1'700'000'000s;
  store::Quota q{.Used = 10,
                 .Limit = 20,
                 .Libre = 5,
                 .AvecLibre = true,
                 .ConteneurVive = 7,
                 .ConteneurDeCote = 3,
                 .Vive = 9,
                 .DeCote = 1,
                 .AvecDetail = false,
                 .Marge = 2,
                 .Etat = "depassement"};
  // The zero time wins over the content: a full reading that was never dated still gives the empty
  // answer.
  EXPECT_EQ(reponseQuota({}, q), api::QuotaResponse{});
  // With AvecDetail false, Vive 9 and DeCote 1 must not reach the answer, so the account fields
  // stay at their defaults in `want`.
  api::QuotaResponse want{.Connu = true,
                          .Etat = "depassement",
                          .Utilise = 10,
                          .Limite = 20,
                          .Libre = 5,
                          .AvecLibre = true,
                          .VolumeVive = 7,
                          .VolumeDeCote = 3,
                          .Marge = 2,
                          .LuLeSec = 1'700'000'000};
  EXPECT_EQ(reponseQuota(read, q), want);
  // Turning the detail on sets Gestionnaire and lets the account's 9 and 1 through, along with the
  // JusquAu time in seconds.
  q.AvecDetail = true;
  q.JusquAu = base::TimePoint{} + 1'800'000'000s;
  want.Gestionnaire = true;
  want.CompteVive = 9;
  want.CompteDeCote = 1;
  want.JusquAuSec = 1'800'000'000;
  EXPECT_EQ(reponseQuota(read, q), want);
}

// Lists the root of the current version, then checks that each kind of bad request gets its own
// status and an empty payload.
TEST_F(AdminHandlersTest, VersionReaddir) {
  publish("a", 1s);
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, inode::kRootNodeID, "d").has_value());
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const api::VersionsResponse list = versions({});
  ASSERT_FALSE(list.Versions.empty());
  const base::Bytes head = list.Versions[0].Address;

  auto [payload, status] =
      serve(AdminOp::VersionReaddir,
            api::VersionReaddirRequest{.Address = head, .Parent = inode::kRootNodeID}.Marshal());
  ASSERT_EQ(status, ErrorCode::Success);
  auto r = api::UnmarshalVersionReaddirResponse(payload);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Entries.size(), 2u);
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Entries[0].Name, "a");
  EXPECT_FALSE(r->Entries[0].IsDir);
  EXPECT_EQ(r->Entries[1].Name, "d");
  EXPECT_TRUE(r->Entries[1].IsDir);
  EXPECT_GT(r->Entries[0].TimeSec, 0);

  // The file's own NodeID serves below as a parent that exists in the version but is not a
  // directory.
  auto file = vol_->Lookup(f_.ctx, inode::kRootNodeID, "a");
  ASSERT_TRUE(file.has_value());
  struct Case {
    const char* name;
    base::Bytes body;
    ErrorCode status;
  };
  const Case cases[] = {
      {"an unknown version",
       api::VersionReaddirRequest{.Address = base::Bytes(48, 0x5A), .Parent = 3}.Marshal(),
       ErrorCode::InvalidArgument},
      {"a short body", base::Bytes(3, 0), ErrorCode::InvalidArgument},
      {"an absent node", api::VersionReaddirRequest{.Address = head, .Parent = 999'999}.Marshal(),
       ErrorCode::ObjectNotFound},
      {"a file", api::VersionReaddirRequest{.Address = head, .Parent = *file}.Marshal(),
       ErrorCode::NotADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, st] = serve(AdminOp::VersionReaddir, c.body);
    EXPECT_EQ(st, c.status);
    EXPECT_TRUE(p.empty());
  }
  // A client's mistake, not the daemon's: no line.
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// The listing of the current version's root, with the caps given.
api::VersionReaddirResponse listRoot(const AdminServices& s, base::ByteView head) {
  auto [payload, status] =
      servirAdmin(s, AdminOp::VersionReaddir,
                  api::VersionReaddirRequest{.Address = base::Bytes(head.begin(), head.end()),
                                             .Parent = inode::kRootNodeID}
                      .Marshal());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. A failed decode therefore falls through to an empty listing, which the caller's size
  // check then rejects.
  EXPECT_EQ(status, ErrorCode::Success);
  EXPECT_LE(payload.size(), s.readdirPayload);
  auto r = api::UnmarshalVersionReaddirResponse(payload);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(api::VersionReaddirResponse{});
}

TEST_F(AdminHandlersTest, VersionReaddirStopsAtItsCaps) {
  // Twelve 200-byte names; the caps lowered as the 10,000 entries and the
  // frame would be for a directory of 12,000.
  std::vector<std::string> names;
  // The names run from 'a' to 'l' repeated 200 times, so creation order and alphabetical order
  // agree and names[i] is the entry expected at position i.
  for (char c = 'a'; c < 'a' + 12; ++c) {
    names.push_back(std::string(199, c) + c);
    ASSERT_TRUE(vol_->Create(f_.ctx, inode::kRootNodeID, names.back()).has_value());
  }
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const base::Bytes head = versions().Versions.at(0).Address;

  struct Case {
    const char* name;
    size_t entries;
    size_t payload;
    size_t listed;
  };
  // 5 bytes of head, 27 + 200 per entry.
  const Case cases[] = {
      {"no cap reached", 10'000, 1'048'590, 12},
      {"the entry cap", 10, 1'048'590, 10},
      {"the payload cap, one byte short of a fourth entry", 10'000, 5 + 4 * 227 - 1, 3},
      {"the payload cap, a fourth entry exactly", 10'000, 5 + 4 * 227, 4},
  };
  // By the sizes above, three entries take 5 + 3 * 227 = 686 bytes and four take 913. A cap of 912
  // therefore stops at three and 913 admits the fourth; all twelve need 2,729, far under the
  // default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminServices s = services();
    s.readdirEntries = c.entries;
    s.readdirPayload = c.payload;
    const api::VersionReaddirResponse r = listRoot(s, head);
    ASSERT_EQ(r.Entries.size(), c.listed);
    // Truncated must be set exactly when one of the twelve names is left out, whichever cap caused
    // it.
    EXPECT_EQ(r.Truncated, c.listed < names.size());
    for (size_t i = 0; i < c.listed; ++i) EXPECT_EQ(r.Entries[i].Name, names[i]);
  }
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// A length of 1,000 does not fit in one byte, so this covers names whose length needs a wider
// field. The size of 5 after it shows that the rest of the entry is still read from the right
// place.
TEST_F(AdminHandlersTest, VersionReaddirListsAThousandByteName) {
  const std::string name(1'000, 'n');
  const uint64_t n = vol_->Create(f_.ctx, inode::kRootNodeID, name).value();
  ASSERT_EQ(vol_->WriteAt(f_.ctx, n, base::Bytes(5, 'x'), 0).N, 5u);
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const api::VersionReaddirResponse r = listRoot(services(), versions().Versions.at(0).Address);
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0].Name, name);
  EXPECT_EQ(r.Entries[0].Size, 5u);
}

TEST_F(AdminHandlersTest, VersionReaddirOfAnExpiredVersionIsRefusedQuietly) {
  publish("a", 1s);
  const base::Bytes old = versions().Versions.at(0).Address;
  // Moves the clock one second past the retention, so the version just noted is too old to open.
  // The answer is the same InvalidArgument as for an unknown version.
  publish("b", kRetention + 1s);
  auto [payload, status] =
      serve(AdminOp::VersionReaddir,
            api::VersionReaddirRequest{.Address = old, .Parent = inode::kRootNodeID}.Marshal());
  EXPECT_EQ(status, ErrorCode::InvalidArgument);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// A volume whose reads go through a store that can answer other bytes.
class AdminHandlersSubstitutedTest : public AdminHandlersTest {
 protected:
  AdminHandlersSubstitutedTest() : AdminHandlersTest({.substituting = true}) {}
};

// One unreadable inode must not fail the whole listing: its name still comes from the directory,
// its size and time are zero, and the other entry is intact.
TEST_F(AdminHandlersSubstitutedTest, AnUnreadableInodeIsListedWithZeros) {
  const uint64_t bad = vol_->Create(f_.ctx, inode::kRootNodeID, "abime").value();
  ASSERT_EQ(vol_->WriteAt(f_.ctx, bad, base::Bytes(7, 'x'), 0).N, 7u);
  const uint64_t good = vol_->Create(f_.ctx, inode::kRootNodeID, "sain").value();
  ASSERT_EQ(vol_->WriteAt(f_.ctx, good, base::Bytes(3, 'y'), 0).N, 3u);
  // The inodes must be published first, as the address to corrupt is looked up in the published
  // tree.
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  const base::Bytes head = versions().Versions.at(0).Address;
  auto view = versions::Catalog(*vol_).OuvrirVersion(f_.ctx, head, kRetention);
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  // Finds where the chosen version stores the bad file's inode, so that the replacement touches
  // this block and leaves the directory readable.
  auto addr = volume::PublishedTrees(*vol_).adresseDansArbre(f_.ctx, view->InodeRoot(),
                                                             view->TreeGeneration(), bad);
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  f_.substituting->Substitute(*addr, base::Bytes(100, 0xEE));
  // A volume mounted afresh, whose caches never held the inode.
  (void)vol_->Close(base::Background());
  vol_ = f_.Mount();

  // services() is called only now because it refers to *vol_, which was just replaced. The head's
  // address noted before the remount still names the same version.
  const api::VersionReaddirResponse r = listRoot(services(), head);
  ASSERT_EQ(r.Entries.size(), 2u);
  EXPECT_EQ(r.Entries[0].Name, "abime");
  EXPECT_EQ(r.Entries[0].Size, 0u);
  EXPECT_EQ(r.Entries[0].TimeSec, 0);
  EXPECT_EQ(r.Entries[1].Size, 3u);
  // One line for the one bad inode, carrying its number, its name and whether the table still
  // holds it.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(
      errors_[0].starts_with(fmt::format("velmorfsd: inode {} (\"abime\") illisible: ", bad)))
      << errors_[0];
  EXPECT_TRUE(errors_[0].ends_with(" — dans la table: present")) << errors_[0];
}

// The plan keeps the versions the daemon's compaction keeps: 30 days of
// them, or only the head without retention (-compact-unsafe), as the run
// that follows it.
TEST_F(AdminHandlersTest, CompactPlanKeepsTheDaemonsRetention) {
  publish("a", 1s);
  // The time of the version holding "a", used below to show that the chain begins earlier than
  // that.
  const int64_t firstFile = versions().Versions.at(0).TimeSec;
  // Pushes everything up to "a" out of the thirty days, leaving "b" and "c" as the two versions
  // kept; without retention only "c" is.
  publish("b", kRetention + 1h);
  publish("c", 1s);
  const api::VersionsResponse list = versions();
  // The split between kept and expired moves with the retention, but the sum is the length of the
  // chain and serves both cases.
  const uint64_t total = list.RootsKept + list.RootsExpired;
  struct Case {
    const char* name;
    base::Duration retention;
    uint64_t kept;
  };
  for (const Case c :
       {Case{"thirty days", kRetention, 2}, Case{"none", base::Duration::zero(), 1}}) {
    SCOPED_TRACE(c.name);
    AdminServices s = services();
    s.retention = c.retention;
    auto [payload, status] = servirAdmin(s, AdminOp::CompactPlan, {});
    ASSERT_EQ(status, ErrorCode::Success);
    auto p = api::UnmarshalCompactPlanResponse(payload);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(p->RootsKept, c.kept);
    EXPECT_EQ(p->RootsExpired, total - c.kept);
    EXPECT_GE(p->RootsExpired, 2u);
    EXPECT_TRUE(p->ChainComplete);
    // The root directory and the table page of expired versions, replaced
    // since.
    EXPECT_GT(p->ReclaimableBlocks, 0u);
    EXPECT_GT(p->LiveBlocks, 0u);
    EXPECT_EQ(p->LastSec, list.Versions.at(0).TimeSec);
    EXPECT_GT(p->FirstSec, 0);
    // The plan's first time covers expired versions too: it is that of the initial version, older
    // than "a".
    EXPECT_LT(p->FirstSec, firstFile);
  }
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(AdminHandlersTest, CompactPlanAfterTheStopIsAnInternalError) {
  auto [ctx, cancel] = base::WithCancel(f_.ctx);
  cancel();
  AdminServices s = services();
  // Only the context is replaced, so the failure comes from the stop and not from a missing
  // service.
  s.ctx = ctx;
  auto [payload, status] = servirAdmin(s, AdminOp::CompactPlan, {});
  EXPECT_EQ(status, ErrorCode::InternalError);
  EXPECT_TRUE(payload.empty());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].starts_with("velmorfsd: plan de compactage: ")) << errors_[0];
}

// services() leaves `suivi` null, so the four compaction operations are not served, and neither is
// Response. The plan needs no supervisor, as the tests above show.
TEST_F(AdminHandlersTest, CompactionRunsNeedASupervisor) {
  for (const AdminOp op : {AdminOp::Compact, AdminOp::CompactDemarrer, AdminOp::CompactEtat,
                           AdminOp::CompactArreter, AdminOp::Response}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto [payload, status] = serve(op, base::Bytes{0x01});
    EXPECT_EQ(status, ErrorCode::OperationNotServed);
    EXPECT_TRUE(payload.empty());
  }
}

}  // namespace
}  // namespace velmorfs::velmorfsd
