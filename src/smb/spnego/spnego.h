#pragma once

// The SPNEGO tokens of SESSION_SETUP, NTLMSSP being the one mechanism
// offered: the NTLM message dug out of the client's two tokens (nothing
// else of them is interpreted), and the server's three tokens.
//
// Client's first token:  60 [GSS-API] { OID 1.3.6.1.5.5.2, A0 [negTokenInit]
//                          SEQUENCE { ..., A2 [mechToken] OCTET STRING } }
// Client's second token: A1 [negTokenResp] SEQUENCE { ..., A2 [responseToken]
//                          OCTET STRING, ... }

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::smb::spnego {

// The NTLM message of the client's first token.
base::Result<base::ByteView> LireJetonInitial(base::ByteView token);
// The DER of the MechTypeList in the client's first token (what a
// mechListMIC covers), or nothing when the token has none or is unreadable.
base::ByteView ReadMechanismTypes(base::ByteView token);
// The NTLM message of the client's second token.
base::Result<base::ByteView> LireJetonSuivant(base::ByteView token);

// The 30-byte token of every NEGOTIATE answer: mechTypes = { NTLMSSP }.
base::Bytes EcrireJetonInitialServeur();
// The first SESSION_SETUP answer's token: accept-incomplete, NTLMSSP, and
// the CHALLENGE message as responseToken.
base::Bytes EcrireDefi(base::ByteView defi);
// Whether the client's second token carries a mechListMIC.
bool CarriesMIC(base::ByteView token);
// The 9-byte token of a successful second round, accept-completed; with a
// mechListMIC after it when one is given.
base::Bytes EcrireAcceptation(base::ByteView mic = {});

}  // namespace velmorfs::smb::spnego
