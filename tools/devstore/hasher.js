// The work on request bodies and signatures, on worker threads: SHA-384 of
// the body (the digest a write's signature covers) and of each block of a
// batch (its address), the check of a write's ML-DSA signature, then the
// writing of a batch's blocks into their files. The server's one thread goes
// on with other requests meanwhile.
//
// A large body announced by its length is received into shared memory and
// hashed by one worker as it arrives (open): once its last bytes are in,
// only their digest is left to compute. Any other large body alone in its
// memory travels to a worker and back without a copy.

import crypto from 'node:crypto';
import os from 'node:os';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';

import { signatureValid } from './account.js';
import { storeBlockSync } from './storage.js';

// Bodies smaller than this are hashed at once: a hand-off costs more.
export const HAND_OFF_MIN = 256 * 1024;
// A body received into shared memory is handed to its worker in steps of
// at least this many bytes.
const FEED_STEP = 256 * 1024;
// The fewest blocks a worker writes of a batch in shared memory.
const WRITE_RUN_MIN = 16;
// Shared memory of finished bodies kept for the next ones of the same
// length: fresh memory costs its zeroing and a page fault per page on the
// server's thread, many times the copy of a body into it.
const KEPT_BODY_BYTES = 64 * 1024 * 1024;

function sha384(data) {
  return crypto.createHash('sha384').update(data).digest();
}

function digests(body, blockSize, offset) {
  const blocks = [];
  if (blockSize > 0) {
    for (let at = offset; at + blockSize <= body.length; at += blockSize) {
      blocks.push(sha384(body.subarray(at, at + blockSize)));
    }
  }
  return { whole: sha384(body), blocks };
}

// Whether body can travel to a worker: alone in its memory, and large
// enough to be worth it.
function handedOff(body) {
  return (
    body.length >= HAND_OFF_MIN && body.byteOffset === 0 && body.length === body.buffer.byteLength
  );
}

// signature: {publicKey, head, sig} (see Account.signatureToCheck) or none.
function verdict(signature, whole) {
  if (!signature) return undefined;
  return signatureValid(signature.publicKey, Buffer.concat([signature.head, whole]), signature.sig);
}

// A body hashed as it arrives, on a worker: the whole body's digest
// and/or each complete block's, up to the bytes fed so far.
class Incoming {
  constructor(job) {
    this.body = Buffer.from(job.shared);
    this.whole = job.whole ? crypto.createHash('sha384') : null;
    this.hashed = 0;
    this.blockSize = job.blocks ? job.blockSize : 0;
    this.nextBlock = job.offset;
    this.blocks = [];
  }

  feed(upTo) {
    this.whole?.update(this.body.subarray(this.hashed, upTo));
    this.hashed = upTo;
    while (this.blockSize > 0 && this.nextBlock + this.blockSize <= upTo) {
      this.blocks.push(sha384(this.body.subarray(this.nextBlock, this.nextBlock + this.blockSize)));
      this.nextBlock += this.blockSize;
    }
  }
}

if (!isMainThread) {
  const incoming = new Map(); // stream number -> Incoming
  const work = {
    digest(job) {
      const body = Buffer.from(job.buffer, 0, job.length);
      const { whole, blocks } = digests(body, job.blockSize, job.offset);
      const valid = verdict(job.signature, whole);
      // The body's memory goes back with the answer.
      parentPort.postMessage({ id: job.id, buffer: job.buffer, result: { whole, blocks, valid } }, [
        job.buffer,
      ]);
    },
    write(job) {
      const body = Buffer.from(job.buffer, 0, job.length);
      const result = job.writes.map((w) => storeBlockSync(w.path, body.subarray(w.from, w.to)));
      parentPort.postMessage({ id: job.id, result });
    },
    verify(job) {
      const valid = verdict(job.signature, Buffer.from(job.digest));
      parentPort.postMessage({ id: job.id, result: { valid } });
    },
    open(job) {
      incoming.set(job.stream, new Incoming(job));
    },
    feed(job) {
      incoming.get(job.stream).feed(job.upTo);
    },
    finish(job) {
      const s = incoming.get(job.stream);
      incoming.delete(job.stream);
      s.feed(s.body.length);
      const whole = s.whole?.digest() ?? null;
      const valid = whole ? verdict(job.signature, whole) : undefined;
      parentPort.postMessage({ id: job.id, result: { whole, blocks: s.blocks, valid } });
    },
    drop(job) {
      incoming.delete(job.stream);
    },
  };
  parentPort.on('message', (job) => {
    try {
      work[job.kind](job);
    } catch (e) {
      if (job.id !== undefined) {
        parentPort.postMessage({ id: job.id, error: { message: e.message, code: e.code } });
      }
    }
  });
}

