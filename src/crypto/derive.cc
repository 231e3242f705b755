/*
 * Builds the 32-byte keys and names of the derivation tree with HKDF-SHA-256, one domain per
 * purpose. Each Derive function packs its integers or a public key digest into an info string,
 * which mustBuildInfo checks against the domain's InfoLen, then hands it with key and salt to
 * hkdfDerive. The container key gives the tree key, the tree key gives the wrap and directory
 * index keys, and block keys come from a file key. A wrong info length ends the program, while a
 * bad salt or output length comes back as an error.
 */
#include "crypto/derive.h"

#include <algorithm>
#include <string>

#include "base/endian.h"
#include "base/secret.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"

namespace velmorfs::crypto {

// InfoLen = label length + 1 + the width of the domain's fields.
constinit const Domain DomainTree{"tree", "velmorfs.tree-key.v01", 21 + 1 + 8};
constinit const Domain DomainWrap{"wrap", "velmorfs.file-wrap.v01", 22 + 1 + 8};
// Three 8-byte integers follow the label, so InfoLen is 22 + 1 + 24 = 47.
constinit const Domain DomainBlock{"block", "velmorfs.block-key.v01", 22 + 1 + 3 * 8};
constinit const Domain DomainDirIndex{"dirindex", "velmorfs.dir-index.v01", 22 + 1 + 8};
constinit const Domain DomainMailbox{"mailbox", "velmorfs.wake-mailbox-name.v01", 30 + 1};
constinit const Domain DomainCapability{"capability", "velmorfs.store-capability-mac.v01", 33 + 1};
// The 48 is the width of the SHA-384 digest of the public key, so InfoLen does not depend on the
// key's own length.
constinit const Domain DomainPseudonym{"pseudonym", "velmorfs.device-pseudonym.v01", 29 + 1 + 48};
constinit const Domain DomainJournalRef{"journalref", "velmorfs.journal-reference-id.v01",
                                        33 + 1 + 48};
constinit const Domain DomainLeaseStable{"leasestable", "velmorfs.lease-stable.v01", 25 + 1 + 8};

std::array<uint8_t, 8> U64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  base::BigEndian::PutU64(out, 0, v);
  return out;
}

base::Result<Bytes> BuildInfo(const Domain& d, std::initializer_list<ByteView> fields) {
  // The 1 counts the zero byte after the label. Two 8-byte fields under DomainBlock give 22 + 1 +
  // 16 = 39 and are refused, since 47 is expected.
  size_t length = d.Label.size() + 1;
  for (ByteView f : fields) length += f.size();
  if (static_cast<int64_t>(length) != d.InfoLen) {
    return base::Fail(base::Errorf("{}: domaine {}, {} octets, attendu {}", ErrInfoLength, d.Name,
                                   length, d.InfoLen));
  }
  Bytes info;
  info.reserve(length);
  info.insert(info.end(), d.Label.begin(), d.Label.end());
  // The labels hold no zero byte, so this one marks where the label ends, and a label that began
  // with another could not run into its fields.
  info.push_back(0x00);
  for (ByteView f : fields) info.insert(info.end(), f.begin(), f.end());
  return info;
}

namespace {

// A domain whose fields disagree with its InfoLen is a fault of the program,
// found at the domain's first use.
Bytes mustBuildInfo(const Domain& d, std::initializer_list<ByteView> fields) {
  auto info = BuildInfo(d, fields);
  // The dereference below relies on Fatal not returning.
  if (!info) base::Fatal("crypto: " + info.error().Text());
  return std::move(*info);
}

// Salt length is checked first, then salt content, then the suite's output length, so a short salt
// of zeros is reported as a length error.
base::Result<Derived> hkdfDerive(const Suite& s, ByteView ikm, ByteView salt, ByteView info) {
  if (static_cast<int64_t>(salt.size()) != s.SaltLen) {
    return base::Fail(
        base::Errorf("{}: {} octets, attendu {}", ErrSaltLength, salt.size(), s.SaltLen));
  }
  // OR of the salt bytes: it stays 0 only if each of them is 0, so one set bit anywhere is enough
  // to pass.
  uint8_t any = 0;
  for (uint8_t b : salt) any |= b;
  if (any == 0) return base::Fail(ErrNullSalt);

  Derived out{};
  // Derived has a fixed size, so a suite asking for another length is refused rather than cut or
  // padded.
  if (s.KDFOutLen != static_cast<int64_t>(out.size())) {
    return base::Fail(base::Errorf(
        "crypto: derivation en echec: {}",
        base::Errorf("{}: {} octets, attendu {}", ErrOutputLength, s.KDFOutLen, out.size())));
  }
  auto okm = HKDFSHA256(ikm, salt, info, out.size());
  if (!okm) return base::Fail(base::Errorf("crypto: derivation en echec: {}", okm.error()));
  std::copy(okm->begin(), okm->end(), out.begin());
  // The key now lives in out, so the intermediate buffer is wiped before it is released. The
  // returned copy is the caller's to wipe.
  base::Wipe(*okm);
  return out;
}

}  // namespace

