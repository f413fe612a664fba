// The page's pure rules, run in node against the same scripts the browser loads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const appDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../gui/default/quillmere');

// Loads app.js and the filter scripts into one context with a recording stand-in for angular.
function loadScripts() {
  const filters = {};
  const fakeModule = { filter(name, f) { filters[name] = f(); return fakeModule; } };
  const ctx = { module: { exports: {} }, console, Math, Date, setTimeout, clearTimeout };
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(path.join(appDir, 'app.js'), 'utf8'), ctx, { filename: 'app.js' });
  ctx.angular = { module: () => fakeModule };
  for (const f of fs.readdirSync(path.join(appDir, 'core')).filter((n) => n.endsWith('Filter.js'))) {
    vm.runInContext(fs.readFileSync(path.join(appDir, 'core', f), 'utf8'), ctx, { filename: f });
  }
  return { app: ctx.module.exports, filters };
}

const { app, filters } = loadScripts();

test('filters', () => {
  const cases = [
    ['binary', [1536], '1.50 Ki'], ['binary', [1023], '1023 '], ['binary', [1024], '1024 '],
    ['binary', [0], '0 '], ['binary', [5 * 1024 * 1024 * 1024], '5.00 Gi'], ['binary', [123.4 * 1024 * 1024], '123 Mi'],
    ['binary', [undefined], '0 '],
    ['alwaysNumber', [undefined], 0], ['alwaysNumber', [null], 0], ['alwaysNumber', [7], 7],
    ['basename', ['a/b/c.txt'], 'c.txt'], ['basename', ['a\\b\\d.txt'], 'd.txt'], ['basename', ['plain'], 'plain'],
    ['lastErrorComponent', ['pull: open foo: permission denied'], 'permission denied'],
    ['lastErrorComponent', ['no colon'], 'no colon'],
    ['natural', [1.234, 1], '1.2'], ['natural', [12.34, 1], '12'], ['natural', [0, 1], '0'], ['natural', [0.05, 1], '0.050'],
    ['duration', [3723, 'm'], ' 1h 2m'], ['duration', [90061], ' 1d 1h 1m 1s'], ['duration', [30, 'm'], '<1m'],
    ['duration', [0], '<1s'], ['duration', [86400, 'h'], ' 1d'],
  ];
  for (const [name, args, want] of cases) {
    assert.equal(filters[name](...args), want, `${name}(${args.map(String).join(', ')})`);
  }
});

test('folder status, colour and percentages', () => {
  const me = 'ME';
  const shared = { devices: [{ deviceID: me }, { deviceID: 'OTHER' }] };
  const alone = { devices: [{ deviceID: me }] };
  const cases = [
    [undefined, shared, 'unknown', 'info'],
    [{ state: '' }, shared, 'unknown', 'info'],
    [{ state: 'idle', invalid: 'folder path missing' }, shared, 'stopped', 'danger'],
    [{ state: 'error' }, shared, 'stopped', 'danger'],
    [{ state: 'idle', needFiles: 0, needDeletes: 2 }, shared, 'outofsync', 'danger'],
    [{ state: 'idle', needFiles: 0, needDeletes: 2 }, alone, 'outofsync', 'danger'],
    [{ state: 'scanning', needFiles: 0 }, alone, 'scanning', 'primary'],
    [{ state: 'idle', needFiles: 0, needDeletes: 0 }, alone, 'unshared', 'warning'],
    [{ state: 'idle', needFiles: 0, needDeletes: 0 }, shared, 'idle', 'success'],
    [{ state: 'syncing', needFiles: 3 }, shared, 'syncing', 'primary'],
  ];
  for (const [summary, cfg, status, cls] of cases) {
    const got = app.folderStatusOf(summary, cfg, me);
    assert.equal(got, status, JSON.stringify(summary));
    assert.equal(app.folderClassOf(got), cls);
  }
  assert.equal(app.syncPercentageOf(undefined), 100);
  assert.equal(app.syncPercentageOf({ globalBytes: 0, inSyncBytes: 0 }), 100);
  assert.equal(app.syncPercentageOf({ globalBytes: 3, inSyncBytes: 2 }), 66);
  assert.equal(app.scanPercentageOf({ current: 1, total: 3 }), 33);
});

