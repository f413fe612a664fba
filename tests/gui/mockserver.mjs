// A small stand-in for the daemon's GUI listener: serves the GUI tree by theme and answers the
// REST endpoints the pages call with data shaped like the daemon's. Tests steer it through the
// returned state object and read what the page sent from `requests`.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const guiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'gui');

const mimeTypes = {
  '.html': 'text/html', '.htm': 'text/html', '.css': 'text/css', '.js': 'application/javascript',
  '.json': 'application/json', '.png': 'image/png', '.ttf': 'application/x-font-ttf',
  '.woff': 'application/x-font-woff', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.eot': 'application/vnd.ms-fontobject',
};

export const idAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const randomAlphabet = 'abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ2345679';

// Device IDs as the daemon prints them: eight groups of seven characters.
export function makeDeviceID(seed) {
  let s = '';
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < 56; i++) {
    // xorshift32: distinct seeds give distinct IDs.
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    s += idAlphabet[x >>> 27];
  }
  return s.match(/.{7}/g).join('-');
}

export function canonicalDeviceID(text) {
  const s = String(text).replace(/[\s-]/g, '').toUpperCase();
  if (s.length !== 56 || /[^A-Z2-7]/.test(s)) return null;
  return s.match(/.{7}/g).join('-');
}

function randomString(n) {
  let s = '';
  for (let i = 0; i < n; i++) s += randomAlphabet[Math.floor(Math.random() * randomAlphabet.length)];
  return s;
}

const zeroTime = '0001-01-01T00:00:00Z';

export function defaultSummary(over = {}) {
  return Object.assign({
    globalBytes: 0, globalDeleted: 0, globalDirectories: 0, globalFiles: 0, globalSymlinks: 0,
    localBytes: 0, localDeleted: 0, localDirectories: 0, localFiles: 0, localSymlinks: 0,
    needBytes: 0, needDeletes: 0, needDirectories: 0, needFiles: 0, needSymlinks: 0,
    inSyncBytes: 0, inSyncFiles: 0, invalid: '', ignorePatterns: false,
    state: 'idle', stateChanged: new Date().toISOString(), version: 1, sequence: 1,
  }, over);
}

export function makeConfig(myID, over = {}) {
  return Object.assign({
    version: 20,
    folders: [],
    devices: [{ deviceID: myID, name: 'mock-device', addresses: ['dynamic'], compression: 'metadata', certName: '', introducer: false }],
    gui: { enabled: true, address: '127.0.0.1:8384', user: '', password: '', useTLS: false, apiKey: '', insecureAdminAccess: false, theme: 'default' },
    options: {
      listenAddresses: ['default'], globalAnnounceServers: ['default'], globalAnnounceEnabled: true,
      localAnnounceEnabled: true, localAnnouncePort: 21027, maxSendKbps: 0, maxRecvKbps: 0,
      reconnectionIntervalS: 60, relaysEnabled: true, relayReconnectIntervalM: 10, startBrowser: true,
      natEnabled: true, natLeaseMinutes: 60, urAccepted: -1, urUniqueId: '', urURL: 'https://data.example/newdata',
      autoUpgradeIntervalH: 12, keepTemporariesH: 24, cacheIgnoredFiles: false, progressUpdateIntervalS: 5,
      limitBandwidthInLan: false, minHomeDiskFreePct: 1, releasesURL: 'https://upgrades.example/meta.json',
      alwaysLocalNets: [], overwriteRemoteDeviceNamesOnConnect: false, tempIndexMinBlocks: 10,
      unackedNotificationIDs: [], defaultFolderPath: '~',
    },
    ignoredDevices: [],
  }, over);
}

export function makeFolder(id, over = {}) {
  return Object.assign({
    id, label: '', path: '/tmp/' + id, type: 'readwrite', devices: [], rescanIntervalS: 60,
    ignorePerms: false, autoNormalize: true, minDiskFreePct: 1, versioning: { type: '', params: {} },
    copiers: 0, pullers: 0, hashers: 0, order: 'random', ignoreDelete: false, scanProgressIntervalS: 0,
    pullerSleepS: 0, pullerPauseS: 0, maxConflicts: 10, disableSparseFiles: false, disableTempIndexes: false,
    fsync: true, paused: false,
  }, over);
}

export function makeNeedFile(name, over = {}) {
  return Object.assign({
    name, type: 0, size: 1024, modified: new Date().toISOString(), deleted: false, invalid: false,
    noPermissions: false, numBlocks: 1, permissions: '0644', sequence: 1, version: ['ABCDEFG:1'],
  }, over);
}

