// The inode record, its fixed part and the sections of its variable zone.
// Sections may come in any order and a section may be empty, so the round
// trip compares values: what was read is written again and read the same.

#include "inode/inode.h"

#include "fuzz.h"

namespace velmorfs::fuzz {
namespace {

base::Bytes address(uint8_t fill) { return base::Bytes(inode::kAddressLen, fill); }

Seed inodeSeed(std::string name, const inode::Inode& ino) {
  const auto b = ino.Marshal();
  VELMORFS_FUZZ_CHECK(b.has_value());
  return {std::move(name), Trimmed(*b)};
}

}  // namespace

std::vector<Seed> Seeds() {
  const inode::Timestamp now{1'700'000'000, 123'456'789};
  inode::Inode file = inode::New(7, 42, inode::Type::File, now);
  file.RealSize = 3 * 65536 + 1;
  file.ModePOSIX = 0100644;
  file.UID = 501;
  file.GID = 20;
  file.BlockGeneration = 3;
  file.WrappedKey.fill(0xA5);
  file.Direct[0] = address(1);
  file.Direct[2] = address(2);
  file.Indirect1 = address(3);
  file.Indirect3 = address(4);

  inode::Inode rich = file;
  rich.Created = {-86'400, 5};
  rich.ACL = base::Bytes{1, 2, 3, 4, 5};
  rich.Streams = {{"com.example.resource", base::Bytes(300, 0x11)}, {"vide", {}}};
  rich.Xattrs = {{"user.tag", base::ToBytes("rouge")}};
  rich.Unknown = {{inode::SectionType::Retention, base::Bytes{0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00}},
                  {static_cast<inode::SectionType>(0x7777), base::Bytes{9}}};

  inode::Inode dir = inode::New(9, 3, inode::Type::Directory, now);
  dir.LinkCount = 2;
  dir.ModePOSIX = 040755;
  dir.DirIndex = inode::DirIndexRoot{address(7), 2};

  return {inodeSeed("file", file), inodeSeed("sections", rich), inodeSeed("directory", dir)};
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const auto ino = inode::Unmarshal(fuzz::Padded(data, size, 65536));
  if (!ino) return 0;
  fuzz::Accept();
  const auto again = ino->Marshal();
  VELMORFS_FUZZ_CHECK(again.has_value());
  const auto back = inode::Unmarshal(*again);
  VELMORFS_FUZZ_CHECK(back.has_value() && *back == *ino);
  return 0;
}
