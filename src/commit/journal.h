#pragma once

// Intent journal: the changes of the inode table made since the last
// publication, as records of NodeID -> inode-block address on top of a base
// superblock. It is kept in memory, stored as a block between publications
// so that a crash loses nothing, and remembers the last 64 publication
// attempts made from it so that a publication whose answer was lost can be
// recognised.
//
// Plaintext (65,536 bytes, big-endian):
//   0   20  header: magic VLFSJRNL, layout 1, generation = TreeGeneration
//   20  48  BaseRoot            68  4  record count r
//   72      r records back to back, then zeros
// Record: 8 Sequence, 4 pair count n, n pairs of (8 NodeID, 48 address).
// The whole journal takes 72 + sum(12 + 56 n) bytes, at most 65,536.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "commit/superblock.h"
#include "crypto/suite.h"

namespace velmorfs::commit {

// NodeID -> inode-block address; 48 zero bytes record a deleted NodeID.
using Writes = std::map<uint64_t, base::Bytes>;

inline constexpr size_t kJournalHeaderSize = 24;  // structure header and record count
inline constexpr size_t kRecordHeaderSize = 12;
inline constexpr size_t kMaxAttempts = 64;

struct JournalEntry {
  uint64_t Sequence = 0;
  Writes Inodes;
  bool operator==(const JournalEntry&) const = default;
};

// One publication attempt made from the journal.
struct tentative {
  base::Bytes adresse;  // the superblock the attempt wrote
  Superblock superbloc;
  Writes ecrits;  // what it published
};

// No lock: the volume owns the journal and uses it under its write lock,
// the caches included.
class Journal {
 public:
  base::Bytes BaseRoot;               // superblock address the records apply on
  std::vector<JournalEntry> Entries;  // in the order they were made; a later one wins
  uint64_t TreeGeneration = 0;        // written in the serialised header

  // Appends a record of copies and returns its sequence number; a refused
  // record leaves the journal unchanged.
  base::Result<uint64_t> Record(const Writes& inodes);
  bool IsEmpty() const { return Entries.empty(); }
  // Distinct NodeIDs over all records.
  size_t PendingCount() const;
  // Size of the serialised journal's content.
  size_t TailleSerialisee() const;
  // All records merged in order, a later record winning.
  Writes PendingInodes() const;
  // Empties the journal onto a new base; TreeGeneration is kept, the
  // remembered attempts are forgotten.
  void Clear(base::ByteView addr);
  // Restarts on a new base with `inodes` as its only record (none when
  // empty), keeping the attempts and TreeGeneration. On error the journal
  // stays as it was.
  base::Error Reprendre(base::ByteView addr, const Writes& inodes);
  size_t NombreTentatives() const { return tentatives_.size(); }

  // Remembers an attempt (copies), keeping only the last 64.
  void noterTentative(base::ByteView addr, const Superblock& sb, const Writes& ecrits);
  // Forgets the most recent attempt with that address, if any.
  void oublierTentative(base::ByteView addr);
  // The most recent attempt with that address.
  std::optional<tentative> tentativeA(base::ByteView addr) const;
  // Addresses of the remembered attempts, oldest first.
  std::vector<base::Bytes> adressesTentatives() const;

  // The 65,536-byte plaintext; pairs are written in NodeID order.
  base::Result<base::Bytes> Marshal(const crypto::Suite& suite) const;

 private:
  friend Journal NewJournal(base::ByteView base);
  friend base::Result<Journal> UnmarshalJournal(const crypto::Suite& suite,
                                                base::ByteView plaintext);

  // Rebuilds the caches when they do not account for Entries (a parsed
  // journal, or records the caller replaced).
  void recountIfNeeded() const;

  uint64_t nextSeq_ = 1;
  // Caches over Entries: distinct NodeIDs (absent until built), serialised
  // size of the records, and how many records they account for.
  mutable std::optional<std::set<uint64_t>> pendants_;
  mutable size_t taille_ = 0;
  mutable size_t compte_ = 0;
  std::deque<tentative> tentatives_;  // oldest first
};

// An empty journal on a copy of `base`.
Journal NewJournal(base::ByteView base);

// Strict parser: the first failure is returned and no journal with it.
// Sequences need not increase; NodeID 0 and zero addresses are accepted.
// The next sequence follows the highest one read.
base::Result<Journal> UnmarshalJournal(const crypto::Suite& suite, base::ByteView plaintext);

}  // namespace velmorfs::commit
