// Shared set-up of the browser tests: one headless Chromium and one stand-in server per test file,
// and a fresh browser context (its own storage) per portal that a test opens.
import { mkdirSync } from 'node:fs';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { startStubServer } from './stub-server.mjs';

export const RESULTS_DIR = new URL('../test-results/', import.meta.url);

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const launchChromium = () =>
  chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: CHROMIUM_ARGS });

// Registers the file's browser and stand-in; the returned object is filled in before the tests run.
// setUp and tearDown run once, with the browser up.
export function useBrowserAndStub({ setUp, tearDown } = {}) {
  const env = {};
  before(async () => {
    env.browser = await launchChromium();
    env.stub = await startStubServer();
    await setUp?.(env);
  });
  after(async () => {
    await tearDown?.(env);
    await env.browser?.close();
    await env.stub?.close();
  });
  return env;
}

let portalCount = 0;

export const WIDE = { width: 1280, height: 900 };
export const NARROW = { width: 390, height: 844 };

// Records every fetch the page makes, with the (possibly fake) clock's time, in window.__calls;
// the top window only, so that sample apps in frames do not count.
function recordFetches() {
  if (window.top !== window) return;
  window.__calls = [];
  const original = window.fetch.bind(window);
  window.fetch = (input, init = {}) => {
    const call = { url: String(input), method: init.method ?? 'GET', at: Date.now(), settled: false };
    window.__calls.push(call);
    return original(input, init).then(
      (response) => {
        const text = response.text.bind(response);
        response.text = () => text().finally(() => (call.settled = true));
        return response;
      },
      (error) => {
        call.settled = true;
        throw error;
      },
    );
  };
}

function seedStorage(entries) {
  if (window.top !== window || sessionStorage.getItem('__seeded')) return;
  sessionStorage.setItem('__seeded', '1');
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
}

// Opens the portal in a new context. Requests to anything but the stand-in are aborted and kept in
// `outside`; with fonts: 'hang' the web-font service never answers instead.
export async function openPortal(env, options = {}) {
  const { viewport = WIDE, storage = {}, clock, hasTouch = false, fonts = 'abort', wait = true, online } = options;
  const context = await env.browser.newContext({ viewport, hasTouch, isMobile: hasTouch });
  // Tells this portal's requests apart from late ones of a portal closed before.
  const tag = String(++portalCount);
  await context.setExtraHTTPHeaders({ 'x-test-portal': tag });
  const outside = [];
  const hanging = [];
  await context.route(
    (url) => url.origin !== env.stub.url,
    (route) => {
      outside.push(route.request().url());
      if (fonts === 'hang' && /fonts\.(googleapis|gstatic)\.com/.test(route.request().url())) hanging.push(route);
      else route.abort();
    },
  );
  await context.addInitScript(recordFetches);
  await context.addInitScript(seedStorage, storage);
  // The browser takes its own connection state from the machine's network interfaces (a namespace
  // with only a loopback interface is offline); a test that depends on it sets it.
  if (online !== undefined) {
    await context.addInitScript((value) => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => value }), online);
  }
  const page = await context.newPage();
  if (clock) {
    // Paused a second after the start it was installed with: the fake time flows until paused,
    // and pausing in its past is refused.
    const start = (clock.time ?? new Date('2026-01-15T00:00:00Z')).getTime();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  await page.goto(`${env.stub.url}/`, { waitUntil: 'commit' });
  if (wait) await page.locator('.home').waitFor();
  let touchInput;
  const portal = {
    page,
    context,
    outside,
    calls: (path) => page.evaluate((p) => window.__calls.filter((c) => new URL(c.url, location.href).pathname === p), path),
    // Requests the stand-in received from this portal.
    received: (path, method) => env.stub.requestsTo(path, method).filter((r) => r.headers['x-test-portal'] === tag),
    // Resolves once every call the page made has its answer read (or failed).
    settled: () => until(() => page.evaluate(() => window.__calls.every((c) => c.settled)), { what: 'answers' }),
    // One step of a one-finger touch: touchStart, touchMove (at point) or touchEnd.
    touch: async (type, point) => {
      touchInput ??= await context.newCDPSession(page);
      await touchInput.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [point] });
    },
    storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    close: async () => {
      for (const route of hanging) await route.abort().catch(() => {});
      await context.close();
    },
  };
  return portal;
}

// Waits until check() holds, for conditions outside the page (what the stand-in received).
export async function until(check, { timeout = 10_000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function screenshot(page, name) {
  mkdirSync(RESULTS_DIR, { recursive: true });
  await page.screenshot({ path: new URL(`${name}.png`, RESULTS_DIR).pathname });
}

// Waits for a toast that reads exactly `message` (for at most `timeout` ms, Playwright's 30 s by default).
export const toastSaying = (page, message, { timeout } = {}) =>
  page
    .locator('.toast')
    .filter({ hasText: new RegExp(`^${message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) })
    .waitFor({ timeout });

export const app = (name, extra = {}) => ({ appIcon: 'none', appUrl: `/sample-app/${name}`, isVisible: true, name, ...extra });
