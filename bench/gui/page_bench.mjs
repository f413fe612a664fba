// Measures the web application in headless chromium, against the mock daemon and against a
// real daemon configured with as many folders and devices. Run by hand:
//   node bench/gui/page_bench.mjs [--hour-seconds=N] [--against=mock|daemon|both]
// The real daemon is QM_BINARY, else the release build (build/rel), else the sanitizer build.
// Prints one line per figure, the median of a few runs where a figure is cheap to repeat.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { startMockServer, makeConfig, makeFolder, makeDeviceID, makeNeedFile, defaultSummary, idAlphabet } from '../../tests/gui/mockserver.mjs';
import { launch, openPage, waitReady, waitFor } from '../../tests/gui/browser.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
if (!process.env.QM_BINARY) {
  const rel = path.join(root, 'build', 'rel', 'cmd', 'quillmere', 'quillmere');
  if (fs.existsSync(rel)) process.env.QM_BINARY = rel;
}
const { makeDaemon, tempDir } = await import('../../tests/gui/daemon.mjs');

const arg = (name, def) => {
  const a = process.argv.find((x) => x.startsWith(`--${name}=`));
  return a ? a.split('=')[1] : def;
};
const against = arg('against', 'both');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

function bigConfig(myID, n) {
  const config = makeConfig(myID);
  const devices = [];
  for (let i = 0; i < n; i++) {
    const id = makeDeviceID(100 + i);
    devices.push(id);
    config.devices.push({ deviceID: id, name: `device ${i}`, addresses: ['dynamic'], compression: 'metadata', introducer: false });
  }
  for (let i = 0; i < n; i++) {
    config.folders.push(makeFolder(`f${i}`, { label: `Folder ${i}`, devices: [{ deviceID: myID }, ...devices.slice(0, 5).map((d) => ({ deviceID: d }))] }));
  }
  return config;
}

// A device ID the daemon accepts: base32 of 32 bytes in four groups of 13, each followed by
// its check character, then in groups of seven.
function checkedDeviceID(seed) {
  const bytes = crypto.createHash('sha256').update(String(seed)).digest();
  let bits = 0, value = 0, b32 = '';
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) { b32 += idAlphabet[(value >>> (bits - 5)) & 31]; bits -= 5; }
  }
  if (bits > 0) b32 += idAlphabet[(value << (5 - bits)) & 31];
  let out = '';
  for (let g = 0; g < 4; g++) {
    const group = b32.slice(g * 13, g * 13 + 13);
    let sum = 0, factor = 1;
    for (const c of group) {
      let addend = factor * idAlphabet.indexOf(c);
      addend = Math.floor(addend / 32) + (addend % 32);
      sum += addend;
      factor = factor === 1 ? 2 : 1;
    }
    out += group + idAlphabet[(32 - (sum % 32)) % 32];
  }
  return out.match(/.{7}/g).join('-');
}

// Navigation until the page shows every folder and device panel and follows events.
async function measureLoad(browser, url, n) {
  const loads = [];
  for (let run = 0; run < 3; run++) {
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    const t0 = Date.now();
    await page.goto(url);
    await page.waitForFunction((k) => document.querySelectorAll('.folder-panel').length === k &&
      document.querySelectorAll('.device-panel').length === k, n, { timeout: 60000 });
    loads.push(Date.now() - t0);
    await ctx.close();
  }
  return median(loads);
}

async function measureDialogs(page, folderID) {
  const out = [];
  for (const [name, open, id] of [
    ['settings', () => page.evaluate(() => angular.element(document.body).scope().$apply('showSettings()')), 'settings'],
    ['edit folder', () => page.evaluate((f) => angular.element(document.body).scope().$apply(`editFolder(folders['${f}'])`), folderID), 'editFolder'],
    ['advanced', () => page.evaluate(() => angular.element(document.body).scope().$apply('advanced()')), 'advanced'],
  ]) {
    const times = [];
    for (let i = 0; i < 3; i++) {
      const t0 = Date.now();
      await open();
      await page.waitForFunction((x) => document.getElementById(x).classList.contains('in'), id, { polling: 'raf' });
      times.push(Date.now() - t0);
      await page.evaluate((x) => $('#' + x).modal('hide'), id);
      await page.waitForFunction((x) => getComputedStyle(document.getElementById(x)).display === 'none', id);
      await new Promise((r) => setTimeout(r, 400));
    }
    out.push([name, median(times)]);
  }
  return out;
}

