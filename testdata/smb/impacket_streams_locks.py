"""Stream and byte-range lock checks against a running server, with impacket
as the client.

  impacket_streams_locks.py PORT USER PASSWORD SHARE

Logs in twice to 127.0.0.1:PORT and checks: two streams of doc.txt written
and read back, and listed after "::$DATA" in the order they were made; a
range locked through one connection refused to the other with
STATUS_LOCK_NOT_GRANTED; the open that locked the range writes through it,
and the data reads back. Leaves doc.txt (10 bytes) with its two streams.
Prints one line per check, "ok NAME" or "FAIL NAME: why", and exits 1 when
a check failed.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import struct
import sys

from impacket import smb3structs as s2
from impacket.smbconnection import SMBConnection

GENERIC_READ_WRITE = 0xC0000000
GENERIC_READ = 0x80000000
SHARE_ALL = 0x7
EXCLUSIVE, SHARED = 0x2, 0x1
failed = False


def check(name, ok, why=""):
    global failed
    print(("ok " if ok else "FAIL ") + name + ("" if ok else ": " + str(why)))
    failed |= not ok


def login(port, user, password, share):
    conn = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    conn.login(user, password, domain="VELMOR")
    smb = conn.getSMBServer()
    return conn, smb, smb.connectTree(share)


def lock(smb, tree, fid, elements):
    """The status of a LOCK of (offset, length, flags) elements."""
    packet = smb.SMB_PACKET()
    packet['Command'] = s2.SMB2_LOCK
    packet['TreeID'] = tree
    req = s2.SMB2Lock()
    req['FileID'] = fid
    req['LockCount'] = len(elements)
    req['LockSequence'] = 0
    req['Locks'] = b"".join(struct.pack("<QQII", o, n, f, 0) for o, n, f in elements)
    packet['Data'] = req
    return smb.recvSMB(smb.sendSMB(packet))['Status']


def stream_names(buf):
    names, at = [], 0
    while True:
        following, length = struct.unpack_from("<II", buf, at)
        names.append(buf[at + 24:at + 24 + length].decode("utf-16le"))
        if following == 0:
            return names
        at += following


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    conn1, smb1, tree1 = login(port, user, password, share)
    conn2, smb2, tree2 = login(port, user, password, share)

    f = smb1.create(tree1, "doc.txt", GENERIC_READ_WRITE, SHARE_ALL, s2.FILE_NON_DIRECTORY_FILE,
                    s2.FILE_OVERWRITE_IF, 0)
    smb1.write(tree1, f, b"0123456789", 0, 10)
    for name, data in (("flux1", b"premier"), ("Flux2", b"second flux")):
        s = smb1.create(tree1, "doc.txt:" + name, GENERIC_READ_WRITE, SHARE_ALL, 0, s2.FILE_OVERWRITE_IF, 0)
        smb1.write(tree1, s, data, 0, len(data))
        got = smb1.read(tree1, s, 0, 100)
        check("stream-read-back-" + name, got == data, got)
        smb1.close(tree1, s)
    listed = stream_names(smb1.queryInfo(tree1, f, infoType=s2.SMB2_0_INFO_FILE, fileInfoClass=22))
    check("streams-listed", listed == ["::$DATA", ":flux1:$DATA", ":Flux2:$DATA"], listed)

    st = lock(smb1, tree1, f, [(0, 10, EXCLUSIVE)])
    check("lock-granted", st == 0, hex(st))
    g = smb2.create(tree2, "doc.txt", GENERIC_READ, SHARE_ALL, 0, s2.FILE_OPEN, 0)
    st = lock(smb2, tree2, g, [(5, 1, SHARED)])
    check("overlap-refused", st == 0xC0000055, hex(st))
    st = lock(smb2, tree2, g, [(10, 5, SHARED)])
    check("beside-granted", st == 0, hex(st))
    smb1.write(tree1, f, b"AB", 0, 2)
    got = smb2.read(tree2, g, 0, 10)
    check("write-through-lock", got == b"AB23456789", got)
    smb2.close(tree2, g)
    smb1.close(tree1, f)

    conn2.close()
    conn1.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
