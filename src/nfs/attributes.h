#pragma once

// File attributes (fattr4): the bitmap, the attributes this server serves
// and their encodings from the volume's inode record.
//
// Byte layout of an attribute set: the bitmap (a word count, then the
// words; attribute n is bit n mod 32 of word n div 32), then the values of
// the attributes it names, in ascending number, as one length-prefixed
// opaque.

#include <cstdint>
#include <optional>
#include <vector>

#include "inode/inode.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

// Attribute numbers the server serves.
enum Attribute : uint32_t {
  kSupportedAttrs = 0,
  kType = 1,
  kFhExpireType = 2,
  kChange = 3,
  kSize = 4,
  kLinkSupport = 5,
  kSymlinkSupport = 6,
  kNamedAttr = 7,
  kFsid = 8,
  kUniqueHandles = 9,
  kLeaseTime = 10,
  kRdattrError = 11,
  kFilehandle = 19,
  kFileid = 20,
  kMaxfilesize = 27,
  kMaxlink = 28,
  kMaxname = 29,
  kMaxread = 30,
  kMaxwrite = 31,
  kMode = 33,
  kNumlinks = 35,
  kTimeAccess = 47,
  kTimeCreate = 50,
  kTimeModify = 53,
};

// The longest bitmap a request may carry.
inline constexpr size_t kMaxMaskWords = 8;

struct Masque {
  std::vector<uint32_t> words;

  bool Contient(uint32_t n) const;
  // Adds words as needed, then sets the bit.
  void Poser(uint32_t n);
  void Ecrire(Ecrivain& e) const;
};

// None when the reader already failed or the count is above 8 (the caller
// answers BADXDR); a word that cannot be read leaves its error in the
// reader.
std::optional<Masque> LireMasque(Lecteur& l);

// The change identifier: Changed in nanoseconds since 1970.
uint64_t compteurChangement(const inode::Inode& ino);
// Seconds (signed 64) then nanoseconds (unsigned 32).
void ecrireHorodatage(const inode::Timestamp& t, Ecrivain& e);
// 2 (directory) for a directory inode, else 1 (regular file).
uint32_t typeNFS(inode::Type t);

// INVAL when a read request names an attribute a client may only set
// (time_access_set, time_modify_set), else 0.
uint32_t checkReadRequest(const Masque& request);

// The attributes a client sets (SETATTR) or gives at creation (CREATE,
// OPEN) that this server applies: size and mode.
struct GivenAttributes {
  std::optional<uint64_t> taille;
  std::optional<uint32_t> mode;
};
// Reads an attribute set given by a client (bitmap, then the values as one
// opaque): BADXDR when it does not decode; INVAL when it names an attribute
// a client cannot set (read-only, or size where `withSize` is false);
// ATTRNOTSUPP when it names one this server does not set (or does not
// know); otherwise 0 and the values.
uint32_t ReadGivenAttributes(Lecteur& l, bool withSize, GivenAttributes& data);

// Writes the attribute set of the requested attributes that are served
// (only words 0 and 1 of the request are looked at); `nodeID` is the
// file's handle.
void EcrireAttributs(const Masque& request, const inode::Inode& ino, uint64_t nodeID, Ecrivain& e);

}  // namespace velmorfs::nfs
