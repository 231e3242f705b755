#pragma once

// An NFSv4.0 client for tests and benchmarks: ONC RPC calls with an
// AUTH_SYS credential, NULL, a COMPOUND builder and a reader of COMPOUND
// results, and helpers that walk paths, list directories page by page and
// change names. Its XDR is its own, written from RFC 5531 and RFC 7530
// apart from the server's, so that the two cannot share a mistake.
//
// The transport is a function from one call record to its reply record:
// over TCP (Dial) or straight into a server in the same process.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velmorfs::nfs::client {

// A reply that does not decode, or a call the server did not accept.
inline const base::Error ErrReply = base::NewError("client nfs: reponse illisible");
// A COMPOUND whose status is not NFS4_OK; see Reply for the status.
inline const base::Error ErrStatus = base::NewError("client nfs: statut");

struct Horodatage {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Horodatage&) const = default;
};

// Attribute values, read by the bitmap the server returned: an attribute
// the server did not write stays empty.
struct Attributs {
  std::vector<uint32_t> mask;  // the returned bitmap
  std::optional<std::vector<uint32_t>> supported;
  std::optional<uint32_t> type;
  std::optional<uint32_t> fhExpire;
  std::optional<uint64_t> change;
  std::optional<uint64_t> taille;
  std::optional<bool> links, symbolicLinks, namedAttributes, uniqueHandles;
  std::optional<std::pair<uint64_t, uint64_t>> fsid;
  std::optional<uint32_t> bail;
  std::optional<uint32_t> readError;
  std::optional<uint64_t> handle;  // the 8-byte handle as a NodeID
  std::optional<uint64_t> fileid;
  std::optional<uint64_t> maxSize;
  std::optional<uint32_t> maxLinks, maxName;
  std::optional<uint64_t> maxRead, maxWrite;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> linkCount;
  std::optional<Horodatage> acces, creation, modification;
};

struct ChangeInfo {
  bool atomic = false;
  uint64_t avant = 0;
  uint64_t after = 0;
};

struct Stateid {
  uint32_t seqid = 0;
  std::array<uint8_t, 12> other{};
  bool operator==(const Stateid&) const = default;
};

// The lock that refused a LOCK or LOCKT (LOCK4denied).
struct LockDenial {
  uint64_t debut = 0;
  uint64_t longueur = 0;
  uint32_t type = 0;
  uint64_t clientID = 0;
  base::Bytes proprietaire;
};

struct EntryPoint {
  uint64_t cookie = 0;
  std::string nom;
  Attributs attributs;
};

// One operation's result; the fields its operation fills.
struct OpResult {
  uint32_t op = 0;
  uint32_t status = 0;
  base::Bytes handle;                               // GETFH, as sent
  uint32_t supportedAccess = 0, grantedAccess = 0;  // ACCESS
  Attributs attributs;                              // GETATTR
  std::vector<uint32_t> flavours;                   // SECINFO
  std::array<uint8_t, 8> verifier{};                // READDIR; SETCLIENTID's confirmation verifier
  uint64_t clientID = 0;                            // SETCLIENTID
  std::vector<EntryPoint> entrees;                  // READDIR
  bool endOfList = false;                           // READDIR
  std::vector<ChangeInfo> changes;                  // CREATE, REMOVE, RENAME (source, then target)
  std::vector<uint32_t> setAttributes;              // CREATE, OPEN, SETATTR (whatever its status)
  Stateid stateid;                                  // OPEN, OPEN_CONFIRM, CLOSE, LOCK, LOCKU
  uint32_t drapeaux = 0;                            // OPEN's result flags
  uint32_t delegation = 0;                          // OPEN
  bool endOfFile = false;                           // READ
  base::Bytes donnees;                              // READ
  uint32_t compte = 0, stability = 0;  // WRITE (its verifier in `verifier`, as COMMIT's)
  std::optional<LockDenial> refus;     // LOCK, LOCKT refused with DENIED
};

struct Reply {
  uint32_t status = 0;
  std::string tag;
  std::vector<OpResult> results;
};

// An attribute set as a request carries it (fattr4): the bitmap of the
// attribute numbers, then their values, already encoded, in ascending
// number.
struct AttributeSet {
  std::vector<uint32_t> attributes;
  base::Bytes values;
};
// Mode (33) alone, and size (4) then mode.
AttributeSet ModeAttribute(uint32_t mode);
AttributeSet SizeAndModeAttributes(uint64_t size, uint32_t mode);

