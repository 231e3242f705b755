// devstore: the development block store server. It answers the block store
// protocol under /fs/v1 over HTTP/2 only (TLS 1.3 with ALPN h2 when given a
// certificate, else cleartext with prior knowledge), on loopback only, for
// the containers of one account file. Every request is checked before it
// acts: a registered pseudonym, the container, capabilities for reads,
// ML-DSA-65 signatures for writes. Blocks and references live in its folder,
// so a container outlives the daemon.
//
//   node devstore.js -dossier DIR -comptes FILE [-ecoute 127.0.0.1:0]
//                    [-cert F -cle F] [-pannes] [-bail-duree SECONDES]
//                    [-baux-max N] [-limite OCTETS] [-quarantaine-duree SECONDES]
//
// Leases last -bail-duree seconds (30) unless renewed, and a holder keeps at
// most -baux-max of them (64). -limite is the account's quota in bytes (0:
// none), against the live blocks only. A deleted block is set aside for
// -quarantaine-duree seconds (604800, the daemon's 7 days of grace), during
// which a bring-back returns it, then purged (see README.md).
//
// With -pannes, tests plan faults and read request counts through a control
// path outside /fs/v1 (see control.js).
//
// SIGHUP reads the account file again and takes its devices (a device
// added to a running store); the container and its keys stay. A failure
// to start is one line "devstore: <cause>" and status 1.

import http2 from 'node:http2';
import fs from 'node:fs';
import net from 'node:net';

import { loadAccount } from './account.js';
import { Control } from './control.js';
import { Storage } from './storage.js';
import { Api } from './api.js';
import { Leases, Mailboxes } from './coord.js';

// How long a deleted block stays set aside by default: the daemon's grace
// before its orphan sweep, 7 days.
const QUARANTINE_S = 7 * 24 * 3600;

// HTTP/2 flow-control windows. With the protocol's default 64 KiB, an
// uploader of a full batch (4 MiB) stops 64 times per request to wait for
// this one thread to grant more, and does nothing meanwhile: a stream may
// send a whole batch at once, and a connection a few of them.
const STREAM_WINDOW = 8 * 1024 * 1024;
const SESSION_WINDOW = 32 * 1024 * 1024;
const SESSION_MEMORY_MB = 64;

function usage(text) {
  process.stderr.write(`devstore: ${text}\n`);
  process.stderr.write(
    'usage: node devstore.js -dossier DIR -comptes FICHIER [-ecoute 127.0.0.1:0] ' +
      '[-cert F -cle F] [-pannes] [-bail-duree SECONDES] [-baux-max N] [-limite OCTETS] ' +
      '[-quarantaine-duree SECONDES]\n',
  );
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { ecoute: '127.0.0.1:0', pannes: false };
  const valued = new Set(['dossier', 'comptes', 'ecoute', 'cert', 'cle']);
  const counts = new Set(['bail-duree', 'baux-max', 'limite', 'quarantaine-duree']);
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--?/, '');
    if (name === 'pannes') {
      opts.pannes = true;
    } else if (valued.has(name) && i + 1 < argv.length) {
      opts[name] = argv[++i];
    } else if (counts.has(name) && i + 1 < argv.length) {
      const text = argv[++i];
      if (!/^[0-9]{1,15}$/.test(text)) usage(`-${name} ${text}: entier attendu`);
      opts[name] = Number(text);
    } else {
      usage(`argument inconnu ${argv[i]}`);
    }
  }
  if (!opts.dossier || !opts.comptes) usage('-dossier et -comptes sont requis');
  if (!opts.cert !== !opts.cle) usage('-cert et -cle vont ensemble');
  return opts;
}

// host:port with a loopback host; anything else is refused.
function parseListen(text) {
  const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(text);
  if (!m) usage(`-ecoute ${text}: hote:port attendu`);
  const host = m[1].replace(/^\[|\]$/g, '');
  const loopback =
    host === 'localhost' || host === '::1' || (net.isIPv4(host) && host.startsWith('127.'));
  if (!loopback) usage(`-ecoute ${text}: boucle locale seulement`);
  return { host, port: Number(m[2]) };
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const { host, port } = parseListen(opts.ecoute);
  const account = loadAccount(opts.comptes);
  const grace = opts['quarantaine-duree'] ?? QUARANTINE_S;
  const storage = new Storage(opts.dossier, account.container, grace);
  // Purged without waiting for a request, at most a minute late.
  setInterval(() => {
    try {
      storage.purge();
    } catch (e) {
      process.stderr.write(`devstore: purge de la quarantaine: ${e.message}\n`);
    }
  }, Math.min(Math.max(grace, 1), 60) * 1000).unref();
  const perHolder = opts['baux-max'] ?? 64;
  const limit = opts.limite ?? 0;
  const leases = new Leases(opts['bail-duree'] ?? 30, perHolder);
  const mailboxes = new Mailboxes();
  const wipe = (settings) => {
    storage.wipe();
    leases.clear(settings.baux_max ?? perHolder);
    mailboxes.clear();
    api.limit = settings.limite ?? limit;
  };
  const control = opts.pannes ? new Control(() => ({ abonnes: mailboxes.open() }), wipe) : null;
  // The raw connections by client port, to drop one without a GOAWAY.
  const sockets = new Map();
  const drop = (stream) => sockets.get(stream.session.socket.remotePort)?.destroy();
  const api = new Api(account, storage, control, drop, {
    leases,
    mailboxes,
    limit,
  });

  const serverSettings = {
    settings: { initialWindowSize: STREAM_WINDOW },
    maxSessionMemory: SESSION_MEMORY_MB,
  };
  let server;
  let scheme;
  if (opts.cert) {
    server = http2.createSecureServer({
      cert: fs.readFileSync(opts.cert),
      key: fs.readFileSync(opts.cle),
      minVersion: 'TLSv1.3',
      ALPNProtocols: ['h2'],
      allowHTTP1: false,
      ...serverSettings,
    });
    scheme = 'https';
  } else {
    server = http2.createServer(serverSettings);
    scheme = 'http';
  }
  server.on('connection', (socket) => {
    const port = socket.remotePort;
    sockets.set(port, socket);
    socket.on('close', () => sockets.delete(port));
  });
  server.on('session', (session) => {
    session.on('error', () => {});
    // Granted once the session is set up; before, the call is refused.
    const widen = () => session.setLocalWindowSize(SESSION_WINDOW);
    if (session.connecting) session.once('connect', widen);
    else widen();
  });
  server.on('stream', (stream, headers) => api.handle(stream, headers));
  server.on('sessionError', () => {});
  server.on('unknownProtocol', (socket) => socket.destroy());
  server.on('error', (e) => {
    process.stderr.write(`devstore: ecoute sur ${opts.ecoute}: ${e.message}\n`);
    process.exit(1);
  });
  server.listen(port, host, () => {
    const addr = server.address();
    const shown = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
    process.stdout.write(`devstore: ecoute sur ${scheme}://${shown}:${addr.port}\n`);
  });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
  process.on('SIGHUP', () => {
    try {
      account.devices = loadAccount(opts.comptes).devices;
    } catch (e) {
      process.stderr.write(`devstore: relecture de ${opts.comptes}: ${e.message}\n`);
    }
  });
}

try {
  main();
} catch (e) {
  process.stderr.write(`devstore: ${e.message}\n`);
  process.exit(1);
}
