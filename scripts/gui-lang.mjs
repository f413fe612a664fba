// Collects the texts the views mark for translation and writes the translation files.
// The non-English files hold the English texts until translations exist; a translation kept in
// an existing file is left as it is.
//
//   node scripts/gui-lang.mjs   rewrite gui/default/assets/lang/lang-*.json from the views
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const defaultDir = path.join(root, 'gui', 'default');
export const langDir = path.join(defaultDir, 'assets', 'lang');

export const langCodes = ['bg', 'ca', 'ca@valencia', 'cs', 'da', 'de', 'el', 'en', 'en-GB', 'es', 'es-ES', 'eu',
  'fi', 'fr', 'fr-CA', 'fy', 'hu', 'id', 'it', 'ja', 'ko-KR', 'lt', 'nb', 'nl', 'nn', 'pl', 'pt-BR', 'pt-PT', 'ru',
  'sv', 'tr', 'uk', 'vi', 'zh-CN', 'zh-TW'];

function viewFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== 'vendor') out.push(...viewFiles(p));
    } else if (e.name.endsWith('.html')) {
      out.push(p);
    }
  }
  return out.sort();
}

const normalise = (t) => t.replace(/\s+/g, ' ').trim();

// The marked texts of one view: the text of an element carrying a bare `translate` attribute,
// and every quoted literal piped through the translate filter.
export function textsOf(html) {
  const texts = new Set();
  const element = /<([a-zA-Z][\w-]*)((?:\s+[^\s=>]+(?:="[^"]*")?)*?)\s+translate(?=[\s>])((?:\s+[^\s=>]+(?:="[^"]*")?)*)\s*>([^<]*)<\/\1>/g;
  for (const m of html.matchAll(element)) {
    const t = normalise(m[4]);
    if (t) texts.add(t);
  }
  for (const m of html.matchAll(/'([^']+)'\s*\|\s*translate\b/g)) texts.add(normalise(m[1]));
  return texts;
}

export function viewTexts() {
  const all = new Set();
  for (const f of viewFiles(defaultDir)) for (const t of textsOf(fs.readFileSync(f, 'utf8'))) all.add(t);
  return [...all].sort();
}

export const englishValue = (key) => key.replace(/\{%\s*(\w+)\s*%\}/g, '{{$1}}');

function write() {
  const keys = viewTexts();
  for (const code of langCodes) {
    const file = path.join(langDir, `lang-${code}.json`);
    const old = fs.existsSync(file) && code !== 'en' ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
    const out = {};
    for (const k of keys) out[k] = old[k] !== undefined ? old[k] : englishValue(k);
    fs.writeFileSync(file, JSON.stringify(out, null, 4) + '\n');
  }
  console.log(`${keys.length} texts in ${langCodes.length} files`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) write();