// Builds the arguments of one COMPOUND, operation by operation.
class Compound {
 public:
  explicit Compound(std::string tag = "") : tag_(std::move(tag)) {}
  Compound& PutRootFH();
  Compound& PutFH(uint64_t nodeID);
  Compound& PutFHRaw(base::ByteView handle);
  Compound& GetFH();
  Compound& SaveFH();
  Compound& RestoreFH();
  Compound& Lookup(std::string_view nom);
  Compound& LookupP();
  Compound& Access(uint32_t bits);
  Compound& Getattr(const std::vector<uint32_t>& attributs);
  Compound& Secinfo(std::string_view nom);
  Compound& Readdir(uint64_t cookie, std::array<uint8_t, 8> verifier, uint32_t directoryBytes,
                    uint32_t maximum, const std::vector<uint32_t>& attributs);
  // CREATE of a directory; `type` other than 2 sends the fields of that type.
  Compound& Create(std::string_view nom, uint32_t type = 2, const AttributeSet& attributs = {});
  Compound& Remove(std::string_view nom);
  Compound& Rename(std::string_view old, std::string_view fresh);
  Compound& SetClientID(const std::array<uint8_t, 8>& verifier, std::string_view identifier);
  Compound& SetClientIDConfirm(uint64_t clientID, const std::array<uint8_t, 8>& verifier);
  Compound& Renew(uint64_t clientID);
  // OPEN; `creation` is the creation mode (0 UNCHECKED, 1 GUARDED, 2
  // EXCLUSIVE), none to open without creating; UNCHECKED and GUARDED send
  // `attributs` as the creation attributes.
  Compound& Open(uint32_t seqid, uint32_t acces, uint32_t refus, uint64_t clientID,
                 std::string_view proprietaire, std::string_view nom,
                 std::optional<uint32_t> creation = std::nullopt, uint32_t claim = 0,
                 const AttributeSet& attributs = {});
  Compound& OpenConfirm(const Stateid& s, uint32_t seqid);
  Compound& Close(uint32_t seqid, const Stateid& s);
  Compound& Read(const Stateid& s, uint64_t offset, uint32_t compte);
  Compound& Write(const Stateid& s, uint64_t offset, uint32_t stability, base::ByteView donnees);
  Compound& Commit(uint64_t offset = 0, uint32_t compte = 0);
  // SETATTR of the attributes named, with their values as encoded bytes.
  Compound& Setattr(const Stateid& s, const std::vector<uint32_t>& attributs,
                    base::ByteView valeurs);
  // LOCK with a new lock owner, then with an existing one's lock stateid.
  Compound& Lock(uint32_t type, uint64_t debut, uint64_t longueur, uint32_t openSeqid,
                 const Stateid& ouverture, uint32_t lockSeqid, uint64_t clientID,
                 std::string_view proprietaire);
  Compound& Lock(uint32_t type, uint64_t debut, uint64_t longueur, const Stateid& verrou,
                 uint32_t lockSeqid);
  Compound& LockT(uint32_t type, uint64_t debut, uint64_t longueur, uint64_t clientID,
                  std::string_view proprietaire);
  Compound& LockU(uint32_t type, uint32_t seqid, const Stateid& verrou, uint64_t debut,
                  uint64_t longueur);
  Compound& ReleaseLockOwner(uint64_t clientID, std::string_view proprietaire);
  // Any operation with its arguments as given.
  Compound& Raw(uint32_t op, base::ByteView arguments);

  // The arguments: tag, minor version, count, operations.
  base::Bytes Arguments(uint32_t minor = 0) const;
  // The same with another count than the operations built.
  base::Bytes ArgumentsWithAccount(uint32_t compte) const;

 private:
  std::string tag_;
  uint32_t count_ = 0;
  base::Bytes ops_;
};

// The bitmap of a list of attribute numbers.
std::vector<uint32_t> MaskOf(const std::vector<uint32_t>& attributs);
// Reads a fattr4 (bitmap then opaque values) by its bitmap.
base::Result<Attributs> DecodeAttributes(base::ByteView fattr, size_t* read = nullptr);
// Reads a COMPOUND result.
base::Result<Reply> DecodeReply(base::ByteView body);

