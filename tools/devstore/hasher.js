// The work on large request bodies, on worker threads: SHA-384 of the body
// (the digest a write's signature covers) and of each block of a batch (its
// address), then the writing of a batch's blocks into their files. The
// server's one thread goes on with other requests meanwhile. A body alone in
// its memory travels to a worker and back without a copy.

import crypto from 'node:crypto';
import os from 'node:os';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';

import { storeBlockSync } from './storage.js';

// Bodies smaller than this are worked on at once: a hand-off costs more.
export const HAND_OFF_MIN = 256 * 1024;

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

if (!isMainThread) {
  parentPort.on('message', (job) => {
    const body = Buffer.from(job.buffer, 0, job.length);
    try {
      if (job.kind === 'digest') {
        const { whole, blocks } = digests(body, job.blockSize, job.offset);
        // The body's memory goes back with the answer.
        parentPort.postMessage({ id: job.id, buffer: job.buffer, result: { whole, blocks } }, [
          job.buffer,
        ]);
      } else {
        const result = job.writes.map((w) => storeBlockSync(w.path, body.subarray(w.from, w.to)));
        parentPort.postMessage({ id: job.id, result });
      }
    } catch (e) {
      parentPort.postMessage({ id: job.id, error: { message: e.message, code: e.code } });
    }
  });
}

export class Hasher {
  constructor(threads = Math.max(1, Math.min(4, os.availableParallelism?.() ?? os.cpus().length))) {
    this.threads = threads;
    this.workers = [];
    this.idle = [];
    this.queue = [];
    this.pending = new Map();
    this.ids = 0;
  }

  // {body, whole, blocks}: body is the same bytes (maybe in new memory:
  // use it, not the one given), whole its SHA-384, blocks the SHA-384 of
  // each blockSize bytes from offset on (none when blockSize is 0).
  async digest(body, blockSize = 0, offset = 0) {
    if (!handedOff(body)) return { body, ...digests(body, blockSize, offset) };
    const { length } = body; // body is empty once its memory has moved
    const { buffer, result } = await this.run(body, { kind: 'digest', blockSize, offset });
    return {
      body: Buffer.from(buffer, 0, length),
      whole: Buffer.from(result.whole),
      blocks: result.blocks.map((b) => Buffer.from(b)),
    };
  }

  // Writes blocks (each {path, raw}, raw within body) into their files, as
  // storeBlockSync does; resolves to whether each was new. body's memory
  // goes to the worker for good: it is not to be used afterwards.
  async writeBlocks(body, blocks) {
    if (!handedOff(body)) return blocks.map((b) => storeBlockSync(b.path, b.raw));
    const writes = blocks.map((b) => ({
      path: b.path,
      from: b.raw.byteOffset,
      to: b.raw.byteOffset + b.raw.length,
    }));
    return (await this.run(body, { kind: 'write', writes })).result;
  }

  // One job on body by the next idle worker, body's memory moved to it.
  run(body, job) {
    return new Promise((resolve, reject) => {
      const message = { ...job, buffer: body.buffer, length: body.length };
      this.queue.push({ message, resolve, reject });
      this.pump();
    });
  }

  pump() {
    while (this.queue.length > 0) {
      let w = this.idle.pop();
      if (!w && this.workers.length < this.threads) w = this.spawn();
      if (!w) return;
      const job = this.queue.shift();
      const id = ++this.ids;
      this.pending.set(id, { ...job, worker: w });
      w.postMessage({ ...job.message, id }, [job.message.buffer]);
    }
  }

  spawn() {
    const w = new Worker(new URL(import.meta.url));
    w.unref();
    w.on('message', ({ id, buffer, result, error }) => {
      const job = this.pending.get(id);
      this.pending.delete(id);
      this.idle.push(w);
      if (error) {
        const e = new Error(error.message);
        e.code = error.code;
        job.reject(e);
      } else {
        job.resolve({ buffer, result });
      }
      this.pump();
    });
    w.on('error', (e) => {
      // Its jobs fail; a new worker takes the next ones.
      this.workers = this.workers.filter((x) => x !== w);
      this.idle = this.idle.filter((x) => x !== w);
      for (const [id, job] of this.pending) {
        if (job.worker !== w) continue;
        this.pending.delete(id);
        job.reject(e);
      }
      this.pump();
    });
    this.workers.push(w);
    return w;
  }
}
