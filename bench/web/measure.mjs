// Measures the built portal page; run through bench/web/run, which builds it first.
import { readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { launchChromium } from '../../web/test/harness.mjs';
import { DEFAULT_DIST, demoApps, startStubServer } from '../../web/test/stub-server.mjs';

const RUNS = Number(process.env.RUNS ?? 7);
const CPU_SLOWDOWN = 4;
const FONT_SERVICE = /^https:\/\/fonts\.(googleapis|gstatic)\.com\//;
const CASES = [
  ['answers at once (baseline)', 'served'],
  ['refuses connections', 'refused'],
  ['never answers', 'unanswered'],
];

// Notes when tiles are first on screen: present, and the splash gone.
function watchForTiles() {
  const seen = () => document.querySelector('.tile') && !document.querySelector('.splash');
  new MutationObserver((_, observer) => {
    if (window.__firstTilesAt === undefined && seen()) {
      window.__firstTilesAt = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function loadOnce(browser, url, fonts) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const unanswered = [];
  await context.route(
    (target) => target.origin !== new URL(url).origin,
    (route) => {
      const request = route.request().url();
      if (!FONT_SERVICE.test(request) || fonts === 'refused') return route.abort('connectionrefused');
      if (fonts === 'unanswered') return unanswered.push(route);
      return route.fulfill({ contentType: 'text/css', body: '/* fonts */' });
    },
  );
  await context.addInitScript(watchForTiles);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN });
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForFunction(() => window.__firstTilesAt !== undefined, null, { timeout: 60_000 });
  const timing = await page.evaluate(() => ({
    firstPaint: performance.getEntriesByName('first-paint')[0]?.startTime,
    firstContentfulPaint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
    firstTiles: window.__firstTilesAt,
  }));
  for (const route of unanswered) await route.abort().catch(() => {});
  await context.close();
  return timing;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const assets = new URL('assets/', `file://${DEFAULT_DIST}`);
const sizes = readdirSync(assets).map((name) => {
  const bytes = readFileSync(new URL(name, assets));
  return { name, bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
});

const stub = await startStubServer();
stub.state.apps = { deviceName: 'Assembly line 4', list: demoApps(24) };
const browser = await launchChromium();
const samples = Object.fromEntries(CASES.map(([, mode]) => [mode, []]));
try {
  await loadOnce(browser, `${stub.url}/`, 'served'); // warms the browser's own start-up paths
  for (let run = 0; run < RUNS; run += 1) {
    for (const [, mode] of CASES) samples[mode].push(await loadOnce(browser, `${stub.url}/`, mode));
  }
} finally {
  await browser.close();
  await stub.close();
}

const ms = (value) => (value === undefined ? 'n/a' : `${Math.round(value)}`);
console.log(`## Portal page, Chromium with the CPU slowed ${CPU_SLOWDOWN}x, loopback, median of ${RUNS} loads\n`);
console.log('| file | bytes | gzip bytes |');
console.log('|---|---:|---:|');
for (const { name, bytes, gzip } of sizes) console.log(`| assets/${name} | ${bytes} | ${gzip} |`);
console.log('\n| web-font service | first paint (ms) | first contentful paint (ms) | first tiles (ms) |');
console.log('|---|---:|---:|---:|');
for (const [label, mode] of CASES) {
  const pick = (key) => ms(median(samples[mode].map((s) => s[key]).filter((v) => v !== undefined)));
  console.log(`| ${label} | ${pick('firstPaint')} | ${pick('firstContentfulPaint')} | ${pick('firstTiles')} |`);
}
