// SET_INFO through the file service: renames and what they replace,
// delete-at-close, end of file and allocation size, and the refusals.

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "smb/service/service_fixture_test.h"
#include "volume/trace.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

constexpr uint8_t kRenameInfo = 10, kDisposition = 13, kAllocation = 19, kEndOfFileInfo = 20;

class SetInfoTest : public ServiceTest {
 protected:
  // Sends one SET_INFO and checks the reply's shape on the way: a success answers exactly the 2
  // bytes of its structure size, a refusal answers no body here. The status is returned unchecked,
  // so the caller must compare it.
  uint32_t change(const FileID& id, uint8_t infoClass, const Bytes& buffer, uint8_t type = 1) {
    const Reply r = serve(kSetInfo, bodySetInfo(id, type, infoClass, buffer));
    if (r.status == kSuccess) {
      EXPECT_EQ(r.body, (Bytes{2, 0}));
    } else {
      EXPECT_TRUE(r.body.empty());
    }
    return r.status;
  }
  // `path` starts at the share root, not at the source's folder, even for a rename within one
  // folder: RenameCases passes "case0\dst" for "dst".
  uint32_t renameEntry(const FileID& id, std::string_view path, bool replaceExisting) {
    return change(id, kRenameInfo, renameBuffer(path, replaceExisting));
  }
  uint64_t makeFolder(std::string_view name, uint64_t parent = kRoot) {
    auto d = vol_->Mkdir(f_.ctx, parent, name);
    EXPECT_TRUE(d) << name;
    return d.value_or(0);
  }
  // The bytes a file of `size` bytes written by `file` holds.
  static Bytes suite(size_t size) {
    Bytes b(size);
    // Byte i holds i modulo 256, so suite(5) is the start of suite(9): a content check then tells
    // two files apart by length, and shows a truncation that kept the wrong bytes.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }
};

// Each case works in a folder of its own: the source "src" (a file of 5
// bytes, or a folder), then one rename through an open of it.
TEST_F(SetInfoTest, RenameCases) {
  struct Case {
    const char* name;
    std::function<void(uint64_t dir)> setup;
    const char* source;  // under the case's folder
    const char* target;  // under the case's folder
    bool replace;
    uint32_t status;
    // Runs after the rename and before the close. `src` is the node ID the source had beforehand,
    // which lets a check tell a moved node from a new one under the same name.
    std::function<void(uint64_t dir, uint64_t src)> check;
  };
  const Case cases[] = {
      {"a new name", [&](uint64_t) {}, "src", "dst", false, kSuccess,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(node("src", dir), 0u);
         EXPECT_EQ(node("dst", dir), src);
       }},
      {"only the case, replacing: kept", [&](uint64_t) {}, "src", "SRC", true, kSuccess,
       [&](uint64_t dir, uint64_t src) {
         // The target name finds the source itself. Replacing must not remove it as if it were
         // another file, hence the look at its 5 bytes.
         EXPECT_EQ(node("src", dir), src);
         EXPECT_EQ(content(src), suite(5));
       }},
      {"only the case, not replacing: a collision", [&](uint64_t) {}, "src", "SRC", false,
       kObjectNameCollision, [&](uint64_t dir, uint64_t src) { EXPECT_EQ(node("src", dir), src); }},
      {"over a file, replacing", [&](uint64_t dir) { file(dir, "dst", 9); }, "src", "dst", true,
       kSuccess,
       [&](uint64_t dir, uint64_t src) {
         // The replaced file held 9 bytes and the source 5, so the content shows which of the two
         // is left under "dst".
         EXPECT_EQ(node("src", dir), 0u);
         EXPECT_EQ(node("dst", dir), src);
         EXPECT_EQ(content(src), suite(5));
       }},
      {"over a file, not replacing", [&](uint64_t dir) { file(dir, "dst", 9); }, "src", "dst",
       false, kObjectNameCollision,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(node("src", dir), src);
         EXPECT_EQ(content(node("dst", dir)), suite(9));
       }},
      {"over an empty folder, replacing", [&](uint64_t dir) { makeFolder("dst", dir); }, "src",
       "dst", true, kSuccess,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(node("dst", dir), src); }},
      {"over a folder that holds a name",
       [&](uint64_t dir) { file(makeFolder("dst", dir), "x", 1); }, "src", "dst", true,
       kDirectoryNotEmpty,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(node("src", dir), src);
         EXPECT_NE(node("x", node("dst", dir)), 0u);
       }},
      {"into another folder", [&](uint64_t dir) { makeFolder("sub", dir); }, "src", "sub\\moved",
       false, kSuccess,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(node("src", dir), 0u);
         EXPECT_EQ(node("moved", node("sub", dir)), src);
       }},
      {"a missing folder on the way", [&](uint64_t) {}, "src", "nowhere\\dst", false,
       kObjectPathNotFound, [&](uint64_t dir, uint64_t src) { EXPECT_EQ(node("src", dir), src); }},
      {"a path ending with a backslash", [&](uint64_t dir) { makeFolder("sub", dir); }, "src",
       "sub\\", false, kInvalidParameter,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(node("src", dir), src); }},
      // The file the move would replace stays: the folder cannot move below
      // itself, and that refusal comes before any removal.
      {"a folder over a file in its own subtree",
       [&](uint64_t dir) { file(makeFolder("b", makeFolder("src", dir)), "f", 7); }, "src",
       "src\\b\\f", true, kInvalidDeviceRequest,
       [&](uint64_t dir, uint64_t src) {
         EXPECT_EQ(node("src", dir), src);
         EXPECT_EQ(content(node("f", node("b", src))), suite(7));
       }},
      {"a folder into itself", [&](uint64_t dir) { makeFolder("src", dir); }, "src", "src\\x",
       false, kInvalidDeviceRequest,
       [&](uint64_t dir, uint64_t src) { EXPECT_EQ(node("src", dir), src); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case" + std::to_string(n++);
    const uint64_t dir = makeFolder(folder);
    c.setup(dir);
    // node() gives 0 for a missing name. The source is made only when setup did not make one, so
    // most cases rename a file of 5 bytes and the two with a "src" folder rename that folder.
    uint64_t src = node(c.source, dir);
    if (src == 0) src = file(dir, c.source, 5);
    const FileID id = openFile(folder + "\\" + c.source);
    EXPECT_EQ(renameEntry(id, folder + "\\" + c.target, c.replace), c.status);
    c.check(dir, src);
    EXPECT_EQ(close(id), kSuccess);
  }
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, ADestinationHeldByAnotherDeviceIsNotReplaced) {
  const uint64_t src = file(kRoot, "src", 5);
  const uint64_t dst = file(kRoot, "dst", 9);
  // Only the destination's node is refused, so opening and renaming "src" runs into nothing until
  // the replacement touches `dst`.
  coord_.Refuse(dst, testing::ScriptedCoordination::HeldElsewhere());
  const FileID id = openFile("src");
  EXPECT_EQ(renameEntry(id, "dst", true), kSharingViolation);
  EXPECT_EQ(node("src"), src);
  EXPECT_EQ(node("dst"), dst);
  EXPECT_EQ(coord_.Count("VerifierLibre"), 1u);
  // The same open serves for the second try: the refusal left it usable, and nothing but the
  // answer for `dst` has changed.
  coord_.Accept(dst);
  EXPECT_EQ(renameEntry(id, "dst", true), kSuccess);
  EXPECT_EQ(node("dst"), src);
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, StaleOpensAreRefused) {
  const uint64_t n = file(kRoot, "doc", 5);
  const FileID id = openFile("doc");
  // The node's version this open saw was set aside as a conflict copy.
  coord_.SetEpoch(n, 2, 1);
  EXPECT_EQ(renameEntry(id, "autre", false), kSharingViolation);
  EXPECT_EQ(change(id, kDisposition, {1}), kSharingViolation);
  EXPECT_EQ(node("doc"), n);

  // Another front end renamed the node and made a new one under the name.
  const uint64_t m = file(kRoot, "lettre", 5);
  const FileID l = openFile("lettre");
  // Done on the volume directly, so the service is not told and open `l` still carries the name
  // "lettre".
  ASSERT_FALSE(vol_->Rename(f_.ctx, kRoot, "lettre", kRoot, "ailleurs"));
  // The name now leads to another node, of 1 byte. A delete or rename by name alone would hit this
  // one instead of `m`.
  file(kRoot, "lettre", 1);
  EXPECT_EQ(change(l, kDisposition, {1}), kSharingViolation);
  EXPECT_EQ(renameEntry(l, "autre", false), kSharingViolation);
  // Clearing needs no check.
  EXPECT_EQ(change(l, kDisposition, {0}), kSuccess);
  EXPECT_EQ(close(l), kSuccess);
  EXPECT_EQ(node("ailleurs"), m);
  EXPECT_NE(node("lettre"), 0u);
}

