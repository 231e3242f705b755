/*
 * Implements a small NFSv4.0 client that builds COMPOUND requests, sends them through a supplied
 * transport and decodes the replies strictly. Builder methods append encoded operations to one
 * byte string; Call wraps that in an RPC header, and the reply goes through a cursor that
 * remembers its first failure. Execute hands back whatever status the server gave, while the
 * helpers for files and directories go through succeed, which turns a nonzero status into an
 * error. Those errors live in a table shared by the whole process and guarded by a mutex, so a
 * status can be recovered from an error later.
 */
#include "nfs/client.h"

#include <algorithm>
#include <mutex>

#include "base/thread_annotations.h"

namespace velmorfs::nfs::client {

namespace {

// --- The client's XDR (RFC 4506), kept apart from the server's. ---

class Buffer {
 public:
  Buffer& word(uint32_t v) {
    // Most significant byte first, as XDR requires, whatever the byte order of the host.
    for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(uint8_t(v >> shift));
    return *this;
  }
  Buffer& word64(uint64_t v) { return word(uint32_t(v >> 32)).word(uint32_t(v)); }
  // Padding is computed from the size of the whole buffer, which works because each append leaves
  // it a multiple of 4. Five bytes added to an aligned buffer are followed by three zeros.
  Buffer& fixed(base::ByteView o) {
    b_.insert(b_.end(), o.begin(), o.end());
    while (b_.size() % 4 != 0) b_.push_back(0);
    return *this;
  }
  // The prefix holds the length without padding, so the reader can tell data from filler.
  Buffer& variable(base::ByteView o) { return word(uint32_t(o.size())).fixed(o); }
  Buffer& text(std::string_view s) { return variable(base::AsBytes(s)); }
  Buffer& mask(const std::vector<uint32_t>& words) {
    word(uint32_t(words.size()));
    for (uint32_t m : words) word(m);
    return *this;
  }
  // Gives a reference to the internal bytes: views taken from it last only as long as this Buffer,
  // and appending may invalidate them.
  base::Bytes& octets() { return b_; }

