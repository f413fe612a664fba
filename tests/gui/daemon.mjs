// Real daemons for the page tests: a home made by the program itself, kept off every network
// but loopback, with the GUI on a port of its own and the page served from this tree.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// The binary under test: QM_BINARY, else the one the sanitizer build made.
export const binary = process.env.QM_BINARY || path.join(root, 'build', 'test', 'cmd', 'quillmere', 'quillmere');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const baseEnv = () => {
  const env = { ...process.env };
  for (const k of ['QMGUIASSETS', 'QMNORESTART', 'VUVOZAR', 'QMPROFILER', 'LOGGER_DISCARD', 'QMGUIADDRESS', 'QMGUIAPIKEY']) delete env[k];
  return env;
};

const set = (xml, tag, value) => {
  const re = new RegExp(`<${tag}>[^<]*</${tag}>`);
  if (!re.test(xml)) throw new Error(`config.xml has no ${tag}`);
  return xml.replace(re, `<${tag}>${value}</${tag}>`);
};

// A daemon's home with the given device name; start() runs it, stop() ends it.
export async function makeDaemon(name, dir) {
  const home = path.join(dir, name);
  fs.mkdirSync(home, { recursive: true });
  execFileSync(binary, ['-generate', home], { env: { ...baseEnv(), HOME: home, QMNODEFAULTFOLDER: '1' }, stdio: 'pipe' });
  const guiPort = await freePort();
  const listenPort = await freePort();
  const configPath = path.join(home, 'config.xml');
  let xml = fs.readFileSync(configPath, 'utf8');
  xml = xml.replace(/(<device id="[^"]+" name=")[^"]*"/, `$1${name}"`);
  for (const [tag, value] of [['natEnabled', 'false'], ['relaysEnabled', 'false'], ['globalAnnounceEnabled', 'false'],
    ['localAnnounceEnabled', 'false'], ['startBrowser', 'false'], ['autoUpgradeIntervalH', '0'], ['urAccepted', '-1'],
    // Redials after a refused connection come soon, so a device accepted on the other page
    // connects within seconds.
    ['reconnectionIntervalS', '1'],
    ['listenAddress', `tcp://127.0.0.1:${listenPort}`]]) {
    xml = set(xml, tag, value);
  }
  xml = xml.replace(/(<gui [^>]*>\s*<address>)[^<]*/, `$1127.0.0.1:${guiPort}`);
  fs.writeFileSync(configPath, xml);
  const id = /<device id="([^"]+)"/.exec(xml)[1];
  const d = {
    name, home, id, guiPort, configPath,
    url: `http://127.0.0.1:${guiPort}/`,
    address: `tcp://127.0.0.1:${listenPort}`,
    output: '',
    proc: null,
    config: () => fs.readFileSync(configPath, 'utf8'),
    start() {
      d.output = '';
      d.proc = spawn(binary, ['-no-restart', '-no-browser', '-home', home], {
        env: { ...baseEnv(), HOME: home, QMNOUPGRADE: '1', QMGUIASSETS: path.join(root, 'gui') },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      d.proc.stdout.on('data', (b) => { d.output += b; });
      d.proc.stderr.on('data', (b) => { d.output += b; });
      d.exited = new Promise((resolve) => d.proc.on('exit', (code, sig) => resolve(sig ? 128 + os.constants.signals[sig] : code)));
      return new Promise((resolve, reject) => {
        const check = () => {
          if (d.output.includes('Access the GUI via the following URL:')) { clearInterval(timer); resolve(d); }
        };
        const timer = setInterval(check, 50);
        d.exited.then((code) => { clearInterval(timer); reject(new Error(`${name} exited with ${code}:\n${d.output}`)); });
      });
    },
    async stop() {
      if (!d.proc || d.proc.exitCode !== null || d.proc.signalCode !== null) return;
      d.proc.kill('SIGTERM');
      const killer = setTimeout(() => d.proc.kill('SIGKILL'), 30000);
      await d.exited;
      clearTimeout(killer);
    },
  };
  return d;
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qm-gui-daemons-'));
}
