"""A pending CHANGE_NOTIFY woken by another device's publication.

  impacket_notify_reload.py PORT USER PASSWORD SHARE

Logs in to 127.0.0.1:PORT, watches the share's root with a raw signed
CHANGE_NOTIFY, prints "pending" once the request is known to wait (its
interim answer came, and an ECHO sent after it is answered first), then waits up to 60 s for its completion:
another device publishes meanwhile, this daemon reloads, and its reload hook
wakes every pending request. Prints "ok reload-wakes" or "FAIL ...", and
exits 1 on a failure.

Runs under /usr/bin/python3, where Debian's python3-impacket lives.
"""
import sys

from impacket import smb3structs as s2
from impacket.smbconnection import SMBConnection

from impacket_notify import ENUM_DIR, Raw, check


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    port, user, password, share = int(argv[1]), argv[2], argv[3], argv[4]
    conn = SMBConnection("VELMOR", "127.0.0.1", sess_port=port, timeout=60)
    conn.login(user, password, domain="VELMOR")
    raw = Raw(conn, share)
    root = raw.open_folder("")
    pending, _ = raw.notify(root)
    echo_id, answer = raw.echo()
    if answer.command != s2.SMB2_ECHO or answer.message_id != echo_id:
        check("notify-pending", False, answer)
        return 1
    print("pending", flush=True)
    answer = raw.recv(timeout=60)
    ok = answer.command == s2.SMB2_CHANGE_NOTIFY and answer.status == ENUM_DIR and answer.message_id == pending
    check("reload-wakes", ok and answer.signed_by(raw.key), answer)
    conn.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
