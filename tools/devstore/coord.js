// What devices coordinate through, kept in memory for the life of the
// server: leases on tokens, and the wake-up mailboxes with their open
// event streams.

import crypto from 'node:crypto';

// Leases per token: another holder is refused unless both leases are
// shared; each holder may hold at most `perHolder` at once.
export class Leases {
  constructor(lifetimeS, perHolder) {
    this.lifetimeS = lifetimeS;
    this.perHolder = perHolder;
    this.byHandle = new Map(); // handle -> {token, holder, mode, expiresAt}
  }

  // Forgets every lease; a holder may then hold perHolder.
  clear(perHolder) {
    this.perHolder = perHolder;
    this.byHandle.clear();
  }

  now() {
    return Math.floor(Date.now() / 1000);
  }

  prune() {
    const now = this.now();
    for (const [h, l] of this.byHandle) if (l.expiresAt <= now) this.byHandle.delete(h);
  }

  // {handle, expiresAt}, or the status of a refusal (409, 429).
  acquire(token, holder, mode) {
    this.prune();
    let held = 0;
    for (const l of this.byHandle.values()) {
      if (l.holder === holder) held++;
      if (l.token === token && l.holder !== holder && !(l.mode === 'shared' && mode === 'shared')) {
        return { status: 409 };
      }
    }
    if (held >= this.perHolder) return { status: 429 };
    // URL-unreserved characters only: the handle is a path segment.
    const handle = crypto.randomBytes(18).toString('base64url');
    const lease = { token, holder, mode, expiresAt: this.now() + this.lifetimeS };
    this.byHandle.set(handle, lease);
    return { handle, expiresAt: lease.expiresAt };
  }

  // The lease renewed, or null when the holder has no such lease.
  renew(handle, holder) {
    this.prune();
    const l = this.byHandle.get(handle);
    if (!l || l.holder !== holder) return null;
    l.expiresAt = this.now() + this.lifetimeS;
    return { handle, expiresAt: l.expiresAt };
  }

  // False when the holder has no such lease.
  release(handle, holder) {
    this.prune();
    const l = this.byHandle.get(handle);
    if (!l || l.holder !== holder) return false;
    this.byHandle.delete(handle);
    return true;
  }
}

// One event stream per subscriber; identifiers count from 1 per mailbox.
export class Mailboxes {
  constructor() {
    this.boxes = new Map(); // mailbox hex -> {next, subscribers: Map(id -> stream)}
  }

  box(mailbox) {
    const key = mailbox.toString('hex');
    let b = this.boxes.get(key);
    if (!b) {
      b = { next: 1, subscribers: new Map() };
      this.boxes.set(key, b);
    }
    return b;
  }

  // Opens the stream of a new subscriber; `announce` false holds back its
  // "ready" event (a fault).
  subscribe(mailbox, stream, announce) {
    const b = this.box(mailbox);
    const id = b.next++;
    b.subscribers.set(id, stream);
    stream.on('close', () => b.subscribers.delete(id));
    stream.respond({ ':status': 200, 'content-type': 'text/event-stream' });
    if (announce) stream.write(`event: ready\ndata: ${id}\n\n`);
  }

  // Wakes every subscriber but `except` (0 excludes nobody).
  wake(mailbox, except) {
    for (const [id, stream] of this.box(mailbox).subscribers) {
      if (id !== except && !stream.destroyed) stream.write('event: wake\ndata: \n\n');
    }
  }

  // Ends every stream and forgets every mailbox.
  clear() {
    for (const b of this.boxes.values()) for (const stream of b.subscribers.values()) stream.destroy();
    this.boxes = new Map();
  }

  // Streams open now, over every mailbox.
  open() {
    let n = 0;
    for (const b of this.boxes.values()) n += b.subscribers.size;
    return n;
  }
}
