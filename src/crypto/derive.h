#pragma once

// Every key but the container key, and the public names devices of one
// container agree on, come from HKDF-SHA-256 under a per-purpose domain.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/suite.h"

namespace velmorfs::crypto {

using base::Bytes;
using base::ByteView;

struct Domain {
  std::string_view Name;
  std::string_view Label;
  int64_t InfoLen;

  // A fresh copy of the label's bytes.
  Bytes Prefix() const { return base::ToBytes(Label); }
};

// The labels never change: a change makes every container unreadable.
extern const Domain DomainTree;
extern const Domain DomainWrap;
extern const Domain DomainBlock;
extern const Domain DomainDirIndex;
extern const Domain DomainMailbox;
extern const Domain DomainCapability;
extern const Domain DomainPseudonym;
extern const Domain DomainJournalRef;
extern const Domain DomainLeaseStable;

// 8 bytes big-endian.
std::array<uint8_t, 8> U64(uint64_t v);

// label || 0x00 || fields, checked against the domain's InfoLen.
base::Result<Bytes> BuildInfo(const Domain& d, std::initializer_list<ByteView> fields);

using Derived = std::array<uint8_t, 32>;

base::Result<Derived> DeriveTreeKey(const Suite& s, ByteView containerKey, ByteView salt,
                                    uint64_t generation);
base::Result<Derived> DeriveFileWrapKey(const Suite& s, ByteView treeKey, ByteView salt,
                                        uint64_t nodeID);
base::Result<Derived> DeriveBlockKey(const Suite& s, ByteView fileKey, ByteView salt,
                                     uint64_t nodeID, uint64_t blockIndex,
                                     uint64_t blockGeneration);
base::Result<Derived> DeriveDirIndexKey(const Suite& s, ByteView treeKey, ByteView salt,
                                        uint64_t dirNodeID);
base::Result<Derived> DeriveMailbox(const Suite& s, ByteView containerKey, ByteView salt);
base::Result<Derived> DeriveCapabilityKey(const Suite& s, ByteView containerKey, ByteView salt);
base::Result<Derived> DerivePseudonym(const Suite& s, ByteView containerKey, ByteView salt,
                                      ByteView publicKey);
base::Result<Derived> DeriveJournalRef(const Suite& s, ByteView containerKey, ByteView salt,
                                       ByteView publicKey);
base::Result<Derived> DeriveLeaseStable(const Suite& s, ByteView containerSalt, uint64_t nodeID);

}  // namespace velmorfs::crypto