test('scan time remaining', () => {
  const cases = [
    [{ current: 0, total: 1e6, rate: 2000 }, '8m 20s'],
    [{ current: 0, total: (5 * 86400 + 3 * 3600) * 1000, rate: 1000 }, '5d 3h'],
    [{ current: 0, total: 32 * 60 + 40, rate: 1 }, '32m 40s'],
    [{ current: 0, total: 2 * 3600 + 32 * 60, rate: 1 }, '2h 32m'],
    [{ current: 0, total: 4 * 86400 + 2 * 3600, rate: 1 }, '4d 2h'],
    [{ current: 0, total: 3600, rate: 1 }, '60m 00s'],
    [{ current: 0, total: 1, rate: 1 }, '0m 10s'],          // rounded up to 10 s
    [{ current: 100, total: 105, rate: 1 }, '0m 10s'],
    [{ current: 0, total: 86400, rate: 1 }, '1d'],
    [{ current: 0, total: 10, rate: 0 }, ''],
  ];
  for (const [scan, want] of cases) assert.equal(app.scanRemainingText(scan), want, JSON.stringify(scan));
});

test('device status and overall completion', () => {
  const cases = [
    [false, { connected: true }, 'unused', 'warning', 100],
    [true, undefined, 'unknown', 'info'],
    [true, { paused: true, connected: true }, 'paused', 'default'],
    [true, { connected: true }, 'insync', 'success', 100],
    [true, { connected: true }, 'syncing', 'primary', 99.99],
    [true, { connected: false }, 'disconnected', 'info', 100],
  ];
  for (const [used, conn, status, cls, total] of cases) {
    const got = app.deviceStatusOf(used, conn, total);
    assert.equal(got, status);
    assert.equal(app.deviceClassOf(got), cls);
  }
  const completion = [
    [{}, 100],
    [{ _total: 100, a: { globalBytes: 0, needBytes: 0 } }, 100],
    [{ a: { globalBytes: 100, needBytes: 25, needDeletes: 0 }, b: { globalBytes: 100, needBytes: 25 } }, 75],
    [{ a: { globalBytes: 100, needBytes: 0, needDeletes: 3 } }, 95],
    [{ a: { globalBytes: 0, needBytes: 0, needDeletes: 3 } }, 95],
  ];
  for (const [records, want] of completion) assert.equal(app.completionTotalOf(records), want, JSON.stringify(records));
});

test('favicon status: sync > notify > pause > default', () => {
  const cases = [
    [['syncing', 'stopped'], ['unknown'], true, 'sync'],
    [['idle'], ['unknown'], false, 'notify'],
    [['outofsync'], [], false, 'notify'],
    [['idle'], ['insync'], true, 'notify'],
    // This device counts among the devices (never paused), so "every other one paused" is
    // paused === devices - 1.
    [['idle'], ['insync', 'paused', 'paused'], false, 'pause'],
    [['idle'], ['insync'], false, 'pause'],                 // no remote device at all
    [['idle'], ['insync', 'paused', 'insync'], false, 'default'],
    [['idle'], ['insync', 'paused', 'unused'], false, 'pause'],
  ];
  for (const [f, d, extra, want] of cases) assert.equal(app.overallStatusOf(f, d, extra), want, JSON.stringify([f, d, extra]));
});

test('download progress keeps a running transfer visible', () => {
  const p = app.downloadPercentagesOf({ total: 1000, reused: 100, copiedFromOrigin: 0, copiedFromElsewhere: 0, pulled: 0, pulling: 5, bytesTotal: 10, bytesDone: 1 });
  assert.equal(p.reused, 10);
  assert.equal(p.pulling, 1);
  assert.equal(p.bytesTotal, 10);
  const done = app.downloadPercentagesOf({ total: 100, reused: 100, copiedFromOrigin: 0, copiedFromElsewhere: 0, pulled: 0, pulling: 0 });
  assert.equal(done.pulling, 0);
  const active = app.downloadPercentagesOf({ total: 100, reused: 0, copiedFromOrigin: 0, copiedFromElsewhere: 0, pulled: 50, pulling: 20 });
  assert.equal(active.pulling, 20);
});

