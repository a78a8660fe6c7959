// ferretkit: the result parser and formatter of the search scripts, for
// CommonJS (Node) and for the macOS JavaScript engine (osascript -l
// JavaScript), which search.sh runs on the response that curl saved.
//
// Under osascript the entry is run(argv):
//   run(['query', text])                       -> the cleaned query
//   run(['parse', file, kind, limit, query])   -> the printable result
// Each returns "ok" or "error" on its first line and the text after it. The
// file holds the response body followed by a line with the HTTP status.
'use strict';

const OWN_HOSTS = new Set(['search.yahoo.co.jp', 'rdsig.yahoo.co.jp', 'msp.c.yimg.jp']);
const MAX_ROWS = 8;
const MAX_QUERY = 1000;
const MAX_BODY = 5 * 1024 * 1024;
const TIMEOUT_MS = 14000;
const NO_RESULT = ['見つかりませんでした', '一致する情報はありません'];
const BLOCKED = /captcha|unusual traffic|不正なアクセス|アクセスを制限|ご利用いただけません/i;
// Control characters, white space and bidirectional controls.
const SEPARATORS =
  /[\u0000-\u001f\u007f-\u009f\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]+/g;
const NAMED = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0', hellip: '\u2026', mdash: '\u2014',
  ndash: '\u2013', lsquo: '\u2018', rsquo: '\u2019', ldquo: '\u201c', rdquo: '\u201d', laquo: '\u00ab',
  raquo: '\u00bb', middot: '\u00b7', copy: '\u00a9', reg: '\u00ae', trade: '\u2122', yen: '\u00a5',
};

const MSG_QUERY = 'Consulta inválida.';
const MSG_LIMIT = 'Limite inválido.';
const MSG_CONNECT = 'A conexão segura com o buscador falhou. Verifique a rede e as permissões do projeto.';
const MSG_BODY = 'Resposta incompleta ou maior que 5 MiB.';
const MSG_BLOCKED = 'O buscador pediu uma verificação ou bloqueou a consulta. Não repita a consulta automaticamente.';
const MSG_UNRECOGNISED = 'O buscador não retornou resultados reconhecíveis. Não repita a consulta automaticamente.';

function clean(text) {
  return String(text).replace(SEPARATORS, ' ').trim();
}

function cut(text, n) {
  const points = Array.from(text);
  return points.length > n ? points.slice(0, n - 1).join('') + '\u2026' : text;
}

function decodeEntities(text) {
  return text.replace(/&(#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[A-Za-z][A-Za-z0-9]{1,31});/g, (whole, name) => {
    if (name[0] === '#') {
      const hex = name[1] === 'x' || name[1] === 'X';
      const cp = parseInt(name.slice(hex ? 2 : 1), hex ? 16 : 10);
      if (!(cp > 0 && cp <= 0x10ffff) || (cp >= 0xd800 && cp <= 0xdfff)) return '\ufffd';
      return String.fromCodePoint(cp);
    }
    return Object.prototype.hasOwnProperty.call(NAMED, name) ? NAMED[name] : whole;
  });
}

function plain(fragment, n) {
  return cut(clean(decodeEntities(String(fragment).replace(/<[^>]*>/g, ''))), n);
}

function utf8Length(text) {
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return n;
}

// An absolute http(s) address without user information that does not point
// back at the search engine.
function direct(address) {
  if (typeof address !== 'string') return false;
  const size = utf8Length(address);
  if (size < 1 || size > 2048) return false;
  if (/[\s<>\\\u0000-\u001f\u007f-\u009f]/.test(address)) return false;
  const m = /^https?:\/\/([^/?#]*)/i.exec(address);
  if (!m) return false;
  const authority = m[1];
  if (authority.includes('@')) return false;
  let host;
  if (authority.startsWith('[')) {
    const close = authority.indexOf(']');
    if (close < 0) return false;
    host = authority.slice(1, close);
    const rest = authority.slice(close + 1);
    if (!/^[0-9a-fA-F:.]+$/.test(host) || (rest && !/^:[0-9]*$/.test(rest))) return false;
  } else {
    const parts = authority.split(':');
    if (parts.length > 2 || (parts.length === 2 && !/^[0-9]*$/.test(parts[1]))) return false;
    host = parts[0];
    if (!/^[A-Za-z0-9.\-_~%\u0080-\uffff]+$/.test(host)) return false;
  }
  if (!host) return false;
  return !OWN_HOSTS.has(host.toLowerCase().replace(/\.$/, ''));
}

function checkQuery(query) {
  if (typeof query !== 'string') throw new Error(MSG_QUERY);
  const q = clean(query);
  if (!q || Array.from(q).length > MAX_QUERY) throw new Error(MSG_QUERY);
  return q;
}

function checkLimit(limit) {
  if (limit === undefined || limit === null) return MAX_ROWS;
  let n = limit;
  if (typeof n === 'string' && /^[0-9]{1,2}$/.test(n)) n = Number(n);
  if (!Number.isInteger(n) || n < 1 || n > MAX_ROWS) throw new Error(MSG_LIMIT);
  return n;
}

// Splits at every match of `pattern` into at most `max` pieces.
function splitAt(text, pattern, max) {
  const re = new RegExp(pattern.source, 'gi');
  const pieces = [];
  let last = 0;
  let m;
  while (pieces.length < max - 1 && (m = re.exec(text)) !== null) {
    pieces.push(text.slice(last, m.index));
    last = m.index + m[0].length;
  }
  pieces.push(text.slice(last));
  return pieces;
}

function pageRows(page, limit) {
  const start = /<div\b[^>]*\bid="web"[^>]*>/i.exec(page);
  if (!start) return [];
  let rest = page.slice(start.index + start[0].length);
  const end = rest.indexOf('</ol>');
  if (end >= 0) rest = rest.slice(0, end);
  const pieces = splitAt(rest, /<li\b[^>]*>/, 100);
  const rows = [];
  const seen = new Set();
  for (let i = 1; i < pieces.length && rows.length < limit; i++) {
    const a = /^\s*<a\b[^>]*\bhref="([^"]+)"[^>]*>([\s\S]*?)<\/a>/i.exec(pieces[i]);
    if (!a) continue;
    const link = decodeEntities(a[1]);
    const title = plain(a[2], 120);
    if (!direct(link) || seen.has(link) || !title) continue;
    seen.add(link);
    const block = /<div\b[^>]*>([\s\S]*?)<\/div>/i.exec(pieces[i]);
    rows.push({ title, link, snippet: block ? plain(block[1], 150) : '' });
  }
  return rows;
}

