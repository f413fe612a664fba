// The GUI tree itself: pinned libraries, the page's script order, the translation files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { checkVendor, guiDir, vendorFiles } from '../../scripts/gui-vendor.mjs';
import { defaultDir, englishValue, langCodes, langDir, textsOf, viewTexts } from '../../scripts/gui-lang.mjs';

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

test('the served libraries are the locked package files', () => {
  assert.deepEqual(checkVendor(), []);
  const served = walk(path.join(defaultDir, 'vendor'));
  assert.equal(served.length, vendorFiles.filter(([, , dst]) => dst.startsWith('vendor/')).length);
});

test('the asset tree holds 111 files', () => {
  const files = ['default', 'dark', 'black'].flatMap((t) => walk(path.join(guiDir, t)));
  assert.equal(files.length, 111);
  for (const theme of ['dark', 'black']) {
    assert.deepEqual(walk(path.join(guiDir, theme)).map((f) => path.relative(guiDir, f)), [`${theme}/assets/css/theme.css`]);
  }
});

test('page order: libraries, core module, other core scripts sorted, languages, meta.js, app.js last', () => {
  const html = fs.readFileSync(path.join(defaultDir, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(scripts[0], 'quillmere/development/logbar.js');
  const app = scripts.filter((s) => !s.startsWith('vendor/') && s !== scripts[0]);
  const core = fs.readdirSync(path.join(defaultDir, 'quillmere/core')).filter((f) => f.endsWith('.js') && f !== 'module.js').sort();
  assert.deepEqual(app, ['quillmere/core/module.js', ...core.map((f) => `quillmere/core/${f}`),
    'assets/lang/valid-langs.js', 'assets/lang/prettyprint.js', 'meta.js', 'quillmere/app.js']);
  // Every library script is served, and loaded before the application.
  const lastVendor = scripts.map((s) => s.startsWith('vendor/')).lastIndexOf(true);
  assert.ok(lastVendor < scripts.indexOf('quillmere/core/module.js'));
  for (const s of scripts.filter((x) => x.startsWith('vendor/'))) assert.ok(fs.existsSync(path.join(defaultDir, s)), s);
  const dialogs = [...html.matchAll(/data-dialog ng-include="'([^']+)'"/g)].map((m) => path.basename(m[1]));
  assert.deepEqual(dialogs, ['networkErrorModalView.html', 'httpErrorModalView.html', 'restartingModalView.html',
    'upgradingModalView.html', 'shutdownModalView.html', 'idqrModalView.html', 'editDeviceModalView.html',
    'editFolderModalView.html', 'editIgnoresModalView.html', 'settingsModalView.html', 'advancedSettingsModalView.html',
    'usageReportModalView.html', 'usageReportPreviewModalView.html', 'neededFilesModalView.html',
    'failedFilesModalView.html', 'majorUpgradeModalView.html', 'aboutModalView.html']);
});

test('translation files match the texts the views mark', () => {
  const valid = fs.readFileSync(path.join(langDir, 'valid-langs.js'), 'utf8');
  assert.deepEqual(JSON.parse(valid.slice(valid.indexOf('['), valid.lastIndexOf(']') + 1)), langCodes);
  const keys = viewTexts();
  assert.ok(keys.length > 150);
  const en = JSON.parse(fs.readFileSync(path.join(langDir, 'lang-en.json'), 'utf8'));
  assert.deepEqual(Object.keys(en).sort(), keys);
  for (const k of keys) assert.equal(en[k], englishValue(k));
  // Sentences that name outside values carry them as placeholders, never as pieces around them.
  assert.deepEqual(keys.filter((k) => k.includes('{%')), [
    'Device {%name%} ({%device%} at {%address%}) wants to connect. Add new device?',
    'Path to the folder on the local computer. Will be created if it does not exist. The tilde character (~) can be used as a shortcut for {%tilde%}.',
    'Upgrade To {%version%}',
    '{%device%} wants to share folder "{%folder%}".',
    '{%device%} wants to share folder "{%label%}" ({%folder%}).',
  ]);
  for (const k of keys.filter((x) => x.includes('{%'))) assert.equal(en[k], englishValue(k));
  assert.equal(en['Upgrade To {%version%}'], 'Upgrade To {{version}}');
  for (const code of langCodes) {
    const file = JSON.parse(fs.readFileSync(path.join(langDir, `lang-${code}.json`), 'utf8'));
    assert.deepEqual(Object.keys(file).sort(), keys, code);
  }
  assert.equal(fs.readdirSync(langDir).filter((f) => /^lang-.*\.json$/.test(f)).length, 35);
});

test('a marked element holds plain text only, so its text is the key', () => {
  const bad = [];
  for (const f of walk(defaultDir).filter((x) => x.endsWith('.html') && !x.includes('/vendor/'))) {
    const html = fs.readFileSync(f, 'utf8');
    // A bare translate attribute whose element has child markup would send markup as a key.
    for (const m of html.matchAll(/<([a-zA-Z][\w-]*)\b[^>]*\stranslate(?=[\s>])[^>]*>([^]*?)<\/\1>/g)) {
      if (m[2].includes('<') || m[2].includes('{{')) bad.push(`${path.basename(f)}: ${m[0].slice(0, 80)}`);
    }
  }
  assert.deepEqual(bad, []);
  assert.deepEqual([...textsOf(`<p class="x" translate ng-if="a">Hello\n  world</p> {{'Add' | translate}}`)].sort(), ['Add', 'Hello world']);
});

test('outside texts are never bound as markup', () => {
  for (const f of walk(defaultDir).filter((x) => /\.(html|js)$/.test(x) && !x.includes('/vendor/'))) {
    const src = fs.readFileSync(f, 'utf8');
    assert.doesNotMatch(src, /ng-bind-html|html:\s*true|\.html\(\s*[a-z]/, path.relative(defaultDir, f));
  }
});
