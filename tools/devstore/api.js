// The endpoints under /fs/v1. Each request's body is read whole before it is
// checked or answered: an answer sent while the client still sends reaches
// it as a broken stream, not as a status.

import crypto from 'node:crypto';

import { Refusal } from './account.js';
import { HAND_OFF_MIN, Hasher } from './hasher.js';
import { b64url, parseB64url } from './wire.js';

const SEALED_SIZE = 65577;
const ADDRESS_LEN = 48;
const BATCH_MAX = 64;
// The largest body any endpoint takes: a full batch-put.
const MAX_BODY = 4 + BATCH_MAX * SEALED_SIZE;

class BadRequest extends Error {}

function id(text) {
  const b = parseB64url(text);
  if (!b || b.length === 0) throw new BadRequest('identifiant mal encode');
  return b;
}

function address(text) {
  const a = id(text);
  if (a.length !== ADDRESS_LEN) throw new BadRequest('adresse de longueur non conforme');
  return a;
}

function json(body) {
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    throw new BadRequest('JSON illisible');
  }
}

// The routes: a path pattern, the route's name in counts, and one handler
// per method.
const ROUTES = [
  { re: /^\/fs\/v1\/blocks\/batch-get$/, name: 'batch-get', methods: { POST: 'batchGet' } },
  { re: /^\/fs\/v1\/blocks\/batch-put$/, name: 'batch-put', methods: { POST: 'batchPut' } },
  {
    re: /^\/fs\/v1\/blocks\/([^/]+)$/,
    name: 'blocks',
    methods: { GET: 'getBlock', PUT: 'putBlock', DELETE: 'deleteBlock' },
  },
  { re: /^\/fs\/v1\/refs\/([^/]+)$/, name: 'refs', methods: { GET: 'getRef', PUT: 'swapRef' } },
  { re: /^\/fs\/v1\/refs\/([^/]+)\/history$/, name: 'history', methods: { GET: 'history' } },
  { re: /^\/fs\/v1\/quota\/([^/]+)$/, name: 'quota', methods: { GET: 'quota' } },
  {
    re: /^\/fs\/v1\/quarantaine\/([^/]+)\/ramener$/,
    name: 'ramener',
    methods: { POST: 'bringBack' },
  },
  { re: /^\/fs\/v1\/blocs-vifs$/, name: 'blocs-vifs', methods: { POST: 'listLive' } },
  {
    re: /^\/fs\/v1\/wal\/([^/]+)\/([^/]+)$/,
    name: 'wal',
    methods: { GET: 'getWal', PUT: 'swapWal', DELETE: 'deleteWal' },
  },
  { re: /^\/fs\/v1\/leases$/, name: 'leases', methods: { POST: 'acquireLease' } },
  {
    re: /^\/fs\/v1\/leases\/([^/]+)$/,
    name: 'lease',
    methods: { PUT: 'renewLease', DELETE: 'releaseLease' },
  },
  { re: /^\/fs\/v1\/wake\/([^/]+)$/, name: 'wake', methods: { GET: 'subscribe', POST: 'wake' } },
];

export class Api {
  // drop(stream) ends the stream's connection at once, without a word.
  // coord: {leases, mailboxes, limit}, the account's quota in bytes (0:
  // none).
  constructor(account, storage, control, drop, coord) {
    this.account = account;
    this.storage = storage;
    this.control = control;
    this.drop = drop;
    this.leases = coord.leases;
    this.mailboxes = coord.mailboxes;
    this.limit = coord.limit;
    this.hasher = new Hasher();
  }