 private:
  base::Bytes b_;
};

// Fails fast: the first short read makes every later read fail too.
class Cursor {
 public:
  // Keeps a view and not a copy, so the bytes must outlive the cursor.
  explicit Cursor(base::ByteView b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t position() const { return p_; }
  base::ByteView rest() const { return b_.subspan(p_); }

  // Gives 0 once a read has failed, a value that may also be real, so callers check ok() before
  // relying on what they read.
  uint32_t word() {
    if (!have(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | b_[p_++];
    return v;
  }
  uint64_t word64() {
    // Read in a statement of its own so that the high half is taken from the stream first.
    const uint64_t high = word();
    return high << 32 | word();
  }
  bool boolean() {
    const uint32_t v = word();
    // XDR allows only 0 and 1 for a boolean; any other value fails the whole decode.
    if (v > 1) ok_ = false;
    return v == 1;
  }
  base::Bytes fixed(size_t n) {
    // The padded length: 5 bytes occupy 8 on the wire. The cursor moves past the padding but only
    // n bytes are returned, and the bounds check comes before the copy is allocated.
    const size_t complete = (n + 3) / 4 * 4;
    if (!have(complete)) return {};
    base::Bytes out(b_.begin() + long(p_), b_.begin() + long(p_ + n));
    p_ += complete;
    return out;
  }
  base::Bytes variable() {
    const uint32_t n = word();
    return ok_ ? fixed(n) : base::Bytes{};
  }
  std::string text() {
    const base::Bytes b = variable();
    return std::string(b.begin(), b.end());
  }
  std::vector<uint32_t> mask() {
    const uint32_t n = word();
    std::vector<uint32_t> words;
    // Caps the count before the loop. The limit is wider than the 8 words the server accepts in a
    // request.
    if (n > 64) ok_ = false;
    for (uint32_t i = 0; ok_ && i < n; ++i) words.push_back(word());
    return words;
  }

 private:
  bool have(size_t n) {
    // p_ moves only after this check passes, so the subtraction cannot go below zero, whereas
    // adding n to p_ could overflow. Once ok_ is false nothing sets it back.
    if (!ok_ || b_.size() - p_ < n) ok_ = false;
    return ok_;
  }
  base::ByteView b_;
  size_t p_ = 0;
  bool ok_ = true;
};

base::Error unreadable(std::string_view what) { return base::Errorf("{}: {}", ErrReply, what); }

Horodatage horodatage(Cursor& c) {
  Horodatage h;
  h.seconds = int64_t(c.word64());
  h.nanos = c.word();
  return h;
}

// Reads the 8 bytes as a big-endian number. A handle of another length yields 0, a value the
// server refuses as a handle.
uint64_t handleToNodeID(const base::Bytes& h) {
  uint64_t v = 0;
  for (uint8_t b : h) v = v << 8 | b;
  return h.size() == 8 ? v : 0;
}

// One attribute's value, by the types of RFC 7530; false for an attribute
// this client does not know (its size is then unknown).
bool readAttribute(uint32_t n, Cursor& c, Attributs& a) {
  // True means the number is known, not that the read succeeded; a short value is recorded in the
  // cursor, which the caller checks after the last attribute.
  switch (n) {
    case 0:
      // This value is itself a bitmap with its own word count, nested inside the opaque.
      a.supported = c.mask();
      return true;
    case 1:
      a.type = c.word();
      return true;
    case 2:
      a.fhExpire = c.word();
      return true;
    case 3:
      a.change = c.word64();
      return true;
    case 4:
      a.taille = c.word64();
      return true;
    case 5:
      a.links = c.boolean();
      return true;
    case 6:
      a.symbolicLinks = c.boolean();
      return true;
    case 7:
      a.namedAttributes = c.boolean();
      return true;
    case 8: {
      // The major half is read first, in its own statement, to follow the wire order.
      const uint64_t major = c.word64();
      a.fsid = std::pair{major, c.word64()};
      return true;
    }
    case 9:
      a.uniqueHandles = c.boolean();
      return true;
    case 10:
      a.bail = c.word();
      return true;
    case 11:
      a.readError = c.word();
      return true;
    case 19:
      a.handle = handleToNodeID(c.variable());
      return true;
    case 20:
      a.fileid = c.word64();
      return true;
    case 27:
      a.maxSize = c.word64();
      return true;
    case 28:
      a.maxLinks = c.word();
      return true;
    case 29:
      a.maxName = c.word();
      return true;
    case 30:
      a.maxRead = c.word64();
      return true;
    case 31:
      a.maxWrite = c.word64();
      return true;
    case 33:
      a.mode = c.word();
      return true;
    case 35:
      a.linkCount = c.word();
      return true;
    case 47:
      a.acces = horodatage(c);
      return true;
    case 50:
      a.creation = horodatage(c);
      return true;
    case 53:
      a.modification = horodatage(c);
      return true;
    default:
      return false;
  }
}

base::Result<Attributs> attributs(Cursor& c) {
  Attributs a;
  a.mask = c.mask();
  const base::Bytes valeurs = c.variable();
  if (!c.ok()) return base::Fail(unreadable("attributs tronques"));
  // The values get a cursor of their own, bounded by the opaque, so a bad value cannot run on into
  // the next result of the reply.
  Cursor v(valeurs);
  // Ascending bit order is also the order of the values, which carry no numbers of their own.
  for (size_t word = 0; word < a.mask.size(); ++word) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((a.mask[word] >> bit & 1) == 0) continue;
      const uint32_t n = uint32_t(word * 32 + bit);
      // An unknown attribute ends the decode: without its size, the start of the next value cannot
      // be found.
      if (!readAttribute(n, v, a))
        return base::Fail(unreadable(fmt::format("attribut {} inconnu", n)));
    }
  }
  // Both conditions matter: a short opaque fails the cursor, and a long one leaves bytes behind, a
  // sign that bitmap and values disagree.
  if (!v.ok() || !v.rest().empty()) return base::Fail(unreadable("valeurs d attributs"));
  return a;
}

Stateid stateid(Cursor& c) {
  Stateid s;
  s.seqid = c.word();
  const base::Bytes o = c.fixed(s.other.size());
  // On failure fixed() returns an empty vector, so the copy is skipped and the field keeps its
  // initial value.
  if (c.ok()) std::copy(o.begin(), o.end(), s.other.begin());
  return s;
}

// Returns the buffer it was given so that calls can be chained; the sequence id and the opaque
// part go out without any length prefix.
Buffer& writeStateid(Buffer& t, const Stateid& s) { return t.word(s.seqid).fixed(s.other); }

// The conflicting lock as described in a DENIED answer: offset, length, type, then the owner as
// client id and opaque name.
LockDenial refus(Cursor& c) {
  LockDenial r;
  r.debut = c.word64();
  r.longueur = c.word64();
  r.type = c.word();
  r.clientID = c.word64();
  r.proprietaire = c.variable();
  return r;
}

void verifier(Cursor& c, std::array<uint8_t, 8>& v) {
  const base::Bytes b = c.fixed(8);
  if (c.ok()) std::copy(b.begin(), b.end(), v.begin());
}

ChangeInfo changeInfo(Cursor& c) {
  ChangeInfo ci;
  ci.atomic = c.boolean();
  ci.avant = c.word64();
  ci.after = c.word64();
  return ci;
}

// The body of a successful result (or a described refusal), by operation.
base::Error body(Cursor& c, OpResult& r) {
  // Status 10010 is DENIED, and operations 12 and 13 are LOCK and LOCKT. This is tested ahead of
  // the switch because the cases below decode the body of a success: a stateid for LOCK, nothing
  // for LOCKT.
  if ((r.op == 12 || r.op == 13) && r.status == 10010) {
    r.refus = refus(c);
    return c.ok() ? base::Error() : unreadable("corps de DENIED");
  }
  // The numbers are those the builder methods pass to Raw. An operation without a result body
  // still needs its case, or it would end in the default error.
  switch (r.op) {
    case 20:
      r.stateid = stateid(c);
      break;
    case 39:
      break;
    case 5:
      verifier(c, r.verifier);
      break;
    case 4:
    case 12:
    case 14:
      r.stateid = stateid(c);
      break;
    case 13:
      break;
    case 18:
      r.stateid = stateid(c);
      r.changes.push_back(changeInfo(c));
      r.drapeaux = c.word();
      r.setAttributes = c.mask();
      r.delegation = c.word();
      // A granted delegation would be followed by fields that aren't decoded here, and the
      // remaining results would be read from the wrong place, so it is reported as an error.
      if (r.delegation != 0) return unreadable("delegation");
      break;
    case 25:
      r.endOfFile = c.boolean();
      r.donnees = c.variable();
      break;
    case 34:
      r.setAttributes = c.mask();
      break;
    case 38:
      r.compte = c.word();
      r.stability = c.word();
      verifier(c, r.verifier);
      break;
    case 3:
      r.supportedAccess = c.word();
      r.grantedAccess = c.word();
      break;
    case 6:
      r.changes.push_back(changeInfo(c));
      r.setAttributes = c.mask();
      break;
    case 9: {
      VELMORFS_ASSIGN_OR_RETURN(r.attributs, attributs(c));
      break;
    }
    case 10:
      // Kept as raw bytes; callers convert it with handleToNodeID when they need the number.
      r.handle = c.variable();
      break;
    case 15:
    case 16:
    case 22:
    case 24:
    case 31:
    case 32:
      break;
    case 26: {
      const base::Bytes v = c.fixed(8);
      if (c.ok()) std::copy(v.begin(), v.end(), r.verifier.begin());
      // Entries form a linked list in XDR: a true precedes each one and a false ends the list,
      // after which comes the end-of-directory flag. A failed read also yields false, so truncated
      // input ends the loop.
      while (c.ok() && c.boolean()) {
        EntryPoint e;
        e.cookie = c.word64();
        e.nom = c.text();
        VELMORFS_ASSIGN_OR_RETURN(e.attributs, attributs(c));
        r.entrees.push_back(std::move(e));
      }
      r.endOfList = c.boolean();
      break;
    }
    case 28:
      r.changes.push_back(changeInfo(c));
      break;
    case 29:
      // RENAME reports two changes, first for the source directory and then for the target.
      r.changes.push_back(changeInfo(c));
      r.changes.push_back(changeInfo(c));
      break;
    case 30:
    case 36:
      break;
    case 35: {
      r.clientID = c.word64();
      const base::Bytes v = c.fixed(8);
      if (c.ok()) std::copy(v.begin(), v.end(), r.verifier.begin());
      break;
    }
    case 33: {
      const uint32_t n = c.word();
      // The count comes from the wire; testing ok() on each turn stops the loop as soon as the
      // bytes run out.
      for (uint32_t i = 0; c.ok() && i < n; ++i) {
        r.flavours.push_back(c.word());
        // Flavour 6 carries further fields after its number, which this decoder doesn't read, so
        // going on would misplace everything behind it.
        if (r.flavours.back() == 6) return unreadable("RPCSEC_GSS");
      }
      break;
    }
    default:
      return unreadable(fmt::format("resultat de l operation {}", r.op));
  }
  return c.ok() ? base::Error() : unreadable(fmt::format("corps de l operation {}", r.op));
}

}  // namespace

// Order and duplicates in the list don't matter: {33, 4} and {4, 33, 4} both give {0x10, 2}. An
// empty list gives no words at all.
std::vector<uint32_t> MaskOf(const std::vector<uint32_t>& attributs) {
  std::vector<uint32_t> words;
  for (uint32_t n : attributs) {
    if (words.size() <= n / 32) words.resize(n / 32 + 1);
    words[n / 32] |= 1u << (n % 32);
  }
  return words;
}

base::Result<Attributs> DecodeAttributes(base::ByteView fattr, size_t* read) {
  Cursor c(fattr);
  VELMORFS_ASSIGN_OR_RETURN(Attributs a, attributs(c));
  // Written only on success. Bytes after the attribute set are permitted here, and the position
  // tells the caller where they start.
  if (read != nullptr) *read = c.position();
  return a;
}

base::Result<Reply> DecodeReply(base::ByteView octets) {
  Cursor c(octets);
  Reply r;
  r.status = c.word();
  r.tag = c.text();
  const uint32_t n = c.word();
  if (!c.ok()) return base::Fail(unreadable("en-tete COMPOUND"));
  // Nothing is reserved from the announced count; a count larger than the data ends in the
  // truncation error below.
  for (uint32_t i = 0; i < n; ++i) {
    OpResult res;
    res.op = c.word();
    res.status = c.word();
    if (!c.ok()) return base::Fail(unreadable("resultat tronque"));
    // SETATTR's bitmap follows every status; LOCK and LOCKT describe DENIED.
    const bool described = res.op == 34 || (res.status == 10010 && (res.op == 12 || res.op == 13));
    // A failed operation normally has no body, so decoding one would swallow the start of the next
    // result.
    if (res.status == 0 || described) VELMORFS_TRY(body(c, res));
    r.results.push_back(std::move(res));
  }
  // A reply must end with its last result; leftover bytes mean that some body was decoded too
  // short.
  if (!c.rest().empty()) return base::Fail(unreadable("octets en trop"));
  return r;
}

// --- The builder ---

Compound& Compound::PutRootFH() { return Raw(24, {}); }
Compound& Compound::PutFH(uint64_t nodeID) {
  Buffer h;
  h.word64(nodeID);
  return PutFHRaw(h.octets());
}
// Takes the handle bytes as they are, of any length, so a malformed handle can be sent as easily
// as a valid one.
Compound& Compound::PutFHRaw(base::ByteView handle) {
  Buffer t;
  return Raw(22, t.variable(handle).octets());
}
Compound& Compound::GetFH() { return Raw(10, {}); }
Compound& Compound::SaveFH() { return Raw(32, {}); }
Compound& Compound::RestoreFH() { return Raw(31, {}); }
Compound& Compound::Lookup(std::string_view nom) {
  Buffer t;
  return Raw(15, t.text(nom).octets());
}
Compound& Compound::LookupP() { return Raw(16, {}); }
Compound& Compound::Access(uint32_t bits) {
  Buffer t;
  return Raw(3, t.word(bits).octets());
}
Compound& Compound::Getattr(const std::vector<uint32_t>& a) {
  Buffer t;
  return Raw(9, t.mask(MaskOf(a)).octets());
}
Compound& Compound::Secinfo(std::string_view nom) {
  Buffer t;
  return Raw(33, t.text(nom).octets());
}
// To continue a listing, pass the cookie of the last entry received and the verifier of that page;
// the first page uses zero for both.
Compound& Compound::Readdir(uint64_t cookie, std::array<uint8_t, 8> v, uint32_t directoryBytes,
                            uint32_t maximum, const std::vector<uint32_t>& a) {
  Buffer t;
  t.word64(cookie).fixed(v).word(directoryBytes).word(maximum).mask(MaskOf(a));
  return Raw(26, t.octets());
}
AttributeSet ModeAttribute(uint32_t mode) {
  Buffer t;
  // The number and its encoded value travel together, so the bitmap and the values built from them
  // agree.
  return {{33}, std::move(t.word(mode).octets())};
}
AttributeSet SizeAndModeAttributes(uint64_t size, uint32_t mode) {
  Buffer t;
  // Size comes before mode because the values must follow ascending attribute numbers, 4 then 33.
  // MaskOf would accept either order, but the values would then be misread.
  return {{4, 33}, std::move(t.word64(size).word(mode).octets())};
}
Compound& Compound::Create(std::string_view nom, uint32_t type, const AttributeSet& attributs) {
  Buffer t;
  // Types 3, 4 and 5 carry extra data between the type and the name, so the two conditional writes
  // must stay in this position.
  t.word(type);
  if (type == 5) t.text("cible");                 // a link's text
  if (type == 3 || type == 4) t.word(1).word(2);  // a device's numbers
  t.text(nom).mask(MaskOf(attributs.attributes)).variable(attributs.values);
  return Raw(6, t.octets());
}
Compound& Compound::Remove(std::string_view nom) {
  Buffer t;
  return Raw(28, t.text(nom).octets());
}
Compound& Compound::Rename(std::string_view old, std::string_view fresh) {
  Buffer t;
  return Raw(29, t.text(old).text(fresh).octets());
}
Compound& Compound::SetClientID(const std::array<uint8_t, 8>& verifier,
                                std::string_view identifier) {
  Buffer t;
  t.fixed(verifier).text(identifier);
  t.word(0x40000000).text("tcp").text("127.0.0.1.3.255").word(1);  // a callback never used
  return Raw(35, t.octets());
}
Compound& Compound::SetClientIDConfirm(uint64_t clientID, const std::array<uint8_t, 8>& verifier) {
  Buffer t;
  return Raw(36, t.word64(clientID).fixed(verifier).octets());
}
Compound& Compound::Renew(uint64_t clientID) {
  Buffer t;
  return Raw(30, t.word64(clientID).octets());
}
// The arguments form nested unions: the create part depends on whether a creation mode is given,
// and the claim comes after it.
Compound& Compound::Open(uint32_t seqid, uint32_t acces, uint32_t refus, uint64_t clientID,
                         std::string_view proprietaire, std::string_view nom,
                         std::optional<uint32_t> creation, uint32_t claim,
                         const AttributeSet& attributs) {
  Buffer t;
  t.word(seqid).word(acces).word(refus).word64(clientID).text(proprietaire);
  if (creation) {
    t.word(1).word(*creation);
    // Mode 2 is exclusive creation, which carries an 8-byte verifier in place of attributes; any
    // attributes passed in are then ignored. The verifier is constant, so repeating the request
    // looks like a retransmission of the same creation.
    if (*creation == 2) {
      t.fixed(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
    } else {
      t.mask(MaskOf(attributs.attributes)).variable(attributs.values);
    }
  } else {
    // 0 means open without creating, and nothing further belongs to this part.
    t.word(0);
  }
  t.word(claim).text(nom);
  return Raw(18, t.octets());
}
Compound& Compound::OpenConfirm(const Stateid& s, uint32_t seqid) {
  Buffer t;
  // The stateid precedes the sequence id here, while CLOSE takes them the other way round.
  return Raw(20, writeStateid(t, s).word(seqid).octets());
}
Compound& Compound::Close(uint32_t seqid, const Stateid& s) {
  Buffer t;
  return Raw(4, writeStateid(t.word(seqid), s).octets());
}
Compound& Compound::Read(const Stateid& s, uint64_t offset, uint32_t compte) {
  Buffer t;
  return Raw(25, writeStateid(t, s).word64(offset).word(compte).octets());
}
Compound& Compound::Write(const Stateid& s, uint64_t offset, uint32_t stability,
                          base::ByteView donnees) {
  Buffer t;
  return Raw(38, writeStateid(t, s).word64(offset).word(stability).variable(donnees).octets());
}
Compound& Compound::Commit(uint64_t offset, uint32_t compte) {
  Buffer t;
  return Raw(5, t.word64(offset).word(compte).octets());
}
Compound& Compound::Setattr(const Stateid& s, const std::vector<uint32_t>& a,
                            base::ByteView valeurs) {
  Buffer t;
  return Raw(34, writeStateid(t, s).mask(MaskOf(a)).variable(valeurs).octets());
}
Compound& Compound::Lock(uint32_t type, uint64_t debut, uint64_t longueur, uint32_t openSeqid,
                         const Stateid& ouverture, uint32_t lockSeqid, uint64_t clientID,
                         std::string_view proprietaire) {
  Buffer t;
  // The 0 after the type says that this is not a reclaim. The 1 after the length announces a new
  // lock owner, introduced through the open's sequence id and stateid.
  t.word(type).word(0).word64(debut).word64(longueur).word(1).word(openSeqid);
  writeStateid(t, ouverture).word(lockSeqid).word64(clientID).text(proprietaire);
  return Raw(12, t.octets());
}
Compound& Compound::Lock(uint32_t type, uint64_t debut, uint64_t longueur, const Stateid& verrou,
                         uint32_t lockSeqid) {
  Buffer t;
  // The final 0 selects the existing-owner form: only the lock's own stateid and sequence id
  // follow, with no open stateid or owner name.
  t.word(type).word(0).word64(debut).word64(longueur).word(0);
  return Raw(12, writeStateid(t, verrou).word(lockSeqid).octets());
}
Compound& Compound::LockT(uint32_t type, uint64_t debut, uint64_t longueur, uint64_t clientID,
                          std::string_view proprietaire) {
  // A test for a conflict takes no stateid; the client id and owner name say who is asking, and no
  // lock results.
  Buffer t;
  return Raw(
      13, t.word(type).word64(debut).word64(longueur).word64(clientID).text(proprietaire).octets());
}
Compound& Compound::LockU(uint32_t type, uint32_t seqid, const Stateid& verrou, uint64_t debut,
                          uint64_t longueur) {
  Buffer t;
  return Raw(
      14, writeStateid(t.word(type).word(seqid), verrou).word64(debut).word64(longueur).octets());
}
Compound& Compound::ReleaseLockOwner(uint64_t clientID, std::string_view proprietaire) {
  Buffer t;
  return Raw(39, t.word64(clientID).text(proprietaire).octets());
}
// The single place where operations enter the request, so the count matches the number of calls.
// The arguments must already be encoded: they are appended without a length, and a size that isn't
// a multiple of 4 would be padded with zeros.
Compound& Compound::Raw(uint32_t number, base::ByteView arguments) {
  Buffer t;
  t.word(number).fixed(arguments);
  ops_.insert(ops_.end(), t.octets().begin(), t.octets().end());
  ++count_;
  return *this;
}

base::Bytes Compound::ArgumentsWithAccount(uint32_t compte) const {
  Buffer t;
  // The caller's count replaces the real one, which makes it possible to announce more or fewer
  // operations than the request holds. The minor version is fixed at 0.
  t.text(tag_).word(0).word(compte);
  t.octets().insert(t.octets().end(), ops_.begin(), ops_.end());
  // octets() returns a reference, so without the move the bytes would be copied on return.
  return std::move(t.octets());
}

base::Bytes Compound::Arguments(uint32_t minor) const {
  Buffer t;
  t.text(tag_).word(minor).word(count_);
  t.octets().insert(t.octets().end(), ops_.begin(), ops_.end());
  return std::move(t.octets());
}

// --- Calls ---

base::Result<std::pair<uint32_t, base::Bytes>> Client::Call(const base::Context& ctx,
                                                            uint32_t programme, uint32_t version,
                                                            uint32_t procedure,
                                                            base::ByteView arguments) {
  // A new number per call, compared with the reply's below so that an answer to another call isn't
  // accepted.
  const uint32_t xid = ++xid_;
  Buffer cred;
  cred.word(0).text("velmorfs-test").word(0).word(0).word(0);  // stamp, machine, uid, gid, no
                                                               // groups
  Buffer t;
  // Transaction id, 0 for a call, RPC version 2, then the target program, version and procedure.
  t.word(xid).word(0).word(2).word(programme).word(version).word(procedure);
  t.word(1).variable(cred.octets());  // AUTH_SYS
  t.word(0).word(0);                  // null verifier
  // The arguments are already aligned XDR, so they are appended as they stand, with no length in
  // front.
  t.octets().insert(t.octets().end(), arguments.begin(), arguments.end());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes reply, transport_(ctx, t.octets()));

  Cursor c(reply);
  const uint32_t x = c.word();
  const uint32_t type = c.word();
  const uint32_t etat = c.word();
  if (!c.ok() || x != xid || type != 1) return base::Fail(unreadable("en-tete de reponse"));
  // A nonzero state means the server denied the call at the RPC level, in which case the body has
  // a different layout from the one read below.
  if (etat != 0) return base::Fail(unreadable(fmt::format("appel refuse, etat {}", etat)));
  (void)c.word();
  (void)c.variable();  // verifier
  const uint32_t accepted = c.word();
  if (!c.ok()) return base::Fail(unreadable("reponse acceptee tronquee"));
  const base::ByteView rest = c.rest();
  // The acceptance status is handed on without being judged; Null and RunRaw each require 0. The
  // rest is copied because the reply buffer ends with this function.
  return std::pair{accepted, base::Bytes(rest.begin(), rest.end())};
}

base::Error Client::Null(const base::Context& ctx) {
  VELMORFS_ASSIGN_OR_RETURN(auto r, Call(ctx, 100003, 4, 0, {}));
  // Procedure 0 has no result, so any byte after the header counts as an error.
  if (r.first != 0 || !r.second.empty()) return unreadable("NULL");
  return {};
}

base::Result<Reply> Client::RunRaw(const base::Context& ctx, base::ByteView arguments) {
  VELMORFS_ASSIGN_OR_RETURN(auto r, Call(ctx, 100003, 4, 1, arguments));
  if (r.first != 0)
    return base::Fail(unreadable(fmt::format("COMPOUND, etat d acceptation {}", r.first)));
  return DecodeReply(r.second);
}

base::Result<Reply> Client::Execute(const base::Context& ctx, const Compound& c) {
  // Gives no opinion on the NFS status: an Ok result may hold a failed compound, which suits
  // callers that want to examine the failure.
  return RunRaw(ctx, c.Arguments());
}

namespace {
std::mutex muStatuses;  // guards statuses(); leaf
// The map is created on first use inside the function, so it doesn't depend on the initialization
// order of other globals.
std::map<uint32_t, base::Error>& statuses() VELMORFS_REQUIRES(muStatuses) {
  static std::map<uint32_t, base::Error> m;
  return m;
}
}  // namespace

const base::Error& ErrorFromStatus(uint32_t status) {
  std::scoped_lock lock(muStatuses);
  // One error object exists per status and is created on first request. Returning a reference
  // after the lock is released works because map nodes don't move on insertion and no entry is
  // erased.
  auto [it, fresh] = statuses().try_emplace(status);
  if (fresh) it->second = base::Errorf("{} {}", ErrStatus, status);
  return it->second;
}

std::optional<uint32_t> StatusOf(const base::Error& err) {
  std::scoped_lock lock(muStatuses);
  // Only statuses already given to ErrorFromStatus are in the map, so an error made any other way
  // yields nullopt.
  for (const auto& [status, e] : statuses()) {
    if (base::Is(err, e)) return status;
  }
  return std::nullopt;
}

base::Result<Reply> Client::succeed(const base::Context& ctx, const Compound& c) {
  VELMORFS_ASSIGN_OR_RETURN(Reply r, Execute(ctx, c));
  // A COMPOUND stops at its first failing operation and takes that operation's status, so 0 here
  // means they all succeeded. On failure the partial results are dropped.
  if (r.status != 0) return base::Fail(ErrorFromStatus(r.status));
  return r;
}

base::Result<std::pair<uint64_t, Attributs>> Client::Walk(const base::Context& ctx,
                                                          std::string_view chemin,
                                                          const std::vector<uint32_t>& a) {
  Compound c;
  c.PutRootFH();
  while (!chemin.empty()) {
    const size_t bar = chemin.find('/');
    const std::string_view nom = chemin.substr(0, bar);
    // Empty components are skipped, so "/a//b/" gives two lookups, a and b, and an empty path
    // resolves to the root itself.
    if (!nom.empty()) c.Lookup(nom);
    chemin = bar == std::string_view::npos ? std::string_view() : chemin.substr(bar + 1);
  }
  c.GetFH().Getattr(a);
  VELMORFS_ASSIGN_OR_RETURN(Reply r, succeed(ctx, c));
  // GETFH and GETATTR were added last, so they are found by counting from the end, whatever the
  // number of lookups before them.
  const OpResult& fh = r.results[r.results.size() - 2];
  return std::pair{handleToNodeID(fh.handle), r.results.back().attributs};
}

base::Result<std::vector<EntryPoint>> Client::Lister(const base::Context& ctx, uint64_t dir,
                                                     uint32_t maximum,
                                                     const std::vector<uint32_t>& a) {
  std::vector<EntryPoint> all;
  uint64_t cookie = 0;
  std::array<uint8_t, 8> verifier{};
  for (;;) {
    VELMORFS_ASSIGN_OR_RETURN(
        Reply r, succeed(ctx, Compound().PutFH(dir).Readdir(cookie, verifier, 0, maximum, a)));
    OpResult& page = r.results.back();
    // The next request must return this verifier with the cookie, which lets the server detect
    // that the cookie is no longer valid.
    verifier = page.verifier;
    for (EntryPoint& e : page.entrees) {
      // After the loop the cookie is that of the page's last entry, where the next page resumes.
      cookie = e.cookie;
      all.push_back(std::move(e));
    }
    if (page.endOfList) return all;
    // An empty page that doesn't announce the end would leave the cookie unchanged, and the same
    // request would repeat forever.
    if (page.entrees.empty()) return base::Fail(unreadable("page vide avant la fin"));
  }
}

base::Result<uint64_t> Client::CreateDirectory(const base::Context& ctx, uint64_t parent,
                                               std::string_view nom) {
  // CREATE makes the new directory the current filehandle, so GETFH returns the child and not the
  // parent.
  VELMORFS_ASSIGN_OR_RETURN(Reply r, succeed(ctx, Compound().PutFH(parent).Create(nom).GetFH()));
  return handleToNodeID(r.results.back().handle);
}

base::Result<uint64_t> Client::EstablishClient(const base::Context& ctx,
                                               std::string_view identifier,
                                               const std::array<uint8_t, 8>& verifier) {
  VELMORFS_ASSIGN_OR_RETURN(Reply r, succeed(ctx, Compound().SetClientID(verifier, identifier)));
  const OpResult res = r.results.back();
  // A client id counts only after confirmation. The verifier sent back is the one from the
  // server's reply, not the one the caller supplied.
  if (base::Error err = base::internal::asError(
          succeed(ctx, Compound().SetClientIDConfirm(res.clientID, res.verifier)))) {
    return base::Fail(std::move(err));
  }
  return res.clientID;
}

base::Error Client::RemoveName(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  return base::internal::asError(succeed(ctx, Compound().PutFH(parent).Remove(nom)));
}

base::Error Client::RenameEntry(const base::Context& ctx, uint64_t source, std::string_view old,
                                uint64_t target, std::string_view fresh) {
  return base::internal::asError(
      succeed(ctx, Compound().PutFH(source).SaveFH().PutFH(target).Rename(old, fresh)));
}

base::Result<OpenedFile> Client::OpenFile(const base::Context& ctx, OpenOwner& p, uint64_t dir,
                                          std::string_view nom, uint32_t acces, uint32_t refus,
                                          std::optional<uint32_t> creation) {
  // The owner's sequence number advances before the call and isn't restored when the call fails.
  // Calls for one owner must therefore run one after the other.
  const uint32_t seqid = p.seqid++;
  VELMORFS_ASSIGN_OR_RETURN(
      Reply r, succeed(ctx, Compound()
                                .PutFH(dir)
                                .Open(seqid, acces, refus, p.clientID, p.nom, nom, creation)
                                .GetFH()));
  // Results follow the request order: 0 is PUTFH, 1 is OPEN and 2 is GETFH, which sees the opened
  // file as the current one.
  OpenedFile o{handleToNodeID(r.results[2].handle), r.results[1].stateid};
  // Bit 2 of the flags asks for confirmation, as for an owner the server hasn't seen before. It
  // uses the next sequence number, and the stateid it returns replaces the one from OPEN.
  if ((r.results[1].drapeaux & 2) != 0) {
    VELMORFS_ASSIGN_OR_RETURN(
        Reply c, succeed(ctx, Compound().PutFH(o.nodeID).OpenConfirm(o.stateid, p.seqid++)));
    o.stateid = c.results[1].stateid;
  }
  return o;
}

base::Error Client::Fermer(const base::Context& ctx, OpenOwner& p, const OpenedFile& o) {
  return base::internal::asError(
      succeed(ctx, Compound().PutFH(o.nodeID).Close(p.seqid++, o.stateid)));
}

base::Result<uint32_t> Client::Ecrire(const base::Context& ctx, const OpenedFile& o,
                                      uint64_t offset, base::ByteView donnees, uint32_t stability,
                                      size_t chunk) {
  // Empty data sends no request and returns this 0. Otherwise the result is the stability of the
  // last write only, even if earlier chunks were answered differently.
  uint32_t last = 0;
  for (size_t done = 0; done < donnees.size();) {
    const base::ByteView part = donnees.subspan(done, std::min(chunk, donnees.size() - done));
    VELMORFS_ASSIGN_OR_RETURN(
        Reply r,
        succeed(ctx, Compound().PutFH(o.nodeID).Write(o.stateid, offset + done, stability, part)));
    const OpResult& w = r.results.back();
    if (w.compte == 0) return base::Fail(unreadable("WRITE de 0 octet"));
    // Advances by what the server accepted, not by what was sent: if 100 of 300 bytes are taken,
    // the next request starts 100 further on.
    done += w.compte;
    last = w.stability;
  }
  return last;
}

base::Result<base::Bytes> Client::Lire(const base::Context& ctx, const OpenedFile& o,
                                       uint64_t offset, uint32_t chunk) {
  base::Bytes tout;
  for (;;) {
    // The bytes gathered so far double as the position, so a short read is simply continued from
    // where it stopped.
    VELMORFS_ASSIGN_OR_RETURN(Reply r, succeed(ctx, Compound().PutFH(o.nodeID).Read(
                                                        o.stateid, offset + tout.size(), chunk)));
    const OpResult& lu = r.results.back();
    tout.insert(tout.end(), lu.donnees.begin(), lu.donnees.end());
    // The end-of-file flag decides, not a short read. Data that arrives together with the flag has
    // already been appended.
    if (lu.endOfFile) return tout;
    if (lu.donnees.empty()) return base::Fail(unreadable("READ vide avant la fin"));
  }
}

base::Result<std::array<uint8_t, 8>> Client::Validate(const base::Context& ctx, uint64_t nodeID) {
  VELMORFS_ASSIGN_OR_RETURN(Reply r, succeed(ctx, Compound().PutFH(nodeID).Commit()));
  // Comparing this verifier with the one from an earlier WRITE shows whether the server restarted
  // in between and may have lost unstable data.
  return r.results.back().verifier;
}

}  // namespace velmorfs::nfs::client
