// Dialog flows in headless chromium: what the page posts, read back from the mock daemon's
// stored configuration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startMockServer, makeConfig, makeFolder, makeDeviceID, makeNeedFile, defaultSummary } from './mockserver.mjs';
import { launch, openPage, scopeEval, shot, waitFor, waitModal } from './browser.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const myID = makeDeviceID(1);
const peer = makeDeviceID(2);

function baseConfig() {
  const config = makeConfig(myID);
  config.devices.push({ deviceID: peer, name: 'peer', addresses: ['dynamic'], compression: 'metadata', introducer: false });
  config.folders.push(makeFolder('docs', { label: 'Docs', devices: [{ deviceID: myID }, { deviceID: peer }] }));
  return config;
}

async function withPage(fn, setup) {
  const s = await startMockServer({ myID, config: baseConfig() });
  s.summaries.docs = defaultSummary();
  if (setup) setup(s);
  try {
    const page = await openPage(browser, s.url);
    await fn(s, page);
    assert.deepEqual(page.consoleErrors, []);
  } finally {
    await s.close();
    for (const c of browser.contexts()) await c.close();
  }
}

const configPosts = (s) => s.requests.filter((r) => r.method === 'POST' && r.path === '/rest/system/config');

// The advanced part of the folder dialog stays as the user left it.
async function openFolderAdvanced(page) {
  if (!(await page.locator('#folderAdvanced').evaluate((e) => e.classList.contains('in')))) {
    await page.click('#folderAdvancedToggle');
  }
  await page.waitForSelector('#versioningSelector', { state: 'visible' });
  await new Promise((r) => setTimeout(r, 400));
}

async function openAddDevice(page) {
  await page.click('#addDevice');
  await waitModal(page, 'editDevice');
}

test('add device: valid, blank, invalid and duplicate IDs', async () => {
  await withPage(async (s, page) => {
    const cases = [
      ['', 'The device ID cannot be blank.'],
      ['abc', 'The entered device ID does not look valid. It should be a 52 or 56 character string consisting of letters and numbers, with spaces and dashes being optional.'],
      // A lower-case, undashed copy of a configured ID is the same device.
      [peer.replace(/-/g, '').toLowerCase(), 'A device with that ID is already added.'],
    ];
    for (const [typed, message] of cases) {
      await openAddDevice(page);
      assert.ok(s.requests.some((r) => r.path === '/rest/system/discovery'));
      await page.fill('#deviceID', typed || 'x');
      if (!typed) await page.fill('#deviceID', '');
      await waitFor(async () => (await page.locator('.device-id-error').allInnerTexts()).includes(message));
      assert.equal(await page.locator('#saveDevice').isDisabled(), true);
      await shot(page, `add-device-${message.slice(0, 20)}`);
      await page.click('#editDevice [data-dismiss=modal]');
      await waitModal(page, 'editDevice', false);
    }
    assert.equal(configPosts(s).length, 0);

    const fresh = makeDeviceID(7);
    await openAddDevice(page);
    await page.fill('#deviceID', fresh);
    await page.fill('#deviceName', 'laptop');
    await page.fill('#addresses', 'tcp://10.0.0.5:22000 ,  dynamic');
    await page.check(`#editDevice .share-folder[data-folder-id="docs"]`);
    await waitFor(async () => !(await page.locator('#saveDevice').isDisabled()));
    await page.click('#saveDevice');
    await waitFor(() => s.config.devices.some((d) => d.deviceID === fresh));
    const dev = s.config.devices.find((d) => d.deviceID === fresh);
    assert.deepEqual(dev.addresses, ['tcp://10.0.0.5:22000', 'dynamic']);
    assert.equal(dev.name, 'laptop');
    assert.equal(dev.compression, 'metadata');
    assert.equal(dev.introducer, false);
    assert.deepEqual(s.config.folders.find((f) => f.id === 'docs').devices.map((d) => d.deviceID), [myID, peer, fresh]);
    assert.equal(configPosts(s)[0].headers['content-type'], 'application/json');
    await waitFor(() => s.requests.some((r) => r.path === '/rest/system/config/insync' && r.at > configPosts(s)[0].at));
  });
});

