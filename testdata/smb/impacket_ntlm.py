"""An NTLM client built with impacket, driven one step at a time by a test.

  impacket_ntlm.py negotiate
      prints the SPNEGO NegTokenInit carrying an NTLM NEGOTIATE, in hex
  impacket_ntlm.py authenticate CHALLENGE_HEX USER PASSWORD DOMAIN
      prints the AUTHENTICATE answering the raw CHALLENGE message and the
      session key the client exported, both in hex on one line

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import sys

from impacket import ntlm
from impacket.spnego import SPNEGO_NegTokenInit, TypesMech


def negotiate_message():
    # The same flags in both steps: the AUTHENTICATE is derived from them.
    return ntlm.getNTLMSSPType1("", "", signingRequired=True)


def main(argv):
    if argv[1:2] == ["negotiate"]:
        token = SPNEGO_NegTokenInit()
        token["MechTypes"] = [TypesMech["NTLMSSP - Microsoft NTLM Security Support Provider"]]
        token["MechToken"] = negotiate_message().getData()
        print(token.getData().hex())
        return 0
    if argv[1:2] == ["authenticate"] and len(argv) == 6:
        challenge, user, password, domain = bytes.fromhex(argv[2]), argv[3], argv[4], argv[5]
        answer, key = ntlm.getNTLMSSPType3(negotiate_message(), challenge, user, password, domain)
        print(answer.getData().hex(), key.hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