export class Hasher {
  constructor(threads = Math.max(1, Math.min(4, os.availableParallelism?.() ?? os.cpus().length))) {
    this.threads = threads;
    this.workers = []; // {thread, load}: load counts the jobs it has not finished
    this.pending = new Map();
    this.ids = 0;
    this.streams = 0;
    this.kept = new Map(); // length -> [SharedArrayBuffer]
    this.keptBytes = 0;
  }

  // {body, whole, blocks, checked}: body is the same bytes (maybe in new
  // memory: use it, not the one given), whole its SHA-384, blocks the
  // SHA-384 of each blockSize bytes from offset on (none when blockSize is
  // 0), checked the verdict on `signature` ({publicKey, head, sig}, see
  // Account.signatureToCheck) when one is given (see Account.checkWrite).
  async digest(body, blockSize = 0, offset = 0, signature = null) {
    if (!handedOff(body)) {
      const { whole, blocks } = digests(body, blockSize, offset);
      const checked = signature ? await this.verify(signature, whole) : undefined;
      return { body, whole, blocks, checked };
    }
    const { length } = body; // body is empty once its memory has moved
    const job = { kind: 'digest', buffer: body.buffer, length, blockSize, offset, signature };
    const { buffer, result } = await this.run(this.idlest(), job, [body.buffer]);
    const whole = Buffer.from(result.whole);
    return {
      body: Buffer.from(buffer, 0, length),
      whole,
      blocks: result.blocks.map((b) => Buffer.from(b)),
      checked: checkedBy(signature, whole, result.valid),
    };
  }

  // The verdict on signature over the body digest `whole`, from a worker.
  async verify(signature, whole) {
    const { result } = await this.run(this.idlest(), { kind: 'verify', signature, digest: whole });
    return checkedBy(signature, whole, result.valid);
  }

  // A body of `length` bytes received into shared memory and hashed as it
  // comes (see digest for blockSize and offset): the whole body by one
  // worker, its blocks by another, so that neither lags behind the
  // network. Gives {body, fed(size), finish(signature), drop()}: the
  // caller copies the bytes into body in order and calls fed with the count
  // received so far; finish resolves as digest does once all have come;
  // drop forgets a body that will not be finished. One of finish or drop
  // ends it. release gives its memory back for later bodies once nothing
  // uses it any more (no write of its blocks under way, no answer to come
  // from it); a body never released is simply collected.
  open(length, blockSize, offset) {
    const reused = this.kept.get(length)?.pop();
    if (reused) this.keptBytes -= length;
    const shared = reused ?? new SharedArrayBuffer(length);
    const stream = ++this.streams;
    // Each part: the worker, and whether it hashes the whole body and/or
    // its blocks. The first part always hashes the whole body.
    const first = this.idlest();
    first.load++;
    const second = blockSize > 0 ? this.idlest() : first;
    const parts = [{ worker: first, whole: true, blocks: blockSize > 0 && second === first }];
    if (second !== first) {
      second.load++;
      parts.push({ worker: second, whole: false, blocks: true });
    }
    for (const { worker, whole, blocks } of parts) {
      worker.thread.postMessage({ kind: 'open', stream, shared, blockSize, offset, whole, blocks });
    }
    let handed = 0;
    let ended = false;
    let released = false;
    const end = () => {
      if (ended) return false;
      ended = true;
      for (const p of parts) p.worker.load--;
      return true;
    };
    const body = Buffer.from(shared);
    return {
      body,
      fed: (size) => {
        if (ended || size - handed < FEED_STEP || size > length) return;
        handed = size;
        for (const p of parts) p.worker.thread.postMessage({ kind: 'feed', stream, upTo: size });
      },
      finish: async (signature = null) => {
        if (!end()) throw new Error('corps deja termine');
        const results = await Promise.all(
          parts.map((p) =>
            this.run(p.worker, { kind: 'finish', stream, signature: p.whole ? signature : null }),
          ),
        );
        const whole = Buffer.from(results[0].result.whole);
        const blocks = results[results.length - 1].result.blocks;
        return {
          body,
          whole,
          blocks: blocks.map((b) => Buffer.from(b)),
          checked: checkedBy(signature, whole, results[0].result.valid),
        };
      },
      drop: () => {
        if (!end()) return;
        for (const p of parts) p.worker.thread.postMessage({ kind: 'drop', stream });
      },
      release: () => {
        if (released) return;
        released = true;
        // A dropped body's workers may still be hashing it: harmless, as
        // what they find is thrown away.
        if (this.keptBytes + length > KEPT_BODY_BYTES) return;
        if (!this.kept.has(length)) this.kept.set(length, []);
        this.kept.get(length).push(shared);
        this.keptBytes += length;
      },
    };
  }