  handle(stream, headers) {
    const method = headers[':method'];
    const path = headers[':path'];
    // The body's digest (what a signature covers) and, for blocks, each
    // block's, computed off this thread for large bodies. One announced by
    // its length is hashed by a worker as it comes; any other is gathered
    // into pieces joined at its end.
    const shape = BLOCK_BODIES[requestKey(method, path)] ?? { size: 0, offset: 0 };
    const declared = Number(headers['content-length']);
    const direct =
      Number.isSafeInteger(declared) && declared >= HAND_OFF_MIN && declared <= MAX_BODY
        ? this.hasher.open(declared, shape.size, shape.offset)
        : null;
    const chunks = [];
    let size = 0;
    // Counted from its first frame to its answer (control path only).
    const answered = this.control?.begin(requestKey(method, path)) ?? (() => {});
    stream.on('error', () => {});
    // A body that will not be worked on any more: its memory is given
    // back at once.
    const discard = () => {
      direct?.drop();
      direct?.release();
    };
    let ended = false;
    stream.on('close', () => {
      if (!ended) discard();
      answered();
    });
    stream.on('data', (c) => {
      if (direct) {
        if (size + c.length <= direct.body.length) c.copy(direct.body, size);
        size += c.length;
        direct.fed(size);
        return;
      }
      if (size + c.length <= MAX_BODY) chunks.push(c);
      size += c.length;
    });
    stream.on('end', () => {
      ended = true;
      const respond = (status, hdrs = {}, body) => {
        answered();
        send(stream, status, hdrs, body);
      };
      const failed = (e) => {
        if (e instanceof Refusal) {
          // Every refusal answers the same 403; the reason is only here, for
          // a test that did not expect one.
          process.stderr.write(`devstore: refus: ${method} ${path}: ${e.message}\n`);
          return respond(403);
        }
        if (e instanceof BadRequest) return respond(400);
        process.stderr.write(`devstore: ${method} ${path}: ${e.stack}\n`);
        respond(500);
      };
      if (size > MAX_BODY) {
        discard();
        return respond(413);
      }
      // HTTP/2 already refuses a body longer or shorter than its announced
      // length; this is only a guard.
      if (direct && size !== direct.body.length) {
        discard();
        return respond(400);
      }
      const body = direct ? direct.body : Buffer.concat(chunks, size);
      chunks.length = 0;
      try {
        if (this.control && this.control.handle(method, path, body, respond)) {
          discard();
          return;
        }
      } catch (e) {
        discard();
        return failed(e);
      }
      // A write's signature is checked by a worker too.
      const signature = this.account.signatureToCheck(headers, method, path);
      const digested = direct
        ? direct.finish(signature)
        : this.hasher.digest(body, shape.size, shape.offset, signature);
      // Its memory goes back once the request is done with it, answered or
      // not (a client gone does not stop a batch's writes).
      digested
        .then((d) => this.route(stream, method, path, headers, d, respond))
        .catch(failed)
        .finally(() => direct?.release());
    });
  }

  // Blocks are written asynchronously: the other requests go on meanwhile,
  // and an answer is sent once what it reports is stored.
  // digested: {body, whole, blocks} (see Hasher).
  async route(stream, method, path, headers, digested, respond) {
    const { body } = digested;
    const pathOnly = path.split('?')[0];
    const route = ROUTES.find((r) => r.re.test(pathOnly));
    const key = `${method} ${route ? route.name : pathOnly}`;
    this.control?.count(key);
    this.control?.remember(key, path, body);
    if (headers['x-velmor-sans-ramener'] === '1') this.control?.count(`${key} sans-ramener`);
    const fault = this.control?.take(method, path) ?? {};
    if (fault.attendre !== undefined) await this.control.together(key, fault.attendre);
    if (fault.stall) {
      stream.respond({ ':status': fault.status ?? 200, ...(fault.headers ?? {}) });
      return; // the client's limit ends it
    }
    if (fault.status !== undefined) {
      const body =
        fault.body !== undefined ? Buffer.from(fault.body) : Buffer.alloc(fault.body_length ?? 0, 0x5a);
      if (fault.keep_open) {
        // The body, then nothing: a stream that stays open.
        stream.respond({ ':status': fault.status, ...(fault.headers ?? {}) });
        stream.write(body);
        return;
      }
      return respond(fault.status, fault.headers ?? {}, body);
    }
    if (!route) return respond(404);
    const handler = route.methods[method];
    if (!handler) return respond(405);
    const args = route.re.exec(pathOnly).slice(1);
    const req = {
      method,
      path,
      headers,
      body,
      digest: digested.whole,
      blocks: digested.blocks,
      checked: digested.checked,
      fault,
    };
    const answer = await this[handler](req, ...args);
    if (answer.open) return answer.open(stream);
    if (fault.drop_after_apply) {
      // The change is made; the client never hears of it.
      this.drop(stream);
      return;
    }
    respond(answer.status, { ...(answer.headers ?? {}), ...(fault.headers ?? {}) }, answer.body);
  }

