/*
 * Exercises the mapping of volume errors to status codes, the narrowing of a restore result into
 * its answer, and the read, comparison and restore of versions requested through serve(). The
 * fixture publishes file "f" twice and keeps both addresses, old_ and head_, as targets. Requests
 * go in marshalled and successful payloads are compared or decoded, so the records are tested with
 * the handlers. Lines land in out_ and errors_, which the tests check along with the status,
 * because some refusals must stay silent and others must leave a line.
 */
#include "velmorfsd/admin_restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/admin_records.h"
#include "base/error.h"
#include "inode/table.h"
#include "velmorfsd/admin_handlers_test.h"
#include "volume/errors.h"

namespace velmorfs::velmorfsd {
namespace {

using namespace std::chrono_literals;
using api::AdminOp;
using api::ErrorCode;

// Every error is wrapped once before it is mapped, so a mapping that looked only at the outermost
// error or its text would fail here.
TEST(CodeRestauration, EachRefusalByIdentityThroughWrapping) {
  struct Case {
    const char* name;
    base::Error err;
    ErrorCode want;
  };
  // Carries none of the volume's identities, so it has to fall through to the general answer.
  const base::Error other = base::NewError("store: indisponible");
  // ErrReadOnly is an error of the volume too, yet it has no status of its own: it ends like the
  // store failure, with InternalError and a line.
  const Case cases[] = {
      {"unknown", volume::ErrUnknownVersion, ErrorCode::InvalidArgument},
      {"expired", volume::ErrVersionExpired, ErrorCode::InvalidArgument},
      {"the current state", volume::ErrCurrentVersion, ErrorCode::InvalidArgument},
      {"path absent", volume::ErrPathMissingInVersion, ErrorCode::ObjectNotFound},
      {"a file on the way", volume::ErrFileElement, ErrorCode::NotADirectory},
      {"changed meanwhile", volume::ErrVolumeChangeRestore, ErrorCode::ConcurrencyConflict},
      {"another key generation", volume::ErrVersionOfOtherGeneration,
       ErrorCode::OperationNotServed},
      {"read-only", volume::ErrReadOnly, ErrorCode::InternalError},
      {"a store failure", other, ErrorCode::InternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const base::Error wrapped = base::Errorf("restauration: {}", c.err);
    EXPECT_EQ(codeRestauration("comparaison", wrapped,
                               [&](std::string_view l) { lines.emplace_back(l); }),
              c.want);
    // InternalError tells the client nothing of the cause, so the line carries the whole wrapped
    // text, prefix included. The other codes speak for themselves and must leave no line.
    if (c.want == ErrorCode::InternalError) {
      EXPECT_EQ(lines, std::vector<std::string>{"velmorfsd: comparaison: " + wrapped.Text()});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
  }
}

// The counters all differ after narrowing, so two fields swapped in the conversion would show.
TEST(ReponseRestauration, Fields) {
  versions::ResultatRestauration r{.Adresse = base::Bytes(48, 7),
                                   .Restaures = (int64_t{1} << 32) + 5,
                                   .Revenus = 2,
                                   .Copies = 3,
                                   .Renommes = 4,
                                   .Inchanges = 6,
                                   .DossiersCrees = 7,
                                   .Echecs = 8,
                                   .Tronque = true,
                                   .Ramenes = 9,
                                   .Duree = 1999us};
  // (1 << 32) + 5 keeps its low 32 bits and gives 5. 1999 us is cut to 1 ms, not rounded to 2.
  // BringBack is 0 while neither of the two flags is set.
  const api::RestoreResponse want{.Address = base::Bytes(48, 7),
                                  .Restored = 5,
                                  .BroughtBack = 2,
                                  .Copied = 3,
                                  .Renamed = 4,
                                  .Unchanged = 6,
                                  .DirsCreated = 7,
                                  .Failed = 8,
                                  .Truncated = true,
                                  .Reactivated = 9,
                                  .BringBack = 0,
                                  .DurationMs = 1};
  EXPECT_EQ(reponseRestauration(r), want);
  // Two flags fold into one number: 2 for RamenerEchoue, 1 for RamenerRefuse. The first flag is
  // still set in the last check, which shows that the refusal wins when both are.
  r.RamenerEchoue = true;
  EXPECT_EQ(reponseRestauration(r).BringBack, 2);
  r.RamenerRefuse = true;
  EXPECT_EQ(reponseRestauration(r).BringBack, 1);
}

// A file "f" written "un" in the older version and "deux!" in the head, and
// a folder "d" in both.
class AdminRestoreTest : public AdminHandlersTest {
 protected:
  // "d" and "f" are made before the first flush of write(), so both versions contain them. The
  // newest version stands at index 0, hence each address is read right after its own write.
  void SetUp() override {
    ASSERT_TRUE(vol_->Mkdir(f_.ctx, inode::kRootNodeID, "d").has_value());
    file_ = vol_->Create(f_.ctx, inode::kRootNodeID, "f").value();
    write("un");
    old_ = versions().Versions.at(0).Address;
    write("deux!");
    head_ = versions().Versions.at(0).Address;
    // Equal addresses would make old_ the current state, which a volume restore refuses, and the
    // tests below would mean nothing.
    ASSERT_NE(old_, head_);
  }

  // Publishes one version with `text` as the whole content of "f". The 10 s step separates the
  // times of successive versions, and ReadAFileOfAVersion counts on exactly that gap. Truncating
  // first leaves no tail: "un" written over "deux!" would otherwise read "unux!".
  void write(const std::string& text) {
    f_.clock.Advance(10s);
    ASSERT_FALSE(vol_->Truncate(f_.ctx, file_, 0));
    ASSERT_EQ(vol_->WriteAt(f_.ctx, file_, base::Bytes(text.begin(), text.end()), 0).N,
              text.size());
    ASSERT_FALSE(vol_->Flush(f_.ctx));
  }

  // The older version expires; the head stays retained.
  void publishAfterRetention() {
    // Moved before the write, which adds its own 10 s, so "trois" is published later than the head
    // by more than kRetention.
    f_.clock.Advance(kRetention);
    write("trois");
  }

  // Looks "f" up by name instead of using file_, so the result holds even if a restore puts
  // another node under that name. The buffer exceeds every text written here, and the count read
  // trims it.
  std::string current() {
    const uint64_t n = vol_->Lookup(f_.ctx, inode::kRootNodeID, "f").value();
    base::Bytes buf(64);
    const volume::IoCount c = vol_->ReadAt(f_.ctx, n, buf, 0);
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.N));
  }

  // With the default empty path the body suits a restore of the whole volume; a restore of a path
  // refuses it.
  base::Bytes restoreBody(const base::Bytes& addr, std::string path = "") {
    return api::RestoreRequest{.Address = addr, .Path = std::move(path)}.Marshal();
  }

  uint64_t file_ = 0;
  base::Bytes old_;
  base::Bytes head_;
};

TEST_F(AdminRestoreTest, ReadAFileOfAVersion) {
  auto [payload, status] = serve(
      AdminOp::LireVersion,
      api::ReadVersionRequest{.Address = old_, .Path = "/f", .Offset = 1, .Length = 100}.Marshal());
  ASSERT_EQ(status, ErrorCode::Success);
  // The answer: size, time, then the bytes from the offset.
  base::Bytes want = api::ReadVersionResponse{
      .Size = 2,
      .TimeSec = vol_->InodeOf(f_.ctx, file_)->Modified.Seconds - 10,
      .Data = {'n'}}.Marshal();
  // Size is the file's full length in that version, 2, although the read starts at offset 1. The
  // length of 100 is cut at the end of "un", which leaves 'n'. The file was rewritten 10 s after
  // the older version, hence the current time less 10.
  EXPECT_EQ(payload, want);

  struct Case {
    const char* name;
    base::Bytes body;
    ErrorCode want;
  };
  const Case cases[] = {
      {"a path absent from the version",
       api::ReadVersionRequest{.Address = old_, .Path = "/g", .Length = 1}.Marshal(),
       ErrorCode::ObjectNotFound},
      {"an unknown version",
       api::ReadVersionRequest{.Address = base::Bytes(48, 1), .Path = "/f"}.Marshal(),
       ErrorCode::InvalidArgument},
      {"a short body", base::Bytes(3, 0), ErrorCode::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, st] = serve(AdminOp::LireVersion, c.body);
    EXPECT_EQ(st, c.want);
    EXPECT_TRUE(p.empty());
  }
  // Each of these refusals has its own status, so none is reported as a line.
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// "g" is created after the head, and "f" differs between old_ and the head, so the comparison must
// find one creation and one modification. The folder "d", present on both sides, must not appear.
TEST_F(AdminRestoreTest, CompareAVersionWithTheCurrentTree) {
  ASSERT_TRUE(vol_->Create(f_.ctx, inode::kRootNodeID, "g").has_value());
  ASSERT_FALSE(vol_->Flush(f_.ctx));
  auto [payload, status] = serve(AdminOp::Comparer, api::CompareRequest{.Address = old_}.Marshal());
  ASSERT_EQ(status, ErrorCode::Success);
  auto r = api::UnmarshalCompareResponse(payload);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Created, 1u);
  EXPECT_EQ(r->Deleted, 0u);
  EXPECT_EQ(r->Modified, 1u);
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(r->Changes.size(), 2u);
  // The order of the changes is not assumed: each is recognised by its path. Nature is 3 for the
  // modified file, whose size goes from "un" (2) to "deux!" (5), and 1 for the created one.
  for (const api::ChangeEntry& c : r->Changes) {
    SCOPED_TRACE(c.Path);
    if (c.Path == "/f") {
      EXPECT_EQ(c.Nature, 3);
      EXPECT_EQ(c.SizeBefore, 2u);
      EXPECT_EQ(c.SizeAfter, 5u);
      EXPECT_LT(c.TimeBefore, c.TimeAfter);
    } else {
      EXPECT_EQ(c.Path, "/g");
      EXPECT_EQ(c.Nature, 1);
    }
  }

  // The empty body does not decode, while the second one decodes but names an unknown version;
  // both end in the same status.
  for (const base::Bytes& bad :
       {base::Bytes{}, api::CompareRequest{.Address = base::Bytes(48, 2)}.Marshal()}) {
    auto [p, st] = serve(AdminOp::Comparer, bad);
    EXPECT_EQ(st, ErrorCode::InvalidArgument);
    EXPECT_TRUE(p.empty());
  }
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

TEST_F(AdminRestoreTest, RestoreAPath) {
  // Refused before the volume is asked: nothing is published.
  const size_t before = versions().Versions.size();
  // The same body would be valid for the whole volume; here the missing path alone makes it
  // refused.
  auto [p0, st0] = serve(AdminOp::RestaurerChemin, restoreBody(old_));
  EXPECT_EQ(st0, ErrorCode::InvalidArgument);
  EXPECT_TRUE(p0.empty());
  EXPECT_EQ(versions().Versions.size(), before);

  struct Case {
    const char* name;
    base::Bytes body;
    ErrorCode want;
  };
  const Case cases[] = {
      {"a path absent from the version", restoreBody(old_, "/g"), ErrorCode::ObjectNotFound},
      {"an unknown version", restoreBody(base::Bytes(48, 4), "/f"), ErrorCode::InvalidArgument},
      {"a short body", base::Bytes(5, 0), ErrorCode::InvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, st] = serve(AdminOp::RestaurerChemin, c.body);
    EXPECT_EQ(st, c.want);
    EXPECT_TRUE(p.empty());
  }

  auto [payload, status] = serve(AdminOp::RestaurerChemin, restoreBody(old_, "/f"));
  ASSERT_EQ(status, ErrorCode::Success);
  auto r = api::UnmarshalRestoreResponse(payload);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The file may come back in any of three ways. The sum fixes that one file was handled without
  // tying the test to the way chosen.
  EXPECT_EQ(r->Restored + r->BroughtBack + r->Copied, 1u);
  EXPECT_EQ(r->Failed, 0u);
  // Still empty after the refusals above as well: unlike a restore of the whole volume, a restore
  // of a path reports neither a refusal of the volume nor its own success.
  EXPECT_EQ(errors_, std::vector<std::string>{});
  EXPECT_EQ(out_, std::vector<std::string>{});
}

// The refusals run first, while head_ is still the current state; the restore that succeeds below
// publishes another one.
TEST_F(AdminRestoreTest, RestoreTheWholeVolume) {
  struct Case {
    const char* name;
    base::Bytes body;
  };
  const Case refused[] = {
      {"the current state", restoreBody(head_)},
      {"an unknown version", restoreBody(base::Bytes(48, 3))},
      {"a short body", base::Bytes(2, 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto [p, st] = serve(AdminOp::RestaurerVolume, c.body);
    EXPECT_EQ(st, ErrorCode::InvalidArgument);
    EXPECT_TRUE(p.empty());
  }
  // Each refusal of the volume is reported; a body that does not decode is
  // not.
  EXPECT_EQ(errors_.size(), 2u);
  for (const std::string& l : errors_) {
    EXPECT_TRUE(l.starts_with("velmorfsd: restauration du volume refusee: volume: ")) << l;
  }
  // Emptied so that the last check sees only what the successful restore reports.
  errors_.clear();

  // The request's path is not used.
  auto [payload, status] = serve(AdminOp::RestaurerVolume, restoreBody(old_, "/ignore"));
  ASSERT_EQ(status, ErrorCode::Success);
  auto r = api::UnmarshalRestoreResponse(payload);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // A restore publishes a new version with the old content. It does not go back to the old
  // address, so the answer names neither known version.
  EXPECT_NE(r->Address, old_);
  EXPECT_NE(r->Address, head_);
  EXPECT_EQ(r->BringBack, 0);
  EXPECT_EQ(current(), "un");
  // The line appears even when no block had to be brought back, with a count of 0.
  EXPECT_EQ(out_, std::vector<std::string>{
                      "velmorfsd: volume restaure — 0 blocs ramenes de quarantaine"});
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

// Only out_ is compared at the end, since a refused restore of the volume leaves its line on
// errors_.
TEST_F(AdminRestoreTest, AnExpiredVersionIsRefusedQuietly) {
  publishAfterRetention();
  // One body serves both operations: the path restore needs "/f", the volume restore ignores it.
  for (const AdminOp op : {AdminOp::RestaurerVolume, AdminOp::RestaurerChemin}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto [p, st] = serve(op, restoreBody(old_, "/f"));
    EXPECT_EQ(st, ErrorCode::InvalidArgument);
  }
  auto [p1, st1] = serve(AdminOp::Comparer, api::CompareRequest{.Address = old_}.Marshal());
  EXPECT_EQ(st1, ErrorCode::InvalidArgument);
  auto [p2, st2] =
      serve(AdminOp::LireVersion, api::ReadVersionRequest{.Address = old_, .Path = "/f"}.Marshal());
  EXPECT_EQ(st2, ErrorCode::InvalidArgument);
  EXPECT_EQ(out_, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmorfs::velmorfsd