test('rates never go below zero', () => {
  assert.equal(app.rateOf(2000, 1000, 2), 500);
  assert.equal(app.rateOf(10, 1000, 2), 0);       // counter reset by a daemon restart
  assert.equal(app.rateOf(10, undefined, 2), 0);
});

test('identicon cells', () => {
  // Even character codes fill: "B" (66) yes, "A" (65) no.
  const cells = app.identiconCells('-' + 'B'.repeat(25));
  assert.ok(cells.every((row) => row.every(Boolean)));
  assert.ok(app.identiconCells('A'.repeat(25)).every((row) => row.every((c) => !c)));
  // Only the first non-alphanumeric character goes; the grouped form keeps its later dashes,
  // so the bottom middle cell reads the dash (45, odd) at position 14.
  const grouped = 'BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB-BBBBBBB';
  const g = app.identiconCells(grouped);
  assert.equal(g[4][2], false);
  assert.equal(g[0][2], true);
  // Mirroring: columns 0 and 1 appear again in 4 and 3.
  const m = app.identiconCells('BAAAAAAAAAAAAAAAAAAAAAAAAA');
  assert.equal(m[0][0], true);
  assert.equal(m[0][4], true);
  assert.equal(m[0][1], false);
});

test('language matching', () => {
  const valid = ['bg', 'en', 'en-GB', 'pt-BR', 'pt-PT', 'zh-CN', 'zh-TW'];
  const cases = [
    [['en'], 'en'], [['en-gb'], 'en'], [['zh-tw'], 'zh-TW'], [['pt'], 'pt-BR'], [['zh-hk'], 'en'],
    [['x', 'bg'], 'bg'], [['fr', 'pt-pt'], 'pt-PT'], [[], 'en'],
  ];
  for (const [browser, want] of cases) assert.equal(app.matchLocale(browser, valid), want, browser.join(','));
});

test('debounce: leading call, then one trailing call', () => {
  let now = 0;
  const timers = [];
  const t = {
    now: () => now,
    set: (fn, ms) => { const h = { fn, at: now + ms }; timers.push(h); return h; },
    clear: (h) => { const i = timers.indexOf(h); if (i >= 0) timers.splice(i, 1); },
  };
  const calls = [];
  const d = app.debounce((x) => calls.push([now, x]), 2500, t);
  const advance = (to) => {
    now = to;
    for (const h of [...timers].sort((a, b) => a.at - b.at)) {
      if (h.at <= now) { timers.splice(timers.indexOf(h), 1); h.fn(); }
    }
  };
  d(1);
  advance(1000); d(2);
  advance(2000); d(3);
  advance(4000);
  assert.deepEqual(calls, [[0, 1]]);
  advance(4500);
  assert.deepEqual(calls, [[0, 1], [4500, 3]]);
  advance(10000); d(4);
  assert.deepEqual(calls.at(-1), [10000, 4]);
});