// One call record to its reply record.
using Transport = std::function<base::Result<base::Bytes>(const base::Context&, base::ByteView)>;

inline constexpr base::Duration kClientDelay = std::chrono::seconds(30);

// An open owner as a client keeps it: the seqid its next request sends.
struct OpenOwner {
  uint64_t clientID = 0;
  std::string nom;
  uint32_t seqid = 1;
};

// An open: the file and its current stateid.
struct OpenedFile {
  uint64_t nodeID = 0;
  Stateid stateid;
};

class Client {
 public:
  explicit Client(Transport t) : transport_(std::move(t)) {}

  // Connects over TCP to "host:port", from a reserved source port (below
  // 1024, needs root) when `portReserve`; every exchange waits at most
  // `delay`.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    const std::string& adresse, bool portReserve,
                                                    base::Duration delay = kClientDelay);

  // Sends a call and gives the accept status and body of the reply.
  base::Result<std::pair<uint32_t, base::Bytes>> Call(const base::Context& ctx, uint32_t programme,
                                                      uint32_t version, uint32_t procedure,
                                                      base::ByteView arguments);
  base::Error Null(const base::Context& ctx);
  // The COMPOUND's decoded result, whatever its status.
  base::Result<Reply> Execute(const base::Context& ctx, const Compound& c);
  base::Result<Reply> RunRaw(const base::Context& ctx, base::ByteView arguments);

  // PUTROOTFH, LOOKUP of each component, GETFH, GETATTR; ErrStatus over
  // the failing status when the walk fails.
  base::Result<std::pair<uint64_t, Attributs>> Walk(const base::Context& ctx,
                                                    std::string_view chemin,
                                                    const std::vector<uint32_t>& attributs);
  // Every entry of a directory through as many READDIR as needed.
  base::Result<std::vector<EntryPoint>> Lister(const base::Context& ctx, uint64_t dir,
                                               uint32_t maximum = 8192,
                                               const std::vector<uint32_t>& attributs = {1, 20});
  base::Result<uint64_t> CreateDirectory(const base::Context& ctx, uint64_t parent,
                                         std::string_view nom);
  base::Error RemoveName(const base::Context& ctx, uint64_t parent, std::string_view nom);
  base::Error RenameEntry(const base::Context& ctx, uint64_t source, std::string_view old,
                          uint64_t target, std::string_view fresh);
  // SETCLIENTID then SETCLIENTID_CONFIRM: the confirmed client id.
  base::Result<uint64_t> EstablishClient(const base::Context& ctx, std::string_view identifier,
                                         const std::array<uint8_t, 8>& verifier);
  // OPEN of a name in a directory (created when `creation` says how),
  // confirmed with OPEN_CONFIRM when the server asks.
  base::Result<OpenedFile> OpenFile(const base::Context& ctx, OpenOwner& p, uint64_t dir,
                                    std::string_view nom, uint32_t acces, uint32_t refus = 0,
                                    std::optional<uint32_t> creation = 0);
  base::Error Fermer(const base::Context& ctx, OpenOwner& p, const OpenedFile& o);
  // WRITE in calls of at most `chunk` bytes; the last call's stability.
  base::Result<uint32_t> Ecrire(const base::Context& ctx, const OpenedFile& o, uint64_t offset,
                                base::ByteView donnees, uint32_t stability = 0,
                                size_t chunk = 65536);
  // READ from `offset` until end-of-file, in calls of `chunk` bytes.
  base::Result<base::Bytes> Lire(const base::Context& ctx, const OpenedFile& o, uint64_t offset = 0,
                                 uint32_t chunk = 65536);
  // COMMIT of the file: the write verifier.
  base::Result<std::array<uint8_t, 8>> Validate(const base::Context& ctx, uint64_t nodeID);

 private:
  base::Result<Reply> succeed(const base::Context& ctx, const Compound& c);

  Transport transport_;
  uint32_t xid_ = 0x1000;
};

// The fixed error of a COMPOUND status (made once per status; it wraps
// ErrStatus), and the status an error of the helpers carries.
const base::Error& ErrorFromStatus(uint32_t status);
std::optional<uint32_t> StatusOf(const base::Error& err);

}  // namespace velmorfs::nfs::client