export async function startMockServer(opts = {}) {
  const myID = opts.myID || makeDeviceID(1);
  const short = myID.slice(0, 5);
  const csrfToken = randomString(32);
  const state = {
    myID,
    version: opts.version || 'v1.2.3',
    theme: 'default',
    config: opts.config || makeConfig(myID),
    configInSync: true,
    summaries: {},
    completions: {},
    connections: {},
    discovery: {},
    errors: [],
    need: {},         // folder → list of files, in queue order
    ignores: {},      // folder → list of lines
    upgrade: { running: 'v1.2.3', latest: 'v1.2.3', newer: false, majorNewer: false },
    upgradeFails: false,
    deviceStats: {},
    folderStats: {},
    events: [],
    nextEventID: 1,
    requests: [],
    paused: false,     // while true every request hangs up at once, as a stopped daemon would
    tilde: opts.tilde || '/home/user',
    startTime: new Date().toISOString(),
    acceptLanguageSeen: [],
    configPostStatus: 200, // a status other than 200 refuses posted configurations with it
    insyncStatus: 200,     // likewise for the in-sync check
    refused: new Set(),    // paths whose requests are hung up on without an answer
    after: {},             // route → function run once the route has been answered
  };
  const waiters = new Set();

  state.pushEvent = (type, data) => {
    const ev = { id: state.nextEventID++, globalID: state.nextEventID, time: new Date().toISOString(), type, data };
    state.events.push(ev);
    if (state.events.length > 1000) state.events.shift();
    for (const w of [...waiters]) w();
    return ev;
  };
  // A new process: event numbers start again.
  state.resetEvents = () => {
    state.events = [];
    state.nextEventID = 1;
    state.pushEvent('Starting', { home: '/tmp' });
    state.pushEvent('StartupComplete', {});
  };
  state.resetEvents();

  function send(res, status, body, type = 'application/json; charset=utf-8') {
    const data = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-cache' });
    res.end(data);
  }
  const plain = (res, status, text) => send(res, status, text + '\n', 'text/plain; charset=utf-8');

  function needPage(folder, q) {
    const list = state.need[folder] || [];
    let page = parseInt(q.get('page'), 10);
    let perpage = parseInt(q.get('perpage'), 10);
    if (!(page >= 1)) page = 1;
    if (!(perpage >= 1)) perpage = 65536;
    const slice = list.slice((page - 1) * perpage, page * perpage);
    // The first file is being pulled, the next four are queued, the rest wait.
    const withIndex = slice.map((f, i) => [f, (page - 1) * perpage + i]);
    return {
      progress: withIndex.filter(([, i]) => i < 1).map(([f]) => f),
      queued: withIndex.filter(([, i]) => i >= 1 && i < 5).map(([f]) => f),
      rest: withIndex.filter(([, i]) => i >= 5).map(([f]) => f),
      total: list.length, page, perpage,
    };
  }

  function eventsAnswer(q, res, req) {
    const since = q.has('since') ? parseInt(q.get('since'), 10) : 0;
    const limit = q.has('limit') ? parseInt(q.get('limit'), 10) : 0;
    const answer = () => {
      let evs = state.events.filter((e) => e.id > since);
      if (limit > 0) evs = evs.slice(-limit);
      return evs;
    };
    const now = answer();
    if (now.length > 0) return send(res, 200, now);
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      waiters.delete(finish);
      clearTimeout(timer);
      send(res, 200, answer());
    };
    const timer = setTimeout(() => { state.pushEvent('Ping', null); }, opts.pingMs || 60000);
    waiters.add(finish);
    res.on('close', () => { if (!done) { done = true; waiters.delete(finish); clearTimeout(timer); } });
    // A held poll can be cut off, as a restarting daemon does after flushing the headers.
    state.cutPolls = state.cutPolls || new Set();
    const cut = () => {
      if (done) return;
      done = true;
      waiters.delete(finish);
      clearTimeout(timer);
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(state.pollBody);
    };
    state.cutPolls.add(cut);
    res.on('finish', () => state.cutPolls.delete(cut));
  }

  state.cutAllPolls = () => { for (const c of [...(state.cutPolls || [])]) c(); };
  state.heldPolls = () => (state.cutPolls ? state.cutPolls.size : 0);
  // Answers every held poll with `body` as it is, with status 200.
  state.answerPolls = (body) => {
    state.pollBody = body;
    state.cutAllPolls();
    state.pollBody = undefined;
  };

  function postConfig(body, res) {
    if (state.configPostStatus !== 200) return plain(res, state.configPostStatus, 'configuration refused');
    let cfg;
    try { cfg = JSON.parse(body); } catch (e) { return plain(res, 400, e.message); }
    const cur = state.config.options.urAccepted;
    if (cfg.options.urAccepted > cur && cfg.options.urAccepted > 0) {
      cfg.options.urAccepted = 2;
      cfg.options.urUniqueId = randomString(8);
    } else if (cfg.options.urAccepted < cur) {
      cfg.options.urAccepted = -1;
      cfg.options.urUniqueId = '';
    }
    if (cfg.gui && cfg.gui.password !== state.config.gui.password && cfg.gui.password) {
      cfg.gui.password = '$2a$10$mockhash.' + Buffer.from(cfg.gui.password).toString('hex');
    }
    // The daemon's reader keeps only the members it knows; the mock keeps what it got.
    state.config = cfg;
    // The daemon starts every new folder, so its summary exists at once.
    for (const f of cfg.folders || []) if (!state.summaries[f.id]) state.summaries[f.id] = defaultSummary();
    state.pushEvent('ConfigSaved', cfg);
    send(res, 200, '', 'text/plain');
  }

  function rest(req, res, p, q, body) {
    const m = req.method;
    const folder = q.get('folder');
    const route = `${m} ${p}`;
    switch (route) {
      case 'GET /rest/events': return eventsAnswer(q, res, req);
      case 'GET /rest/system/ping': case 'POST /rest/system/ping': return send(res, 200, { ping: 'pong' });
      case 'GET /rest/system/version':
        return send(res, 200, { arch: 'amd64', codename: 'Mock Mole', longVersion: `quillmere ${state.version}`, os: 'linux', version: state.version });
      case 'GET /rest/system/status':
        return send(res, 200, {
          alloc: 1234567, connectionServiceStatus: { 'tcp://0.0.0.0:22000': { error: null, lanAddresses: ['tcp://0.0.0.0:22000'], wanAddresses: ['tcp://0.0.0.0:22000'] } },
          cpuPercent: 1.234, discoveryEnabled: true, discoveryErrors: { 'global@https://disco.example/': 'connection refused' },
          discoveryMethods: 3, threads: 12, myID: state.myID, pathSeparator: '/', startTime: state.startTime,
          sys: 23456789, tilde: state.tilde, uptime: 3723,
        });
      case 'GET /rest/system/config': return send(res, 200, state.config);
      case 'POST /rest/system/config': return postConfig(body, res);
      case 'GET /rest/system/config/insync':
        if (state.insyncStatus !== 200) return plain(res, state.insyncStatus, 'in-sync check failed');
        return send(res, 200, { configInSync: state.configInSync });
      case 'GET /rest/system/connections': {
        const total = { at: new Date().toISOString(), inBytesTotal: 0, outBytesTotal: 0, connected: false, paused: false, address: '', clientVersion: '', type: '' };
        for (const c of Object.values(state.connections)) { total.inBytesTotal += c.inBytesTotal; total.outBytesTotal += c.outBytesTotal; }
        return send(res, 200, { connections: state.connections, total });
      }
      case 'GET /rest/system/discovery': return send(res, 200, state.discovery);
      case 'GET /rest/system/error': return send(res, 200, { errors: state.errors.length ? state.errors : null });
      case 'POST /rest/system/error/clear': state.errors = []; return send(res, 200, '', 'text/plain');
      case 'GET /rest/system/upgrade':
        if (state.upgradeFails) return plain(res, 500, 'upgrade unsupported');
        return send(res, 200, state.upgrade);
      case 'POST /rest/system/upgrade':
        if (state.upgradeFails) return plain(res, 500, 'upgrade unsupported');
        return send(res, 200, '{"ok": "restarting"}\n');
      case 'POST /rest/system/pause': case 'POST /rest/system/resume': {
        const id = q.get('device') || '';
        if (state.connections[id]) state.connections[id].paused = m === 'POST' && p.endsWith('pause');
        state.pushEvent(p.endsWith('pause') ? 'DevicePaused' : 'DeviceResumed', { device: id });
        return send(res, 200, '', 'text/plain');
      }
      case 'POST /rest/system/restart': return send(res, 200, '{"ok": "restarting"}\n');
      case 'POST /rest/system/shutdown': return send(res, 200, '{"ok": "shutting down"}\n');
      case 'GET /rest/system/browse': {
        const cur = q.get('current') || '';
        return send(res, 200, cur ? [cur.replace(/\/?$/, '/') + 'a/', cur.replace(/\/?$/, '/') + 'b/'] : ['/']);
      }
      case 'GET /rest/svc/deviceid': {
        const id = canonicalDeviceID(q.get('id') || '');
        return send(res, 200, id ? { id } : { error: 'device ID invalid: incorrect length' });
      }
      case 'GET /rest/svc/lang': {
        const header = req.headers['accept-language'] || '';
        state.acceptLanguageSeen.push(header);
        const langs = header.split(',').map((s) => s.trim().split(';')[0].toLowerCase()).filter(Boolean);
        return send(res, 200, langs);
      }
      case 'GET /rest/svc/random/string': {
        let n = parseInt(q.get('length'), 10);
        if (!(n >= 1)) n = 32;
        return send(res, 200, { random: randomString(Math.min(n, 4096)) });
      }
      case 'GET /rest/svc/report':
        return send(res, 200, { uniqueID: 'abcdefgh', version: 'v1.2.3', platform: 'linux-amd64', numFolders: state.config.folders.length, numDevices: state.config.devices.length, urVersion: 2 });
      case 'GET /rest/db/status':
        if (!state.summaries[folder]) return plain(res, 500, `Folder ${folder} does not exist`);
        return send(res, 200, state.summaries[folder]);
      case 'GET /rest/db/completion': {
        const c = (state.completions[q.get('device')] || {})[folder] || { completion: 100, globalBytes: 0, needBytes: 0, needDeletes: 0 };
        return send(res, 200, c);
      }
      case 'GET /rest/db/need': return send(res, 200, needPage(folder, q));
      case 'POST /rest/db/prio': {
        const list = state.need[folder] || [];
        const i = list.findIndex((f) => f.name === q.get('file'));
        if (i > 0) list.unshift(...list.splice(i, 1));
        return send(res, 200, needPage(folder, q));
      }
      case 'GET /rest/db/ignores': return send(res, 200, { ignore: state.ignores[folder] || null, expanded: state.ignores[folder] || null });
      case 'POST /rest/db/ignores': {
        let lines;
        try { lines = JSON.parse(body).ignore || []; } catch (e) { return plain(res, 500, e.message); }
        state.ignores[folder] = lines;
        const f = state.config.folders.find((x) => x.id === folder);
        if (f && fs.existsSync(f.path)) fs.writeFileSync(path.join(f.path, '.qmignore'), lines.join('\n') + '\n');
        return send(res, 200, { ignore: lines, expanded: lines });
      }
      case 'POST /rest/db/scan': case 'POST /rest/db/override': return send(res, 200, '', 'text/plain');
      case 'GET /rest/stats/device': return send(res, 200, state.deviceStats);
      case 'GET /rest/stats/folder': return send(res, 200, state.folderStats);
      default: return plain(res, 404, '404 page not found');
    }
  }

  function serveStatic(req, res, p) {
    if (p === '/themes.json') return send(res, 200, { themes: ['default', 'dark', 'black'] });
    if (p === '/meta.js') {
      return send(res, 200, `var metadata = {"deviceID":${JSON.stringify(state.myID)}};\n`, 'application/javascript');
    }
    if (p.startsWith('/qr/')) {
      return send(res, 200, fs.readFileSync(path.join(guiDir, 'default/assets/img/favicon-default.png')), 'image/png');
    }
    let rel = p.replace(/^\//, '');
    if (rel === '') rel = 'index.html';
    if (rel.split('/').includes('..')) return plain(res, 404, '404 page not found');
    for (const theme of [state.theme, 'default']) {
      const file = path.join(guiDir, theme, rel);
      if (fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, {
          'Content-Type': mimeTypes[path.extname(file)] || 'application/octet-stream',
          'Set-Cookie': `CSRF-Token-${short}=${csrfToken}`,
        });
        return res.end(fs.readFileSync(file));
      }
    }
    // The page's own routes (HTML5 location) are not files.
    return plain(res, 404, '404 page not found');
  }

  const server = http.createServer((req, res) => {
    if (state.paused) { req.socket.destroy(); return; }
    const url = new URL(req.url, 'http://x');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const entry = { method: req.method, url: req.url, path: url.pathname, headers: req.headers, body, at: Date.now() };
      state.requests.push(entry);
      if (state.refused.has(url.pathname)) { req.socket.destroy(); return; }
      if (url.pathname.startsWith('/rest/')) {
        if (req.headers[`x-csrf-token-${short.toLowerCase()}`] !== csrfToken) return plain(res, 403, 'CSRF Error');
        rest(req, res, url.pathname, url.searchParams, body);
        const then = state.after[`${req.method} ${url.pathname}`];
        if (then) res.on('finish', then);
        return;
      }
      return serveStatic(req, res, url.pathname);
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(opts.port || 0, '127.0.0.1', resolve));
  state.port = server.address().port;
  state.url = `http://127.0.0.1:${state.port}/`;
  state.restRequests = (prefix) => state.requests.filter((r) => r.path.startsWith('/rest/' + prefix));
  // A daemon restart: every connection drops, nothing answers for `downMs`, then a new process
  // (events numbered from 1) answers again.
  state.restart = async (downMs) => {
    state.paused = true;
    state.cutAllPolls();
    for (const s of sockets) s.destroy();
    await new Promise((r) => setTimeout(r, downMs));
    state.resetEvents();
    state.paused = false;
  };
  state.close = () => new Promise((resolve) => {
    state.paused = true;
    for (const w of [...waiters]) waiters.delete(w);
    server.close(resolve);
    server.closeAllConnections();
  });
  return state;
}