  getBlock(req, addrText) {
    const addr = address(addrText);
    this.account.checkRead(req.headers, [addr]);
    const raw = this.storage.getBlock(addr);
    if (!raw) return { status: 404 };
    return { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: raw };
  }

  putBlock(req, addrText) {
    const addr = address(addrText);
    this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    if (req.body.length !== SEALED_SIZE) throw new BadRequest('taille de bloc');
    if (!req.blocks[0].equals(addr)) {
      throw new BadRequest('adresse non conforme au contenu');
    }
    return { status: this.storage.putBlock(addr, req.body) ? 201 : 200 };
  }

  deleteBlock(req, addrText) {
    const addr = address(addrText);
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const before = req.headers['x-velmor-arrive-avant'];
    if (before !== undefined) {
      // Only if it arrived before that instant: the manager's sweep.
      if (!dev.manager) throw new Refusal('gestionnaire seulement');
      if (!/^[0-9]{1,15}$/.test(before)) throw new BadRequest('instant');
      const at = this.storage.arrival(addr);
      if (at === null) return { status: 404 };
      if (at >= Number(before)) return { status: 409 };
    }
    return { status: this.storage.deleteBlock(addr) ? 204 : 404 };
  }

  batchGet(req) {
    const ids = json(req.body).ids;
    if (!Array.isArray(ids) || ids.length === 0 || ids.length > BATCH_MAX) {
      throw new BadRequest('ids');
    }
    const addrs = ids.map((t) => address(t));
    this.account.checkRead(req.headers, addrs);
    const f = req.fault;
    const omitted = new Set(f.omit ?? []);
    const parts = [];
    addrs.forEach((a, i) => {
      const raw = this.storage.getBlock(a);
      if (raw && !omitted.has(i)) parts.push({ id: ids[i], raw });
    });
    if (f.duplicate && parts.length > 0) {
      const damaged = Buffer.from(parts[0].raw);
      damaged[0] ^= 0xff;
      parts.unshift({ id: parts[0].id, raw: damaged });
    }
    if (f.surplus && parts.length > 0) parts.push(parts[0]);
    const boundary = `devstore-${crypto.randomBytes(12).toString('hex')}`;
    const out = [];
    for (const p of parts) {
      let raw = p.raw;
      if (f.part_length !== undefined) {
        raw = Buffer.concat([raw, Buffer.alloc(Math.max(0, f.part_length - raw.length), 0x5a)]);
        raw = raw.subarray(0, f.part_length);
      }
      out.push(
        Buffer.from(
          `--${boundary}\r\nContent-Type: application/octet-stream\r\n` +
            `X-Velmor-Block-Id: ${p.id}\r\n\r\n`,
        ),
        raw,
        Buffer.from('\r\n'),
      );
    }
    out.push(Buffer.from(`--${boundary}--\r\n`));
    const type = f.content_type ?? `multipart/mixed; boundary=${boundary}`;
    // Sent piece by piece: the blocks are not copied into one buffer.
    return { status: 200, headers: { 'content-type': type }, body: out };
  }

  async batchPut(req) {
    this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const body = req.body;
    if (body.length < 4) throw new BadRequest('lot court');
    const n = body.readUInt32BE(0);
    if (n === 0 || n > BATCH_MAX || body.length !== 4 + n * SEALED_SIZE) {
      throw new BadRequest('lot de longueur non conforme');
    }
    const blocks = [];
    for (let i = 0; i < n; i++) {
      const raw = body.subarray(4 + i * SEALED_SIZE, 4 + (i + 1) * SEALED_SIZE);
      blocks.push({ addr: req.blocks[i], raw });
    }
    // Answered once every block is stored; a write that fails fails the
    // request (500), so nothing is reported stored that is not.
    const stored = await this.storage.putBlocks(this.hasher, body, blocks);
    const results = stored.map((isNew) => (isNew ? 201 : 200));
    return jsonAnswer(200, { results: req.fault.results ?? results });
  }

  getRef(req, idText) {
    const name = id(idText);
    this.account.checkRead(req.headers, [name]);
    return refAnswer(this.storage.readRef('refs', name));
  }

