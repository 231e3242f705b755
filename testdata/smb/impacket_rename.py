"""Renaming checks against a running server, with impacket as the client.

  impacket_rename.py PORT USER PASSWORD SHARE

Logs in to 127.0.0.1:PORT, connects the share, makes the folder a with the
file a\\b\\f, and renames a to a\\b\\f (impacket's rename always replaces):
the move is refused with STATUS_INVALID_DEVICE_REQUEST and the file still
reads back. Then a plain rename of that file, listed under its new name
(impacket's own listing asks a class the server does not serve, so the
entries of class 0x25 are read here).
Prints one line per check, "ok NAME" or "FAIL NAME: why", and exits 1 when
a check failed.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import io
import struct
import sys

from impacket import smb3structs as s2
from impacket.smbconnection import SMBConnection, SessionError

failed = False


def check(name, ok, why=""):
    global failed
    print(("ok " if ok else "FAIL ") + name + ("" if ok else ": " + str(why)))
    failed |= not ok


def read(conn, share, path):
    out = io.BytesIO()
    conn.getFile(share, path, out.write)
    return out.getvalue()


def names_in(conn, share, folder):
    """The names of a folder, from FileIdBothDirectoryInformation entries."""
    smb = conn.getSMBServer()
    tree = smb.connectTree(share)
    d = smb.create(tree, folder, s2.FILE_READ_DATA, 0x7, s2.FILE_DIRECTORY_FILE, s2.FILE_OPEN, 0)
    buf = smb.queryDirectory(tree, d, "*", informationClass=0x25, maxBufferSize=65536)
    smb.close(tree, d)
    names, at = [], 0
    while True:
        following, = struct.unpack_from("<I", buf, at)
        length, = struct.unpack_from("<I", buf, at + 60)
        names.append(buf[at + 104:at + 104 + length].decode("utf-16le"))
        if following == 0:
            return sorted(names)
        at += following


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    conn = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    conn.login(user, password, domain="VELMOR")

    conn.createDirectory(share, "a")
    conn.createDirectory(share, "a\\b")
    conn.putFile(share, "a\\b\\f", io.BytesIO(b"garde-moi").read)
    try:
        conn.rename(share, "a", "a\\b\\f")
        status = 0
    except SessionError as e:
        status = e.getErrorCode()
    check("rename-into-own-subtree-refused", status == 0xC0000010, hex(status))
    data = read(conn, share, "a\\b\\f")
    check("replaced-file-kept", data == b"garde-moi", data)

    conn.rename(share, "a\\b\\f", "a\\g")
    names = names_in(conn, share, "a")
    check("renamed-file-listed", names == ["b", "g"], names)
    check("renamed-file-reads-back", read(conn, share, "a\\g") == b"garde-moi")

    conn.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
