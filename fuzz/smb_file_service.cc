// The SMB file service's commands (CREATE, CLOSE, FLUSH, READ, WRITE, LOCK,
// QUERY_DIRECTORY, QUERY_INFO, SET_INFO) served in order, as one
// connection's compounded message would be, against a fresh volume on the
// in-memory store holding a folder "D" with two files and a file "f" of 10
// bytes. The input is a list of requests: a command (1 byte), a body length
// (2 bytes, little-endian) and the body. Every answer must be what its
// command answers: an empty body on failure, the command's fixed sizes,
// and directory entries chained inside their buffer, each padded to 8.

#include <memory>
#include <vector>

#include "base/endian.h"
#include "fuzz.h"
#include "smb/service/request_bodies.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "smb/session.h"
#include "testing/volume/scripted_coordination.h"
#include "testing/volume/volume_fixture.h"

namespace velmorfs::fuzz {
namespace {

using LE = base::LittleEndian;

// Members are built in the order declared and destroyed in reverse, so the volumes exist before
// the mount, and the coordination, whose address the service takes, outlives the service. The
// destructor body runs before any member goes, so the volume is closed while its context still
// exists.
struct Bench {
  Bench() : vol(volumes.Mount()), service(vol, &coordination) {
    auto d = vol->Mkdir(volumes.ctx, 3, "D");
    VELMORFS_FUZZ_CHECK(d.has_value());
    for (const char* name : {"un.txt", "deux.doc"})
      VELMORFS_FUZZ_CHECK(vol->Create(volumes.ctx, *d, name).has_value());
    auto f = vol->Create(volumes.ctx, 3, "f");
    VELMORFS_FUZZ_CHECK(f.has_value());
    VELMORFS_FUZZ_CHECK(!vol->WriteAt(volumes.ctx, *f, base::Bytes(10, 0x61), 0).Err);
  }
  ~Bench() { (void)vol->Close(volumes.ctx); }

