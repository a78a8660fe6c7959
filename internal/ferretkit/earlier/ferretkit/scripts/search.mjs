// ferretkit 1: web and image search on Yahoo! JAPAN through the system's curl.
// The query goes to curl as one argument of an argument list (no shell).
import { execFile } from 'node:child_process';

const HOSTS = new Set(['search.yahoo.co.jp', 'rdsig.yahoo.co.jp', 'msp.c.yimg.jp']);
const MAX_BODY = 5 * 1024 * 1024;

function clean(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\s\u202a-\u202e\u2066-\u2069]+/g, ' ').trim();
}

function plain(html, n) {
  const text = clean(
    String(html)
      .replace(/<[^>]*>/g, '')
      .replace(/&quot;/g, '"')
      .replace(/&#39;/g, "'")
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&amp;/g, '&'),
  );
  const points = Array.from(text);
  return points.length > n ? points.slice(0, n - 1).join('') + '\u2026' : text;
}

function direct(address) {
  if (typeof address !== 'string' || address.length > 2048 || /[\s<>\\]/.test(address)) return false;
  let url;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  if (url.username || url.password || !url.hostname) return false;
  return !HOSTS.has(url.hostname.toLowerCase());
}

function curl(url) {
  const args = ['-q', '--silent', '--proto', '=https', '--max-time', '14', '--max-filesize', String(MAX_BODY),
    '--write-out', '\n%{http_code}', url];
  return new Promise((resolve, reject) => {
    execFile('curl', args, { maxBuffer: MAX_BODY + 64, encoding: 'utf8', windowsHide: true }, (err, stdout) => {
      if (err) {
        reject(new Error('A conexão com o buscador falhou.'));
        return;
      }
      const cut = stdout.lastIndexOf('\n');
      resolve({ status: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) });
    });
  });
}

function pages(body, limit) {
  const start = /<div\b[^>]*\bid="web"[^>]*>/i.exec(body);
  if (!start) return [];
  let rest = body.slice(start.index + start[0].length);
  const end = rest.indexOf('</ol>');
  if (end >= 0) rest = rest.slice(0, end);
  const rows = [];
  for (const piece of rest.split(/<li\b[^>]*>/i).slice(1, 100)) {
    if (rows.length >= limit) break;
    const a = /^\s*<a\b[^>]*\bhref="([^"]+)"[^>]*>([\s\S]*?)<\/a>/i.exec(piece);
    if (!a) continue;
    const link = a[1].replace(/&amp;/g, '&');
    const title = plain(a[2], 120);
    if (title && direct(link) && !rows.some((r) => r.link === link)) rows.push({ title, link });
  }
  return rows;
}

function images(body, limit) {
  const m = /<script\b[^>]*\bid=["']__NEXT_DATA__["'][^>]*>([\s\S]*?)<\/script>/i.exec(body);
  if (!m) return [];
  let data;
  try {
    data = JSON.parse(m[1]);
  } catch {
    return [];
  }
  const list = data?.props?.initialProps?.pageProps?.algos?.length
    ? data.props.initialProps.pageProps.algos
    : data?.props?.pageProps?.algos || [];
  const rows = [];
  for (const item of list) {
    if (rows.length >= limit) break;
    const image = item?.original?.url;
    const link = item?.refererUrl;
    if (!direct(image) || !direct(link) || rows.some((r) => r.image === image)) continue;
    rows.push({ title: plain(item.title || '', 120) || 'Imagem sem título', link, image });
  }
  return rows;
}

export async function search(query, { images: wantImages = false, limit = 8 } = {}) {
  const q = clean(query);
  if (!q || Array.from(q).length > 1000) throw new Error('Consulta inválida.');
  if (!Number.isInteger(limit) || limit < 1 || limit > 8) throw new Error('Limite inválido.');
  const path = wantImages ? '/image/search?p=' : '/search?p=';
  const { status, body } = await curl('https://search.yahoo.co.jp' + path + encodeURIComponent(q));
  if (status !== 200) throw new Error('O buscador retornou HTTP ' + status + '.');
  const rows = wantImages ? images(body, limit) : pages(body, limit);
  if (rows.length === 0) throw new Error('Nenhum resultado reconhecível.');
  let out = (wantImages ? 'Imagens para ' : 'Resultados para ') + q + '\n';
  rows.forEach((row, i) => {
    out += '\n' + (i + 1) + '. ' + row.title + '\n';
    out += wantImages ? 'Imagem: ' + row.image + '\nFonte: ' + row.link + '\n' : row.link + '\n';
  });
  return out;
}

export async function searchText(query, options) {
  try {
    return await search(query, options);
  } catch (err) {
    return 'Não foi possível concluir a busca. ' + err.message;
  }
}