  swapRef(req, idText) {
    const name = id(idText);
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const answer = swapAnswer(this.storage, 'refs', name, req.body);
    if (answer.swapped) {
      this.storage.recordSwap(name, answer.swapped.value, answer.swapped.sequence, dev.pseudonym);
    }
    return answer;
  }

  // A read of the container named in the path, which must be the
  // account's.
  container(req, text) {
    return this.containerRead(req, text).container;
  }

  // The same, giving the reading device.
  containerReader(req, text) {
    return this.containerRead(req, text).dev;
  }

  containerRead(req, text) {
    const c = id(text);
    const dev = this.account.checkRead(req.headers, [c]);
    if (!c.equals(this.account.container)) throw new Refusal('autre conteneur');
    return { container: c, dev };
  }

  // Newest first, pages cut below the cursor "avant" (a sequence).
  history(req, containerText) {
    const c = this.container(req, containerText);
    const q = new URLSearchParams(req.path.split('?')[1] ?? '');
    const count = (name, dflt) => {
      const t = q.get(name);
      if (t === null) return dflt;
      if (!/^[0-9]{1,15}$/.test(t)) throw new BadRequest(name);
      return BigInt(t);
    };
    const before = count('avant', 0n);
    const limit = Number(count('limit', 1000n));
    const older = this.storage.history(c).filter((e) => before === 0n || e.sequence < before);
    const page = older.slice(0, limit);
    const next = older.length > page.length && page.length > 0 ? page[page.length - 1].sequence : 0n;
    return jsonAnswer(200, {
      entries: page.map((e) => ({
        root: b64url(e.value),
        sequence: e.sequence,
        publie_le: e.at,
        auteur: b64url(e.author),
      })),
      suivant: next,
    });
  }

  // The account holds this one container: its live blocks are what it
  // uses against the limit; blocks set aside by deletions are reported
  // apart and count for nothing, so that deleting (and compacting) gets an
  // account over its limit back under it. The account's own figures go to
  // its manager only, which the daemon reads as "this device manages it".
  quota(req, containerText) {
    const dev = this.containerReader(req, containerText);
    const { live, aside } = this.storage.usage();
    let etat = 'actif';
    if (this.limit === 0) etat = 'illimite';
    else if (live > this.limit) etat = 'depassement';
    return jsonAnswer(200, {
      used: live,
      limit: this.limit,
      conteneur_vive: live,
      conteneur_de_cote: aside,
      ...(dev.manager ? { vive: live, de_cote: aside } : {}),
      etat,
      ...(this.control?.quota ?? {}),
    });
  }

  // A signed request of the account's manager.
  manager(req) {
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    if (!dev.manager) throw new Refusal('gestionnaire seulement');
  }

  bringBack(req, containerText) {
    this.manager(req);
    if (!id(containerText).equals(this.account.container)) throw new Refusal('autre conteneur');
    const since = json(req.body).depuis;
    if (!Number.isSafeInteger(since) || since < 1) throw new BadRequest('depuis');
    return jsonAnswer(200, { ramenes: this.storage.bringBack(since) });
  }

  // In address order, after the cursor "apres".
  listLive(req) {
    this.manager(req);
    const j = json(req.body);
    let after = '';
    if (j.apres !== undefined) {
      const a = parseB64url(j.apres);
      if (!a) throw new BadRequest('apres');
      after = a.toString('hex');
    }
    const limit = j.limite ?? 10000;
    if (!Number.isSafeInteger(limit) || limit < 1) throw new BadRequest('limite');
    const all = this.storage.liveBlocks().filter((b) => b.addr.toString('hex') > after);
    const page = all.slice(0, limit);
    return jsonAnswer(200, {
      blocs: page.map((b) => ({ a: b64url(b.addr), t: b.at })),
      suite: all.length > page.length ? b64url(page[page.length - 1].addr) : '',
      maintenant: Math.floor(Date.now() / 1000),
    });
  }

  // The journal reference of (container, pseudonym), open to the
  // container's devices.
  wal(req, containerText, pseudonymText, write) {
    const container = id(containerText);
    const pseudonym = id(pseudonymText);
    if (write) {
      this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    } else {
      this.account.checkRead(req.headers, [container]);
    }
    if (!container.equals(this.account.container)) throw new Refusal('autre conteneur');
    return pseudonym;
  }

