// Copies the pinned front-end libraries from gui/node_modules into gui/default/ and checks
// that the committed copies are exactly the files of the versions the lock file pins.
//
//   node scripts/gui-vendor.mjs          copy (after `npm ci` in gui/)
//   node scripts/gui-vendor.mjs --check  compare only; exit 1 on any difference
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const guiDir = path.join(root, 'gui');

// [npm package, file inside the package, destination below gui/default/]
export const vendorFiles = [
  ['angular', 'lib/angular.min.js', 'vendor/angular/angular.min.js'],
  ['angular-sanitize', 'angular-sanitize.min.js', 'vendor/angular/angular-sanitize.min.js'],
  ['angular-translate', 'dist/angular-translate.min.js', 'vendor/angular/angular-translate.min.js'],
  ['angular-translate-loader-static-files', 'angular-translate-loader-static-files.min.js',
    'vendor/angular/angular-translate-loader-static-files.min.js'],
  ['angular-utils-pagination', 'dirPagination.js', 'vendor/angular/dirPagination.js'],
  ['bootstrap', 'dist/css/bootstrap.min.css', 'vendor/bootstrap/css/bootstrap.min.css'],
  ['bootstrap', 'dist/js/bootstrap.min.js', 'vendor/bootstrap/js/bootstrap.min.js'],
  ['bootstrap', 'dist/fonts/glyphicons-halflings-regular.ttf',
    'vendor/bootstrap/fonts/glyphicons-halflings-regular.ttf'],
  ['bootstrap', 'dist/fonts/glyphicons-halflings-regular.woff',
    'vendor/bootstrap/fonts/glyphicons-halflings-regular.woff'],
  ['bootstrap', 'dist/fonts/glyphicons-halflings-regular.woff2',
    'vendor/bootstrap/fonts/glyphicons-halflings-regular.woff2'],
  ['font-awesome', 'css/font-awesome.min.css', 'vendor/font-awesome/css/font-awesome.min.css'],
  ['font-awesome', 'fonts/fontawesome-webfont.eot', 'vendor/font-awesome/fonts/fontawesome-webfont.eot'],
  ['font-awesome', 'fonts/fontawesome-webfont.svg', 'vendor/font-awesome/fonts/fontawesome-webfont.svg'],
  ['font-awesome', 'fonts/fontawesome-webfont.ttf', 'vendor/font-awesome/fonts/fontawesome-webfont.ttf'],
  ['font-awesome', 'fonts/fontawesome-webfont.woff', 'vendor/font-awesome/fonts/fontawesome-webfont.woff'],
  ['font-awesome', 'fonts/fontawesome-webfont.woff2',
    'vendor/font-awesome/fonts/fontawesome-webfont.woff2'],
  ['jquery', 'dist/jquery.min.js', 'vendor/jquery/jquery.min.js'],
  // The web font lives with our own stylesheet for it, not under vendor/.
  ['@fontsource/raleway', 'files/raleway-latin-500-normal.woff', 'assets/font/raleway-500.woff'],
];

// Returns a list of problems; empty when the copies match the locked packages.
export function checkVendor() {
  const problems = [];
  const pkg = JSON.parse(fs.readFileSync(path.join(guiDir, 'package.json'), 'utf8'));
  const lock = JSON.parse(fs.readFileSync(path.join(guiDir, 'package-lock.json'), 'utf8'));
  for (const [name, src, dst] of vendorFiles) {
    const wanted = pkg.dependencies[name];
    const locked = lock.packages[`node_modules/${name}`];
    if (!locked) { problems.push(`${name}: not in the lock file`); continue; }
    if (locked.version !== wanted) problems.push(`${name}: locked ${locked.version}, wanted ${wanted}`);
    if (!/^sha512-/.test(locked.integrity || '')) problems.push(`${name}: no integrity hash in the lock file`);
    const installedPkg = path.join(guiDir, 'node_modules', name, 'package.json');
    if (!fs.existsSync(installedPkg)) { problems.push(`${name}: not installed (run npm ci in gui/)`); continue; }
    const installed = JSON.parse(fs.readFileSync(installedPkg, 'utf8')).version;
    if (installed !== locked.version) problems.push(`${name}: installed ${installed}, locked ${locked.version}`);
    const from = path.join(guiDir, 'node_modules', name, src);
    const to = path.join(guiDir, 'default', dst);
    if (!fs.existsSync(to)) { problems.push(`${dst}: missing`); continue; }
    if (!fs.readFileSync(from).equals(fs.readFileSync(to))) problems.push(`${dst}: differs from ${name}/${src}`);
  }
  return problems;
}

function copyVendor() {
  for (const [name, src, dst] of vendorFiles) {
    const to = path.join(guiDir, 'default', dst);
    fs.mkdirSync(path.dirname(to), { recursive: true });
    fs.copyFileSync(path.join(guiDir, 'node_modules', name, src), to);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!process.argv.includes('--check')) copyVendor();
  const problems = checkVendor();
  for (const p of problems) console.error(`gui-vendor: ${p}`);
  process.exit(problems.length ? 1 : 0);
}
