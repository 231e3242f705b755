// The control path that -pannes opens, outside /fs/v1, for tests:
//   POST /control/faults   plans one fault (JSON below) for the next
//                          request that matches it
//   GET  /control/counts   {"<METHOD> <route>": n, ...} of requests received,
//                          and "<METHOD> <route> sans-ramener" of those with
//                          X-Velmor-Sans-Ramener: 1
//   POST /control/reset    forgets planned faults and counts
//
// A fault: {"method": M, "path": PREFIX,           which request (both optional)
//           "status": S, "headers": {...},          answer this instead of acting,
//           "body_length": N, "body": TEXT,         with a body of N bytes, or this one
//                                                   (headers alone: added to the real answer)
//           "stall": true,                          send the headers, then nothing
//           "drop_after_apply": true,               act, then drop the connection
//           "omit": [i, ...], "duplicate": true,    batch-get answer changes
//           "surplus": true, "part_length": N,
//           "content_type": T,
//           "results": [s, ...]}                    batch-put results sent

export class Control {
  constructor() {
    this.faults = [];
    this.counts = {};
  }

  count(key) {
    this.counts[key] = (this.counts[key] ?? 0) + 1;
  }

  // The first planned fault matching the request, removed from the plan.
  take(method, path) {
    const i = this.faults.findIndex(
      (f) => (f.method === undefined || f.method === method) &&
        (f.path === undefined || path.startsWith(f.path)),
    );
    return i < 0 ? null : this.faults.splice(i, 1)[0];
  }

  // Answers a request under /control/; false when the path is not one.
  handle(method, path, body, respond) {
    if (method === 'POST' && path === '/control/faults') {
      this.faults.push(JSON.parse(body.toString('utf8')));
      respond(204);
    } else if (method === 'GET' && path === '/control/counts') {
      respond(200, { 'content-type': 'application/json' }, JSON.stringify(this.counts));
    } else if (method === 'POST' && path === '/control/reset') {
      this.faults = [];
      this.counts = {};
      respond(204);
    } else {
      return false;
    }
    return true;
  }
}
