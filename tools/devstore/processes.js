// devstore over several processes. One HTTP/2 thread takes in every frame
// of every body, so a store served by one process stops there; here the
// main process owns the listening socket and hands each connection in turn
// to one of the serving processes (the cluster module's round robin).
//
// A serving process answers block reads and writes itself: a block is
// named by its contents and written beside its place then renamed into it,
// so any process may write any block, and the same one at once. Everything
// with one owner stays in the main process: the compare-and-swap of
// references and journals, the leases, the wake-up mailboxes and their
// open streams, the quota's limit, the control path, and the nonces of
// signed writes (a serving process claims each one there before it
// stores). Any other request is passed whole to the main process, which
// answers it as a single process would, through a stand-in of the stream
// whose every call is carried back to the real one. With -pannes every
// request is passed, so that counts and planned faults see them all.

import cluster from 'node:cluster';
import { EventEmitter } from 'node:events';

// The requests ("<METHOD> <route>") a serving process answers itself.
export const SERVED_APART = new Set(['GET blocks', 'PUT blocks', 'POST batch-get', 'POST batch-put']);

// Bytes as a Buffer over the same memory, whatever view the channel gave.
function asBuffer(b) {
  return Buffer.from(b.buffer, b.byteOffset, b.byteLength);
}

// The main process's side of a request a serving process passed: what Api
// and the mailboxes use of an HTTP/2 stream.
class PassedStream extends EventEmitter {
  constructor(worker, id) {
    super();
    this.worker = worker;
    this.id = id;
    this.destroyed = false;
    this.closed = false;
  }

  tell(message) {
    if (!this.closed && this.worker.isConnected()) this.worker.send({ ...message, id: this.id });
  }

  respond(headers, options = {}) {
    this.tell({ t: 'respond', headers, end: options.endStream === true });
  }

  write(data) {
    this.tell({ t: 'write', data: typeof data === 'string' ? Buffer.from(data) : data });
    return true;
  }

  end() {
    this.tell({ t: 'end' });
  }

  destroy() {
    if (this.destroyed) return;
    this.tell({ t: 'destroy' });
    this.destroyed = true;
  }

  // Ends the connection at once, without a GOAWAY.
  drop() {
    this.tell({ t: 'drop' });
  }

  // The real stream closed: this one too ('close' once).
  closedThere() {
    if (this.closed) return;
    this.destroyed = true;
    this.closed = true;
    this.emit('close');
  }
}

// The main process: starts `count` serving processes and answers what they
// pass through api (its drop must call the stream's drop). ready(address)
// runs once all of them listen; a serving process that stops ends the
// store (status 1): one that could not listen has said why.
export function runMain({ count, api, account, ready }) {
  // Each serving process accepts from the shared socket itself: handing
  // every connection over from this one (the round robin) cost it and the
  // receiver more than the connection's request, the client opening one
  // connection per request over cleartext.
  cluster.schedulingPolicy = cluster.SCHED_NONE;
  cluster.setupPrimary({ serialization: 'advanced' });
  let listening = 0;
  let stopping = false;
  const workers = [];
  for (let i = 0; i < count; i++) {
    const worker = cluster.fork();
    workers.push(worker);
    const passed = new Map(); // id -> PassedStream
    worker.on('message', (m) => {
      switch (m.t) {
        case 'open': {
          const stream = new PassedStream(worker, m.id);
          passed.set(m.id, stream);
          api.handle(stream, m.headers);
          break;
        }
        case 'data':
          passed.get(m.id)?.emit('data', asBuffer(m.data));
          break;
        case 'end':
          passed.get(m.id)?.emit('end');
          break;
        case 'close':
          passed.get(m.id)?.closedThere();
          passed.delete(m.id);
          break;
        case 'nonce':
          worker.send({ t: 'nonce', id: m.id, fresh: account.claimNonce(m.text, m.now) });
          break;
        default:
      }
    });
    worker.on('listening', (address) => {
      if (++listening === count) ready(address);
    });
    worker.on('exit', (code, signal) => {
      if (stopping) return;
      stopping = true;
      if (listening === count) {
        process.stderr.write(
          `devstore: un processus de service s est arrete (${signal ?? `statut ${code}`})\n`,
        );
      }
      for (const w of workers) w.process.kill('SIGTERM');
      process.exit(1);
    });
  }
  return {
    // Ends the serving processes with the main one.
    stop: () => {
      stopping = true;
      for (const w of workers) w.process.kill('SIGTERM');
    },
    // The account file was read again: each process reads it too.
    reread: () => {
      for (const w of workers) if (w.isConnected()) w.send({ t: 'account' });
    },
  };
}

// A serving process: answers the requests of SERVED_APART through api
// unless `passAll`, and passes the others to the main process. Gives the
// function to call with each new stream. reread() reads the account file
// again when the main process did.
export function runServing({ api, account, passAll, requestKey, drop, reread }) {
  const tell = (message) => {
    if (process.connected) process.send(message);
  };
  // The main process gone, nothing more can be answered.
  process.on('disconnect', () => process.exit(0));
  let ids = 0;
  const nonces = new Map(); // id -> resolve
  account.claimNonce = (text, now) =>
    new Promise((resolve) => {
      const id = ++ids;
      nonces.set(id, resolve);
      tell({ t: 'nonce', id, text, now });
    });
  const passed = new Map(); // id -> Http2Stream
  process.on('message', (m) => {
    if (m.t === 'nonce') {
      nonces.get(m.id)?.(m.fresh);
      nonces.delete(m.id);
      return;
    }
    if (m.t === 'account') {
      reread();
      return;
    }
    const stream = passed.get(m.id);
    if (!stream) return;
    const open = !stream.destroyed && !stream.closed;
    if (m.t === 'respond' && open && !stream.headersSent) {
      stream.respond(m.headers, { endStream: m.end });
    } else if (m.t === 'write' && open) {
      stream.write(asBuffer(m.data));
    } else if (m.t === 'end' && open) {
      stream.end();
    } else if (m.t === 'destroy') {
      stream.destroy();
    } else if (m.t === 'drop') {
      drop(stream);
    }
  });
  const pass = (stream, headers) => {
    const id = ++ids;
    passed.set(id, stream);
    tell({ t: 'open', id, headers: Object.fromEntries(Object.entries(headers)) });
    stream.on('error', () => {});
    stream.on('data', (data) => tell({ t: 'data', id, data }));
    stream.on('end', () => tell({ t: 'end', id }));
    stream.on('close', () => {
      passed.delete(id);
      tell({ t: 'close', id });
    });
  };
  return (stream, headers) => {
    if (!passAll && SERVED_APART.has(requestKey(headers[':method'], headers[':path']))) {
      api.handle(stream, headers);
    } else {
      pass(stream, headers);
    }
  };
}
