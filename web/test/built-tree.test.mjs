// The built tree that the agent embeds: its files, the page's head and the script's weight.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { DEFAULT_DIST } from './stub-server.mjs';

const SCRIPT_MODULE_CAP = 150_000;

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(join(dir, entry.name)) : [relative(DEFAULT_DIST, join(dir, entry.name))],
  );
}

const files = filesUnder(DEFAULT_DIST).sort();
const html = readFileSync(join(DEFAULT_DIST, 'index.html'), 'utf8');

test('the tree: the page, one hashed script and stylesheet, the icons and the logo drawing', () => {
  const scripts = files.filter((f) => /^assets\/[\w-]+-[\w-]{8}\.js$/.test(f));
  const styles = files.filter((f) => /^assets\/[\w-]+-[\w-]{8}\.css$/.test(f));
  assert.equal(scripts.length, 1, files.join(' '));
  assert.equal(styles.length, 1, files.join(' '));
  assert.deepEqual(
    files.filter((f) => !f.startsWith('assets/')),
    [
      'android-chrome-192x192.png',
      'android-chrome-512x512.png',
      'cloud-icon.png',
      'favicon-16x16.png',
      'favicon-32x32.png',
      'favicon-48x48.png',
      'favicon.ico',
      'index.html',
      'logo.svg',
    ],
  );
  assert.equal(files.length, 11);
  assert.ok(html.includes(`src="/${scripts[0]}"`) && html.includes(`href="/${styles[0]}"`), 'absolute paths');
  const size = statSync(join(DEFAULT_DIST, scripts[0])).size;
  assert.ok(size <= SCRIPT_MODULE_CAP, `script module is ${size} bytes`);
});

test('the page head: title, viewport without zoom, no caching, the four favicons, fonts that never block', () => {
  assert.match(html, /<title>plovane os<\/title>/);
  assert.match(html, /name="viewport" content="[^"]*maximum-scale=1[^"]*user-scalable=no"/);
  assert.match(html, /http-equiv="Cache-Control" content="no-cache, no-store, must-revalidate"/);
  assert.match(html, /http-equiv="Pragma" content="no-cache"/);
  assert.match(html, /http-equiv="Expires" content="0"/);
  for (const icon of ['favicon-16x16.png', 'favicon-32x32.png', 'favicon-48x48.png', 'favicon.ico']) {
    assert.match(html, new RegExp(`rel="icon"[^>]*href="/${icon.replace('.', '\\.')}"`));
  }
  const fonts = html.match(/<link\s+rel="stylesheet"\s+href="(https:\/\/fonts[^"]+)"\s+media="print"\s+onload="this.media='all'"/);
  assert.ok(fonts, 'the web-font stylesheet loads as print first');
  const url = new URL(fonts[1].replaceAll('&amp;', '&'));
  assert.deepEqual(url.searchParams.getAll('family'), ['Roboto:wght@300;400;500', 'Space Grotesk:wght@400;700']);
  assert.equal(url.searchParams.get('display'), 'swap');
  assert.match(html, /rel="preconnect" href="https:\/\/fonts.gstatic.com" crossorigin/);
  assert.match(html, /<div id="root"><\/div>/);
  assert.doesNotMatch(html, /<script(?![^>]*type="module")/, 'no classic scripts');
});
