// Starts Debian's chromium headless through playwright-core, and helpers shared by the page tests.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../gui/package.json'));
const { chromium } = require('playwright-core');

export const outDir = process.env.QM_GUI_TEST_OUT ||
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/gui-test');
fs.mkdirSync(outDir, { recursive: true });

function findChromium() {
  if (process.env.QM_CHROMIUM) return process.env.QM_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('chromium not found on PATH (set QM_CHROMIUM)');
}

export async function launch() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A fresh browser context and page, with console errors collected.
export async function openPage(browser, url, opts = {}) {
  const context = await browser.newContext({ locale: opts.locale || 'en-US', viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.consoleErrors = [];
  // consoleURLs[i] is where consoleErrors[i] came from (the resource of a failed load).
  page.consoleURLs = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    page.consoleErrors.push(msg.text());
    page.consoleURLs.push(msg.location().url);
  });
  page.on('pageerror', (err) => { page.consoleErrors.push(String(err)); page.consoleURLs.push(''); });
  // The answers that failed, for telling which request a console line is about.
  page.failedAnswers = [];
  page.on('response', (r) => { if (r.status() >= 400) page.failedAnswers.push(`${r.status()} ${r.request().method()} ${r.url()}`); });
  page.on('dialog', (d) => { page.alerted = true; d.dismiss(); });
  if (url) {
    await page.goto(url);
    await waitReady(page);
  }
  return page;
}

// The page is ready once the controller has the configuration and the event stream runs.
export async function waitReady(page) {
  await page.waitForFunction(() => {
    const el = document.querySelector('[ng-controller]');
    if (!window.angular || !el) return false;
    const s = angular.element(el).scope();
    return s && s.config && s.config.options && s.myID && s.isOnline();
  }, null, { timeout: 10000 });
}

export function scopeEval(page, fn, arg) {
  return page.evaluate(([src, a]) => {
    const s = angular.element(document.querySelector('[ng-controller]')).scope();
    // eslint-disable-next-line no-new-func
    const f = new Function('s', 'a', `return (${src})(s, a);`);
    const r = f(s, a);
    s.$apply();
    return r;
  }, [fn.toString(), arg]);
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(outDir, name.replace(/[^\w.-]+/g, '_') + '.png'), fullPage: true });
}

export async function waitFor(cond, timeoutMs = 5000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Waits until a dialog is fully shown (or hidden).
export async function waitModal(page, id, visible = true) {
  await page.waitForFunction(([i, v]) => {
    const el = document.getElementById(i);
    if (!el) return false;
    const shown = el.classList.contains('in') && getComputedStyle(el).display === 'block';
    return v ? shown : !shown && getComputedStyle(el).display === 'none';
  }, [id, visible], { timeout: 5000 });
  // The framework's shown and hidden events follow after its fade transitions.
  await new Promise((r) => setTimeout(r, 400));
}
