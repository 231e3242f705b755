// An NTLM AUTHENTICATE message checked against the challenge of the
// published NTLMv2 example exchange (server challenge 0123456789abcdef,
// account User / Password). A message the server accepts yields a 16-byte
// session key and names the account; a refused one leaves no key behind.

#include <algorithm>
#include <bit>
#include <cctype>
#include <initializer_list>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endian.h"
#include "fuzz.h"
#include "smb/ntlm/ntlm.h"
#include "testing/given_random.h"

namespace velmorfs::fuzz {
namespace {

using base::Bytes;

constexpr uint8_t kDefiServeur[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Bytes kNegociation = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x35, 0x82, 0x88, 0xE0};

Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes hex(std::string_view h) { return base::ParseHex(h).value_or(Bytes{}); }

// The example's NTLMv2 response: its proof, then the client's blob (time 0,
// client challenge aa×8, the server's AV pairs).
Bytes reponseExemple() {
  return cat({hex("68cd0ab851e51c96aabc927bebef6a1c"),
              {1, 1, 0, 0, 0, 0, 0, 0},
              Bytes(8, 0),
              Bytes(8, 0xAA),
              Bytes(4, 0),
              {2, 0, 12, 0},
              utf16("Domain"),
              {1, 0, 12, 0},
              utf16("Server"),
              {0, 0, 0, 0},
              Bytes(4, 0)});
}

// The 64-byte head with its six field references, then the fields in order.
Bytes authentification(const Bytes& cleChiffree) {
  const Bytes champs[] = {Bytes(24, 0),     reponseExemple(),     utf16("Domain"),
                          utf16("User"),    utf16("COMPUTER"),    cleChiffree};
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  base::Appender<std::endian::little> a(m);
  a.U32(3);
  uint32_t offset = 64;
  for (const Bytes& f : champs) {
    a.U16(static_cast<uint16_t>(f.size()));
    a.U16(static_cast<uint16_t>(f.size()));
    a.U32(offset);
    offset += static_cast<uint32_t>(f.size());
  }
  a.U32(0xE2888215);
  for (const Bytes& f : champs) m.insert(m.end(), f.begin(), f.end());
  return m;
}

}  // namespace

std::vector<Seed> Seeds() {
  return {
      {"key-exchange", authentification(hex("c5dad2544fc9799094ce1ce90bc9d03e"))},
      {"no-key-exchange", authentification({})},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  static base::ManualClock horloge;
  testing::GivenRandom alea(base::Bytes(std::begin(fuzz::kDefiServeur), std::end(fuzz::kDefiServeur)));
  smb::ntlm::Serveur srv("Server", alea, horloge);
  srv.AjouterCompte("User", "Password");
  VELMORFS_FUZZ_CHECK(srv.Defi(fuzz::kNegociation).has_value());
  if (srv.Authentifier(base::ByteView(data, size))) {
    VELMORFS_FUZZ_CHECK(srv.CleSession().empty() && srv.Utilisateur().empty());
    return 0;
  }
  fuzz::Accept();
  VELMORFS_FUZZ_CHECK(srv.CleSession().size() == 16);
  std::string nom = srv.Utilisateur();
  std::transform(nom.begin(), nom.end(), nom.begin(), [](unsigned char c) { return std::toupper(c); });
  VELMORFS_FUZZ_CHECK(nom == "USER");
  return 0;
}