test('edit and remove a device', async () => {
  await withPage(async (s, page) => {
    await page.click(`[data-device-id="${peer}"] .panel-heading`);
    await page.click(`[data-device-id="${peer}"] .btn-edit-device`);
    await waitModal(page, 'editDevice');
    assert.equal(await page.inputValue('#addresses'), 'dynamic');
    assert.equal(await page.isChecked('#editDevice .share-folder[data-folder-id="docs"]'), true);
    await page.fill('#deviceName', 'renamed');
    await page.selectOption('#compression', 'always');
    await page.uncheck('#editDevice .share-folder[data-folder-id="docs"]');
    await page.click('#saveDevice');
    await waitFor(() => s.config.devices.find((d) => d.deviceID === peer).name === 'renamed');
    assert.equal(s.config.devices.find((d) => d.deviceID === peer).compression, 'always');
    assert.deepEqual(s.config.folders[0].devices.map((d) => d.deviceID), [myID]);

    await waitFor(async () => (await page.locator(`[data-device-id="${peer}"] .device-name`).innerText()) === 'renamed');
    await waitModal(page, 'editDevice', false);
    // The panel stays open across the configuration update.
    await page.click(`[data-device-id="${peer}"] .btn-edit-device`);
    await waitModal(page, 'editDevice');
    await page.click('#removeDevice');
    await waitFor(() => !s.config.devices.some((d) => d.deviceID === peer));
    await shot(page, 'device-removed');
  });
});

test('add a folder: random ID, defaults, each versioning form; edit and remove', async () => {
  const forms = [
    ['none', async () => {}, undefined],
    ['trashcan', async (p) => { await p.fill('#trashcanClean', '0'); }, { Type: 'trashcan', Params: { cleanoutDays: '0' } }],
    ['simple', async () => {}, { Type: 'simple', Params: { keep: '5' } }],
    ['staggered', async (p) => { await p.fill('#staggeredMaxAge', '2'); }, { type: 'staggered', params: { maxAge: '172800', cleanInterval: '3600', versionsPath: '' } }],
    ['external', async (p) => { await p.fill('#externalCommand', '/usr/bin/keep'); }, { Type: 'external', Params: { command: '/usr/bin/keep' } }],
  ];
  await withPage(async (s, page) => {
    let n = 0;
    for (const [selector, fill, stored] of forms) {
      await waitModal(page, 'editFolder', false);
      await page.evaluate(() => document.getElementById('addFolder').click());
      await waitModal(page, 'editFolder');
      const id = await page.inputValue('#folderID');
      assert.match(id, /^[2-79a-z]{5}-[2-79a-z]{5}$/);
      await page.fill('#folderLabel', `F${n}`);
      await page.fill('#folderPath', `~/f${n}`);
      // The home directory replaces "~" at once.
      await waitFor(async () => (await page.inputValue('#folderPath')) === `/home/user/f${n}`);
      await openFolderAdvanced(page);
      await page.selectOption('#versioningSelector', selector);
      await fill(page);
      await page.click('#saveFolder');
      await waitFor(() => s.config.folders.some((f) => f.id === id));
      const f = s.config.folders.find((x) => x.id === id);
      for (const [k, v] of Object.entries({ type: 'readwrite', rescanIntervalS: 60, minDiskFreePct: 1, maxConflicts: 10, fsync: true, order: 'random', autoNormalize: true })) {
        assert.equal(f[k], v, `${selector}: ${k}`);
      }
      assert.deepEqual(f.devices, [{ deviceID: myID }]);
      assert.deepEqual(f.versioning, stored, selector);
      n++;
    }
    // Folders are sent sorted by label.
    assert.deepEqual(s.config.folders.map((f) => f.label), ['Docs', 'F0', 'F1', 'F2', 'F3', 'F4']);
    await shot(page, 'folders-added');

    // Editing turns the stored staggered form back into its fields; the ID and path are fixed.
    const staggered = s.config.folders.find((f) => f.label === 'F3');
    const panel = `.folder-panel[data-folder-id="${staggered.id}"]`;
    await page.waitForSelector(panel);
    await page.click(`${panel} .panel-heading`);
    await page.click(`${panel} .btn-edit-folder`);
    await waitModal(page, 'editFolder');
    assert.equal(await page.inputValue('#folderID'), staggered.id);
    assert.equal(await page.getAttribute('#folderID', 'readonly'), 'readonly');
    assert.equal(await page.getAttribute('#folderPath', 'readonly'), 'readonly');
    await openFolderAdvanced(page);
    assert.equal(await page.inputValue('#versioningSelector'), 'staggered');
    assert.equal(await page.inputValue('#staggeredMaxAge'), '2');
    await page.fill('#staggeredMaxAge', '0');
    await page.check(`#editFolder .share-device[data-device-id="${peer}"]`);
    await page.click('#saveFolder');
    await waitFor(() => s.config.folders.find((f) => f.id === staggered.id).versioning.params.maxAge === '0');
    assert.deepEqual(s.config.folders.find((f) => f.id === staggered.id).devices.map((d) => d.deviceID), [myID, peer]);

    await waitModal(page, 'editFolder', false);
    await page.waitForSelector(`${panel} .btn-edit-folder`, { state: "attached" });
    await page.evaluate((sel) => document.querySelector(sel).click(), `${panel} .btn-edit-folder`);
    await waitModal(page, 'editFolder');
    await page.click('#removeFolder');
    await waitFor(() => !s.config.folders.some((f) => f.id === staggered.id));
    await waitFor(async () => (await page.locator(panel).count()) === 0);

  });
});

