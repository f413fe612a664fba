// Two real daemons driven through their own pages: devices added on both sides, a folder
// shared and accepted, files arriving, the settings and the language menu, and every dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { binary, makeDaemon, tempDir } from './daemon.mjs';
import { launch, openPage, scopeEval, shot, waitFor, waitModal } from './browser.mjs';

const slow = 60000;
let browser, dir, A, B, pageA, pageB;

before(async () => {
  assert.ok(fs.existsSync(binary), `no daemon binary at ${binary} (build it, or set QM_BINARY)`);
  dir = tempDir();
  [A, B] = await Promise.all([makeDaemon('alpha', dir), makeDaemon('beta', dir)]);
  await Promise.all([A.start(), B.start()]);
  browser = await launch();
  pageA = await openPage(browser, A.url);
  pageB = await openPage(browser, B.url);
});

after(async () => {
  if (browser) await browser.close();
  const codes = await Promise.all([A, B].filter(Boolean).map(async (d) => { await d.stop(); return d.exited; }));
  if (process.exitCode) for (const d of [A, B]) console.log(`---- ${d.name}\n${d.output}`);
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(codes, [0, 0], 'the daemons ended cleanly');
});

const deviceStatus = (page, id) => page.locator(`[data-device-id="${id}"] .device-status`).innerText().then((t) => t.trim());
const folderStatus = (page, id) => page.locator(`[data-folder-id="${id}"] .folder-status`).innerText().then((t) => t.trim());
// Console errors and uncaught exceptions, except the browser's own line for the upgrade check:
// a daemon that cannot upgrade answers it 500, which hides the upgrade controls.
const scriptErrors = (page) => page.consoleErrors.filter((e, i) => !(e.startsWith('Failed to load resource') &&
  (page.consoleURLs[i] || '').endsWith('/rest/system/upgrade')));
const noPageErrors = (page) => assert.deepEqual(scriptErrors(page), [], `${page.url()}: ${page.failedAnswers.join(', ')}`);

function writeFiles(folder, files) {
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), content);
  }
}

async function arrived(folder, files) {
  await waitFor(() => Object.entries(files).every(([name, content]) => {
    try { return fs.readFileSync(path.join(folder, name), 'utf8') === content; } catch { return false; }
  }), slow, 200);
}

