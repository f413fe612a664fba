// The page where the daemon's answers go wrong or carry awkward data: failed saves, broken
// event answers, requests that get no answer, restarts, and outside names that collide with
// the script language's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMockServer, makeConfig, makeFolder, makeDeviceID, defaultSummary } from './mockserver.mjs';
import { launch, openPage, scopeEval, waitFor, waitModal } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const myID = makeDeviceID(1);
const peer = makeDeviceID(2);

function sharedConfig(folderID = 'docs') {
  const config = makeConfig(myID);
  config.devices.push({ deviceID: peer, name: 'peer', addresses: ['dynamic'], compression: 'metadata', introducer: false });
  config.folders.push(makeFolder(folderID, { label: 'Docs', devices: [{ deviceID: myID }, { deviceID: peer }] }));
  return config;
}

async function withPage(opts, fn) {
  const s = await startMockServer({ myID, config: opts.config || sharedConfig() });
  for (const f of s.config.folders) s.summaries[f.id] = defaultSummary();
  if (opts.setup) opts.setup(s);
  try {
    const page = await openPage(browser, s.url + (opts.query || ''));
    await fn(s, page);
  } finally {
    await s.close();
    for (const c of browser.contexts()) await c.close();
  }
}

const shown = (page, id) => page.locator('#' + id).evaluate((el) => el.classList.contains('in'));
const favicon = (page) => page.evaluate(() => document.querySelector('link[rel=icon]').getAttribute('href'));
const loads = (s) => s.requests.filter((r) => r.path === '/').length;

// Records, from now on, whether a dialog was ever shown, however briefly.
async function watchDialogs(page, ids) {
  await page.evaluate((list) => {
    window.everShown = {};
    for (const id of list) $('#' + id).on('show.bs.modal', () => { window.everShown[id] = true; });
  }, ids);
  return () => page.evaluate(() => window.everShown);
}

test('the notice panel stays put through page updates, and acknowledges by time', async () => {
  await withPage({
    setup: (s) => {
      s.errors = [{ when: '2026-10-25T02:30:00+02:00', message: `peer ${peer} says see https://example.invalid/help` }];
    },
  }, async (s, page) => {
    await page.waitForSelector('#noticeErrors .error-line a');
    // Every event answer runs a page update over the shown notice.
    for (let i = 0; i < 5; i++) s.pushEvent('FolderSummary', { folder: 'docs', summary: defaultSummary({ globalFiles: i }) });
    await waitFor(() => scopeEval(page, (sc) => sc.model.docs.globalFiles === 4));
    await scopeEval(page, (sc) => sc.refresh());
    await waitFor(() => s.restRequests('system/error').length >= 2);
    assert.deepEqual(page.consoleErrors.filter((e) => e.includes('infdig')), []);
    assert.match(await page.locator('#noticeErrors .error-line').innerText(), /peer peer says see https:\/\/example.invalid\/help/);

    await page.click('#noticeErrors button');
    await waitFor(async () => (await page.locator('#noticeErrors').count()) === 0);
    // An hour after a clock change the local time reads earlier, yet the warning is newer.
    s.errors = [{ when: '2026-10-25T02:10:00+01:00', message: 'after the clock change' }];
    await scopeEval(page, (sc) => sc.refresh());
    await waitFor(async () => (await page.locator('#noticeErrors .error-line').count()) === 1);
    assert.match(await page.locator('#noticeErrors .error-line').innerText(), /after the clock change/);
    assert.deepEqual(page.consoleErrors, []);
  });
});

test('a refused save keeps the error shown and the page; a failed in-sync check is shown too', async () => {
  await withPage({}, async (s, page) => {
    s.configPostStatus = 500;
    await page.click('#actionsMenu');
    await page.click('#menuSettings');
    await waitModal(page, 'settings');
    await page.selectOption('#Theme', 'dark');
    await page.click('#saveSettings');
    await waitModal(page, 'httpError');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(loads(s), 1, 'the page reloaded over the error');
    assert.equal(await shown(page, 'httpError'), true);
    assert.equal(s.config.gui.theme, 'default');
  });
  await withPage({}, async (s, page) => {
    s.insyncStatus = 500;
    await scopeEval(page, (sc) => {
      sc.config.folders[0].label = 'Renamed';
      window.saveResult = 'pending';
      sc.saveConfig().then(() => { window.saveResult = 'resolved'; }, () => { window.saveResult = 'rejected'; });
    });
    await waitModal(page, 'httpError');
    assert.equal(await page.evaluate(() => window.saveResult), 'rejected');
    assert.equal(s.config.folders[0].label, 'Renamed');
  });
});