test('names, versions, addresses and lists', () => {
  assert.equal(app.themeDisplayName('dark'), 'Dark');
  assert.equal(app.themeDisplayName('solarized-light'), 'Solarized Light');
  for (const [v, want] of [['v1.2.3', false], ['v1.2.3-rc.1', true], ['-x', false], ['v1.0.0-beta', true]]) {
    assert.equal(app.isDevelopmentVersionText(v), want, v);
  }
  assert.equal(app.versionText({ version: 'v1.2.3', os: 'linux', arch: 'amd64' }), 'v1.2.3, Linux (64 bit)');
  assert.equal(app.versionText({ version: 'v1', os: 'darwin', arch: 'arm64' }), 'v1, Mac OS X (AArch64)');
  assert.equal(app.versionText({ version: 'v1', os: 'plan9', arch: 'mips' }), 'v1, plan9 (mips)');
  assert.deepEqual(JSON.parse(JSON.stringify(app.cleanDiscoveryAddresses({ D: { addresses: ['relay://1.2.3.4:22067/?id=X&pingInterval=1m', 'tcp://5.6.7.8:22000'] } }))),
    { D: { addresses: ['relay://1.2.3.4:22067', 'tcp://5.6.7.8:22000'] } });
  assert.deepEqual([...app.splitList(' tcp://a:1,, tcp://b:2  default ')], ['tcp://a:1', 'tcp://b:2', 'default']);
  const sorted = [{ deviceID: 'C', name: 'b' }, { deviceID: 'A', name: '' }, { deviceID: 'B', name: 'a' }].sort(app.deviceCompare);
  assert.deepEqual(sorted.map((d) => d.deviceID), ['A', 'B', 'C']);
  assert.deepEqual([...app.folderList({ x: { id: 'x', label: 'Zed' }, y: { id: 'y', label: '' }, z: { id: 'z', label: 'Alpha' } }).map((f) => f.id)],
    ['z', 'x', 'y']);
});

test('remote access without authentication', () => {
  const cases = [
    [{ address: '127.0.0.1:8384' }, false], [{ address: '[::1]:8384' }, false],
    [{ address: '0.0.0.0:8384' }, true], [{ address: '0.0.0.0:8384', user: 'u', password: 'p' }, false],
    [{ address: '0.0.0.0:8384', user: 'u' }, true], [{ address: '0.0.0.0:8384', insecureAdminAccess: true }, false],
  ];
  for (const [gui, want] of cases) assert.equal(app.openNoAuthOf(gui), want, JSON.stringify(gui));
});

test('sub-folder test compares whole path elements', () => {
  const cases = [
    ['/data/photos', '/data/photos/2024', true], ['/data/photos/', '/data/photos/2024', true],
    ['/data/photos', '/data/photos', true], ['/data/photos', '/data/photoshop', false],
    ['/data/photos', '/data', false], ['', '/x', false],
  ];
  for (const [parent, p, want] of cases) assert.equal(app.isSubDir(parent, p, '/'), want, `${parent} ${p}`);
});

test('folder dialog helpers: random ID, versioning both ways, needed actions', () => {
  assert.match(app.folderIDFromRandom('AbCdEfGhIj'), /^abcde-fghij$/);
  const forms = [
    [{ fileVersioningSelector: 'trashcan', trashcanClean: 0 }, { Type: 'trashcan', Params: { cleanoutDays: '0' } }],
    [{ fileVersioningSelector: 'simple', simpleKeep: 5 }, { Type: 'simple', Params: { keep: '5' } }],
    [{ fileVersioningSelector: 'staggered', staggeredMaxAge: 2, staggeredCleanInterval: 3600, staggeredVersionsPath: '' },
      { type: 'staggered', params: { maxAge: '172800', cleanInterval: '3600', versionsPath: '' } }],
    [{ fileVersioningSelector: 'external', externalCommand: '/bin/keep %FILE_PATH%' }, { Type: 'external', Params: { command: '/bin/keep %FILE_PATH%' } }],
  ];
  for (const [fields, stored] of forms) {
    assert.deepEqual(JSON.parse(JSON.stringify(app.versioningFromFields(fields))), stored);
    const back = app.fieldsFromVersioning(stored);
    for (const k of Object.keys(fields)) assert.equal(back[k], fields[k], `${fields.fileVersioningSelector}.${k}`);
  }
  assert.equal(app.versioningFromFields({ fileVersioningSelector: 'none' }), undefined);
  const none = app.fieldsFromVersioning({ type: '', params: {} });
  assert.equal(none.fileVersioningSelector, 'none');
  assert.equal(none.staggeredMaxAge, 365);
  assert.equal(none.simpleKeep, 5);
  assert.equal(app.fieldsFromVersioning({ type: 'staggered', params: { maxAge: '0', cleanInterval: '3600' } }).staggeredMaxAge, 0);
  assert.equal(app.fieldsFromVersioning({ type: 'staggered', params: { maxAge: '200000', cleanInterval: '60' } }).staggeredMaxAge, 2);
  for (const [f, want] of [[{ type: 1, deleted: true }, 'rmdir'], [{ type: 0, deleted: true }, 'rm'], [{ type: 1 }, 'touch'], [{ type: 0 }, 'sync']]) {
    assert.equal(app.neededAction(f), want);
  }
});

