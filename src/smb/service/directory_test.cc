// QUERY_DIRECTORY through the file service: patterns, the cursor, the
// output limit, and every entry byte for byte.

#include <gtest/gtest.h>

#include "base/log.h"
#include "smb/service/service_fixture_test.h"
#include "smb/trace.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

// These repeat the bits that directory.cc tests in byte 3 of the request. Its own constants sit in
// an unnamed namespace, so a change there has to be made here too.
constexpr uint8_t kRestart = 0x01, kSingle = 0x02;

// The wanted bytes are laid out here without calling composerEntree, so a field that moves there
// shows up as a mismatch. Times still go through horodatage, which both sides share.
class DirectoryTest : public ServiceTest {
 protected:
  // The entries expected for `names` of directory `dir`, written out field
  // by field: 104 bytes, the UTF-16LE name, zeros to a multiple of 8, each
  // NextEntryOffset its padded length and the last one 0.
  Bytes expected(uint64_t dir, const std::vector<std::string>& names) {
    Bytes out;
    // The whole buffer is compared, so `names` must follow the order in which the volume lists
    // them.
    for (size_t i = 0; i < names.size(); ++i) {
      const uint64_t n = node(names[i], dir);
      auto ino = vol_->InodeOf(f_.ctx, n);
      EXPECT_TRUE(ino) << names[i];
      if (!ino) return {};
      const Bytes name = ntlm::versUTF16(names[i]);
      const size_t length = 104 + name.size();
      // Rounds up to a multiple of 8: the 7 characters of "été.txt" take 14 bytes, so 118 becomes
      // 120.
      const size_t padded = (length + 7) / 8 * 8;
      // The zero fill also stands for the ranges not written below, bytes 4 to 7 and 64 to 95,
      // which must be zero in the reply.
      Bytes e(padded, 0);
      // The offset counts from the start of its own entry, not of the buffer: three entries of 128
      // bytes carry 128, 128 and 0.
      LE::PutU32(e, 0, i + 1 < names.size() ? static_cast<uint32_t>(padded) : 0);
      LE::PutU64(e, 8, horodatage(ino->Created));
      LE::PutU64(e, 16, horodatage(ino->Accessed));
      LE::PutU64(e, 24, horodatage(ino->Modified));
      LE::PutU64(e, 32, horodatage(ino->Changed));
      LE::PutU64(e, 40, ino->RealSize);
      LE::PutU64(e, 48, ino->RealSize);
      // Literal values instead of attributs(), so that the check does not lean on the helper
      // composerEntree uses.
      LE::PutU32(e, 56, ino->Type == inode::Type::Directory ? 0x10 : 0x80);
      LE::PutU32(e, 60, static_cast<uint32_t>(name.size()));
      LE::PutU64(e, 96, n);
      std::copy(name.begin(), name.end(), e.begin() + 104);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  }
};

TEST_F(DirectoryTest, ListingCases) {
  // Names of 10 characters: 20 bytes on the wire, entries of 124 bytes
  // padded to 128.
  auto d = vol_->Mkdir(f_.ctx, kRoot, "D");
  ASSERT_TRUE(d);
  file(*d, "alpha1.txt", 10);
  file(*d, "bravo2.doc", 0);
  ASSERT_TRUE(vol_->Mkdir(f_.ctx, *d, "charl3.txt"));
  auto e = vol_->Mkdir(f_.ctx, kRoot, "E");
  ASSERT_TRUE(e);
  const std::string been = "\xC3\xA9t\xC3\xA9.txt";           // été.txt
  const std::string capitalSummer = "\xC3\x89t\xC3\xA9.txt";  // Été.txt: the same length in bytes
  // 2040 bytes on the wire make an entry of 2144, already a multiple of 8 and far over the limit
  // of 100 used on E.
  const std::string longName(1020, 'n');
  // The steps on E want this name before longName although its first byte, 0xC3, is greater than
  // 'n': the listing is not expected in byte order.
  file(*e, been, 3);
  file(*e, longName, 1);

  const std::vector<std::string> three = {"alpha1.txt", "bravo2.doc", "charl3.txt"};
  // One request and its outcome. The steps of a case share one open, so each starts at the cursor
  // the previous one left.
  struct Step {
    std::string pattern;
    uint32_t limit;
    uint8_t flags;
    uint32_t status;
    std::vector<std::string> names;
    uint8_t infoClass = 0x25;
  };
  struct Case {
    const char* name;
    const char* dir;
    std::vector<Step> steps;
  };
  // A further entry goes in if its padded end does not pass the limit: under 200 a second one
  // would end at 256 and waits, under 256 it just fits. The first goes in whatever the limit. The
  // pattern is applied before the cursor, so one that matches nothing leaves the cursor at 0, and
  // the next step finds été.txt without the restart flag.
  const Case cases[] = {
      {"three, then no more, then three again after the restart flag",
       "D",
       {{"*", 65536, 0, kSuccess, three},
        {"*", 65536, 0, kNoMoreFiles, {}},
        {"*", 65536, kRestart, kSuccess, three}}},
      {"a star and an extension lists everything; limits 0 and 2 MiB mean 64 KiB",
       "D",
       {{"*.txt", 0, 0, kSuccess, three}, {"", 2 * 1024 * 1024, kRestart, kSuccess, three}}},
      {"a pattern in other ASCII case finds its entry, once",
       "D",
       {{"ALPHA1.TXT", 65536, 0, kSuccess, {"alpha1.txt"}},
        {"ALPHA1.TXT", 65536, 0, kNoMoreFiles, {}}}},
      {"a pattern naming nothing", "D", {{"zulu.txt", 65536, 0, kNoMoreFiles, {}}}},
      {"200 bytes hold one entry of 128, not two",
       "D",
       {{"*", 200, 0, kSuccess, {"alpha1.txt"}},
        {"*", 200, 0, kSuccess, {"bravo2.doc"}},
        {"*", 200, 0, kSuccess, {"charl3.txt"}},
        {"*", 200, 0, kNoMoreFiles, {}}}},
      {"256 bytes hold two",
       "D",
       {{"*", 256, 0, kSuccess, {"alpha1.txt", "bravo2.doc"}},
        {"*", 256, 0, kSuccess, {"charl3.txt"}}}},
      {"the single-entry flag",
       "D",
       {{"*", 65536, kSingle, kSuccess, {"alpha1.txt"}},
        {"*", 65536, kSingle, kSuccess, {"bravo2.doc"}},
        {"*", 65536, kRestart | kSingle, kSuccess, {"alpha1.txt"}}}},
      {"class 3", "D", {{"*", 65536, 0, kNotSupported, {}, 0x03}}},
      {"a pattern differing in a non-ASCII letter's case finds nothing",
       "E",
       {{capitalSummer, 65536, 0, kNoMoreFiles, {}}, {been, 65536, 0, kSuccess, {been}}}},
      {"entries longer than the limit come alone",
       "E",
       {{"*", 100, 0, kSuccess, {been}},
        {"*", 100, 0, kSuccess, {longName}},
        {"*", 100, 0, kNoMoreFiles, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t dir = node(c.dir);
    // The cursor lives in the open's record, so each case needs its own open to begin at the first
    // entry.
    const FileID id = openFile(c.dir);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("request " + std::to_string(i));
      const Reply r =
          serve(kQueryDirectory, bodyQueryDirectory(id, s.pattern, s.limit, s.flags, s.infoClass));
      // Fatal, because after a wrong status the cursor is not where the later steps assume.
      ASSERT_EQ(r.status, s.status);
      if (s.status != kSuccess) {
        EXPECT_TRUE(r.body.empty());
        continue;
      }
      const Bytes want = expected(dir, s.names);
      ASSERT_EQ(r.body.size(), 8 + want.size());
      EXPECT_EQ(LE::U16(r.body, 0), 9);
      // The offset counts from the start of the message: 64 bytes of header plus the 8 checked
      // here, while r.body begins after the header.
      EXPECT_EQ(LE::U16(r.body, 2), 72);
      EXPECT_EQ(LE::U32(r.body, 4), want.size());
      EXPECT_EQ(Bytes(r.body.begin() + 8, r.body.end()), want);
    }
    EXPECT_EQ(close(id), kSuccess);
  }
}

TEST_F(DirectoryTest, RefusedRequests) {
  file(kRoot, "f.txt", 1);
  const FileID root = openFile("");
  const FileID f = openFile("f.txt");
  FileID unknown{};
  unknown[0] = 99;
  Bytes offsetLow = bodyQueryDirectory(root, "*", 100);
  // One below the 64-byte header. Unrefused, the subtraction of kHeaderSize in the handler would
  // wrap around.
  LE::PutU16(offsetLow, 24, 63);
  Bytes exceeded = bodyQueryDirectory(root, "*", 100);
  // "*" is a single UTF-16 unit of 2 bytes, so a length of 4 claims more than was sent.
  LE::PutU16(exceeded, 26, 4);
  struct Case {
    const char* name;
    Bytes body;
    uint32_t status;
  };
  // Sizes are checked before the identifier is resolved, hence kInvalidParameter and not
  // kFileClosed for the short body of zeros.
  const Case cases[] = {
      {"a file open", bodyQueryDirectory(f, "*", 100), kNotADirectory},
      {"an unknown identifier", bodyQueryDirectory(unknown, "*", 100), kFileClosed},
      {"a short body", Bytes(31, 0), kInvalidParameter},
      {"a name offset inside the header", offsetLow, kInvalidParameter},
      {"a name past the body", exceeded, kInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = serve(kQueryDirectory, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(DirectoryTest, EachEntryGoesToTheDetailTrace) {
  // The quotes in the name show whether the trace line escapes it.
  file(kRoot, "un \"fichier\".txt", 1);
  ForceTraces(false, true);
  base::LogCapture journal;
  EXPECT_EQ(serve(kQueryDirectory, bodyQueryDirectory(openFile(""), "*", 0)).status, kSuccess);
  // Set back before the check so that the forced detail does not reach later tests.
  ForceTraces(false, false);
  EXPECT_NE(journal.Text().find("[smb]     entree \"un \\\"fichier\\\".txt\" type=1 attr=0x80\n"),
            std::string::npos)
      << journal.Text();
}

}  // namespace
}  // namespace velmorfs::smb
