#pragma once

// ONC RPC (RFC 5531) over TCP, without I/O: record marking, the call header,
// the accepted reply, and the transport's two access rules (a loopback
// listen address, a reserved source port).
//
// Record marking: each fragment is a 4-byte big-endian header, bit 31 set
// on the last fragment of a record, the low 31 bits its length.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

inline constexpr uint32_t kProgrammeNFS = 100003;
inline constexpr uint32_t kVersionNFS = 4;
inline constexpr uint32_t kProcNull = 0;
inline constexpr uint32_t kProcCompound = 1;

// Accept statuses of an accepted reply.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kProgUnavail = 1;
inline constexpr uint32_t kProgMismatch = 2;
inline constexpr uint32_t kProcUnavail = 3;

// Gathers records from the bytes of a stream as they arrive. The running
// size of a record is checked against 1 MiB as soon as a fragment's header
// is in, before its bytes are awaited.
class Assembler {
 public:
  // Takes bytes of the stream. Records completed before a failure stay
  // available from Suivant; after a failure the stream is unusable.
  base::Error Ajouter(base::ByteView octets);
  // The next complete record, oldest first.
  std::optional<base::Bytes> Suivant();
  // Whether a record has begun and is not complete: the stream ending now
  // ends it in the middle of a record.
  bool EnCours() const;

 private:
  base::Error err_;
  uint8_t header_[4] = {};
  size_t headerRead_ = 0;  // header bytes gathered (0..3)
  size_t remaining_ = 0;   // bytes of the current fragment still to come
  bool inFragment_ = false;
  bool dernier_ = false;  // the current fragment ends its record
  bool started_ = false;  // a header of the current record was read
  size_t total_ = 0;      // the current record's size so far, headers aside
  base::Bytes current_;
  std::deque<base::Bytes> ready_;
};

// A reply framed as one last fragment; a reply above 1 MiB is refused.
base::Result<base::Bytes> EncodeRecord(base::ByteView reply);

struct Call {
  uint32_t Xid = 0;
  uint32_t Programme = 0;
  uint32_t Version = 0;
  uint32_t Procedure = 0;
  base::Bytes Arguments;  // what follows the verifier
};

// Decodes and checks a call header; credential and verifier are skipped,
// whatever their flavour.
base::Result<Call> DecoderAppel(base::ByteView record);

// xid, REPLY, MSG_ACCEPTED, the null verifier, the accept status, then the
// body padded to a multiple of 4.
base::Bytes EncoderReponseAcceptee(uint32_t xid, uint32_t status, base::ByteView body);
// The words of an accepted reply before its body.
void WriteAcceptedHeader(Ecrivain& e, uint32_t xid, uint32_t status);
// A record built in place: its marking word first, the reply written after
// it, then FinishRecord sets the word, or refuses a reply above 1 MiB as
// EncodeRecord does.
void BeginRecord(Ecrivain& e);
base::Error FinishRecord(Ecrivain& e);

// A peer as the socket layer saw it: its address family (AF_INET,
// AF_INET6, AF_UNIX...) and, for TCP, its port.
struct PeerEndpoint {
  int Family = 0;
  uint16_t Port = 0;
};

// Passes a TCP peer whose source port is below 1024.
base::Error VerifierPortSource(const PeerEndpoint& pair);
// Passes "host:port" whose host is a loopback IP literal (127.0.0.0/8 or
// ::1, IPv6 in brackets).
base::Error VerifierAdresseEcoute(std::string_view adresse);
// The port of a TCP peer in decimal, else "inconnu".
std::string DescriptionPort(const PeerEndpoint& pair);
// The family's name, as refusals print it.
std::string FamilyName(int family);

// Host and port of "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view adresse);

}  // namespace velmorfs::nfs