// Two opens of one file: the rename through one moves the other's name, so
// that a delete-on-close through the second removes the renamed file; the
// renamed open's FLUSH is a durability point.
TEST_F(SetInfoTest, OpensOfTheNodeFollowARename) {
  const uint64_t n = file(kRoot, "avant", 5);
  auto d = vol_->Mkdir(f_.ctx, kRoot, "D");
  ASSERT_TRUE(d);
  const FileID a = openFile("avant");
  const FileID b = openFile("avant");
  ASSERT_EQ(renameEntry(a, "D\\apres", false), kSuccess);
  EXPECT_EQ(node("apres", *d), n);
  // Marked through the open that did not do the rename: without the moved name, the close would
  // look for "avant" and find nothing to remove.
  ASSERT_EQ(change(b, kDisposition, {1}), kSuccess);
  EXPECT_EQ(close(b), kSuccess);
  EXPECT_EQ(node("apres", *d), 0u);
  EXPECT_EQ(node("avant"), 0u);

  // Tracing has to be on and the capture in place before the FLUSH, since the check looks for its
  // label in the log.
  volume::PerfForTests perf(true);
  base::LogCapture journal;
  EXPECT_EQ(serve(kFlush, bodyFlush(a)).status, kSuccess);
  EXPECT_NE(journal.Text().find("smb-flush/renomme"), std::string::npos) << journal.Text();
  EXPECT_EQ(close(a), kSuccess);
}

