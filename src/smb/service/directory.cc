// QUERY_DIRECTORY: a directory open's entries, FileIdBothDirectoryInformation
// only, read again from the volume at every request and served from the
// open's cursor.

#include "base/bytes.h"
#include "base/endian.h"
#include "smb/ntlm/utf16.h"
#include "smb/service/service.h"
#include "smb/service/status_mapping.h"
#include "smb/trace.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

constexpr uint8_t kFileIdBothDirectoryInformation = 0x25;
constexpr uint8_t kRestartScans = 0x01;
constexpr uint8_t kReturnSingleEntry = 0x02;
constexpr uint32_t kDefaultLimit = 65536;
constexpr uint32_t kLargestLimit = 1024 * 1024;
// The fixed part of an entry, before its name.
constexpr size_t kEntryHead = 104;

size_t padded(size_t n) { return (n + 7) / 8 * 8; }

bool hasWildcard(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Byte for byte, ASCII letters without regard to case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<namespace_::Entry> filtrer(std::vector<namespace_::Entry> entries,
                                       std::string_view pattern) {
  if (pattern.empty() || hasWildcard(pattern)) return entries;
  for (namespace_::Entry& e : entries) {
    if (sameName(e.Name, pattern)) return {std::move(e)};
  }
  return {};
}

Bytes composerEntree(uint64_t nodeID, const inode::Inode& ino, std::string_view name) {
  const Bytes wireName = ntlm::versUTF16(name);
  Bytes b(kEntryHead + wireName.size(), 0);
  LE::PutU64(b, 8, horodatage(ino.Created));
  LE::PutU64(b, 16, horodatage(ino.Accessed));
  LE::PutU64(b, 24, horodatage(ino.Modified));
  LE::PutU64(b, 32, horodatage(ino.Changed));
  LE::PutU64(b, 40, ino.RealSize);
  LE::PutU64(b, 48, ino.RealSize);
  LE::PutU32(b, 56, attributs(ino));
  LE::PutU32(b, 60, static_cast<uint32_t>(wireName.size()));
  LE::PutU64(b, 96, nodeID);
  std::copy(wireName.begin(), wireName.end(), b.begin() + kEntryHead);
  return b;
}

Service::ComposedEntries Service::composerEntrees(const base::Context& ctx,
                                                  std::span<const namespace_::Entry> entries,
                                                  size_t limit, bool single) {
  ComposedEntries out;
  size_t previous = 0;  // offset of the last entry added
  bool any = false;
  for (const namespace_::Entry& e : entries) {
    auto ino = vol_->InodeOf(ctx, e.NodeID);
    if (!ino) {
      // Gone since the listing: left out, but consumed.
      ++out.consumed;
      continue;
    }
    if (TraceDetail()) {
      tracerDetail("    entree {} type={} attr={:#x}", base::Quote(e.Name),
                   static_cast<int>(ino->Type), attributs(*ino));
    }
    const Bytes entry = composerEntree(ino->NodeID, *ino, e.Name);
    const size_t start = out.buffer.size();
    if (any && start + padded(entry.size()) > limit) break;
    if (any) LE::PutU32(out.buffer, previous, static_cast<uint32_t>(start - previous));
    out.buffer.insert(out.buffer.end(), entry.begin(), entry.end());
    out.buffer.resize(start + padded(entry.size()), 0);
    previous = start;
    any = true;
    ++out.consumed;
    if (single) break;
  }
  return out;
}

Reply Service::queryDirectory(const base::Context& ctx, ByteView body) {
  // 1. The fixed part and the pattern inside the body.
  if (body.size() < 32) return failure(kInvalidParameter);
  const uint8_t infoClass = body[2];
  const uint8_t flags = body[3];
  const uint16_t nameOffset = LE::U16(body, 24);
  const uint16_t nameLength = LE::U16(body, 26);
  const uint32_t outputLength = LE::U32(body, 28);
  if (nameOffset < kHeaderSize || size_t{nameOffset} - kHeaderSize + nameLength > body.size()) {
    return failure(kInvalidParameter);
  }
  const std::string pattern = ntlm::depuisUTF16(body.subspan(nameOffset - kHeaderSize, nameLength));

  // 2-3. A directory open, asked for the one class served.
  std::shared_ptr<OpenRecord> o = resoudreFileId(ctx, fileIdA(body, 8));
  if (!o) return failure(kFileClosed);
  if (!o->repertoire) return failure(kNotADirectory);
  if (infoClass != kFileIdBothDirectoryInformation) return failure(kNotSupported);

  // 4-5. The whole directory, filtered.
  auto listed = vol_->Readdir(ctx, o->nodeID);
  if (!listed) return failure(traduireErreur(listed.error()));
  const std::vector<namespace_::Entry> entries = filtrer(std::move(*listed), pattern);

  // 6-8. The cursor belongs to this open, whose requests come in order
  // from one connection.
  if (flags & kRestartScans) o->curseur = 0;
  const size_t limit =
      outputLength >= 1 && outputLength <= kLargestLimit ? outputLength : kDefaultLimit;
  if (o->curseur >= entries.size()) return failure(kNoMoreFiles);

  // 9-10. From the cursor on.
  ComposedEntries built = composerEntrees(ctx, std::span(entries).subspan(o->curseur), limit,
                                          (flags & kReturnSingleEntry) != 0);
  if (built.consumed == 0) {
    o->curseur = entries.size();
    return failure(kNoMoreFiles);
  }
  o->curseur += built.consumed;
  return buffer(std::move(built.buffer));
}

}  // namespace velmorfs::smb
