/*
 * Turns the bytes of a stream into RPC calls and frames the replies, without touching a socket.
 * Bytes enter Assembler::Ajouter, whole records leave by Suivant, and DecoderAppel splits one into
 * header fields and arguments. A reply is framed either by copying it, with EncodeRecord, or in
 * place, with BeginRecord before the first write and FinishRecord after the last. The remaining
 * functions decide which listen addresses and which peers pass.
 */
#include "nfs/rpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/endian.h"
#include "nfs/errors.h"
#include "nfs/xdr.h"

namespace velmorfs::nfs {

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kCallSize = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kVersionRPC = 2;
}  // namespace

// Alternates between gathering a 4-byte header and copying a fragment's bytes. All progress lives
// in members, so a call may end at any byte and the next one resumes there. The first error is
// kept and returned by every later call.
base::Error Assembler::Ajouter(base::ByteView octets) {
  if (err_) return err_;
  while (!octets.empty()) {
    if (!inFragment_) {
      const size_t n = std::min(octets.size(), sizeof header_ - headerRead_);
      std::copy_n(octets.begin(), n, header_ + headerRead_);
      headerRead_ += n;
      octets = octets.subspan(n);
      if (headerRead_ < sizeof header_) break;
      headerRead_ = 0;
      const uint32_t word = base::BigEndian::U32(header_, 0);
      remaining_ = word & ~kLastFragment;
      dernier_ = (word & kLastFragment) != 0;
      started_ = true;
      // Counted from the header alone, before the bytes arrive. The total was at most kCap and a
      // fragment adds less than 2^31, so the sum cannot wrap.
      total_ += remaining_;
      if (total_ > kCap) {
        err_ = base::Errorf("{}: {} octets accumules", ErrMessageCap, total_);
        return err_;
      }
      inFragment_ = true;
    }
    // Must run in the same pass as the header: for an empty fragment n and remaining_ are both 0,
    // and the record closes even when the header was the last input.
    const size_t n = std::min(octets.size(), remaining_);
    current_.insert(current_.end(), octets.begin(), octets.begin() + static_cast<ptrdiff_t>(n));
    octets = octets.subspan(n);
    remaining_ -= n;
    if (remaining_ > 0) break;
    inFragment_ = false;
    if (dernier_) {
      ready_.push_back(std::move(current_));
      // A moved-from vector has unspecified contents, so it is reset before the next record.
      current_ = {};
      total_ = 0;
      started_ = false;
    }
  }
  return {};
}

std::optional<base::Bytes> Assembler::Suivant() {
  if (ready_.empty()) return std::nullopt;
  base::Bytes b = std::move(ready_.front());
  ready_.pop_front();
  return b;
}

// headerRead_ covers a first header cut short; started_ covers the rest, including the gap between
// two fragments.
bool Assembler::EnCours() const { return started_ || headerRead_ > 0; }

base::Result<base::Bytes> EncodeRecord(base::ByteView reply) {
  // Checking the size first also keeps bit 31 free for the last-fragment mark.
  if (reply.size() > kCap) {
    return base::Fail(base::Errorf("{}: {} octets", ErrMessageCap, reply.size()));
  }
  base::Bytes out;
  out.reserve(4 + reply.size());
  base::BigEndianAppender a(out);
  a.U32(kLastFragment | static_cast<uint32_t>(reply.size()));
  a.Append(reply);
  return out;
}

// A read past the end yields 0 and leaves an error in the reader, so a record cut inside the
// version word is reported as version 0. The later fields are checked together by the single Err()
// test after the verifier.
base::Result<Call> DecoderAppel(base::ByteView record) {
  Lecteur l(record);
  Call a;
  a.Xid = l.Uint32();
  if (const uint32_t type = l.Uint32(); type != kCallSize) {
    return base::Fail(base::MakeError(
        fmt::format("rpc: type de message {}, attendu un appel", type), {ErrMalformedCall}));
  }
  if (const uint32_t v = l.Uint32(); v != kVersionRPC) {
    return base::Fail(
        base::MakeError(fmt::format("rpc: version RPC {}, attendu 2", v), {ErrMalformedCall}));
  }
  a.Programme = l.Uint32();
  a.Version = l.Uint32();
  a.Procedure = l.Uint32();
  for (int i = 0; i < 2; ++i) {  // credential, then verifier
    (void)l.Uint32();
    (void)l.OpaqueVariable();
  }
  if (l.Err()) return base::Fail(base::Errorf("rpc: en-tete illisible: {}", l.Err()));
  const base::ByteView rest = l.RemainingBytes();
  a.Arguments.assign(rest.begin(), rest.end());
  return a;
}

