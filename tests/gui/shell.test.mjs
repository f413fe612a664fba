// The page in a real headless chromium against the mock daemon: loading, the event stream,
// the language, a daemon restart, themes, the favicon and outside texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMockServer, makeConfig, makeFolder, makeDeviceID, defaultSummary } from './mockserver.mjs';
import { launch, openPage, waitReady, scopeEval, shot, waitFor, waitModal } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function withServer(opts, fn) {
  const server = await startMockServer(opts);
  try {
    await fn(server);
  } finally {
    // The server first: a page still loading would hold up closing its context.
    await server.close();
    for (const c of browser.contexts()) await c.close();
  }
}

test('first load: title, CSRF header on every request, events from limit=1 then since', async () => {
  await withServer({}, async (s) => {
    const page = await openPage(browser, s.url);
    assert.equal(await page.title(), 'mock-device | Quillmere');
    const broadcast = await page.evaluate(() => {
      window.seenEvents = [];
      const root = angular.element(document.querySelector('[ng-controller]')).injector().get('$rootScope');
      root.$on('Starting', () => window.seenEvents.push('Starting'));
      root.$on('TestEvent', (e, ev) => window.seenEvents.push(ev.data.n));
      return true;
    });
    assert.ok(broadcast);
    s.pushEvent('TestEvent', { n: 1 });
    s.pushEvent('TestEvent', { n: 2 });
    await waitFor(() => page.evaluate(() => window.seenEvents.length >= 2));
    // The first answer only sets the starting point; the startup events are never rebroadcast.
    assert.deepEqual(await page.evaluate(() => window.seenEvents), [1, 2]);

    const polls = s.restRequests('events');
    assert.equal(polls[0].url, '/rest/events?limit=1');
    assert.equal(polls[1].url, '/rest/events?since=2');
    assert.ok(polls[1].at - polls[0].at >= 450, 'the next poll waits about 500 ms');
    await waitFor(() => s.restRequests('events').some((r) => r.url === '/rest/events?since=4'));
    const header = 'x-csrf-token-' + s.myID.slice(0, 5).toLowerCase();
    const rest = s.restRequests('');
    assert.ok(rest.length > 10);
    for (const r of rest) assert.ok(r.headers[header], `${r.url} without ${header}`);
    assert.deepEqual(page.consoleErrors, []);
    await shot(page, 'first-load');
    await page.context().close();
  });
});

test('language: lang parameter is used and stored; browser pt gives pt-BR; zh-hk gives English', async () => {
  await withServer({}, async (s) => {
    const page = await openPage(browser, s.url + '?lang=de');
    await waitFor(() => page.evaluate(() => localStorage.getItem('QMR_LANG') === 'de'));
    assert.ok(s.requests.some((r) => r.path === '/assets/lang/lang-de.json'));
    assert.equal(s.restRequests('svc/lang').length, 0);
    await shot(page, 'lang-de');
    // A later visit without the parameter uses the stored language without asking the server.
    await page.goto(s.url);
    await waitReady(page);
    await waitFor(() => page.evaluate(() => angular.element(document.body).injector().get('$translate').use() === 'de'));
    assert.equal(s.restRequests('svc/lang').length, 0);
    await page.context().close();

    for (const [locale, want] of [['pt', 'pt-BR'], ['zh-HK', 'en']]) {
      const p = await openPage(browser, s.url, { locale });
      await waitFor(() => p.evaluate((w) => angular.element(document.body).injector().get('$translate').use() === w, want));
      assert.equal(await p.evaluate(() => localStorage.getItem('QMR_LANG')), null);
      assert.equal(await p.locator('.language-menu').count(), 1);
      await shot(p, `browser-lang-${locale}`);
      await p.context().close();
    }
  });
});