test('folder ID must be unique and a sub-folder path warns', async () => {
  await withPage(async (s, page) => {
    await page.click('#addFolder');
    await waitModal(page, 'editFolder');
    await page.fill('#folderID', 'docs');
    await page.waitForSelector('.folder-id-error');
    assert.equal(await page.locator('.folder-id-error').innerText(), 'The folder ID must be unique.');
    assert.equal(await page.locator('#saveFolder').isDisabled(), true);
    await page.fill('#folderPath', '/tmp/docs/inner');
    await page.waitForSelector('.sub-folder-warning');
    assert.match(await page.locator('.sub-folder-warning').innerText(), /Docs/);
    await page.fill('#folderPath', '/tmp/docsother');
    await waitFor(async () => (await page.locator('.sub-folder-warning').count()) === 0);
    // Suggestions come from the directory browser for what was typed.
    await waitFor(() => s.requests.some((r) => r.url === '/rest/system/browse?current=%2Ftmp%2Fdocsother'));
    await shot(page, 'folder-unique');
  });
});

test('ignore patterns: loaded, saved and written to the folder', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-gui-'));
  try {
    await withPage(async (s, page) => {
      await page.click('[data-folder-id="docs"] .panel-heading');
      await page.click('[data-folder-id="docs"] .btn-edit-folder');
      await waitModal(page, 'editFolder');
      await page.click('#editIgnoresButton');
      await waitModal(page, 'editIgnores');
      assert.equal(await page.inputValue('#ignoreText'), '');
      assert.equal(await page.locator('.ignore-file-path').innerText(), `${dir}/.qmignore`);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'ignoreText');
      await page.fill('#ignoreText', '*.tmp\n!keep.tmp\n// comment');
      await shot(page, 'ignores');
      await page.click('#saveIgnores');
      await waitFor(() => fs.existsSync(path.join(dir, '.qmignore')));
      assert.equal(fs.readFileSync(path.join(dir, '.qmignore'), 'utf8'), '*.tmp\n!keep.tmp\n// comment\n');
      assert.deepEqual(JSON.parse(s.requests.find((r) => r.method === 'POST' && r.path === '/rest/db/ignores').body), { ignore: ['*.tmp', '!keep.tmp', '// comment'] });
    }, (s) => { s.config.folders[0].path = dir; });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('settings: unchanged sends nothing; a theme change saves and reloads', async () => {
  await withPage(async (s, page) => {
    await page.click('#actionsMenu');
    await page.click('#menuSettings');
    await waitModal(page, 'settings');
    await page.click('#saveSettings');
    await waitModal(page, 'settings', false);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(configPosts(s).length, 0);

    await page.click('#actionsMenu');
    await page.click('#menuSettings');
    await waitModal(page, 'settings');
    const themes = await page.locator('#Theme option').allInnerTexts();
    assert.deepEqual(themes.map((t) => t.trim()), ['Black', 'Dark', 'Default']);
    await page.fill('#ListenAddressesStr', 'tcp://0.0.0.0:22000,  quic://0.0.0.0:22000 default');
    await page.check('#UREnabled');
    await page.uncheck('#AutoUpgradeEnabled');
    await page.selectOption('#Theme', 'dark');
    await shot(page, 'settings');
    const loads = () => s.requests.filter((r) => r.path === '/').length;
    await page.click('#saveSettings');
    await waitFor(() => loads() === 2);
    const o = s.config.options;
    assert.deepEqual(o.listenAddresses, ['tcp://0.0.0.0:22000', 'quic://0.0.0.0:22000', 'default']);
    assert.equal(o.urAccepted, 2, 'usage reporting on: posted 1000, stored as the current version');
    assert.equal(o.urUniqueId.length, 8);
    assert.equal(o.autoUpgradeIntervalH, 0);
    assert.equal(s.config.gui.theme, 'dark');
    assert.equal(s.config.gui.password, '', 'an unchanged password field sends the stored value back');
    await new Promise((r) => setTimeout(r, 300));
  });
});

test('usage report question: Yes stores version 2 and an ID', async () => {
  await withPage(async (s, page) => {
    // The question comes 4 hours after the first visit.
    await page.context().addCookies([{ name: 'firstVisit', value: String(Date.now() - 5 * 3600 * 1000), url: s.url }]);
    await page.reload();
    await waitModal(page, 'ur');
    assert.equal(await page.locator('#ur .close').count(), 0);
    await page.click('#urPreviewButton');
    await page.waitForSelector('#ur .report-preview');
    assert.match(await page.locator('#ur .report-preview').innerText(), /"urVersion": 2/);
    await shot(page, 'usage-report');
    await page.click('#urYes');
    await waitFor(() => s.config.options.urAccepted === 2);
    assert.equal(s.config.options.urUniqueId.length, 8);
    assert.equal(JSON.parse(configPosts(s)[0].body).options.urAccepted, 1000);
  }, (s) => { s.config.options.urAccepted = 0; });
});

test('needed files: server paging, page sizes, move to top', async () => {
  await withPage(async (s, page) => {
    await page.click('[data-folder-id="docs"] .panel-heading');
    await page.click('[data-folder-id="docs"] .show-need');
    await waitModal(page, 'needed');
    await page.click('#needed .page-sizes a:text-is("25")');
    await waitFor(async () => (await page.locator('#needed .needed-row').count()) === 25);
    assert.ok(s.requests.some((r) => r.url === '/rest/db/need?folder=docs&page=1&perpage=25'));
    const lists = await page.locator('#needed .needed-row').evaluateAll((rows) => rows.map((r) => r.dataset.list));
    assert.deepEqual(lists.slice(0, 6), ['progress', 'queued', 'queued', 'queued', 'queued', 'rest']);
    const actions = await page.locator('#needed .needed-action').allInnerTexts();
    assert.deepEqual(actions.slice(0, 4).map((t) => t.trim()), ['Sync', 'Del', 'Update', 'Del (dir)']);
    // Two pages of 25 for 30 files.
    await page.click('#needed .pagination a:text-is("2")');
    await waitFor(async () => (await page.locator('#needed .needed-row').count()) === 5);
    assert.ok(s.requests.some((r) => r.url === '/rest/db/need?folder=docs&page=2&perpage=25'));
    await page.click('#needed .pagination a:text-is("1")');
    await waitFor(async () => (await page.locator('#needed .needed-row').count()) === 25);
    // Move the fourth queued file to the top: the page is redrawn from the answer.
    await page.locator('#needed .needed-row').nth(4).locator('.bump').click();
    await waitFor(async () => (await page.locator('#needed .needed-name').first().innerText()) === 'file-04');
    assert.ok(s.requests.some((r) => r.method === 'POST' && r.url === '/rest/db/prio?folder=docs&file=dir%2Ffile-04&page=1&perpage=25'));
    await shot(page, 'needed');
    await page.click('#needed [data-dismiss=modal]');
    await waitModal(page, 'needed', false);
    assert.deepEqual(await scopeEval(page, (sc) => [sc.neededFolder, sc.neededTotal, sc.neededCurrentPage, sc.neededPageSize]), ['', 0, 1, 25]);
  }, (s) => {
    s.summaries.docs = defaultSummary({ state: 'idle', needFiles: 30, needBytes: 30 * 1024 });
    s.need.docs = Array.from({ length: 30 }, (_, i) => {
      const name = `dir/file-${String(i).padStart(2, '0')}`;
      if (i === 1) return makeNeedFile(name, { deleted: true });
      if (i === 2) return makeNeedFile(name, { type: 1 });
      if (i === 3) return makeNeedFile(name, { type: 1, deleted: true });
      return makeNeedFile(name);
    });
  });
});

test('advanced dialog hides lists and working members, and saves the copy', async () => {
  await withPage(async (s, page) => {
    await page.click('#actionsMenu');
    await page.click('#menuAdvanced');
    await waitModal(page, 'advanced');
    await page.click('#advancedOptions').catch(() => {});
    const keys = await page.locator('#advanced [data-key]').evaluateAll((els) => els.map((e) => [e.dataset.key, e.type]));
    const byKey = Object.fromEntries(keys);
    assert.equal(byKey['gui.address'], 'text');
    assert.equal(byKey['gui.useTLS'], 'checkbox');
    assert.equal(byKey['options.maxSendKbps'], 'number');
    assert.equal(byKey['options.listenAddresses'], undefined);
    assert.equal(byKey['options._listenAddressesStr'], undefined);
    // Folder sections open on demand and show the folder's plain members only.
    await page.click('#advanced .advanced-folder-toggle');
    await page.waitForSelector('#advancedFolder-0 input');
    const labels = await page.locator('#advancedFolder-0 label').allInnerTexts();
    assert.ok(labels.includes('rescanIntervalS') && labels.includes('path'), labels.join(','));
    assert.ok(!labels.includes('devices') && !labels.includes('versioning'));
    await page.fill('#advanced [data-key="gui.address"]', '127.0.0.1:9999');
    await shot(page, 'advanced');
    await page.click('#saveAdvanced');
    await waitFor(() => s.config.gui.address === '127.0.0.1:9999');
  });
});

test('rejection panels: ignore a device, share a configured folder', async () => {
  await withPage(async (s, page) => {
    const stranger = makeDeviceID(9);
    s.pushEvent('DeviceRejected', { device: stranger, name: 'stranger', address: '10.1.1.1:22000' });
    s.pushEvent('FolderRejected', { folder: 'docs', folderLabel: 'Docs', device: peer });
    await page.waitForSelector('.device-rejection');
    await page.click('.device-rejection .btn-danger');
    await waitFor(() => (s.config.ignoredDevices || []).includes(stranger));
    assert.equal(await page.locator('.device-rejection').count(), 0);
    await page.click('.folder-rejection .btn-success');
    await waitFor(() => s.config.folders[0].devices.filter((d) => d.deviceID === peer).length === 2);
    assert.equal(await page.locator('.folder-rejection').count(), 0);
  });
});

test('every dialog opens; status dialogs cannot be closed', async () => {
  await withPage(async (s, page) => {
    const headings = {
      idqr: 'Device Identification', editDevice: 'Add Device', editFolder: 'Add Folder', editIgnores: 'Ignore Patterns',
      settings: 'Settings', advanced: 'Advanced Configuration', ur: 'Allow Anonymous Usage Reporting?',
      urPreview: 'Anonymous Usage Reporting', needed: 'Out of Sync Items', failed: 'Failed Items',
      majorUpgrade: 'Major Upgrade', about: 'About', networkError: 'Connection Error', httpError: 'Connection Error',
      restarting: 'Restarting', upgrading: 'Upgrading', shutdown: 'Shutdown Complete',
    };
    const notCloseable = ['ur', 'networkError', 'httpError', 'restarting', 'upgrading', 'shutdown'];
    assert.equal(await page.locator('.modal').count(), 17);
    for (const [id, heading] of Object.entries(headings)) {
      if (id === 'idqr') await scopeEval(page, (sc) => sc.idDevice());
      else await page.evaluate((i) => $('#' + i).modal('show'), id);
      await waitModal(page, id);
      assert.ok((await page.locator(`#${id} .modal-heading`).innerText()).startsWith(heading), id);
      assert.equal(await page.locator(`#${id} .modal-header .close`).count(), notCloseable.includes(id) ? 0 : 1, id);
      if (id === 'about') {
        const credits = await page.locator('#about .credits').innerText();
        for (const t of ['AngularJS 1.2.9', 'Bootstrap 3.3.5', 'jQuery 2.2.2', 'Font Awesome 4.5.0', 'Raleway', 'OFL-1.1', 'MIT']) assert.ok(credits.includes(t), t);
        assert.match(await page.locator('#about .about-version').innerText(), /v1\.2\.3 "Mock Mole"/);
      }
      if (id === 'idqr') {
        assert.equal(await page.locator('#idqr .device-id').innerText(), myID);
        assert.equal(await page.getAttribute('#idqr img.qr', 'src'), `qr/?text=${myID}`);
      }
      await shot(page, `dialog-${id}`);
      await page.evaluate((i) => $('#' + i).modal('hide'), id);
      await waitModal(page, id, false);
    }
    // Stacking: a dialog over another sits 10 higher, its backdrop 5 below it.
    await page.evaluate(() => $('#settings').modal('show'));
    await waitModal(page, 'settings');
    await page.evaluate(() => $('#urPreview').modal('show'));
    await waitModal(page, 'urPreview');
    const z = await page.evaluate(() => [$('#settings').css('z-index'), $('#urPreview').css('z-index'), $('.modal-backdrop').last().css('z-index')]);
    assert.deepEqual(z, ['1050', '1060', '1055']);
  }, (s) => { s.config.options.urAccepted = -1; });
});