void WriteAcceptedHeader(Ecrivain& e, uint32_t xid, uint32_t status) {
  e.Uint32(xid);
  e.Uint32(kReply);
  e.Uint32(kAccepted);
  e.Uint32(0);  // AUTH_NONE
  e.Uint32(0);
  e.Uint32(status);
}

base::Bytes EncoderReponseAcceptee(uint32_t xid, uint32_t status, base::ByteView body) {
  Ecrivain e;
  WriteAcceptedHeader(e, xid, status);
  e.Opaque(body);
  return std::move(e).Prendre();
}

// Must be the first write into e: FinishRecord patches offset 0 and leaves these 4 bytes out of
// the size.
void BeginRecord(Ecrivain& e) { e.Uint32(0); }

base::Error FinishRecord(Ecrivain& e) {
  const size_t taille = e.Longueur() - 4;
  if (taille > kCap) return base::Errorf("{}: {} octets", ErrMessageCap, taille);
  e.PutUint32At(0, kLastFragment | static_cast<uint32_t>(taille));
  return {};
}

std::string FamilyName(int family) {
  switch (family) {
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    case AF_UNIX:
      return "AF_UNIX";
    default:
      return fmt::format("famille {}", family);
  }
}

namespace {
bool isTCP(const PeerEndpoint& p) { return p.Family == AF_INET || p.Family == AF_INET6; }
}  // namespace

// The family is tested first, since a port means nothing for a Unix socket. Port 1023 passes and
// 1024 is refused.
base::Error VerifierPortSource(const PeerEndpoint& pair) {
  if (!isTCP(pair)) {
    return base::Errorf("{}: adresse de type {}", ErrUnprivilegedPort, FamilyName(pair.Family));
  }
  if (pair.Port >= 1024) return base::Errorf("{}: port {}", ErrUnprivilegedPort, pair.Port);
  return {};
}

std::string DescriptionPort(const PeerEndpoint& pair) {
  return isTCP(pair) ? std::to_string(pair.Port) : "inconnu";
}

base::Result<std::pair<std::string, std::string>> SplitAddress(std::string_view adresse) {
  auto refus = [&](std::string_view motif) {
    return base::Fail(base::MakeError(fmt::format("address {}: {}", adresse, motif), {}));
  };
  std::string_view host, port;
  if (!adresse.empty() && adresse.front() == '[') {
    const size_t fin = adresse.find(']');
    if (fin == std::string_view::npos) return refus("missing ']' in address");
    if (fin + 1 >= adresse.size() || adresse[fin + 1] != ':')
      return refus("missing port in address");
    // For "[::1]:0", fin is 4: the host is the 3 characters after the bracket and the port starts
    // at index 6.
    host = adresse.substr(1, fin - 1);
    port = adresse.substr(fin + 2);
  } else {
    const size_t two = adresse.rfind(':');
    if (two == std::string_view::npos) return refus("missing port in address");
    host = adresse.substr(0, two);
    // The split is at the last colon, so "::1:0" leaves "::1" as host; an IPv6 host without
    // brackets is refused as ambiguous.
    if (host.find(':') != std::string_view::npos) return refus("too many colons in address");
    port = adresse.substr(two + 1);
  }
  return std::pair{std::string(host), std::string(port)};
}

base::Error VerifierAdresseEcoute(std::string_view adresse) {
  auto parts = SplitAddress(adresse);
  if (!parts) return base::Errorf("rpc: adresse d ecoute illisible: {}", parts.error());
  const std::string& host = parts->first;
  bool loop = false;
  in_addr v4{};
  in6_addr v6{};
  // inet_pton reads only numeric literals and resolves no names, so "localhost" and an empty host
  // are refused.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loop = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loop = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  if (!loop) {
    return base::MakeError(
        fmt::format("rpc: ecoute sur {} refusee — boucle locale exclusivement", host),
        {ErrListenRefused});
  }
  return {};
}

}  // namespace velmorfs::nfs