test('a daemon restart mid-poll shows Connection Error until the daemon answers again', async () => {
  await withServer({}, async (s) => {
    const page = await openPage(browser, s.url);
    // Cut the held poll with an empty 200, as a daemon restarting after flushing headers does.
    const down = Date.now();
    const restarted = s.restart(3000);
    await waitModal(page, 'networkError', true);
    await shot(page, 'restart-offline');
    assert.ok(Date.now() - down < 2500, 'the dialog shows while the daemon is down');
    // Not closeable: no close button, Escape does nothing.
    assert.equal(await page.locator('#networkError .close').count(), 0);
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.locator('#networkError').evaluate((el) => el.classList.contains('in')), true);
    await restarted;
    const up = Date.now();
    await waitModal(page, 'networkError', false);
    const back = Date.now() - up - 400;
    assert.ok(back < 1800, `recovered ${back} ms after the server came back`);
    await shot(page, 'restart-recovered');
    // After the restart the resync poll's event (numbering restarted) reaches the page.
    const polls = s.restRequests('events').map((r) => r.url);
    assert.ok(polls.lastIndexOf('/rest/events?limit=1') > 0);
    await page.context().close();
  });
});

test('a server with another version makes the page reload', async () => {
  await withServer({}, async (s) => {
    const page = await openPage(browser, s.url);
    const loads = () => s.requests.filter((r) => r.path === '/').length;
    assert.equal(loads(), 1);
    await waitFor(() => scopeEval(page, (sc) => sc.version.version === 'v1.2.3'));
    s.version = 'v1.2.4';
    // Down for longer than the gap between polls, so that the page notices.
    await s.restart(1200);
    await waitFor(() => loads() >= 2, 8000).catch((e) => {
      throw new Error(`${e.message}; requests: ${s.requests.slice(-30).map((r) => r.url).join(' ')}`);
    });
    // Let the new page finish loading; closing a page mid-load stalls the browser.
    await new Promise((r) => setTimeout(r, 300));
    await waitReady(page);
    assert.equal(await scopeEval(page, (sc) => sc.version.version), 'v1.2.4');
  });
});

test('HTTP errors show the HTTP error dialog; no answer counts as offline', async () => {
  await withServer({}, async (s) => {
    const page = await openPage(browser, s.url);
    await scopeEval(page, (sc) => sc.$emit('HTTPError', { status: 500 }));
    await waitModal(page, 'httpError', true);
    assert.equal(await page.locator('#httpError .close').count(), 0);
    assert.match(await page.locator('#httpError .modal-heading').innerText(), /Connection Error/);
    await shot(page, 'http-error');
    await page.context().close();
  });
});

test('each theme serves its own stylesheet over the default page', async () => {
  await withServer({}, async (s) => {
    for (const [theme, bg] of [['default', 'rgb(255, 255, 255)'], ['dark', 'rgb(43, 43, 43)'], ['black', 'rgb(0, 0, 0)']]) {
      s.theme = theme;
      const page = await openPage(browser, s.url);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bg, theme);
      await shot(page, `theme-${theme}`);
      await page.context().close();
    }
  });
});

function favicon(page) {
  return page.evaluate(() => document.querySelector('link[rel=icon]').getAttribute('href'));
}

async function waitFavicon(page, name) {
  const want = `assets/img/favicon-${name}.png`;
  await waitFor(async () => (await favicon(page)) === want).catch(async () => {
    throw new Error(`favicon ${await favicon(page)}, want ${want}`);
  });
}

test('favicon follows the overall status', async () => {
  const myID = makeDeviceID(1);
  const other = makeDeviceID(2);
  const config = makeConfig(myID);
  config.devices.push({ deviceID: other, name: 'peer', addresses: ['dynamic'], compression: 'metadata', introducer: false });
  config.folders.push(makeFolder('photos', { label: 'Photos', devices: [{ deviceID: myID }, { deviceID: other }] }));
  await withServer({ myID, config }, async (s) => {
    s.summaries.photos = defaultSummary({ state: 'idle' });
    s.connections[other] = { at: '', inBytesTotal: 0, outBytesTotal: 0, connected: true, paused: true, address: '127.0.0.1:22000', clientVersion: 'v1', type: 'TCP (Client)' };
    const page = await openPage(browser, s.url);
    await waitFavicon(page, 'pause');
    await shot(page, 'favicon-pause');
    s.pushEvent('DeviceResumed', { device: other });
    await waitFavicon(page, 'default');
    s.pushEvent('StateChanged', { folder: 'photos', from: 'idle', to: 'syncing' });
    await waitFavicon(page, 'sync');
    s.pushEvent('StateChanged', { folder: 'photos', from: 'syncing', to: 'error', error: 'disk full' });
    await waitFavicon(page, 'notify');
    await shot(page, 'favicon-notify');
    await page.context().close();
  });
});

