// What devstore keeps, in its folder, per container:
//   DIR/<container hex>/blocks/<first two hex>/<address hex>   sealed bytes;
//                                                 mtime: when it last arrived
//   DIR/<container hex>/quarantaine/<address hex>  a deleted block, set aside;
//                                                 mtime: when it was deleted;
//                                                 purged once the grace is past
//   DIR/<container hex>/refs/<id hex>.json                    {"value","sequence"}
//   DIR/<container hex>/history/<id hex>.jsonl     one line per swap of the
//                         reference: {"value","sequence","at","author"}
//   DIR/<container hex>/wal/<pseudonym hex>.json               {"value","sequence"}
// Files are written beside their place and renamed into it. A batch's
// blocks are written by worker threads while other requests go on (a block
// is named by its contents, so two writes of one block leave the same
// file); everything else is synchronous: one request's change of a
// reference is whole before the next one runs.

import fs from 'node:fs';
import path from 'node:path';
import { threadId } from 'node:worker_threads';

// Names the temporary file of each write apart, within this thread.
let writes = 0;

// A name beside p for a file being written, unique among the threads of
// this process.
function temporaryName(p) {
  return `${p}.tmp-${process.pid}-${threadId}-${++writes}`;
}

// The block at path p (sealed bytes raw), written synchronously: true when
// it was new; one already there arrives again.
export function storeBlockSync(p, raw) {
  const now = new Date();
  try {
    fs.utimesSync(p, now, now);
    return false;
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  const tmp = temporaryName(p);
  try {
    try {
      fs.writeFileSync(tmp, raw, { mode: 0o600 });
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
      // The block's folder is made by its first block.
      fs.mkdirSync(path.dirname(p), { recursive: true, mode: 0o700 });
      fs.writeFileSync(tmp, raw, { mode: 0o600 });
    }
    fs.renameSync(tmp, p);
  } catch (e) {
    // A write cut short (a full disk) leaves no temporary file behind.
    fs.rmSync(tmp, { force: true });
    throw e;
  }
  return true;
}

const FOLDERS = ['blocks', 'refs', 'wal', 'quarantaine', 'history'];

export class Storage {
  // graceS: how long a deleted block stays set aside, in seconds, before it
  // is purged for good.
  constructor(dir, container, graceS) {
    this.root = path.join(dir, container.toString('hex'));
    this.graceS = graceS;
    this.makeFolders();
  }

  makeFolders() {
    for (const sub of FOLDERS) fs.mkdirSync(path.join(this.root, sub), { recursive: true, mode: 0o700 });
  }

  // Forgets everything the container holds (the control path's wipe).
  wipe() {
    for (const sub of FOLDERS) fs.rmSync(path.join(this.root, sub), { recursive: true, force: true });
    this.makeFolders();
  }

  quarantinePath(addr) {
    return path.join(this.root, 'quarantaine', addr.toString('hex'));
  }

  // Live blocks in address order: [{addr: Buffer, at: seconds}].
  liveBlocks() {
    const out = [];
    const dir = path.join(this.root, 'blocks');
    for (const sub of fs.readdirSync(dir).sort()) {
      for (const name of fs.readdirSync(path.join(dir, sub)).sort()) {
        if (!/^[0-9a-f]{96}$/.test(name)) continue;
        const st = fs.statSync(path.join(dir, sub, name));
        out.push({ addr: Buffer.from(name, 'hex'), at: Math.floor(st.mtimeMs / 1000), size: st.size });
      }
    }
    return out;
  }

  // Removes the blocks set aside longer than the grace; gives how many.
  purge() {
    const q = path.join(this.root, 'quarantaine');
    const limit = Date.now() / 1000 - this.graceS;
    let n = 0;
    for (const name of fs.readdirSync(q)) {
      const p = path.join(q, name);
      try {
        if (fs.statSync(p).mtimeMs / 1000 > limit) continue;
        fs.unlinkSync(p);
        n++;
      } catch (e) {
        if (e.code !== 'ENOENT') throw e;
      }
    }
    return n;
  }

  // Bytes of the live blocks and of the blocks set aside (within their
  // grace).
  usage() {
    this.purge();
    let live = 0;
    for (const b of this.liveBlocks()) live += b.size;
    let aside = 0;
    const q = path.join(this.root, 'quarantaine');
    for (const name of fs.readdirSync(q)) aside += fs.statSync(path.join(q, name)).size;
    return { live, aside };
  }

  // Brings back the blocks deleted at or after `since` (seconds) and not yet
  // purged; gives how many.
  bringBack(since) {
    this.purge();
    let n = 0;
    const q = path.join(this.root, 'quarantaine');
    for (const name of fs.readdirSync(q)) {
      if (!/^[0-9a-f]{96}$/.test(name)) continue;
      const p = path.join(q, name);
      if (Math.floor(fs.statSync(p).mtimeMs / 1000) < since) continue;
      const addr = Buffer.from(name, 'hex');
      fs.mkdirSync(path.dirname(this.blockPath(addr)), { recursive: true, mode: 0o700 });
      fs.renameSync(p, this.blockPath(addr));
      n++;
    }
    return n;
  }

  // When the block last arrived (seconds), or null when absent.
  arrival(addr) {
    try {
      return Math.floor(fs.statSync(this.blockPath(addr)).mtimeMs / 1000);
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
  }

  historyPath(name) {
    return path.join(this.root, 'history', `${name.toString('hex')}.jsonl`);
  }

  recordSwap(name, value, sequence, author) {
    const line = JSON.stringify({
      value: value.toString('hex'),
      sequence: sequence.toString(),
      at: Math.floor(Date.now() / 1000),
      author: author.toString('hex'),
    });
    fs.appendFileSync(this.historyPath(name), `${line}\n`, { mode: 0o600 });
  }

  // The swaps of a reference, newest first.
  history(name) {
    let text;
    try {
      text = fs.readFileSync(this.historyPath(name), 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
    return text
      .split('\n')
      .filter((l) => l !== '')
      .map((l) => {
        const j = JSON.parse(l);
        return {
          value: Buffer.from(j.value, 'hex'),
          sequence: BigInt(j.sequence),
          at: j.at,
          author: Buffer.from(j.author, 'hex'),
        };
      })
      .reverse();
  }

  blockPath(addr) {
    const h = addr.toString('hex');
    return path.join(this.root, 'blocks', h.slice(0, 2), h);
  }

  getBlock(addr) {
    try {
      return fs.readFileSync(this.blockPath(addr));
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
  }

  hasBlock(addr) {
    return fs.existsSync(this.blockPath(addr));
  }

  // True when the block was new. A block stored again arrives again. One
  // block is written on this thread; a batch's go to the workers
  // (putBlocks).
  putBlock(addr, raw) {
    return storeBlockSync(this.blockPath(addr), raw);
  }

  // Writes blocks ({addr, raw}, each raw within body) through `workers`
  // (see Hasher.writeBlocks); resolves to whether each was new.
  putBlocks(workers, body, blocks) {
    return workers.writeBlocks(
      body,
      blocks.map((b) => ({ path: this.blockPath(b.addr), raw: b.raw })),
    );
  }

  // False when the block was absent. A deleted block is set aside until a
  // bring-back.
  deleteBlock(addr) {
    try {
      const q = this.quarantinePath(addr);
      fs.renameSync(this.blockPath(addr), q);
      const now = new Date();
      fs.utimesSync(q, now, now);
      return true;
    } catch (e) {
      if (e.code === 'ENOENT') return false;
      throw e;
    }
  }

  refPath(kind, name) {
    return path.join(this.root, kind, `${name.toString('hex')}.json`);
  }

  // {value: Buffer, sequence: BigInt} or null.
  readRef(kind, name) {
    let text;
    try {
      text = fs.readFileSync(this.refPath(kind, name), 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
    const j = JSON.parse(text);
    return { value: Buffer.from(j.value, 'hex'), sequence: BigInt(j.sequence) };
  }

  // The new sequence, or null when `expected` is not the current one (0
  // for an absent reference).
  swapRef(kind, name, expected, value) {
    const cur = this.readRef(kind, name);
    const seq = cur ? cur.sequence : 0n;
    if (seq !== expected) return null;
    const next = seq + 1n;
    writeWhole(
      this.refPath(kind, name),
      JSON.stringify({ value: value.toString('hex'), sequence: next.toString() }),
    );
    return next;
  }

  // False when the reference was absent.
  deleteRef(kind, name) {
    try {
      fs.unlinkSync(this.refPath(kind, name));
      return true;
    } catch (e) {
      if (e.code === 'ENOENT') return false;
      throw e;
    }
  }
}

function writeWhole(p, data) {
  const tmp = `${p}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, data, { mode: 0o600 });
  fs.renameSync(tmp, p);
}