TEST_F(SetInfoTest, DispositionMarksAndClears) {
  file(kRoot, "garde", 1);
  file(kRoot, "jete", 1);
  const FileID g = openFile("garde");
  const FileID j = openFile("jete");
  EXPECT_EQ(change(g, kDisposition, {1}), kSuccess);
  EXPECT_EQ(change(g, kDisposition, {0}), kSuccess);
  // A byte other than 1 marks too: 0x80 is not zero, and "jete" is gone after the close.
  EXPECT_EQ(change(j, kDisposition, {0x80}), kSuccess);
  // An empty buffer is refused and leaves the earlier mark standing, as the missing "jete" shows
  // below.
  EXPECT_EQ(change(j, kDisposition, {}), kInvalidParameter);
  EXPECT_EQ(close(g), kSuccess);
  EXPECT_EQ(close(j), kSuccess);
  EXPECT_NE(node("garde"), 0u);
  EXPECT_EQ(node("jete"), 0u);
}

TEST_F(SetInfoTest, SizesCases) {
  struct Case {
    const char* name;
    uint8_t infoClass;
    uint64_t size;
    uint64_t after;
  };
  const Case cases[] = {
      {"an allocation above the size changes nothing", kAllocation, 1000, 10},
      {"an allocation of the size changes nothing", kAllocation, 10, 10},
      {"an allocation below the size truncates", kAllocation, 4, 4},
      {"an end of file beyond the size reads as zeros", kEndOfFileInfo, 70'000, 70'000},
      {"an end of file below the size truncates", kEndOfFileInfo, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = file(kRoot, c.name, 10);
    auto before = vol_->InodeOf(f_.ctx, n);
    ASSERT_TRUE(before);
    const FileID id = openFile(c.name, kOpen, kGenericWrite);
    EXPECT_EQ(change(id, c.infoClass, le64(c.size)), kSuccess);
    // The expected bytes follow from the starting 10: `after` 4 keeps 0 to 3, `after` 70,000 keeps
    // the ten and adds 69,990 zeros.
    Bytes want = suite(10);
    want.resize(c.after, 0);
    EXPECT_EQ(content(n), want);
    // 10 is the untouched size, so these are the two cases that must not write at all; the same
    // Changed time shows it, where equal content alone could hide a rewrite.
    if (c.after == 10) {
      auto after = vol_->InodeOf(f_.ctx, n);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->Changed, before->Changed) << "nothing was written";
    }
    EXPECT_EQ(close(id), kSuccess);
  }
  EXPECT_TRUE(coord_.Balanced());
}