test('an event answer that is not a list counts as a failed poll, and polling goes on', async () => {
  await withPage({}, async (s, page) => {
    await waitFor(() => s.heldPolls() > 0);
    const before = s.restRequests('events').length;
    s.answerPolls('{"not": "a list"}');
    await waitModal(page, 'networkError');
    // The next poll starts again from limit=1 and brings the page back.
    await waitFor(() => s.restRequests('events').slice(before).some((r) => r.url === '/rest/events?limit=1'));
    await waitModal(page, 'networkError', false);
    s.pushEvent('FolderSummary', { folder: 'docs', summary: defaultSummary({ globalFiles: 42 }) });
    await waitFor(() => scopeEval(page, (sc) => sc.model.docs.globalFiles === 42));
    assert.deepEqual(page.consoleErrors.filter((e) => !e.includes('ERR_EMPTY_RESPONSE')), []);
  });
});

test('a refresh call that gets no answer shows the connection error, which the next answer hides', async () => {
  await withPage({}, async (s, page) => {
    const ever = await watchDialogs(page, ['httpError', 'networkError']);
    s.refused.add('/rest/system/status');
    await scopeEval(page, (sc) => sc.refresh());
    await waitModal(page, 'networkError');
    s.refused.clear();
    s.pushEvent('Ping', null);
    await waitModal(page, 'networkError', false);
    assert.deepEqual(await ever(), { networkError: true });
  });
});

test('restart from the menu: events sent while going down do not end the restart early', async () => {
  await withPage({}, async (s, page) => {
    const ever = await watchDialogs(page, ['httpError', 'networkError']);
    let back;
    // The daemon answers the restart, tells the page about its peer going away, and is gone.
    s.after['POST /rest/system/restart'] = () => {
      s.pushEvent('DeviceDisconnected', { id: peer, error: 'restarting' });
      setTimeout(() => { back = s.restart(2000); }, 20);
    };
    await waitFor(() => s.heldPolls() > 0);
    await page.click('#actionsMenu');
    await page.click('#menuRestart');
    await waitModal(page, 'restarting');
    await waitFor(() => back !== undefined, 3000);
    await new Promise((r) => setTimeout(r, 1200));
    assert.equal(await shown(page, 'restarting'), true, 'the restarting dialog went away while the daemon was down');
    await back;
    await waitModal(page, 'restarting', false);
    assert.deepEqual(await ever(), {});
    assert.equal(await scopeEval(page, (sc) => sc.isOnline()), true);
  });
});

test('a refused upgrade leaves the page following the server: a later outage shows', async () => {
  await withPage({ setup: (s) => { s.upgrade = { running: 'v1.2.3', latest: 'v1.2.4', newer: true, majorNewer: false }; } }, async (s, page) => {
    s.upgradeFails = true;
    await page.click('.upgrade-newer button');
    await waitFor(() => s.restRequests('system/upgrade').some((r) => r.method === 'POST'));
    await waitModal(page, 'upgrading', false);
    const back = s.restart(2500);
    await waitModal(page, 'networkError');
    await back;
    await waitModal(page, 'networkError', false);
  });
});

test('favicon: no folders is the default icon', async () => {
  await withPage({ config: makeConfig(myID) }, async (s, page) => {
    await waitFor(() => scopeEval(page, (sc) => sc.devices.length === 1));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await favicon(page), 'assets/img/favicon-default.png');
  });
});

