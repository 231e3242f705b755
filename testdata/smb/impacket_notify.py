"""Change notification against a running server, with impacket as the client.

  impacket_notify.py PORT USER PASSWORD SHARE

Two connections log in to 127.0.0.1:PORT. The first watches the folder
"veille" with raw signed CHANGE_NOTIFY requests; the second changes it:
  - a file created over the second connection completes the pending request
    with STATUS_NOTIFY_ENUM_DIR within one second, in an asynchronous answer
    whose signature is recomputed here with impacket's session key;
  - every CHANGE_NOTIFY that waits is answered at once by an unsigned
    interim answer (STATUS_PENDING, asynchronous, a non-zero AsyncId) that
    its completion carries again;
  - CLOSE of the watched handle sends STATUS_NOTIFY_CLEANUP before the CLOSE
    answer;
  - CANCEL of a pending request (on the quiet folder "calme") completes it
    with STATUS_CANCELLED, named by its MessageId or by the AsyncId of its
    interim answer, and a CANCEL naming no pending request sends nothing
    (the next answer is that of a later ECHO).
Prints one line per check, "ok NAME" or "FAIL NAME: why", and exits 1 when
a check failed.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import hashlib
import hmac
import io
import struct
import sys
import time

from impacket import smb3structs as s2
from impacket.smbconnection import SMBConnection

ECHO_BODY = b"\x04\x00\x00\x00"
ENUM_DIR, CLEANUP, CANCELLED, PENDING = 0x0000010C, 0x0000010B, 0xC0000120, 0x00000103
failed = False


def check(name, ok, why=""):
    global failed
    print(("ok " if ok else "FAIL ") + name + ("" if ok else ": " + str(why)), flush=True)
    failed |= not ok


def signature(key, message):
    m = bytearray(message)
    m[48:64] = b"\x00" * 16
    return hmac.new(key, bytes(m), hashlib.sha256).digest()[:16]


class Answer:
    def __init__(self, data):
        self.data = data
        self.status, self.command = struct.unpack_from("<IH", data, 8)
        self.flags, = struct.unpack_from("<I", data, 16)
        self.message_id, self.async_id = struct.unpack_from("<QQ", data, 24)

    def signed_by(self, key):
        return bool(self.flags & s2.SMB2_FLAGS_SIGNED) and self.data[48:64] == signature(key, self.data)

    def __repr__(self):
        return "command %d status %#x message %d flags %#x" % (self.command, self.status, self.message_id,
                                                                self.flags)


class Raw:
    """Signed requests written and answers read in the order they come."""

    def __init__(self, conn, share):
        self.smb = conn.getSMBServer()
        self.tree = self.smb.connectTree(share)
        self.key = self.smb._Session["SessionKey"]

    def send(self, command, body, message_id=None, async_id=None):
        c = self.smb._Connection
        p = s2.SMB2Packet()
        p["Command"] = command
        p["CreditCharge"] = 0 if command == s2.SMB2_CANCEL else 1
        p["CreditRequestResponse"] = 1
        p["Flags"] = s2.SMB2_FLAGS_SIGNED
        if async_id is not None:
            p["Flags"] |= s2.SMB2_FLAGS_ASYNC_COMMAND
        if message_id is None:
            message_id = c["SequenceWindow"]
            c["SequenceWindow"] += 1
        p["MessageID"] = message_id
        p["TreeID"] = self.tree
        p["SessionID"] = self.smb._Session["SessionID"]
        p["Data"] = body
        data = bytearray(p.getData())
        if async_id is not None:
            data[32:40] = struct.pack("<Q", async_id)
        data[48:64] = signature(self.key, data)
        self.smb._NetBIOSSession.send_packet(bytes(data))
        return message_id

    def recv(self, timeout=None):
        return Answer(self.smb._NetBIOSSession.recv_packet(timeout or self.smb._timeout).get_trailer())

    def open_folder(self, path):
        return self.smb.create(self.tree, path, s2.FILE_READ_DATA | s2.FILE_READ_ATTRIBUTES, 0x7,
                               s2.FILE_DIRECTORY_FILE, s2.FILE_OPEN, 0)

    def notify(self, file_id, tree=False):
        """A CHANGE_NOTIFY that waits: its MessageId and its interim answer."""
        body = struct.pack("<HHI16sII", 32, 1 if tree else 0, 4096, file_id, 0x17, 0)
        message_id = self.send(s2.SMB2_CHANGE_NOTIFY, body)
        interim = self.recv()
        check("interim-answer", interim.command == s2.SMB2_CHANGE_NOTIFY and interim.status == PENDING and
              interim.message_id == message_id and bool(interim.flags & s2.SMB2_FLAGS_ASYNC_COMMAND) and
              interim.async_id != 0 and not interim.flags & s2.SMB2_FLAGS_SIGNED, interim)
        return message_id, interim

    def echo(self):
        """An ECHO and the next answer: what the server sent before it."""
        m = self.send(s2.SMB2_ECHO, ECHO_BODY)
        return m, self.recv()


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    watcher = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    watcher.login(user, password, domain="VELMOR")
    changer = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    changer.login(user, password, domain="VELMOR")
    changer.createDirectory(share, "veille")
    changer.createDirectory(share, "calme")
    raw = Raw(watcher, share)

    # A change over the other connection completes the pending request.
    folder = raw.open_folder("veille")
    pending, interim = raw.notify(folder)
    echo_id, answer = raw.echo()
    check("notify-pending", answer.command == s2.SMB2_ECHO and answer.message_id == echo_id, answer)
    changer.putFile(share, "veille\\nouveau.txt", io.BytesIO(b"x").read)
    created = time.monotonic()
    answer = raw.recv(timeout=10)
    elapsed = time.monotonic() - created
    check("enum-dir-completion", answer.command == s2.SMB2_CHANGE_NOTIFY and answer.status == ENUM_DIR and
          answer.message_id == pending, answer)
    check("within-one-second", elapsed < 1.0, "%.3f s" % elapsed)
    check("asynchronous", bool(answer.flags & s2.SMB2_FLAGS_ASYNC_COMMAND) and
          answer.async_id == interim.async_id, answer)
    check("signed-with-the-session-key", answer.signed_by(raw.key), answer.data[48:64].hex())
    check("empty-buffer", answer.data[64:72] == b"\x09\x00\x00\x00\x00\x00\x00\x00", answer.data[64:].hex())

    # CLOSE of the watched handle: the cleanup first, then the CLOSE answer.
    pending, _ = raw.notify(folder)
    close_id = raw.send(s2.SMB2_CLOSE, struct.pack("<HHI16s", 24, 0, 0, folder))
    first, second = raw.recv(), raw.recv()
    check("cleanup-before-close", first.command == s2.SMB2_CHANGE_NOTIFY and first.status == CLEANUP and
          first.message_id == pending, first)
    check("close-answer", second.command == s2.SMB2_CLOSE and second.status == 0 and second.message_id == close_id,
          second)
    check("cleanup-signed", first.signed_by(raw.key), first.data[48:64].hex())

    # CANCEL of the pending request, then of a MessageId that names nothing
    # (on a folder that the changes above, still being delivered, leave alone).
    folder = raw.open_folder("calme")
    pending, _ = raw.notify(folder)
    raw.send(s2.SMB2_CANCEL, ECHO_BODY, message_id=pending)
    answer = raw.recv()
    check("cancelled", answer.command == s2.SMB2_CHANGE_NOTIFY and answer.status == CANCELLED and
          answer.message_id == pending, answer)
    pending, interim = raw.notify(folder)
    raw.send(s2.SMB2_CANCEL, ECHO_BODY, message_id=0, async_id=interim.async_id)
    answer = raw.recv()
    check("cancelled-by-async-id", answer.command == s2.SMB2_CHANGE_NOTIFY and answer.status == CANCELLED and
          answer.message_id == pending and answer.async_id == interim.async_id, answer)
    raw.send(s2.SMB2_CANCEL, ECHO_BODY, message_id=pending + 1000)
    echo_id, answer = raw.echo()
    check("unknown-cancel-sends-nothing", answer.command == s2.SMB2_ECHO and answer.message_id == echo_id, answer)

    raw.smb.close(raw.tree, folder)
    changer.close()
    watcher.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