test('A adds B, B accepts A, a folder shared on A and accepted on B brings A\'s files to B', async () => {
  // A's page: add B with its address.
  await pageA.click('#addDevice');
  await waitModal(pageA, 'editDevice');
  await pageA.fill('#deviceID', B.id);
  await pageA.fill('#deviceName', 'beta');
  await pageA.fill('#addresses', B.address);
  await waitFor(async () => !(await pageA.locator('#saveDevice').isDisabled()));
  await pageA.click('#saveDevice');
  await waitFor(() => A.config().includes(`<device id="${B.id}" name="beta"`));
  await pageA.waitForSelector(`.device-panel[data-device-id="${B.id}"]`);

  // A dials B, which does not know A yet: B's page offers it.
  await pageB.waitForSelector('.device-rejection', { timeout: slow });
  assert.match(await pageB.locator('.device-rejection .rejection-text').innerText(), new RegExp(`^Device alpha \\(${A.id} at 127\\.0\\.0\\.1:\\d+\\) wants to connect\\. Add new device\\?$`));
  await shot(pageB, 'daemons-B-device-offer');
  await pageB.click('.device-rejection .btn-success');
  await waitModal(pageB, 'editDevice');
  assert.equal(await pageB.inputValue('#deviceID'), A.id);
  assert.equal(await pageB.inputValue('#deviceName'), 'alpha');
  await pageB.fill('#addresses', A.address);
  await waitFor(async () => !(await pageB.locator('#saveDevice').isDisabled()));
  await pageB.click('#saveDevice');
  await waitFor(() => B.config().includes(`<device id="${A.id}" name="alpha"`));
  assert.equal(await pageB.locator('.device-rejection').count(), 0);
  for (const [page, peer] of [[pageA, B], [pageB, A]]) {
    await waitFor(() => scopeEval(page, (sc, id) => !!(sc.connections[id] && sc.connections[id].connected), peer.id), slow, 200);
  }

  // A shares a folder that already holds files.
  const dirA = path.join(dir, 'A-docs');
  const dirB = path.join(dir, 'B-docs');
  const first = { 'a.txt': 'alpha file\n', 'sub/b.txt': 'x'.repeat(300000) };
  writeFiles(dirA, first);
  await pageA.click('#addFolder');
  await waitModal(pageA, 'editFolder');
  const folderID = await pageA.inputValue('#folderID');
  await pageA.fill('#folderLabel', 'Docs');
  await pageA.fill('#folderPath', dirA);
  await pageA.check(`#editFolder .share-device[data-device-id="${B.id}"]`);
  await pageA.click('#saveFolder');
  await waitFor(() => A.config().includes(`id="${folderID}"`));

  // B's page offers the folder; accepting it opens the dialog with the offered ID.
  await pageB.waitForSelector('.folder-rejection', { timeout: slow });
  assert.equal(await pageB.locator('.folder-rejection .rejection-text').innerText(),
    `alpha wants to share folder "Docs" (${folderID}). Add new folder?`);
  await shot(pageB, 'daemons-B-folder-offer');
  await pageB.click('.folder-rejection .btn-success');
  await waitModal(pageB, 'editFolder');
  assert.equal(await pageB.inputValue('#folderID'), folderID);
  assert.equal(await pageB.getAttribute('#folderID', 'readonly'), 'readonly');
  assert.equal(await pageB.isChecked(`#editFolder .share-device[data-device-id="${A.id}"]`), true);
  await pageB.fill('#folderPath', dirB);
  await pageB.click('#saveFolder');
  await waitFor(() => B.config().includes(`id="${folderID}"`));
  await arrived(dirB, first);

  // A file added later arrives after a rescan asked for on A's page.
  const later = { 'later.txt': 'written after the share\n' };
  writeFiles(dirA, later);
  await pageA.click(`[data-folder-id="${folderID}"] .panel-heading`);
  await pageA.click(`[data-folder-id="${folderID}"] .btn-rescan`);
  await arrived(dirB, later);

  // Both pages: the folder up to date, the peer connected and up to date.
  for (const [page, peer] of [[pageA, B], [pageB, A]]) {
    await waitFor(async () => (await folderStatus(page, folderID)) === 'Up to Date', slow, 200);
    await waitFor(async () => (await deviceStatus(page, peer.id)) === 'Up to Date', slow, 200);
    await page.click(`[data-device-id="${peer.id}"] .panel-heading`);
    const addr = await page.locator(`[data-device-id="${peer.id}"] .device-address`).innerText();
    assert.match(addr, /^127\.0\.0\.1:\d+$/);
  }
  await shot(pageA, 'daemons-A-in-sync');
  await shot(pageB, 'daemons-B-in-sync');
  noPageErrors(pageA);
  noPageErrors(pageB);
});

test('the settings dialog renames the device: config.xml and the page header follow', async () => {
  await pageA.click('#actionsMenu');
  await pageA.click('#menuSettings');
  await waitModal(pageA, 'settings');
  assert.equal(await pageA.inputValue('#DeviceName'), 'alpha');
  await pageA.fill('#DeviceName', 'alpha renamed');
  await pageA.click('#saveSettings');
  await waitFor(() => A.config().includes(`<device id="${A.id}" name="alpha renamed"`));
  await waitFor(async () => (await pageA.locator('#thisDeviceName').innerText()) === 'alpha renamed');
  assert.equal(await pageA.title(), 'alpha renamed | Quillmere');
  // The name is this device's own setting: no restart is needed for it.
  assert.equal(await pageA.locator('text=Restart Needed').count(), 0);
  noPageErrors(pageA);
});