test('folder IDs named like the script language\'s own members', async () => {
  await withPage({ config: sharedConfig('__proto__') }, async (s, page) => {
    await page.waitForSelector('.folder-panel[data-folder-id="__proto__"]');
    s.pushEvent('FolderRejected', { folder: 'constructor', folderLabel: '', device: peer });
    s.pushEvent('FolderRejected', { folder: '__proto__', folderLabel: 'Docs', device: makeDeviceID(3) });
    await waitFor(async () => (await page.locator('.folder-rejection').count()) === 2);
    const panels = await page.locator('.folder-rejection').evaluateAll((els) => els.map((e) => [e.querySelector('.panel-title [translate]').innerText.trim(), e.querySelector('.btn-success').innerText.trim()]));
    assert.deepEqual(panels.sort(), [['New Folder', 'Add'], ['Share Folder', 'Share']]);
    // Sharing the configured "__proto__" with the offering device saves it.
    await page.locator('.folder-rejection', { hasText: /Share this folder\?/ }).locator('.btn-success').click();
    await waitFor(() => s.config.folders.some((f) => f.id === '__proto__' && f.devices.some((d) => d.deviceID === makeDeviceID(3))));
    // Adding "constructor" opens a fresh dialog with the offered ID.
    await page.locator('.folder-rejection .btn-success').click();
    await waitModal(page, 'editFolder');
    assert.equal(await page.inputValue('#folderID'), 'constructor');
    assert.equal(await page.isChecked(`#editFolder .share-device[data-device-id="${peer}"]`), true);
    assert.deepEqual(page.consoleErrors, []);
  });
});

test('a device with a repeated configured address shows every address', async () => {
  const config = sharedConfig();
  config.devices[1].addresses = ['tcp://10.0.0.1:22000', 'tcp://10.0.0.1:22000'];
  await withPage({ config, setup: (s) => { s.discovery[peer] = { addresses: ['tcp://10.0.0.2:22000', 'tcp://10.0.0.2:22000'] }; } }, async (s, page) => {
    await page.click(`[data-device-id="${peer}"] .panel-heading`);
    await waitFor(async () => (await page.locator(`[data-device-id="${peer}"] td.text-right`).first().innerText()).includes('10.0.0.2'));
    const cell = await page.locator(`[data-device-id="${peer}"] td.text-right`).first().innerText();
    assert.equal(cell.match(/tcp:\/\/10\.0\.0\.1:22000/g).length, 2, cell);
    assert.equal(cell.match(/tcp:\/\/10\.0\.0\.2:22000/g).length, 2, cell);
    assert.deepEqual(page.consoleErrors, []);
  });
});

test('a lang parameter outside the language list is ignored', async () => {
  for (const lang of ['xx', '..%2F..%2Findex']) {
    await withPage({ query: `?lang=${lang}` }, async (s, page) => {
      await waitFor(() => s.restRequests('svc/lang').length === 1);
      await waitFor(() => page.evaluate(() => angular.element(document.body).injector().get('$translate').use() === 'en'));
      assert.deepEqual(s.requests.filter((r) => r.path.startsWith('/assets/lang/lang-')).map((r) => r.path), ['/assets/lang/lang-en.json']);
      assert.equal(await page.evaluate(() => localStorage.getItem('QMR_LANG')), null);
    });
  }
});

test('rejection panels: the 100 newest of each, as whole sentences', async () => {
  await withPage({}, async (s, page) => {
    for (let i = 0; i < 120; i++) s.pushEvent('DeviceRejected', { device: makeDeviceID(1000 + i), name: `stranger ${i}`, address: `10.1.1.${i}:22000` });
    for (let i = 0; i < 110; i++) s.pushEvent('FolderRejected', { folder: `f-${i}`, folderLabel: i % 2 ? `Label ${i}` : '', device: peer });
    await waitFor(async () => (await page.locator('.folder-rejection').count()) === 100);
    assert.equal(await page.locator('.device-rejection').count(), 100);
    const first = await page.locator('.device-rejection .rejection-text').first().innerText();
    assert.equal(first, `Device stranger 119 (${makeDeviceID(1119)} at 10.1.1.119:22000) wants to connect. Add new device?`);
    const texts = await page.locator('.folder-rejection .rejection-text').allInnerTexts();
    assert.equal(texts[0], 'peer wants to share folder "Label 109" (f-109). Add new folder?');
    assert.equal(texts[1], 'peer wants to share folder "f-108". Add new folder?');
    assert.ok(!texts.some((t) => /"f-9"/.test(t)), 'an old offer among the newest 100');
    // Dismissing one brings the next older one in.
    await page.locator('.device-rejection .btn-default').first().click();
    await waitFor(async () => (await page.locator('.device-rejection .rejection-text').last().innerText()).includes('stranger 19 '));
  });
});