  testing::VolumeFixture volumes;  // on the in-memory store
  std::shared_ptr<volume::Volume> vol;
  testing::ScriptedCoordination coordination;
  smb::Service service;
};

// Writes the layout that LLVMFuzzerTestOneInput cuts apart: a body of 300 bytes (0x012C) is
// preceded by its command, 0x2C and 0x01. The length keeps 16 bits only, so a body of 65536 bytes
// or more would have its tail read as further requests.
base::Bytes requests(const std::vector<std::pair<uint16_t, base::Bytes>>& list) {
  base::Bytes out;
  for (const auto& [command, body] : list) {
    out.push_back(static_cast<uint8_t>(command));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// The entries of a QUERY_DIRECTORY buffer: chained inside it, each padded to
// 8, the last one's NextEntryOffset 0 and its padding the end.
void checkEntries(base::ByteView b) {
  VELMORFS_FUZZ_CHECK(b.size() % 8 == 0);
  for (size_t at = 0; at < b.size();) {
    // The fixed 104 bytes must be there before the fields at 0 and 60 are read; at is below the
    // size here, so the subtraction cannot wrap.
    VELMORFS_FUZZ_CHECK(b.size() - at >= 104);
    const uint32_t next = LE::U32(b, at);
    // The variable length at offset 60 is widened before the addition. With 12 there, the entry
    // takes 116 bytes and pads to 120.
    const size_t length = 104 + size_t{LE::U32(b, at + 60)};
    const size_t padded = (length + 7) / 8 * 8;
    VELMORFS_FUZZ_CHECK(at + padded <= b.size());
    if (next == 0) {
      VELMORFS_FUZZ_CHECK(at + padded == b.size());
      return;
    }
    // No gap or overlap is allowed between entries. As padded is at least 104 and was just checked
    // against the end, each step advances and stays within the buffer.
    VELMORFS_FUZZ_CHECK(next == padded);
    at += next;
  }
  // Reached with an empty buffer, which passes, or when an entry with a nonzero offset led exactly
  // to the end, which fails for want of a last entry.
  VELMORFS_FUZZ_CHECK(b.empty());
}

// Expects one of the nine commands of the service: the caller settles the others itself, and the
// default case fails on them.
void checkAnswer(uint16_t command, const smb::Reply& r) {
  if (r.status != smb::kSuccess) {
    VELMORFS_FUZZ_CHECK(r.body.empty());
    return;
  }
  Accept();
  const base::ByteView b = r.body;
  switch (command) {
    case smb::kCreate:
      // SMB2 counts one byte of the variable part in the declared size, hence 89 for 88 bytes
      // sent; WRITE's 17 for 16 and the queries' 9 for 8 follow the same rule.
      VELMORFS_FUZZ_CHECK(b.size() == 88 && LE::U16(b, 0) == 89);
      break;
    case smb::kClose:
      VELMORFS_FUZZ_CHECK(b.size() == 60 && LE::U16(b, 0) == 60);
      break;
    case smb::kFlush:
    case smb::kLock:
      VELMORFS_FUZZ_CHECK(b.size() == 4 && LE::U16(b, 0) == 4);
      break;
    case smb::kRead:
      // The size is tested first so that the subtraction cannot wrap. Ten bytes read make a body
      // of 26, with 10 at offset 4.
      VELMORFS_FUZZ_CHECK(b.size() >= 16 && b.size() - 16 == LE::U32(b, 4) &&
                          b.size() - 16 <= 65536);
      break;
    case smb::kWrite:
      VELMORFS_FUZZ_CHECK(b.size() == 16 && LE::U16(b, 0) == 17);
      break;
    case smb::kQueryDirectory:
    case smb::kQueryInfo:
      // The offset 72 counts from the start of the SMB2 header: its 64 bytes, then the 8 fixed
      // bytes of this body.
      VELMORFS_FUZZ_CHECK(b.size() >= 8 && LE::U16(b, 0) == 9 && LE::U16(b, 2) == 72);
      VELMORFS_FUZZ_CHECK(LE::U32(b, 4) == b.size() - 8);
      // Only directory listings have this chain; a QUERY_INFO buffer is checked for its length
      // alone.
      if (command == smb::kQueryDirectory) checkEntries(b.subspan(8));
      break;
    case smb::kSetInfo:
      VELMORFS_FUZZ_CHECK(b.size() == 2 && LE::U16(b, 0) == 2);
      break;
    default:
      VELMORFS_FUZZ_CHECK(false);
  }
}

}  // namespace

std::vector<Seed> Seeds() {
  using namespace smb;
  const FileID chained = kChainedFileID;
  // An explicit identifier, 1 in its first byte and 0 elsewhere, so that the seeds name files both
  // directly and through the chain.
  FileID first{};
  first[0] = 1;
  const base::Bytes data = {'s', 'm', 'b'};
  // The second LOCK of "streams-and-locks" starts at 2^64 - 10 for 100 bytes, so its end passes
  // the 64-bit range.
  return {
      {"listing", requests({{kCreate, bodyCreate("D", 1)},
                            {kQueryDirectory, bodyQueryDirectory(chained, "*", 200)},
                            {kQueryDirectory, bodyQueryDirectory(chained, "*", 0)},
                            {kQueryDirectory, bodyQueryDirectory(chained, "UN.TXT", 0, 0x01)},
                            {kQueryDirectory, bodyQueryDirectory(chained, "", 65536, 0x03)},
                            {kQueryInfo, bodyQuery(chained, 1, 18)},
                            {kClose, bodyClose(chained, 1)}})},
      {"changes", requests({{kCreate, bodyCreate("f", 1, 0, 0x40000000)},
                            {kWrite, bodyWrite(first, 4, data)},
                            {kRead, bodyRead(first, 0, 100)},
                            {kSetInfo, bodySetInfo(first, 1, 10, renameBuffer("D\\g", true))},
                            {kSetInfo, bodySetInfo(first, 1, 20, le64(20))},
                            {kSetInfo, bodySetInfo(first, 1, 19, le64(5))},
                            {kFlush, bodyFlush(first)},
                            {kSetInfo, bodySetInfo(first, 1, 13, base::Bytes{1})},
                            {kClose, bodyClose(first)}})},
      {"streams-and-locks",
       requests({{kCreate, bodyCreate("f:s", 3)},
                 {kWrite, bodyWrite(chained, 10, data)},
                 {kRead, bodyRead(chained, 0, 100)},
                 {kSetInfo, bodySetInfo(chained, 1, 20, le64(4))},
                 {kQueryInfo, bodyQuery(chained, 1, 22)},
                 {kSetInfo, bodySetInfo(chained, 1, 13, base::Bytes{1})},
                 {kClose, bodyClose(chained, 1)},
                 {kCreate, bodyCreate("f", 1, 0, 0x40000000)},
                 {kLock, bodyLock(chained, {{0, 10, 2}, {5, 0, 0}, {0, 10, 4}})},
                 {kLock, bodyLock(chained, {{~uint64_t{0} - 9, 100, 2}})},
                 {kWrite, bodyWrite(chained, 0, data)}})},
      {"folder-into-itself",
       requests({{kCreate, bodyCreate("D", 1)},
                 {kSetInfo, bodySetInfo(chained, 1, 10, renameBuffer("D\\un.txt", true))},
                 {kSetInfo, bodySetInfo(chained, 1, 4, base::Bytes(40, 0))}})},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  // Built anew for each input, so no file, lock or handle carries over and an input replays alone.
  fuzz::Bench bench;
  // One context serves the whole list, which lets a request name by kChainedFileID the file an
  // earlier CREATE opened. The 1 is the connection closed at the end.
  const base::Context ctx = smb::AvecConnexion(smb::AvecEnchainement(bench.volumes.ctx), 1);
  const base::ByteView in(data, size);
  // Since at never passes the size, the subtraction cannot wrap; one or two bytes left over are
  // ignored.
  for (size_t at = 0; in.size() - at >= 3;) {
    const uint16_t command = in[at];
    const size_t length = size_t{in[at + 1]} | size_t{in[at + 2]} << 8;
    at += 3;
    // A body announced longer than what remains is not served, but the closing checks below still
    // run.
    if (length > in.size() - at) break;
    const smb::Reply r = bench.service.Servir(ctx, command, smb::EnTete{}, in.subspan(at, length));
    at += length;
    // Commands outside the service must be refused with an empty body; they are settled here
    // because checkAnswer would fail on them.
    if (command != smb::kCreate && command != smb::kClose && command != smb::kFlush &&
        command != smb::kRead && command != smb::kLock && command != smb::kWrite &&
        command != smb::kQueryDirectory && command != smb::kQueryInfo && command != smb::kSetInfo) {
      VELMORFS_FUZZ_CHECK(r.status == smb::kNotSupported && r.body.empty());
      continue;
    }
    fuzz::checkAnswer(command, r);
  }
  // An input may stop with files open or ranges locked, as "streams-and-locks" does, so the
  // connection is closed before the balance is checked.
  bench.service.FermerConnexion(bench.volumes.ctx, 1);
  VELMORFS_FUZZ_CHECK(bench.coordination.Balanced());
  return 0;
}
