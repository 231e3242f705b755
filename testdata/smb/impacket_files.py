"""File service checks against a running server, with impacket as the client.

  impacket_files.py PORT USER PASSWORD SHARE

Logs in to 127.0.0.1:PORT, connects the share, and checks: the file-system
attribute word, a file written then read back, a read at the end of the
file refused with STATUS_END_OF_FILE, and a file opened with delete-on-close
gone after its close. Prints one line per check, "ok NAME" or
"FAIL NAME: why", and exits 1 when a check failed.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import struct
import sys

from impacket import smb3structs as s2
from impacket.smb3 import SessionError
from impacket.smbconnection import SMBConnection

GENERIC_READ_WRITE = 0xC0000000
FILE_DELETE_ON_CLOSE = 0x00001000
SHARE_ALL = 0x7
failed = False


def check(name, ok, why=""):
    global failed
    print(("ok " if ok else "FAIL ") + name + ("" if ok else ": " + str(why)))
    failed |= not ok


def status_of(fn):
    try:
        fn()
    except SessionError as e:
        return e.get_error_code()
    return 0


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    conn = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    conn.login(user, password, domain="VELMOR")
    smb = conn.getSMBServer()
    tree = conn.connectTree(share)

    root = smb.create(tree, "", s2.FILE_READ_ATTRIBUTES, SHARE_ALL, 0, s2.FILE_OPEN, 0)
    info = smb.queryInfo(tree, root, infoType=s2.SMB2_0_INFO_FILESYSTEM,
                         fileInfoClass=s2.SMB2_FILESYSTEM_ATTRIBUTE_INFO)
    word = struct.unpack_from("<I", info, 0)[0]
    check("filesystem-attribute-word", word == 0x00040006, hex(word))
    smb.close(tree, root)

    f = smb.create(tree, "impacket.txt", GENERIC_READ_WRITE, SHARE_ALL, s2.FILE_NON_DIRECTORY_FILE,
                   s2.FILE_OVERWRITE_IF, 0)
    smb.write(tree, f, b"bonjour", 0, 7)
    data = smb.read(tree, f, 0, 100)
    check("read-back", data == b"bonjour", data)
    st = status_of(lambda: smb.read(tree, f, 7, 10))
    check("read-at-the-end", st == 0xC0000011, hex(st))
    smb.close(tree, f)

    g = smb.create(tree, "jetable.txt", GENERIC_READ_WRITE, SHARE_ALL, FILE_DELETE_ON_CLOSE, s2.FILE_CREATE, 0)
    smb.write(tree, g, b"x", 0, 1)
    smb.close(tree, g)
    st = status_of(lambda: smb.create(tree, "jetable.txt", GENERIC_READ_WRITE, SHARE_ALL, 0, s2.FILE_OPEN, 0))
    check("delete-on-close", st == 0xC0000034, hex(st))

    conn.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