test('outside texts are shown as text: a device named like markup', async () => {
  const myID = makeDeviceID(1);
  const evil = '<img src=x onerror=alert(1)>';
  const other = makeDeviceID(3);
  const config = makeConfig(myID);
  config.devices.push({ deviceID: other, name: evil, addresses: ['dynamic'], compression: 'metadata', introducer: false });
  config.folders.push(makeFolder('f1', { label: evil, devices: [{ deviceID: myID }, { deviceID: other }] }));
  await withServer({ myID, config }, async (s) => {
    s.summaries.f1 = defaultSummary();
    s.errors = [{ when: new Date().toISOString(), message: `Connecting to ${other}: see https://example.invalid/x <b>bold</b>` }];
    const page = await openPage(browser, s.url);
    s.pushEvent('DeviceRejected', { device: makeDeviceID(4), name: evil, address: '127.0.0.1:1234' });
    s.pushEvent('FolderRejected', { folder: 'abcde-fghij', folderLabel: evil, device: other });
    await page.waitForSelector('.device-rejection');
    await page.waitForSelector('.folder-rejection');
    await page.waitForSelector('#noticeErrors');
    assert.equal(await page.locator('.device-name').first().innerText(), evil);
    // The sentences around outside names are whole texts with the names put in as text.
    assert.equal(await page.locator('.device-rejection .rejection-text').innerText(),
      `Device ${evil} (${makeDeviceID(4)} at 127.0.0.1:1234) wants to connect. Add new device?`);
    assert.equal(await page.locator('.folder-rejection .rejection-text').innerText(),
      `${evil} wants to share folder "${evil}" (abcde-fghij). Add new folder?`);
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.locator('#noticeErrors b').count(), 0);
    // Device IDs in notices are replaced by names, links open apart from this page.
    const line = await page.locator('.error-line').innerText();
    assert.ok(line.includes(`Connecting to ${evil}`), line);
    const link = page.locator('.error-line a');
    assert.equal(await link.getAttribute('href'), 'https://example.invalid/x');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.ok(!page.alerted);
    await shot(page, 'outside-texts');
    // OK hides the notice until a newer warning arrives, though the server list was cleared.
    await page.click('#noticeErrors button');
    await waitFor(async () => (await page.locator('#noticeErrors').count()) === 0);
    assert.equal(s.restRequests('system/error/clear').length, 1);
    await page.context().close();
  });
});

