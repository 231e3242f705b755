"""SMB2 checks against a running server, with impacket as the client.

  impacket_smb.py PORT USER PASSWORD SHARE

Connects to 127.0.0.1:PORT the way impacket does by default (an SMB1
NEGOTIATE offering SMB2, answered in SMB2), logs in, connects the share,
then sends raw signed requests: an ECHO whose answer signature is
recomputed with impacket's session key, an ECHO with an altered signature,
and a LOGOFF. Prints one line per check, "ok NAME" or "FAIL NAME: why", and
exits 1 when a check failed.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import hashlib
import hmac
import struct
import sys

from impacket import smb3structs as s2
from impacket.smbconnection import SMBConnection

ECHO_BODY = b"\x04\x00\x00\x00"
LOGOFF_BODY = b"\x04\x00\x00\x00"
failed = False


def check(name, ok, why=""):
    global failed
    print(("ok " if ok else "FAIL ") + name + ("" if ok else ": " + str(why)))
    failed |= not ok


def signature(key, message):
    m = bytearray(message)
    m[48:64] = b"\x00" * 16
    return hmac.new(key, bytes(m), hashlib.sha256).digest()[:16]


class Raw:
    """Requests written and answers read byte for byte on impacket's session."""

    def __init__(self, conn):
        self.smb = conn.getSMBServer()
        self.key = self.smb._Session["SessionKey"]

    def send(self, command, body, tree=0, alter=False):
        c = self.smb._Connection
        p = s2.SMB2Packet()
        p["Command"] = command
        p["CreditCharge"] = 1
        p["CreditRequestResponse"] = 1
        p["Flags"] = s2.SMB2_FLAGS_SIGNED
        p["MessageID"] = c["SequenceWindow"]
        c["SequenceWindow"] += 1
        p["TreeID"] = tree
        p["SessionID"] = self.smb._Session["SessionID"]
        p["Data"] = body
        data = bytearray(p.getData())
        data[48:64] = signature(self.key, data)
        if alter:
            data[50] ^= 0x01
        self.smb._NetBIOSSession.send_packet(bytes(data))
        return self.smb._NetBIOSSession.recv_packet(self.smb._timeout).get_trailer()


def status(answer):
    return struct.unpack_from("<I", answer, 8)[0]


def signed_by(key, answer):
    flags = struct.unpack_from("<I", answer, 16)[0]
    return flags & s2.SMB2_FLAGS_SIGNED and answer[48:64] == signature(key, answer)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    conn = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    check("smb1-negotiate-answered-in-smb2", conn.getDialect() == s2.SMB2_DIALECT_21, hex(conn.getDialect()))
    conn.login(user, password, domain="VELMOR")
    check("login", True)
    tree = conn.connectTree(share)
    raw = Raw(conn)

    echo = raw.send(s2.SMB2_ECHO, ECHO_BODY, tree)
    check("echo-status", status(echo) == 0, hex(status(echo)))
    check("echo-signature", signed_by(raw.key, echo), echo[48:64].hex())

    altered = raw.send(s2.SMB2_ECHO, ECHO_BODY, tree, alter=True)
    check("altered-signature-refused", status(altered) == 0xC0000022, hex(status(altered)))

    echo = raw.send(s2.SMB2_ECHO, ECHO_BODY, tree)
    check("echo-after-refusal", status(echo) == 0, hex(status(echo)))

    logoff = raw.send(s2.SMB2_LOGOFF, LOGOFF_BODY)
    check("logoff-status", status(logoff) == 0, hex(status(logoff)))
    check("logoff-signed-with-the-session-key", signed_by(raw.key, logoff), logoff[48:64].hex())
    conn.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