TEST_F(SetInfoTest, BasicInformationChangesNoTime) {
  const uint64_t n = file(kRoot, "f", 1);
  auto before = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(before);
  const FileID id = openFile("f");
  // Filled with 0xAB so that a time taken from the buffer would show as a difference. The request
  // is accepted, yet nothing in it reaches the inode's times.
  Bytes basic(40, 0xAB);
  EXPECT_EQ(change(id, 4, basic), kSuccess);
  auto after = vol_->InodeOf(f_.ctx, n);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Created, before->Created);
  EXPECT_EQ(after->Modified, before->Modified);
  EXPECT_EQ(after->Changed, before->Changed);
}

TEST_F(SetInfoTest, RefusedRequests) {
  file(kRoot, "f", 1);
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, kRoot, "D"));
  const FileID f = openFile("f");
  const FileID d = openFile("D");
  const FileID root = openFile("");
  FileID unknown{};
  unknown[0] = 99;
  // The 2 bytes at 8 are the buffer's offset, counted from the start of the SMB2 header. That
  // header takes 64 bytes, so 63 points inside it.
  Bytes offsetLow = bodySetInfo(f, 1, kDisposition, Bytes{1});
  LE::PutU16(offsetLow, 8, 63);
  // The 4 bytes at 4 are the buffer's length: it claims 2 where 1 byte follows.
  Bytes exceeded = bodySetInfo(f, 1, kDisposition, Bytes{1});
  LE::PutU32(exceeded, 4, 2);
  // The name's length stands at 16 of the rename buffer and counts bytes: "g" takes 2 in UTF-16,
  // so 4 reaches past the end.
  Bytes longName = renameBuffer("g", false);
  LE::PutU32(longName, 16, 4);
  struct Case {
    const char* name;
    Bytes body;
    uint32_t status;
  };
  // Sizes sit one below the limit where that is the point: 31 bytes against the 32 before the
  // buffer, 19 against the 20 before the name, 7 against a size of 8.
  const Case cases[] = {
      {"a short body", Bytes(31, 0), kInvalidParameter},
      {"a buffer offset inside the header", offsetLow, kInvalidParameter},
      {"a buffer past the body", exceeded, kInvalidParameter},
      {"an unknown identifier", bodySetInfo(unknown, 1, kDisposition, Bytes{1}), kFileClosed},
      {"info type 2", bodySetInfo(f, 2, kDisposition, Bytes{1}), kNotSupported},
      {"info type 3", bodySetInfo(f, 3, 0, Bytes(20, 0)), kNotSupported},
      {"another class", bodySetInfo(f, 1, 14, Bytes(8, 0)), kNotSupported},
      {"a rename buffer of 19 bytes", bodySetInfo(f, 1, kRenameInfo, Bytes(19, 0)),
       kInvalidParameter},
      {"a rename name past its buffer", bodySetInfo(f, 1, kRenameInfo, longName),
       kInvalidParameter},
      {"renaming the share root", bodySetInfo(root, 1, kRenameInfo, renameBuffer("x", false)),
       kAccessDenied},
      {"deleting the share root", bodySetInfo(root, 1, kDisposition, Bytes{1}), kAccessDenied},
      {"a size of 7 bytes", bodySetInfo(f, 1, kEndOfFileInfo, Bytes(7, 0)), kInvalidParameter},
      {"the end of a folder", bodySetInfo(d, 1, kEndOfFileInfo, le64(0)), kFileIsADirectory},
      {"the allocation of a folder", bodySetInfo(d, 1, kAllocation, le64(0)), kFileIsADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with serve() rather than change(), since several bodies are broken on purpose and could
    // not be built from an identifier and a buffer.
    const Reply r = serve(kSetInfo, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_NE(node("f"), 0u);
  EXPECT_EQ(node("g"), 0u);
  EXPECT_EQ(node("x"), 0u);
}

}  // namespace
}  // namespace velmorfs::smb
