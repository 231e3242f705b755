// The account file that devkeys magasin writes (JSON, mode 0600):
//   {"container": HEX, "generation": N, "capability_key": HEX,
//    "devices": [{"pseudonym": HEX, "public_key": HEX, "manager": BOOL}]}
// and the checks a request's authorisation headers must pass against it.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

import { parseB64url } from './wire.js';

// The capability label every device and the store share.
const CAPABILITY_LABEL = Buffer.from('velmorfs.store-capability-mac.v01', 'ascii');
// How far a write's timestamp may stray from the store's clock, and a
// capability's expiry lie ahead of it.
const CLOCK_SKEW_S = 300;
const NONCE_LEN = 16;

function hex(text, what, len) {
  if (typeof text !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(text)) {
    throw new Error(`${what}: hexadecimal attendu`);
  }
  const b = Buffer.from(text, 'hex');
  if (len !== undefined && b.length !== len) throw new Error(`${what}: ${len} octets attendus`);
  return b;
}

export function loadAccount(path) {
  const st = fs.statSync(path);
  if ((st.mode & 0o077) !== 0) {
    throw new Error(`${path}: accessible a d autres que son proprietaire`);
  }
  let j;
  try {
    j = JSON.parse(fs.readFileSync(path, 'utf8'));
  } catch (e) {
    throw new Error(`${path}: ${e.message}`);
  }
  if (!Number.isSafeInteger(j.generation) || j.generation < 0) {
    throw new Error('generation: entier attendu');
  }
  const devices = new Map();
  for (const d of j.devices ?? []) {
    const pseudonym = hex(d.pseudonym, 'pseudonym', 32);
    devices.set(pseudonym.toString('hex'), {
      pseudonym,
      publicKey: hex(d.public_key, 'public_key', 1952),
      manager: d.manager === true,
    });
  }
  return new Account(
    hex(j.container, 'container', 32),
    BigInt(j.generation),
    hex(j.capability_key, 'capability_key', 32),
    devices,
  );
}

function be64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(v));
  return b;
}

function header(headers, name) {
  const v = headers[name];
  return Array.isArray(v) ? v[0] : v;
}

// Decimal digits only, as the protocol writes numbers.
function decimal(text) {
  return typeof text === 'string' && /^[0-9]{1,19}$/.test(text) ? BigInt(text) : null;
}

export class Account {
  constructor(container, generation, capKey, devices) {
    this.container = container;
    this.generation = generation;
    this.capKey = capKey;
    this.devices = devices;
    this.seenNonces = new Map(); // nonce text -> expiry (s)
  }

  // The registered device a request names, after the container and
  // generation checks; throws a refusal.
  device(headers) {
    const pseudonym = parseB64url(header(headers, 'x-velmor-pseudonym') ?? '');
    const dev = pseudonym && this.devices.get(pseudonym.toString('hex'));
    if (!dev) throw new Refusal('pseudonyme inconnu');
    const container = parseB64url(header(headers, 'x-velmor-container') ?? '');
    if (!container || !container.equals(this.container)) throw new Refusal('autre conteneur');
    if (decimal(header(headers, 'x-velmor-generation')) !== this.generation) {
      throw new Refusal('autre generation');
    }
    return dev;
  }

  // A read of the identifiers `ids` (Buffers), in order: one capability
  // each. Gives the reading device.
  checkRead(headers, ids) {
    const dev = this.device(headers);
    const auth = header(headers, 'authorization') ?? '';
    if (!auth.startsWith('VELMOR-CAP ')) throw new Refusal('capability absente');
    const caps = auth.slice('VELMOR-CAP '.length).split(',');
    if (caps.length !== ids.length) throw new Refusal('nombre de capabilities');
    const expiry = decimal(header(headers, 'x-velmor-expiry'));
    const now = BigInt(Math.floor(Date.now() / 1000));
    if (expiry === null || expiry < now) {
      throw new Refusal(`capability expiree (expiration ${expiry}, maintenant ${now})`);
    }
    if (expiry > now + BigInt(CLOCK_SKEW_S)) {
      throw new Refusal(`capability trop lointaine (expiration ${expiry}, maintenant ${now})`);
    }
    const tail = Buffer.concat([dev.pseudonym, this.container, be64(expiry), be64(this.generation)]);
    ids.forEach((id, i) => {
      const want = crypto
        .createHmac('sha256', this.capKey)
        .update(CAPABILITY_LABEL)
        .update(id)
        .update(tail)
        .digest();
      const got = parseB64url(caps[i]);
      if (!got || got.length !== want.length || !crypto.timingSafeEqual(got, want)) {
        throw new Refusal('capability fausse');
      }
    });
    return dev;
  }