  getWal(req, c, p) {
    return refAnswer(this.storage.readRef('wal', this.wal(req, c, p, false)));
  }

  swapWal(req, c, p) {
    return swapAnswer(this.storage, 'wal', this.wal(req, c, p, true), req.body);
  }

  deleteWal(req, c, p) {
    return { status: this.storage.deleteRef('wal', this.wal(req, c, p, true)) ? 204 : 404 };
  }

  // A lease is asked by its holder only.
  acquireLease(req) {
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const j = json(req.body);
    const token = parseB64url(j.token);
    const holder = parseB64url(j.holder);
    if (!token || token.length === 0 || (j.mode !== 'shared' && j.mode !== 'exclusive')) {
      throw new BadRequest('bail');
    }
    if (!holder || !holder.equals(dev.pseudonym)) throw new Refusal('detenteur');
    const got = this.leases.acquire(token.toString('hex'), dev.pseudonym.toString('hex'), j.mode);
    if (got.status) return { status: got.status };
    return jsonAnswer(201, { handle: got.handle, expires_at: got.expiresAt });
  }

  renewLease(req, handle) {
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const got = this.leases.renew(handle, dev.pseudonym.toString('hex'));
    if (!got) return { status: 404 };
    return jsonAnswer(200, { handle: got.handle, expires_at: got.expiresAt });
  }

  releaseLease(req, handle) {
    const dev = this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    return { status: this.leases.release(handle, dev.pseudonym.toString('hex')) ? 204 : 404 };
  }

  subscribe(req, mailboxText) {
    const mailbox = id(mailboxText);
    this.account.checkRead(req.headers, [mailbox]);
    const announce = !req.fault.sans_ready;
    return { open: (stream) => this.mailboxes.subscribe(mailbox, stream, announce) };
  }

  wake(req, mailboxText) {
    const mailbox = id(mailboxText);
    this.account.checkWrite(req.headers, req.method, req.path, req.digest, req.checked);
    const text = req.headers['x-velmor-subscriber'];
    let except = 0;
    if (text !== undefined) {
      if (!/^[0-9]{1,15}$/.test(text)) throw new BadRequest('abonne');
      except = Number(text);
    }
    this.mailboxes.wake(mailbox, except);
    return { status: 204 };
  }
}

// Requests whose body is blocks: where they start and their size.
const BLOCK_BODIES = {
  'POST batch-put': { size: SEALED_SIZE, offset: 4 },
  'PUT blocks': { size: SEALED_SIZE, offset: 0 },
};

// "<METHOD> <route>" as the control path counts requests.
function requestKey(method, path) {
  const pathOnly = path.split('?')[0];
  const route = ROUTES.find((r) => r.re.test(pathOnly));
  return `${method} ${route ? route.name : pathOnly}`;
}

function jsonAnswer(status, value) {
  return {
    status,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? Number(v) : v)),
  };
}

function refAnswer(ref) {
  if (!ref) return { status: 404 };
  return jsonAnswer(200, { root: b64url(ref.value), sequence: ref.sequence });
}

function swapAnswer(storage, kind, name, body) {
  const j = json(body);
  const value = parseB64url(j.root);
  const expected = j.expected_sequence;
  if (!value || !Number.isSafeInteger(expected) || expected < 0) throw new BadRequest('echange');
  const seq = storage.swapRef(kind, name, BigInt(expected), value);
  if (seq === null) return { status: 409 };
  return { ...jsonAnswer(200, { root: b64url(value), sequence: seq }), swapped: { value, sequence: seq } };
}

// body: none, a string, a Buffer or an array of Buffers sent one after the
// other.
function send(stream, status, headers = {}, body) {
  if (stream.destroyed || stream.closed) return;
  let pieces = [];
  if (Array.isArray(body)) pieces = body;
  else if (body !== undefined) pieces = [Buffer.isBuffer(body) ? body : Buffer.from(body)];
  const length = pieces.reduce((n, p) => n + p.length, 0);
  const h = { ':status': status, ...headers };
  if (body !== undefined) h['content-length'] = length;
  stream.respond(h, { endStream: length === 0 });
  if (length === 0) return;
  for (const p of pieces) stream.write(p);
  stream.end();
}