test('acknowledged warnings compare as instants, across an offset change too', () => {
  const errors = [
    { when: '2026-10-25T02:30:00+02:00', message: 'before the switch' }, // 00:30 UTC
    { when: '2026-10-25T02:10:00+01:00', message: 'after the switch' }, // 01:10 UTC, smaller as text
  ];
  const cases = [
    ['', ['before the switch', 'after the switch']],
    ['2026-10-25T02:30:00+02:00', ['after the switch']],
    ['2026-10-25T02:10:00+01:00', []],
  ];
  for (const [seen, want] of cases) {
    assert.deepEqual(app.unseenErrorsOf(errors, seen).map((e) => e.message), want, seen);
  }
  assert.deepEqual([...app.unseenErrorsOf(null, '')], []);
});

test('notice pieces: links apart, everything else as text', () => {
  const cases = [
    ['plain', [{ text: 'plain' }]],
    ['see https://a.example/x?y=1 now', [{ text: 'see ' }, { text: 'https://a.example/x?y=1', href: 'https://a.example/x?y=1' }, { text: ' now' }]],
    ['<b>http://h/"q</b>', [{ text: '<b>' }, { text: 'http://h/', href: 'http://h/' }, { text: '"q</b>' }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(JSON.parse(JSON.stringify(app.errorPiecesOf(text))), want, text);
});

test('maps keyed by outside names hold "constructor" and "__proto__" as plain entries', () => {
  const m = app.folderMap([{ id: '__proto__', label: 'p' }, { id: 'constructor', label: 'c' }, { id: 'x' }]);
  assert.deepEqual([...Object.keys(m)].sort(), ['__proto__', 'constructor', 'x']);
  assert.equal(m.__proto__.label, 'p');
  assert.deepEqual([...app.folderList(m).map((f) => f.id)], ['constructor', '__proto__', 'x']);
  const empty = app.dict();
  for (const k of ['constructor', '__proto__', 'toString', 'hasOwnProperty']) assert.equal(empty[k], undefined, k);
  assert.equal(app.dict({ a: 1 }).a, 1);
});

test('rejection panels: the 100 newest, newest first', () => {
  const m = app.dict();
  for (let i = 0; i < 150; i++) {
    m[`d${i}`] = { id: i + 1, time: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() };
  }
  const list = app.newestRejections(m, 100);
  assert.equal(list.length, 100);
  assert.equal(list[0].id, 150);
  assert.equal(list[99].id, 51);
  // Same second: the later event first.
  const tie = app.newestRejections({ a: { id: 1, time: '2026-01-01T00:00:00Z' }, b: { id: 2, time: '2026-01-01T00:00:00Z' } }, 100);
  assert.deepEqual([...tie.map((r) => r.id)], [2, 1]);
});

test('no answer reads as status 0; answers keep their status', () => {
  const cases = [
    [404, {}, 0], [404, undefined, 0], [404, { 'content-type': 'text/plain' }, 404],
    [500, {}, 500], [403, { 'content-length': '11' }, 403], [0, {}, 0],
  ];
  for (const [status, headers, want] of cases) assert.equal(app.answerStatusOf(status, headers), want, `${status} ${JSON.stringify(headers)}`);
});

test('a language parameter counts only when it names a listed language', () => {
  const valid = ['de', 'en', 'pt-BR'];
  const cases = [['de', 'de'], ['pt-br', 'pt-BR'], ['xx', null], ['../../x', null], ['', null], [true, null], [['de', 'en'], null], [undefined, null]];
  for (const [lang, want] of cases) assert.equal(app.knownLocale(lang, valid), want, JSON.stringify(lang));
});
