// A client's SPNEGO token of SESSION_SETUP, read as a first token (the
// NTLM message and the mechanism list) and as a second one (the NTLM
// message and whether a mechListMIC follows). Whatever is read lies inside
// the input, and an NTLM message read from a second token comes back the
// same from the server's own negTokenResp around it.

#include <initializer_list>

#include "base/bytes.h"
#include "fuzz.h"
#include "smb/spnego/der.h"
#include "smb/spnego/spnego.h"

namespace velmorfs::fuzz {
namespace {

using base::Bytes;
namespace spnego = smb::spnego;

constexpr const char* kOidSpnego = "1.3.6.1.5.5.2";
constexpr const char* kOidNtlm = "1.3.6.1.4.1.311.2.2.10";
constexpr const char* kOidKerberos = "1.2.840.113554.1.2.2";
const Bytes kNegotiation = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,
                            1,   0,   0,   0,   0x97, 0x82, 0x08, 0xE2};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tokenInitial(const Bytes& types) {
  const Bytes sequence = cat({spnego::encoder(0xA0, spnego::encoder(0x30, types)),
                              spnego::encoder(0xA2, spnego::encoder(0x04, kNegotiation))});
  return spnego::encoder(0x60, cat({spnego::encoderOID(kOidSpnego),
                                    spnego::encoder(0xA0, spnego::encoder(0x30, sequence))}));
}

// A negTokenResp with an AUTHENTICATE-sized response token and a mechListMIC.
Bytes nextTokenWithMIC() {
  Bytes authentication(300, 0x41);
  const Bytes sequence = cat({spnego::encoder(0xA2, spnego::encoder(0x04, authentication)),
                              spnego::encoder(0xA3, spnego::encoder(0x04, Bytes(16, 0x01)))});
  return spnego::encoder(0xA1, spnego::encoder(0x30, sequence));
}

bool within(base::ByteView part, base::ByteView all) {
  return part.empty() ||
         (part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}

}  // namespace

std::vector<Seed> Seeds() {
  return {
      {"initial-ntlm", tokenInitial(spnego::encoderOID(kOidNtlm))},
      {"initial-kerberos-then-ntlm",
       tokenInitial(cat({spnego::encoderOID(kOidKerberos), spnego::encoderOID(kOidNtlm)}))},
      {"response", spnego::EcrireDefi(kNegotiation)},
      {"response-with-mic", nextTokenWithMIC()},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  namespace spnego = smb::spnego;
  const base::ByteView in(data, size);
  if (auto m = spnego::LireJetonInitial(in)) {
    fuzz::Accept();
    VELMORFS_FUZZ_CHECK(fuzz::within(*m, in));
    VELMORFS_FUZZ_CHECK(fuzz::within(spnego::ReadMechanismTypes(in), in));
  }
  if (auto m = spnego::LireJetonSuivant(in)) {
    fuzz::Accept();
    VELMORFS_FUZZ_CHECK(fuzz::within(*m, in));
    (void)spnego::CarriesMIC(in);
    if (m->size() < 60000) {
      const base::Bytes envelope = spnego::EcrireDefi(*m);
      auto reread = spnego::LireJetonSuivant(envelope);
      VELMORFS_FUZZ_CHECK(reread && base::Bytes(reread->begin(), reread->end()) ==
                                        base::Bytes(m->begin(), m->end()));
    }
  }
  return 0;
}
