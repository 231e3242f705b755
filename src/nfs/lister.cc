// READDIR: one page of a directory's listing. Cookies are positions in the
// volume's listing plus 3; the verifier is the directory inode's tree
// generation, so positions carry a listing across requests.

#include <array>

#include "base/endian.h"
#include "nfs/error_mapping.h"
#include "nfs/operations.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

namespace {
// Serves one READDIR page: the arguments are decoded and checked, the directory and its listing
// are read from the volume, the cookie is turned into a start index, and entries are encoded until
// the byte budget is reached. Each entry is first built apart, with attributsEntree adding its
// attributes, then appended whole, so a page never holds half an entry. The verifier ties a
// resumed cookie to the tree generation under which its position was given out.
constexpr uint64_t kFirstCookie = 3;

std::array<uint8_t, 8> verificateurRepertoire(const inode::Inode& dir) {
  std::array<uint8_t, 8> v{};
  base::BigEndian::Put(v.data(), dir.TreeGeneration);
  return v;
}
}  // namespace

uint32_t Service::attributsEntree(Contexte& c, uint64_t nodeID, const Masque& request,
                                  Ecrivain& e) {
  auto ino = vol_->InodeOf(c.Ctx, nodeID);
  if (!ino) return traduireErreur(ino.error());
  EcrireAttributs(request, *ino, nodeID, e);
  return NFS4_OK;
}

uint32_t Service::readdir(Contexte& c, Lecteur& l, Ecrivain& e) {
  const uint64_t cookie = l.Uint64();
  const base::Bytes verifier = l.Opaque(8);
  const uint32_t directoryBytes = l.Uint32();
  const uint32_t maximum = l.Uint32();
  const std::optional<Masque> request = LireMasque(l);
  if (!request || l.Err()) return NFS4ERR_BADXDR;
  if (const uint32_t st = checkReadRequest(*request)) return st;
  if (maximum == 0) return NFS4ERR_TOOSMALL;
  size_t budget = std::min<size_t>(maximum, kCap);
  // The smaller nonzero limit wins: directoryBytes 20 with maximum 4096 gives a budget of 20,
  // while directoryBytes 0 sets no limit of its own.
  if (directoryBytes != 0 && directoryBytes <= budget) budget = directoryBytes;

  auto dir = vol_->InodeOf(c.Ctx, c.Courant);
  if (!dir) return traduireErreur(dir.error());
  if (dir->Type != inode::Type::Directory) return NFS4ERR_NOTDIR;
  auto entrees = vol_->Readdir(c.Ctx, c.Courant);
  if (!entrees) return traduireErreur(entrees.error());

  const auto expected = verificateurRepertoire(*dir);
  size_t debut = 0;
  if (cookie != 0) {
    if (!std::equal(expected.begin(), expected.end(), verifier.begin(), verifier.end())) {
      return NFS4ERR_NOT_SAME;
    }
    // Cookie i + 3 names entry i, so resuming after it starts at i + 1, which is cookie - 2. With
    // three entries, cookie 5 gives index 3, an empty last page, and cookie 6 is refused. Values
    // under 3 are tested first, which keeps the subtraction from wrapping.
    if (cookie < kFirstCookie || cookie - 2 > entrees->size()) return NFS4ERR_BAD_COOKIE;
    debut = cookie - 2;
  }
  e.Opaque(expected);

  Ecrivain list;
  size_t written = 0;
  bool complete = true;  // every entry from debut was written
  for (size_t i = debut; i < entrees->size(); ++i) {
    const namespace_::Entry& ent = (*entrees)[i];
    Ecrivain one;
    one.Uint32(1);
    one.Uint64(i + kFirstCookie);
    one.Chaine(ent.Name);
    if (attributsEntree(c, ent.NodeID, *request, one) != NFS4_OK) {
      complete = false;  // an unreadable entry is left out
      continue;
    }
    if (list.Longueur() + one.Longueur() > budget) {
      complete = false;
      break;
    }
    list.Opaque(one.Octets());
    ++written;
  }
  if (written == 0 && debut < entrees->size()) return NFS4ERR_TOOSMALL;
  e.Opaque(list.Octets());
  e.Uint32(0);
  e.Bool(complete);
  return NFS4_OK;
}

}  // namespace velmorfs::nfs