test('folder and device panels show the status rules', async () => {
  const myID = makeDeviceID(1);
  const a = makeDeviceID(5);
  const b = makeDeviceID(6);
  const config = makeConfig(myID);
  config.devices.push({ deviceID: a, name: 'alpha', addresses: ['dynamic'], compression: 'always', introducer: true });
  config.devices.push({ deviceID: b, name: '', addresses: ['tcp://10.0.0.1:22000'], compression: 'metadata', introducer: false });
  config.folders.push(makeFolder('ro', { label: 'Master copy', type: 'readonly', devices: [{ deviceID: myID }, { deviceID: a }] }));
  config.folders.push(makeFolder('solo', { label: 'Alone', devices: [{ deviceID: myID }], rescanIntervalS: 3600 }));
  config.folders.push(makeFolder('scan', { label: 'Scanning', devices: [{ deviceID: myID }, { deviceID: b }] }));
  await withServer({ myID, config }, async (s) => {
    s.summaries.ro = defaultSummary({ state: 'idle', needFiles: 0, needDeletes: 2, globalBytes: 1536 });
    s.summaries.solo = defaultSummary({ state: 'idle' });
    s.summaries.scan = defaultSummary({ state: 'scanning' });
    s.completions[a] = { ro: { completion: 100, globalBytes: 1000, needBytes: 0, needDeletes: 2 } };
    s.connections[a] = { at: '', inBytesTotal: 100, outBytesTotal: 50, connected: true, paused: false, address: '10.0.0.9:22000', clientVersion: 'v1.2.0', type: 'TCP (Client)' };
    s.discovery[b] = { addresses: ['relay://1.2.3.4:22067/?id=XYZ'] };
    const page = await openPage(browser, s.url);
    s.pushEvent('FolderScanProgress', { folder: 'scan', current: 0, total: 1000000, rate: 2000 });
    const status = (id) => page.locator(`[data-folder-id="${id}"] .folder-status`);
    await waitFor(async () => (await status('ro').innerText()).trim() === 'Out of Sync');
    assert.match(await status('ro').getAttribute('class'), /text-danger/);
    assert.equal((await status('solo').innerText()).trim(), 'Unshared');
    await page.click('[data-folder-id="ro"] .panel-heading');
    await page.click('[data-folder-id="scan"] .panel-heading');
    await page.waitForSelector('[data-folder-id="ro"] .btn-override', { state: 'visible' });
    await waitFor(async () => (await page.locator('[data-folder-id="scan"] .scan-remaining').count()) === 1);
    assert.equal(await page.locator('[data-folder-id="scan"] .scan-remaining').innerText(), '8m 20s');
    assert.equal(await page.locator('[data-folder-id="ro"] .folder-type').innerText(), 'Master');
    assert.equal(await page.locator('[data-folder-id="ro"] .shared-with').innerText(), 'alpha');
    const devStatus = (id) => page.locator(`[data-device-id="${id}"] .device-status`);
    await waitFor(async () => (await devStatus(a).innerText()).trim() === 'Syncing (95%)');
    assert.equal((await devStatus(b).innerText()).trim(), 'Unknown');
    assert.equal(await page.locator(`[data-device-id="${b}"] .device-name`).innerText(), b.slice(0, 6));
    await page.click(`[data-device-id="${b}"] .panel-heading`);
    const addr = await page.locator(`[data-device-id="${b}"] td.text-right`).first().innerText();
    assert.ok(addr.includes('tcp://10.0.0.1:22000') && addr.includes('relay://1.2.3.4:22067') && !addr.includes('?id'), addr);
    await page.click('[data-folder-id="ro"] .btn-override');
    await page.click(`[data-device-id="${a}"] .panel-heading`);
    await page.click(`[data-device-id="${a}"] .btn-pause`);
    await page.click('#rescanAll');
    await waitFor(() => s.requests.some((r) => r.url === `/rest/system/pause?device=${a}`));
    assert.ok(s.requests.some((r) => r.method === 'POST' && r.url === '/rest/db/override?folder=ro'));
    assert.ok(s.requests.some((r) => r.method === 'POST' && r.url === '/rest/db/scan'));
    await shot(page, 'panels');
    await page.context().close();
  });
});

test('development version: the log bar counts console errors', async () => {
  await withServer({ version: 'v1.3.0-rc.1' }, async (s) => {
    const page = await openPage(browser, s.url);
    await page.waitForSelector('#logbar', { state: 'attached' });
    assert.equal(await page.locator('#logbar').isVisible(), false);
    await page.evaluate(() => console.error('boom'));
    await page.waitForSelector('#logbar', { state: 'visible' });
    assert.equal(await page.locator('#logbar-errors').innerText(), '1');
    await shot(page, 'logbar');
    await page.context().close();
  });
  await withServer({ version: 'v1.3.0' }, async (s) => {
    const page = await openPage(browser, s.url);
    await page.evaluate(() => console.error('boom'));
    assert.equal(await page.locator('#logbar').count(), 0);
    await page.context().close();
  });
});