  // The checks of a signed request that come before its signature: gives
  // the signing device, the signature, the nonce and the signed message up
  // to the body's digest. Throws a refusal.
  signed(headers, method, path) {
    const dev = this.device(headers);
    const auth = header(headers, 'authorization') ?? '';
    if (!auth.startsWith('VELMOR-SIG ')) throw new Refusal('signature absente');
    const sig = parseB64url(auth.slice('VELMOR-SIG '.length));
    const nonceText = header(headers, 'x-velmor-nonce') ?? '';
    const nonce = parseB64url(nonceText);
    if (!nonce || nonce.length !== NONCE_LEN) throw new Refusal('nonce');
    const tsText = header(headers, 'x-velmor-timestamp');
    const ts = decimal(tsText);
    const now = Math.floor(Date.now() / 1000);
    if (ts === null || Math.abs(Number(ts) - now) > CLOCK_SKEW_S) {
      throw new Refusal(`horodatage (${ts}, maintenant ${now})`);
    }
    const head = Buffer.from(
      `${method}\n${path}\n${nonceText}\n${tsText}\n${this.generation}\n`,
      'utf8',
    );
    return { dev, sig, nonceText, head, now };
  }

  // What a worker needs to check a signed request's signature ahead of it
  // (see signatureValid): {publicKey, head, sig}, or null when the request
  // would be refused before its signature anyway.
  signatureToCheck(headers, method, path) {
    if (!(header(headers, 'authorization') ?? '').startsWith('VELMOR-SIG ')) return null;
    try {
      const { dev, sig, head } = this.signed(headers, method, path);
      return sig ? { publicKey: dev.publicKey, head, sig } : null;
    } catch (e) {
      if (e instanceof Refusal) return null;
      throw e;
    }
  }

  // A signed request: method, path as sent, SHA-384 of the exact body.
  // Gives the signing device. `checked` is a worker's verdict on the
  // signature, computed ahead ({publicKey, head, sig, digest, valid}); it
  // counts only for the same key, message and signature.
  checkWrite(headers, method, path, bodyDigest, checked) {
    const { dev, sig, nonceText, head, now } = this.signed(headers, method, path);
    if (!sig) throw new Refusal('signature');
    const ahead =
      checked &&
      checked.publicKey.equals(dev.publicKey) &&
      checked.head.equals(head) &&
      checked.sig.equals(sig) &&
      checked.digest.equals(bodyDigest);
    const valid = ahead
      ? checked.valid
      : signatureValid(dev.publicKey, Buffer.concat([head, bodyDigest]), sig);
    if (!valid) throw new Refusal('signature');
    // A signed request is good once. Nonces are kept in the order of their
    // expiry, so the expired ones are at the front.
    for (const [n, exp] of this.seenNonces) {
      if (exp >= now) break;
      this.seenNonces.delete(n);
    }
    if (this.seenNonces.has(nonceText)) throw new Refusal('nonce rejoue');
    this.seenNonces.set(nonceText, now + 2 * CLOCK_SKEW_S);
    return dev;
  }
}

// Whether sig is publicKey's ML-DSA-65 signature of message.
export function signatureValid(publicKey, message, sig) {
  return ml_dsa65.verify(publicKey, message, sig);
}

export class Refusal extends Error {}

