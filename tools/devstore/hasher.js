// SHA-384 of request bodies on worker threads: the digest a write's
// signature covers and, for a batch of blocks, each block's address. The
// server's one thread goes on with other requests meanwhile.

import crypto from 'node:crypto';
import os from 'node:os';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';

// Bodies smaller than this are hashed at once: a hand-off costs more.
const HAND_OFF_MIN = 256 * 1024;

function digests(body, blockSize, offset) {
  const whole = crypto.createHash('sha384').update(body).digest();
  const blocks = [];
  if (blockSize > 0) {
    for (let at = offset; at + blockSize <= body.length; at += blockSize) {
      blocks.push(crypto.createHash('sha384').update(body.subarray(at, at + blockSize)).digest());
    }
  }
  return { whole, blocks };
}

if (!isMainThread) {
  parentPort.on('message', ({ id, buffer, byteOffset, length, blockSize, offset }) => {
    const body = Buffer.from(buffer, byteOffset, length);
    const { whole, blocks } = digests(body, blockSize, offset);
    // The body's memory goes back with the answer.
    parentPort.postMessage({ id, buffer, whole, blocks }, [buffer]);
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
  digest(body, blockSize = 0, offset = 0) {
    // Only a body alone in its memory can travel without a copy.
    const alone = body.byteOffset === 0 && body.length === body.buffer.byteLength;
    if (body.length < HAND_OFF_MIN || !alone) {
      return Promise.resolve({ body, ...digests(body, blockSize, offset) });
    }
    return new Promise((resolve, reject) => {
      this.queue.push({ body, length: body.length, blockSize, offset, resolve, reject });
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
      const { buffer } = job.body;
      w.postMessage(
        { id, buffer, byteOffset: 0, length: job.length, blockSize: job.blockSize, offset: job.offset },
        [buffer],
      );
    }
  }

  spawn() {
    const w = new Worker(new URL(import.meta.url));
    w.unref();
    w.on('message', ({ id, buffer, whole, blocks }) => {
      const job = this.pending.get(id);
      this.pending.delete(id);
      this.idle.push(w);
      job.resolve({
        body: Buffer.from(buffer, 0, job.length),
        whole: Buffer.from(whole),
        blocks: blocks.map((b) => Buffer.from(b)),
      });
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