test('the language menu switches the language and keeps the choice', async () => {
  const button = pageB.locator('[language-select] .dropdown-toggle');
  assert.equal((await button.innerText()).trim(), 'English');
  await button.click();
  await pageB.locator('.language-menu a', { hasText: /^German$/ }).click();
  await waitFor(async () => (await button.innerText()).trim() === 'German');
  await waitFor(() => pageB.evaluate(() => localStorage.getItem('QMR_LANG') === 'de'));
  await pageB.reload();
  await waitFor(async () => (await pageB.locator('[language-select] .dropdown-toggle').innerText()).trim() === 'German', 10000);
  await waitFor(() => pageB.evaluate(() => angular.element(document.body).injector().get('$translate').use() === 'de'));
  assert.equal(await pageB.locator('.language-menu li.active a').innerText(), 'German');
  noPageErrors(pageB);
});

test('every dialog of the main page opens and closes without a script error', async () => {
  const page = pageA;
  page.consoleErrors.length = 0;
  page.consoleURLs.length = 0;
  const folderID = await scopeEval(page, (sc) => sc.folderList()[0].id);
  const panel = (id) => `[data-folder-id="${id}"]`;
  const close = async (id) => {
    await page.click(`#${id} .modal-footer [data-dismiss=modal]`);
    await waitModal(page, id, false);
  };
  const opened = [];
  const flows = [
    ['idqr', async () => { await page.click('#actionsMenu'); await page.click('#menuShowID'); }],
    ['about', async () => { await page.click('#actionsMenu'); await page.click('#menuAbout'); }],
    ['settings', async () => { await page.click('#actionsMenu'); await page.click('#menuSettings'); }],
    ['advanced', async () => { await page.click('#actionsMenu'); await page.click('#menuAdvanced'); }],
    ['editDevice', async () => { await page.click('#addDevice'); }],
    ['editDevice', async () => {
      if (!(await page.locator(`[data-device-id="${B.id}"] .btn-edit-device`).isVisible())) await page.click(`[data-device-id="${B.id}"] .panel-heading`);
      await page.click(`[data-device-id="${B.id}"] .btn-edit-device`);
    }],
    ['editFolder', async () => { await page.click('#addFolder'); }],
    ['editFolder', async () => {
      if (!(await page.locator(`${panel(folderID)} .btn-edit-folder`).isVisible())) await page.click(`${panel(folderID)} .panel-heading`);
      await page.click(`${panel(folderID)} .btn-edit-folder`);
    }],
  ];
  for (const [id, open] of flows) {
    await open();
    await waitModal(page, id);
    opened.push(id);
    await close(id);
  }
  // Dialogs opened from other dialogs: the ignore patterns from the folder dialog, the
  // usage report preview from the settings.
  await page.click(`${panel(folderID)} .btn-edit-folder`);
  await waitModal(page, 'editFolder');
  await page.click('#editIgnoresButton');
  await waitModal(page, 'editIgnores');
  await close('editIgnores');
  await close('editFolder');
  await page.click('#actionsMenu');
  await page.click('#menuSettings');
  await waitModal(page, 'settings');
  await page.click('#settings a:text-is("Preview")');
  await waitModal(page, 'urPreview');
  assert.equal(typeof JSON.parse(await page.locator('#urPreview textarea').inputValue()), 'object');
  await close('urPreview');
  await close('settings');
  opened.push('editIgnores', 'urPreview');
  // The transfer lists open from rows shown only while items are out of sync or failed; the
  // page's own calls open them here on the real answers.
  await scopeEval(page, (sc, f) => sc.showNeed(f), folderID);
  await waitModal(page, 'needed');
  await close('needed');
  await scopeEval(page, (sc, f) => sc.showFailed(f), folderID);
  await waitModal(page, 'failed');
  await close('failed');
  opened.push('needed', 'failed');
  assert.deepEqual([...new Set(opened)].sort(), ['about', 'advanced', 'editDevice', 'editFolder', 'editIgnores', 'failed', 'idqr', 'needed', 'settings', 'urPreview']);
  // Nothing was saved by opening and closing.
  assert.equal(await page.locator('text=Restart Needed').count(), 0);
  noPageErrors(page);
});
