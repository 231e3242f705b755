// The control path that -pannes opens, outside /fs/v1, for tests:
//   POST /control/faults   plans one fault (JSON below) for the next
//                          request that matches it
//   GET  /control/counts   {"<METHOD> <route>": n, ...} of requests received,
//                          "<METHOD> <route> sans-ramener" of those with
//                          X-Velmor-Sans-Ramener: 1, "<METHOD> <route>
//                          simultanes": the most of them under way at once
//                          (from their first frame to their answer), and
//                          "abonnes": the wake-up streams open now
//   GET  /control/last     {"<METHOD> <route>": {"path": P, "body": TEXT}} of
//                          the last such request (bodies up to 4 KiB)
//   POST /control/reset    forgets planned faults and counts
//   POST /control/quota    quota answer fields (JSON object) given from now
//                          on over the counted ones
//   POST /control/wipe     forgets everything: the container's blocks,
//                          references, journals and history, the leases,
//                          the wake-up streams (ended) and mailboxes, planned
//                          faults, counts and quota fields; an optional body
//                          {"baux_max": N, "limite": OCTETS} sets the lease
//                          cap and the quota from then on (else those given
//                          at start). One server then serves many tests,
//                          each from an empty store.
//
// A fault: {"method": M, "path": PREFIX,           which request (both optional)
//           "count": N,                             the next N such requests (default 1)
//           "status": S, "headers": {...},          answer this instead of acting,
//           "body_length": N, "body": TEXT,         with a body of N bytes, or this one
//                                                   (headers alone: added to the real answer)
//           "keep_open": true,                      with a status: the body, and
//                                                   the stream left open
//           "attendre": N,                          hold the request until N of its
//                                                   route are under way at once (at
//                                                   most 10 s), then act on it
//           "stall": true,                          send the headers, then nothing
//           "sans_ready": true,                     a subscription without its
//                                                   "ready" event
//           "drop_after_apply": true,               act, then drop the connection
//           "omit": [i, ...], "duplicate": true,    batch-get answer changes
//           "surplus": true, "part_length": N,
//           "content_type": T,
//           "results": [s, ...]}                    batch-put results sent

// The longest a request waits for others of its route ("attendre").
const HOLD_MS = 10000;

export class Control {
  // gauges() gives figures read at the time of asking; wipe(settings)
  // empties what the server keeps, with {baux_max, limite} (either may be
  // undefined).
  constructor(gauges = () => ({}), wipe = () => {}) {
    this.faults = [];
    this.counts = {};
    this.gauges = gauges;
    this.wipe = wipe;
    this.quota = {};
    this.last = {};
    this.underway = {}; // "<METHOD> <route>" -> requests under way now
    this.waiting = []; // {key, n, resolve} of requests held by "attendre"
  }

  // A request of `key` is under way; the function returned ends it (once).
  begin(key) {
    this.underway[key] = (this.underway[key] ?? 0) + 1;
    const most = `${key} simultanes`;
    this.counts[most] = Math.max(this.counts[most] ?? 0, this.underway[key]);
    this.release(key);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.underway[key]--;
    };
  }

  // Resolves once n requests of `key` are under way at once, or after 10 s.
  together(key, n) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, HOLD_MS);
      this.waiting.push({ key, n, resolve: () => (clearTimeout(timer), resolve()) });
      this.release(key);
    });
  }

  release(key) {
    this.waiting = this.waiting.filter((w) => {
      if (w.key !== key || (this.underway[key] ?? 0) < w.n) return true;
      w.resolve();
      return false;
    });
  }

  count(key) {
    this.counts[key] = (this.counts[key] ?? 0) + 1;
  }

  remember(key, path, body) {
    this.last[key] = { path, body: body.length <= 4096 ? body.toString('utf8') : null };
  }

  // The first planned fault matching the request, removed from the plan
  // once it has answered its count of requests.
  take(method, path) {
    const i = this.faults.findIndex(
      (f) => (f.method === undefined || f.method === method) &&
        (f.path === undefined || path.startsWith(f.path)),
    );
    if (i < 0) return null;
    const f = this.faults[i];
    if ((f.count ?? 1) > 1) {
      f.count--;
      return f;
    }
    return this.faults.splice(i, 1)[0];
  }

  // Answers a request under /control/; false when the path is not one.
  handle(method, path, body, respond) {
    if (method === 'POST' && path === '/control/faults') {
      const fault = JSON.parse(body.toString('utf8'));
      if (fault.count !== undefined && !(Number.isSafeInteger(fault.count) && fault.count >= 1)) {
        respond(400);
        return true;
      }
      this.faults.push(fault);
      respond(204);
    } else if (method === 'GET' && path === '/control/counts') {
      respond(200, { 'content-type': 'application/json' }, JSON.stringify({ ...this.counts, ...this.gauges() }));
    } else if (method === 'GET' && path === '/control/last') {
      respond(200, { 'content-type': 'application/json' }, JSON.stringify(this.last));
    } else if (method === 'POST' && path === '/control/quota') {
      this.quota = JSON.parse(body.toString('utf8'));
      respond(204);
    } else if (method === 'POST' && path === '/control/wipe') {
      const settings = body.length ? JSON.parse(body.toString('utf8')) : {};
      const given = [settings.baux_max, settings.limite].filter((v) => v !== undefined);
      if (!given.every((v) => Number.isSafeInteger(v) && v >= 0)) {
        respond(400);
        return true;
      }
      this.wipe(settings);
      this.faults = [];
      this.counts = {};
      this.last = {};
      this.quota = {};
      respond(204);
    } else if (method === 'POST' && path === '/control/reset') {
      this.faults = [];
      this.counts = {};
      this.last = {};
      respond(204);
    } else {
      return false;
    }
    return true;
  }
}
