// What devstore keeps, in its folder, per container:
//   DIR/<container hex>/blocks/<first two hex>/<address hex>   sealed bytes
//   DIR/<container hex>/refs/<id hex>.json                    {"value","sequence"}
//   DIR/<container hex>/wal/<pseudonym hex>.json               {"value","sequence"}
// Files are written beside their place and renamed into it. Everything is
// synchronous: one request's change is whole before the next one runs.

import fs from 'node:fs';
import path from 'node:path';

export class Storage {
  constructor(dir, container) {
    this.root = path.join(dir, container.toString('hex'));
    fs.mkdirSync(path.join(this.root, 'blocks'), { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(this.root, 'refs'), { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(this.root, 'wal'), { recursive: true, mode: 0o700 });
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

  // True when the block was new.
  putBlock(addr, raw) {
    const p = this.blockPath(addr);
    if (fs.existsSync(p)) return false;
    fs.mkdirSync(path.dirname(p), { recursive: true, mode: 0o700 });
    writeWhole(p, raw);
    return true;
  }

  // False when the block was absent.
  deleteBlock(addr) {
    try {
      fs.unlinkSync(this.blockPath(addr));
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