function member(value, name) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value[name] : undefined;
}

function algos(props) {
  const list = member(props, 'algos');
  return Array.isArray(list) ? list : [];
}

function imageRows(page, limit) {
  const m = /<script\b[^>]*\bid=["']__NEXT_DATA__["'][^>]*>([\s\S]*?)<\/script>/i.exec(page);
  if (!m) return [];
  let data;
  try {
    data = JSON.parse(m[1]);
  } catch (err) {
    return [];
  }
  const props = member(data, 'props');
  let items = algos(member(member(props, 'initialProps'), 'pageProps'));
  if (items.length === 0) items = algos(member(props, 'pageProps'));
  const rows = [];
  const seen = new Set();
  for (const item of items) {
    if (rows.length >= limit) break;
    const image = member(member(item, 'original'), 'url');
    const source = member(item, 'refererUrl');
    if (!direct(image) || !direct(source) || seen.has(image)) continue;
    seen.add(image);
    const title = member(item, 'title');
    rows.push({ title: plain(typeof title === 'string' ? title : '', 120) || 'Imagem sem título', link: source, image });
  }
  return rows;
}

// The rows of a result page. A page without rows is an error unless it says
// that nothing was found.
function parseResults(body, options = {}) {
  const limit = checkLimit(options.limit);
  const page = String(body);
  const rows = options.images ? imageRows(page, limit) : pageRows(page, limit);
  if (rows.length > 0) return rows;
  if (NO_RESULT.some((text) => page.includes(text))) return [];
  if (BLOCKED.test(page)) throw new Error(MSG_BLOCKED);
  throw new Error(MSG_UNRECOGNISED);
}

function formatResult(query, rows, options = {}) {
  let out = (options.images ? 'Imagens para ' : 'Resultados para ') + query + '\n';
  if (rows.length === 0) out += 'Nenhum resultado encontrado.\n';
  rows.forEach((row, i) => {
    out += '\n' + (i + 1) + '. ' + row.title + '\n';
    if (options.images) {
      out += 'Imagem: ' + row.image + '\nFonte: ' + row.link + '\n';
    } else {
      out += row.link + '\n';
      if (options.snippets && row.snippet) out += row.snippet + '\n';
    }
  });
  return out;
}

const MSG_STATUS = 'O buscador retornou HTTP ';

// The body and the status line that search.sh appended after it.
function parseResponse(raw, kind, limit, query) {
  let text = String(raw);
  if (text.endsWith('\n')) text = text.slice(0, -1);
  const cut = text.lastIndexOf('\n');
  if (cut < 0) throw new Error(MSG_BODY);
  const status = text.slice(cut + 1).trim();
  const body = text.slice(0, cut);
  if (!/^[0-9]{3}$/.test(status)) throw new Error(MSG_BODY);
  if (status !== '200') throw new Error(MSG_STATUS + Number(status) + '.');
  const images = kind === 'images';
  const rows = parseResults(body, { images, limit: checkLimit(limit) });
  return formatResult(query, rows, { images });
}

function readFile(path) {
  ObjC.import('Foundation');
  const text = $.NSString.stringWithContentsOfFileEncodingError($(path), $.NSUTF8StringEncoding, null);
  if (!text || text.isNil()) throw new Error(MSG_BODY);
  return ObjC.unwrap(text);
}

// osascript entry.
// eslint-disable-next-line no-unused-vars
function run(argv) {
  try {
    if (argv.length === 2 && argv[0] === 'query') return 'ok\n' + checkQuery(argv[1]);
    if (argv.length === 5 && argv[0] === 'parse') {
      if (argv[2] !== 'pages' && argv[2] !== 'images') throw new Error("Use: search.sh 'consulta' [pages|images] [1-8]");
      return 'ok\n' + parseResponse(readFile(argv[1]), argv[2], argv[3], checkQuery(argv[4]));
    }
    throw new Error("Use: search.sh 'consulta' [pages|images] [1-8]");
  } catch (err) {
    return 'error\n' + (err && err.message ? err.message : String(err));
  }
}

if (typeof module === 'object' && module && module.exports) {
  module.exports = { clean, plain, direct, checkQuery, checkLimit, parseResults, formatResult, parseResponse };
}