  // Writes blocks (each {path, raw}, raw within body) into their files, as
  // storeBlockSync does; resolves to whether each was new. A body alone in
  // its memory goes to the worker for good: it is not to be used
  // afterwards; one in shared memory stays usable.
  async writeBlocks(body, blocks) {
    const shared = body.buffer instanceof SharedArrayBuffer && body.byteOffset === 0;
    if (!shared && !handedOff(body)) return blocks.map((b) => storeBlockSync(b.path, b.raw));
    const writes = blocks.map((b) => ({
      path: b.path,
      from: b.raw.byteOffset,
      to: b.raw.byteOffset + b.raw.length,
    }));
    if (!shared) {
      const job = { kind: 'write', buffer: body.buffer, length: body.length, writes };
      return (await this.run(this.idlest(), job, [body.buffer])).result;
    }
    // Shared memory is written by several workers at once, in runs of
    // blocks in order.
    const runs = Math.max(1, Math.min(this.threads, Math.floor(writes.length / WRITE_RUN_MIN)));
    const per = Math.ceil(writes.length / runs);
    const done = [];
    for (let at = 0; at < writes.length; at += per) {
      const run = writes.slice(at, at + per);
      const job = { kind: 'write', buffer: body.buffer, length: body.length, writes: run };
      done.push(this.run(this.idlest(), job));
    }
    // Every run ends before the answer, failed or not: the memory may be
    // given to another body after it.
    const settled = await Promise.allSettled(done);
    const failed = settled.find((d) => d.status === 'rejected');
    if (failed) throw failed.reason;
    return settled.flatMap((d) => d.value.result);
  }

  // The worker with the fewest jobs unfinished; a new one while there are
  // fewer than `threads` and each has some.
  idlest() {
    let best = null;
    for (const w of this.workers) if (!best || w.load < best.load) best = w;
    if ((!best || best.load > 0) && this.workers.length < this.threads) best = this.spawn();
    return best;
  }

  // One job for worker, answered by its id.
  run(worker, job, transfer = []) {
    return new Promise((resolve, reject) => {
      if (!this.workers.includes(worker)) {
        reject(new Error('fil de travail perdu'));
        return;
      }
      const id = ++this.ids;
      this.pending.set(id, { resolve, reject, worker });
      worker.load++;
      worker.thread.postMessage({ ...job, id }, transfer);
    });
  }

  spawn() {
    const thread = new Worker(new URL(import.meta.url));
    thread.unref();
    const w = { thread, load: 0 };
    thread.on('message', ({ id, buffer, result, error }) => {
      const job = this.pending.get(id);
      if (!job) return;
      this.pending.delete(id);
      w.load--;
      if (error) {
        const e = new Error(error.message);
        e.code = error.code;
        job.reject(e);
      } else {
        job.resolve({ buffer, result });
      }
    });
    thread.on('error', (e) => {
      // Its jobs fail; new workers take the next ones.
      this.workers = this.workers.filter((x) => x !== w);
      for (const [id, job] of this.pending) {
        if (job.worker !== w) continue;
        this.pending.delete(id);
        job.reject(e);
      }
    });
    this.workers.push(w);
    return w;
  }
}

// What Account.checkWrite takes as a worker's verdict.
function checkedBy(signature, whole, valid) {
  if (!signature) return undefined;
  return { ...signature, digest: whole, valid: valid === true };
}