const browser = await launch();

if (against === 'daemon' || against === 'both') {
  const dir = tempDir();
  const d = await makeDaemon('bench', dir);
  await d.start();
  try {
    const apiKey = /<apikey>([^<]+)<\/apikey>/.exec(d.config())[1];
    const api = (p, init = {}) => fetch(d.url + p.replace(/^\//, ''), { ...init, headers: { 'X-API-Key': apiKey, ...(init.headers || {}) } });
    const config = await (await api('/rest/system/config')).json();
    const devices = Array.from({ length: 100 }, (_, i) => checkedDeviceID(i));
    config.devices.push(...devices.map((id, i) => ({ deviceID: id, name: `device ${i}`, addresses: ['dynamic'], compression: 'metadata', introducer: false })));
    config.folders = Array.from({ length: 100 }, (_, i) => {
      const p = path.join(dir, `f${i}`);
      fs.mkdirSync(p, { recursive: true });
      fs.writeFileSync(path.join(p, `file-${i}`), `content ${i}\n`);
      return { ...makeFolder(`f${i}`, { label: `Folder ${i}`, path: p }), devices: [{ deviceID: d.id }, ...devices.slice(0, 5).map((x) => ({ deviceID: x }))] };
    });
    const posted = await api('/rest/system/config', { method: 'POST', body: JSON.stringify(config), headers: { 'Content-Type': 'application/json' } });
    if (!posted.ok) throw new Error(`configuration refused: ${posted.status} ${await posted.text()}`);
    // Every folder started and scanned once.
    await waitFor(async () => {
      const states = await Promise.all(config.folders.map(async (f) => (await (await api(`/rest/db/status?folder=${f.id}`)).json()).state));
      return states.every((s) => s === 'idle');
    }, 120000, 500);
    console.log(`real daemon: interactive with 100 folders and 100 devices: ${ms(await measureLoad(browser, d.url, 100))} (limit 2000 ms)`);
    const page = await openPage(browser, d.url);
    await page.waitForFunction(() => document.querySelectorAll('.folder-panel').length === 100, null, { timeout: 60000 });
    for (const [name, t] of await measureDialogs(page, 'f1')) console.log(`real daemon: open the ${name} dialog: ${ms(t)} (limit 200 ms)`);
    await page.context().close();
  } finally {
    await d.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (against === 'daemon') {
  await browser.close();
  process.exit(0);
}

const myID = makeDeviceID(1);
const s = await startMockServer({ myID, config: bigConfig(myID, 100) });
for (let i = 0; i < 100; i++) s.summaries[`f${i}`] = defaultSummary({ globalFiles: i, localFiles: i });
s.need.f0 = Array.from({ length: 65536 }, (_, i) => makeNeedFile(`dir/file-${i}`));

console.log(`mock daemon: interactive with 100 folders and 100 devices: ${ms(await measureLoad(browser, s.url, 100))} (limit 2000 ms)`);

const page = await openPage(browser);
await page.goto(s.url);
await page.waitForFunction(() => document.querySelectorAll('.folder-panel').length === 100, null, { timeout: 60000 });

// A FolderSummary event until its panel shows the new state.
const updates = [];
for (let i = 0; i < 5; i++) {
  const files = 1000 + i;
  const t0 = Date.now();
  s.pushEvent('FolderSummary', { folder: 'f7', summary: defaultSummary({ state: 'syncing', globalBytes: 100, inSyncBytes: files % 100 }) });
  await page.waitForFunction((p) => {
    const el = document.querySelector('.folder-panel[data-folder-id="f7"] .folder-status');
    return el && el.innerText.includes(`(${p}%)`);
  }, files % 100, { polling: 'raf' });
  updates.push(Date.now() - t0);
  await new Promise((r) => setTimeout(r, 600));
}
console.log(`FolderSummary event to panel update (including the 500 ms poll gap at worst): ${ms(median(updates))} (limit 100 ms after arrival)`);

// Opening dialogs.
for (const [name, t] of await measureDialogs(page, 'f1')) console.log(`mock daemon: open the ${name} dialog: ${ms(t)} (limit 200 ms)`);

// One page of 50 of 65,536 needed files.
{
  await page.evaluate(() => angular.element(document.body).scope().$apply('neededPageSize = 50'));
  const t0 = Date.now();
  await page.evaluate(() => angular.element(document.body).scope().$apply("showNeed('f0')"));
  await page.waitForFunction(() => document.querySelectorAll('#needed .needed-row').length === 50, null, { polling: 'raf' });
  console.log(`needed files, page of 50 out of 65536: ${ms(Date.now() - t0)} (limit 300 ms)`);
  await page.evaluate(() => $('#needed').modal('hide'));
  await new Promise((r) => setTimeout(r, 600));
}

// Saving 100 folders and 100 devices until the ConfigSaved round trip has updated the page.
{
  const times = [];
  for (let i = 0; i < 3; i++) {
    const label = `Saved ${i}`;
    const t0 = Date.now();
    await page.evaluate((l) => {
      const sc = angular.element(document.body).scope();
      sc.$apply(() => { sc.config.folders[0].label = l; sc.saveConfig(); });
    }, label);
    await page.waitForFunction((l) => [...document.querySelectorAll('.folder-label')].some((e) => e.innerText === l), label, { polling: 'raf' });
    times.push(Date.now() - t0);
  }
  console.log(`save 100 folders and 100 devices with the ConfigSaved round trip: ${ms(median(times))} (limit 1000 ms)`);
}

// An hour of events at 50 per second, delivered as fast as the page takes them.
{
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const m = await cdp.send('Performance.getMetrics');
    return m.metrics.find((x) => x.name === 'JSHeapUsedSize').value / (1024 * 1024);
  };
  const before = await heap();
  const total = Number(arg('hour-seconds', 3600)) * 50;
  const t0 = Date.now();
  let sent = 0;
  while (sent < total) {
    for (let i = 0; i < 500 && sent < total; i++, sent++) {
      const f = `f${sent % 100}`;
      switch (sent % 4) {
        case 0: s.pushEvent('FolderSummary', { folder: f, summary: defaultSummary({ globalFiles: sent }) }); break;
        case 1: s.pushEvent('StateChanged', { folder: f, from: 'idle', to: 'scanning' }); break;
        case 2: s.pushEvent('FolderScanProgress', { folder: f, current: sent, total: sent * 2, rate: 1000 }); break;
        default: s.pushEvent('DownloadProgress', { [f]: { [`file-${sent % 7}`]: { total: 10, reused: 1, copiedFromOrigin: 1, copiedFromElsewhere: 1, pulled: 1, pulling: 1, bytesTotal: 1310720, bytesDone: 655360 } } });
      }
    }
    // Let the page catch up with the ring of 1000 events before sending more.
    await waitFor(() => s.requests.length && s.requests.at(-1).url === `/rest/events?since=${s.nextEventID - 1}`, 60000, 20);
  }
  const after = await heap();
  console.log(`${total} events in ${((Date.now() - t0) / 1000).toFixed(0)} s: JS heap ${before.toFixed(1)} MiB before, ${after.toFixed(1)} MiB after (limit 100 MiB)`);
}

await s.close();
for (const c of browser.contexts()) await c.close();
await browser.close();
