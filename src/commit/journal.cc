/*
 * Collects inode changes in memory as numbered records, keeps them within the size of one block,
 * and converts them to and from that block's plaintext. Record appends to Entries and updates the
 * size and NodeID caches, which the counting methods read after recountIfNeeded. Marshal writes
 * the base, the count and the records in the order UnmarshalJournal reads them; a parsed journal
 * starts with cold caches that the first query fills. The list of attempts lives beside the
 * records and is not serialised.
 */
#include "commit/journal.h"

#include <algorithm>
#include <iterator>

#include "base/endian.h"
#include "block/block.h"
#include "commit/errors.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;

constexpr size_t kNodeIDLen = 8;

// Must match what Marshal writes for one record, or Record's capacity check would disagree with
// the real output. Two pairs with 48-byte addresses give 12 + 2 * (8 + 48) = 124.
size_t recordSize(const Writes& inodes) {
  size_t n = kRecordHeaderSize;
  for (const auto& [id, addr] : inodes) n += kNodeIDLen + addr.size();
  return n;
}

}  // namespace

Journal NewJournal(base::ByteView base) {
  Journal j;
  j.BaseRoot = base::CopyOf(base);
  return j;
}

void Journal::recountIfNeeded() const {
  // An empty journal needs no set, so an absent pendants_ is accepted there and PendingCount
  // answers 0; once there are records the set must exist too.
  if (compte_ == Entries.size() && (Entries.empty() || pendants_)) return;
  pendants_.emplace();
  taille_ = 0;
  for (const JournalEntry& e : Entries) {
    taille_ += recordSize(e.Inodes);
    for (const auto& [id, addr] : e.Inodes) pendants_->insert(id);
  }
  compte_ = Entries.size();
}

base::Result<uint64_t> Journal::Record(const Writes& inodes) {
  if (inodes.empty()) return base::Fail(base::Errorf("{}: enregistrement vide", ErrCorruptJournal));
  JournalEntry entry;
  for (const auto& [id, addr] : inodes) {
    if (id == 0) return base::Fail(base::Errorf("{}: NodeID nul", ErrCorruptJournal));
    entry.Inodes.emplace(id, addr);
  }
  recountIfNeeded();
  const size_t size = recordSize(entry.Inodes);
  // Nothing has been appended yet, so a refusal discards only the local entry. With 48-byte
  // addresses, 1,168 pairs in one record come to 65,420 + 48 + 24 = 65,492 and fit; 1,169 come to
  // 65,548 and are refused.
  if (size + taille_ + BaseRoot.size() + kJournalHeaderSize > block::kPlaintextSize) {
    return base::Fail(base::Errorf("{}: journal plein, {} octets", ErrCorruptJournal, taille_));
  }

  // The number is taken only after the last check, so a refused record leaves no gap in the
  // sequence.
  entry.Sequence = nextSeq_++;
  if (!pendants_) pendants_.emplace();
  for (const auto& [id, addr] : entry.Inodes) pendants_->insert(id);
  taille_ += size;
  Entries.push_back(std::move(entry));
  compte_ = Entries.size();
  return Entries.back().Sequence;
}

size_t Journal::PendingCount() const {
  recountIfNeeded();
  return pendants_ ? pendants_->size() : 0;
}

size_t Journal::TailleSerialisee() const {
  recountIfNeeded();
  return taille_ + BaseRoot.size() + kJournalHeaderSize;
}

Writes Journal::PendingInodes() const {
  Writes merged;
  for (const JournalEntry& e : Entries) {
    // Assignment lets a later record overwrite an earlier one. A zero address stays in the result
    // as an entry, so the caller still sees the deletion.
    for (const auto& [id, addr] : e.Inodes) merged[id] = addr;
  }
  return merged;
}

void Journal::Clear(base::ByteView addr) {
  BaseRoot = base::CopyOf(addr);
  Entries.clear();
  nextSeq_ = 1;
  pendants_.reset();
  taille_ = 0;
  compte_ = 0;
  tentatives_.clear();
}

base::Error Journal::Reprendre(base::ByteView addr, const Writes& inodes) {
  // Built aside so that a refusal by Record returns before anything in this journal has moved.
  Journal next = NewJournal(addr);
  if (!inodes.empty()) {
    if (auto seq = next.Record(inodes); !seq) return seq.error();
  }
  next.tentatives_ = std::move(tentatives_);
  next.TreeGeneration = TreeGeneration;
  *this = std::move(next);
  return {};
}

void Journal::noterTentative(base::ByteView addr, const Superblock& sb, const Writes& ecrits) {
  tentatives_.push_back(tentative{base::CopyOf(addr), sb, ecrits});
  while (tentatives_.size() > kMaxAttempts) tentatives_.pop_front();
}