base::Result<Derived> DeriveTreeKey(const Suite& s, ByteView containerKey, ByteView salt,
                                    uint64_t generation) {
  // The U64 temporaries last until the end of this statement, and BuildInfo has copied their bytes
  // by then.
  const Bytes info = mustBuildInfo(DomainTree, {U64(generation)});
  return hkdfDerive(s, containerKey, salt, info);
}

base::Result<Derived> DeriveFileWrapKey(const Suite& s, ByteView treeKey, ByteView salt,
                                        uint64_t nodeID) {
  const Bytes info = mustBuildInfo(DomainWrap, {U64(nodeID)});
  return hkdfDerive(s, treeKey, salt, info);
}

base::Result<Derived> DeriveBlockKey(const Suite& s, ByteView fileKey, ByteView salt,
                                     uint64_t nodeID, uint64_t blockIndex,
                                     uint64_t blockGeneration) {
  // Field order is part of the key: node 1, index 2, generation 3 gives another info string than
  // 3, 2, 1.
  const Bytes info =
      mustBuildInfo(DomainBlock, {U64(nodeID), U64(blockIndex), U64(blockGeneration)});
  return hkdfDerive(s, fileKey, salt, info);
}

base::Result<Derived> DeriveDirIndexKey(const Suite& s, ByteView treeKey, ByteView salt,
                                        uint64_t dirNodeID) {
  const Bytes info = mustBuildInfo(DomainDirIndex, {U64(dirNodeID)});
  return hkdfDerive(s, treeKey, salt, info);
}

base::Result<Derived> DeriveMailbox(const Suite& s, ByteView containerKey, ByteView salt) {
  const Bytes info = mustBuildInfo(DomainMailbox, {});
  return hkdfDerive(s, containerKey, salt, info);
}

base::Result<Derived> DeriveCapabilityKey(const Suite& s, ByteView containerKey, ByteView salt) {
  const Bytes info = mustBuildInfo(DomainCapability, {});
  return hkdfDerive(s, containerKey, salt, info);
}

base::Result<Derived> DerivePseudonym(const Suite& s, ByteView containerKey, ByteView salt,
                                      ByteView publicKey) {
  const Bytes info = mustBuildInfo(DomainPseudonym, {SHA384(publicKey)});
  return hkdfDerive(s, containerKey, salt, info);
}

base::Result<Derived> DeriveJournalRef(const Suite& s, ByteView containerKey, ByteView salt,
                                       ByteView publicKey) {
  const Bytes info = mustBuildInfo(DomainJournalRef, {SHA384(publicKey)});
  return hkdfDerive(s, containerKey, salt, info);
}

// Keyed by the container salt alone, so every device of a container computes
// the same lease token for a node without holding any key.
base::Result<Derived> DeriveLeaseStable(const Suite& s, ByteView containerSalt, uint64_t nodeID) {
  // The container salt takes the place of the input key here, so the salt place is filled with the
  // SHA-256 of the label, a 32-byte value that is the same for each container and node.
  const Digest256 salt = SHA256(base::AsBytes(DomainLeaseStable.Label));
  const Bytes info = mustBuildInfo(DomainLeaseStable, {U64(nodeID)});
  return hkdfDerive(s, containerSalt, salt, info);
}

}  // namespace velmorfs::crypto
