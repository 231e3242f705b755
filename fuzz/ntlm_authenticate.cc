// An NTLM AUTHENTICATE message checked against the challenge of the
// published NTLMv2 example exchange (smb/example_client.h: server challenge
// 0123456789abcdef, account User / Password). A message the server accepts
// yields a 16-byte session key and names the account; a refused one leaves
// no key behind.

#include <algorithm>
#include <cctype>

#include "base/bytes.h"
#include "base/clock.h"
#include "fuzz.h"
#include "smb/example_client.h"
#include "smb/ntlm/ntlm.h"
#include "testing/given_random.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  return {
      {"key-exchange", smb::example::Authenticate()},
      {"no-key-exchange", smb::example::Authenticate(true, false)},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  static base::ManualClock clock;
  testing::GivenRandom random(smb::example::kServerChallenge);
  smb::ntlm::Serveur srv("Server", random, clock);
  srv.AjouterCompte("User", "Password");
  VELMORFS_FUZZ_CHECK(srv.Defi(smb::example::kNegotiateNtlm).has_value());
  if (srv.Authentifier(base::ByteView(data, size))) {
    VELMORFS_FUZZ_CHECK(srv.CleSession().empty() && srv.Utilisateur().empty());
    return 0;
  }
  fuzz::Accept();
  VELMORFS_FUZZ_CHECK(srv.CleSession().size() == 16);
  std::string name = srv.Utilisateur();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  VELMORFS_FUZZ_CHECK(name == "USER");
  return 0;
}