void Journal::oublierTentative(base::ByteView addr) {
  for (auto it = tentatives_.rbegin(); it != tentatives_.rend(); ++it) {
    if (base::SameBytes(it->adresse, addr)) {
      // base() of a reverse iterator points one past its element, hence the step first: for the
      // newest attempt, std::next(it).base() is end() - 1.
      tentatives_.erase(std::next(it).base());
      return;
    }
  }
}

std::optional<tentative> Journal::tentativeA(base::ByteView addr) const {
  for (auto it = tentatives_.rbegin(); it != tentatives_.rend(); ++it) {
    if (base::SameBytes(it->adresse, addr)) return *it;
  }
  return std::nullopt;
}

std::vector<base::Bytes> Journal::adressesTentatives() const {
  std::vector<base::Bytes> out;
  out.reserve(tentatives_.size());
  for (const tentative& t : tentatives_) out.push_back(t.adresse);
  return out;
}

base::Result<base::Bytes> Journal::Marshal(const crypto::Suite& suite) const {
  const size_t addrLen = static_cast<size_t>(suite.AddressLen);
  if (BaseRoot.size() != addrLen) {
    return base::Fail(base::Errorf("{}: racine de base de {} octets, attendu {}", ErrAddressLength,
                                   BaseRoot.size(), suite.AddressLen));
  }
  base::Bytes out(block::kHeaderSize, 0);
  out.reserve(block::kPlaintextSize);
  VELMORFS_TRY(block::MarshalHeader(
      out, block::Header{block::MagicJournal, block::kLayout, TreeGeneration}));
  base::BigEndianAppender w(out);
  w.Append(BaseRoot);
  w.U32(static_cast<uint32_t>(Entries.size()));
  for (const JournalEntry& e : Entries) {
    w.U64(e.Sequence);
    w.U32(static_cast<uint32_t>(e.Inodes.size()));
    for (const auto& [id, addr] : e.Inodes) {
      if (addr.size() != addrLen) {
        return base::Fail(base::Errorf("{}: adresse de {} octets, attendu {}", ErrAddressLength,
                                       addr.size(), suite.AddressLen));
      }
      w.U64(id);
      w.Append(addr);
    }
  }
  // Record enforces this limit too, but Entries is public and may have been filled directly.
  if (out.size() > block::kPlaintextSize) {
    return base::Fail(base::Errorf("{}: {} octets, capacite {}", ErrCorruptJournal, out.size(),
                                   block::kPlaintextSize));
  }
  out.resize(block::kPlaintextSize, 0);
  return out;
}

base::Result<Journal> UnmarshalJournal(const crypto::Suite& suite, base::ByteView buf) {
  VELMORFS_ASSIGN_OR_RETURN(block::Header h, block::UnmarshalHeader(buf, block::MagicJournal));
  const size_t addrLen = static_cast<size_t>(suite.AddressLen);
  const size_t pairLen = kNodeIDLen + addrLen;
  const size_t afterHeader = buf.size() - block::kHeaderSize;
  if (afterHeader < addrLen + 4) {
    return base::Fail(
        base::Errorf("{}: {} octets, requis {}", ErrShortBuffer, afterHeader, addrLen + 4));
  }

  Journal j = NewJournal(buf.subspan(block::kHeaderSize, addrLen));
  j.TreeGeneration = h.Generation;
  const size_t offCount = block::kHeaderSize + addrLen;
  const uint32_t count = BigEndian::U32(buf, offCount);
  size_t at = offCount + 4;
  // Bounds the count before reserve allocates for it. In a full block with 48-byte addresses
  // 65,464 bytes follow the count, so at most 5,455 record headers pass.
  if (buf.size() - at < kRecordHeaderSize * count) {
    return base::Fail(base::Errorf("{}: {} enregistrements annonces", ErrCorruptJournal, count));
  }

  j.Entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (buf.size() - at < kRecordHeaderSize) {
      return base::Fail(base::Errorf("{}: enregistrement {}", ErrShortBuffer, i));
    }
    JournalEntry e;
    e.Sequence = BigEndian::U64(buf, at);
    const uint32_t pairs = BigEndian::U32(buf, at + 8);
    at += kRecordHeaderSize;
    // Covers all pairs at once, so the loop below reads without further checks and `at` never
    // passes the end of the buffer, which keeps the next subtraction from wrapping.
    if (buf.size() - at < pairLen * pairs) {
      return base::Fail(base::Errorf("{}: {} inodes annonces dans l enregistrement {}",
                                     ErrCorruptJournal, pairs, i));
    }
    for (uint32_t k = 0; k < pairs; ++k, at += pairLen) {
      // A NodeID repeated within a record keeps its last address.
      e.Inodes[BigEndian::U64(buf, at)] = base::CopyOf(buf.subspan(at + kNodeIDLen, addrLen));
    }
    // Tracks the highest sequence, not the last: 7 followed by 3 leaves the next one at 8.
    if (e.Sequence >= j.nextSeq_) j.nextSeq_ = e.Sequence + 1;
    j.Entries.push_back(std::move(e));
  }
  return j;
}

}  // namespace velmorfs::commit
