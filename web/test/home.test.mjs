// The home screen against the stand-in: splash, polling, tiles, search, order, badge and storage.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { TILE_PALETTE } from '../src/tiles.js';
import { app, NARROW, openPortal, screenshot, until, useBrowserAndStub, WIDE } from './harness.mjs';
import { demoApps } from './stub-server.mjs';

const env = useBrowserAndStub();
const ICON = readFileSync(new URL('../public/favicon-32x32.png', import.meta.url)).toString('base64');

const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
const titles = (page) => page.locator('.tile .tile-title').allInnerTexts();

async function withPortal(options, body) {
  env.stub.reset();
  if (options.apps) env.stub.state.apps.list = options.apps;
  if (options.prepare) options.prepare(env.stub.state);
  const portal = await openPortal(env, options);
  try {
    await body(portal);
  } finally {
    await portal.close();
  }
}

describe('splash', () => {
  test('shows "plovane os" for at most 1.5 s while /apps does not answer', () =>
    withPortal({ clock: {}, prepare: (s) => (s.holdApps = true) }, async ({ page }) => {
      const splash = page.locator('.splash');
      await page.clock.runFor(1499);
      assert.equal(await splash.innerText(), 'plovane os');
      assert.equal(await splash.locator('.spinner').count(), 1);
      await page.clock.runFor(1);
      await splash.waitFor({ state: 'detached' });
    }));

  test('ends at the first answer of /apps', () =>
    withPortal({ clock: {}, apps: [app('A')], prepare: (s) => (s.holdApps = true) }, async ({ page, received }) => {
      await until(() => received('/apps').length === 1, { what: 'the held /apps request' });
      assert.equal(await page.locator('.splash').count(), 1);
      env.stub.releaseHeldApps();
      await page.locator('.splash').waitFor({ state: 'detached' });
      assert.deepEqual(await titles(page), ['A']);
    }));

  test('a failed /apps call also ends it, and the tiles saved last time are shown', () =>
    withPortal(
      {
        clock: {},
        prepare: (s) => (s.appsReply = { status: 500, text: 'Failed to fetch app info' }),
        storage: {
          plovane_apps: JSON.stringify([{ id: 'api-0', title: 'Saved', link: '/x', icon: null, color: '#6366f1' }]),
        },
      },
      async ({ page }) => {
        await page.locator('.splash').waitFor({ state: 'detached' });
        assert.deepEqual(await titles(page), ['Saved']);
      },
    ));
});

describe('polling', () => {
  test('/apps at once and every 3 s, /state at once and every 300 s', () =>
    withPortal({ clock: {}, apps: [app('A')] }, async (portal) => {
      const { page } = portal;
      const count = async (path) => (await portal.calls(path)).length;
      // Each step lets the answers in before the clock moves on.
      const advance = async (ms) => {
        await portal.settled();
        await page.clock.runFor(ms);
      };
      assert.equal(await count('/apps'), 1);
      assert.equal(await count('/state'), 1);
      await advance(2999);
      assert.equal(await count('/apps'), 1);
      await advance(1);
      assert.equal(await count('/apps'), 2);
      for (let step = 0; step < 98; step += 1) await advance(3000);
      assert.equal(await count('/apps'), 100);
      await advance(2999);
      assert.equal(await count('/state'), 1);
      await advance(1);
      assert.equal(await count('/state'), 2);
      assert.equal(await count('/apps'), 101);
      const calls = await portal.calls('/apps');
      assert.deepEqual(
        calls.slice(1, 4).map((c) => c.at - calls[0].at),
        [3000, 6000, 9000],
      );
    }));

  test('an unanswered /apps call is not doubled and gives up after 60 s', () =>
    withPortal({ clock: {}, prepare: (s) => (s.holdApps = true) }, async (portal) => {
      await portal.page.clock.runFor(59_999);
      assert.equal((await portal.calls('/apps')).length, 1);
      await portal.page.clock.runFor(3001);
      assert.equal((await portal.calls('/apps')).length, 2);
    }));

  test('calls carry the JSON headers, the stored token and go to the stored base address', () =>
    withPortal({ storage: { auth_token: 'tok-1' } }, async (portal) => {
      const [request] = await until(() => portal.received('/apps').length && portal.received('/apps'));
      assert.equal(request.headers.accept, 'application/json');
      assert.equal(request.headers['content-type'], 'application/json');
      assert.equal(request.headers.authorization, 'Bearer tok-1');
    }).then(() =>
      withPortal({ storage: { core_api_url: 'http://localhost:9/base/' }, wait: true }, async (portal) => {
        const [call] = await portal.calls('/base/apps');
        assert.equal(call.url, 'http://localhost:9/base/apps');
      }),
    ));
});

describe('tiles', () => {
  test('visible apps only, with ids, titles, palette colours and icons by visible position', () =>
    withPortal(
      {
        apps: [
          app('First', { appIcon: ICON }),
          app('Hidden', { isVisible: false }),
          app('', { appUrl: '/sample-app/unnamed' }),
          ...demoApps(23).map((a) => ({ ...a, name: `N${a.name}` })),
        ],
      },
      async ({ page }) => {
        const tiles = page.locator('.tile');
        await until(async () => (await tiles.count()) === 25);
        const ids = await tiles.evaluateAll((all) => all.map((t) => t.dataset.tileId));
        assert.deepEqual(ids.slice(0, 3), ['api-0', 'api-1', 'api-2']);
        assert.equal(ids.at(-1), 'api-24');
        assert.deepEqual((await titles(page)).slice(0, 2), ['First', 'App #2']);
        assert.ok(!(await titles(page)).includes('Hidden'));
        const colours = await page
          .locator('.tile .tile-icon')
          .evaluateAll((all) => all.map((icon) => getComputedStyle(icon).backgroundColor));
        assert.deepEqual(colours.slice(0, 24), TILE_PALETTE.map(rgb));
        assert.equal(colours[24], rgb(TILE_PALETTE[0]));
        assert.equal(await tiles.nth(0).locator('img').getAttribute('src'), `data:image/png;base64,${ICON}`);
        assert.equal(await tiles.nth(1).locator('img').count(), 0);
        assert.equal(await tiles.nth(1).locator('svg').count(), 1);
        assert.deepEqual(await tiles.nth(0).locator('.tile-kind').innerText(), 'Application');
      },
    ));

  test('pages of 3 columns by 8 rows, filled column by column, with page dots', () =>
    withPortal({ apps: demoApps(30), viewport: WIDE }, async ({ page }) => {
      await until(async () => (await page.locator('.tile').count()) === 30);
      const pages = page.locator('.page');
      assert.equal(await pages.count(), 2);
      assert.equal(await pages.nth(0).locator('.tile').count(), 24);
      const box = (i) => pages.nth(0).locator('.tile').nth(i).boundingBox();
      const [first, second, eighth, ninth, last] = await Promise.all([box(0), box(1), box(7), box(8), box(23)]);
      assert.equal(second.x, first.x, 'the second tile is below the first');
      assert.ok(second.y > first.y);
      assert.equal(eighth.x, first.x, 'eight tiles in the first column');
      assert.equal(ninth.y, first.y, 'the ninth starts the second column');
      assert.ok(ninth.x > first.x);
      assert.ok(last.x > ninth.x && last.y === eighth.y, 'the 24th closes the third column');
      const dots = page.locator('.page-dots .dot');
      assert.equal(await dots.count(), 2);
      assert.equal(await dots.nth(0).getAttribute('aria-current'), 'page');
      await dots.nth(1).click();
      await page.waitForFunction(() => {
        const scroller = document.querySelector('.pages');
        return scroller.scrollLeft === scroller.clientWidth;
      });
      assert.equal(await dots.nth(1).getAttribute('aria-current'), 'page');
    }));

  // A full page and its dots in the window, above the bottom swipe zone, with nothing to scroll.
  const windows = [
    ['a laptop', { width: 1280, height: 800 }, false],
    ['a small laptop', { width: 1366, height: 768 }, false],
    ['a phone', NARROW, true],
    ['a small phone', { width: 375, height: 667 }, true],
  ];
  for (const [what, viewport, hasTouch] of windows) {
    test(`on ${what} (${viewport.width}x${viewport.height}) a page of 3x8 tiles and its dots fit the window`, () =>
      withPortal(
        { apps: demoApps(30), viewport, hasTouch, prepare: (s) => (s.apps.deviceName = 'Assembly line 4 north hall') },
        async ({ page }) => {
          await until(async () => (await page.locator('.tile').count()) === 30);
          const fit = await page.evaluate(() => {
            const box = (element) => element.getBoundingClientRect();
            const first = [...document.querySelectorAll('.page')[0].querySelectorAll('.tile')].map(box);
            const icons = [...document.querySelectorAll('.page')[0].querySelectorAll('.tile-icon')].map(box);
            return {
              height: innerHeight,
              scrolls: document.scrollingElement.scrollHeight > innerHeight,
              lowestTile: Math.max(...first.map((b) => b.bottom)),
              tiles: first.length,
              dots: box(document.querySelector('.page-dots')),
              swipeZone: box(document.querySelector('.bottom-zone')).top,
              smallestIcon: Math.min(...icons.map((b) => b.height)),
              textInside: [...document.querySelectorAll('.page')[0].querySelectorAll('.tile')].every(
                (tile) => box(tile.querySelector('.tile-kind')).bottom <= box(tile).bottom + 0.5,
              ),
            };
          });
          assert.equal(fit.tiles, 24);
          assert.equal(fit.scrolls, false);
          assert.ok(fit.lowestTile < fit.dots.top, 'the dots below the eighth row');
          assert.ok(fit.dots.bottom <= fit.swipeZone, `dots end at ${fit.dots.bottom}, the swipe zone starts at ${fit.swipeZone}`);
          assert.ok(fit.smallestIcon >= 16, `icons of ${fit.smallestIcon} px`);
          assert.ok(fit.textInside, 'each tile holds its title and "Application"');
          await screenshot(page, `page-${viewport.width}x${viewport.height}`);
        },
      ));
  }

  test('empty states, search by case-insensitive title substring and its placeholders', () =>
    withPortal({ apps: [] }, async ({ page }) => {
      await page.locator('.empty').waitFor();
      assert.equal(await page.locator('.empty').innerText(), 'There are no apps currently deployed.');
      assert.equal(await page.locator('input[type=search]').getAttribute('placeholder'), 'Search...');
      env.stub.state.apps.list = [app('Grafana'), app('Node-RED'), app('Pump graph')];
      await until(async () => (await page.locator('.tile').count()) === 3);
      await page.locator('input[type=search]').fill('GRA');
      assert.deepEqual(await titles(page), ['Grafana', 'Pump graph']);
      await page.locator('input[type=search]').fill('zzz');
      assert.equal(await page.locator('.empty').innerText(), 'No apps match your search.');
      await page.setViewportSize(NARROW);
      await page.waitForFunction(() => document.querySelector('input[type=search]').placeholder === 'Search apps...');
    }));

  test('saved order first, names of removed apps ignored, new apps after; the list is stored', () =>
    withPortal(
      {
        apps: ['A', 'B', 'C', 'D'].map((n) => app(n)),
        storage: {
          plovane_app_order: JSON.stringify(['C::/sample-app/C', 'Gone::/sample-app/Gone', 'A::/sample-app/A']),
        },
      },
      async (portal) => {
        await until(async () => (await titles(portal.page)).length === 4);
        assert.deepEqual(await titles(portal.page), ['C', 'A', 'B', 'D']);
        const stored = JSON.parse(await portal.storage('plovane_apps'));
        assert.deepEqual(stored.map((t) => `${t.id} ${t.title}`), ['api-2 C', 'api-0 A', 'api-1 B', 'api-3 D']);
      },
    ));

  test('stored values that are not JSON, or not of their shape, are ignored', () =>
    withPortal(
      {
        apps: [app('A'), app('B')],
        storage: { plovane_apps: '{oops', plovane_opened_ids: '"api-0"', plovane_app_order: '[1,2' },
      },
      async ({ page }) => {
        await until(async () => (await titles(page)).length === 2);
        assert.deepEqual(await titles(page), ['A', 'B']);
      },
    ));

  test('label texts are shown as text, never as markup', () =>
    withPortal(
      {
        apps: [app('<img src=x onerror="window.__ran=1">')],
        prepare: (s) => (s.apps.deviceName = '<b>line</b>'),
      },
      async ({ page }) => {
        await until(async () => (await titles(page)).length === 1);
        assert.deepEqual(await titles(page), ['<img src=x onerror="window.__ran=1">']);
        assert.equal(await page.locator('.tile-title img').count(), 0);
        assert.equal(await page.locator('.device-name').innerText(), '<b>line</b>');
        assert.equal(await page.evaluate(() => window.__ran), undefined);
      },
    ));
});

describe('banner text and cloud badge', () => {
  test('badge follows the agent state and the browser connection; empty name reads "Plovane"', () =>
    withPortal({ clock: {}, online: true, prepare: (s) => (s.apps.deviceName = '') }, async (portal) => {
      const { page } = portal;
      const badge = page.locator('.cloud-badge');
      await page.waitForFunction(() => document.querySelector('.cloud-badge').innerText === 'Cloud Online');
      assert.equal(await page.locator('.device-name').innerText(), 'Plovane');
      assert.equal(await page.locator('.banner-heading').textContent(), 'Device');
      assert.equal(await page.locator('.brand').innerText(), 'plovane os');
      // The browser's own events, as when its network goes and comes back.
      await page.evaluate(() => window.dispatchEvent(new Event('offline')));
      await page.waitForFunction(() => document.querySelector('.cloud-badge').innerText === 'Cloud Offline');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await page.waitForFunction(() => document.querySelector('.cloud-badge').innerText === 'Cloud Online');
      env.stub.state.agentState = 'offline';
      await page.clock.runFor(300_000);
      await page.waitForFunction(() => document.querySelector('.cloud-badge').innerText === 'Cloud Offline');
      env.stub.state.agentState = 'degraded';
      await page.clock.runFor(300_000);
      await page.waitForFunction(() => document.querySelector('.cloud-badge').innerText === 'Cloud Degraded');
      assert.ok(await badge.locator('img[src="/cloud-icon.png"]').count());
    }));

  test('with the agent online but the browser offline from the start, the badge reads "Cloud Offline"', () =>
    withPortal({ online: false }, async (portal) => {
      await until(async () => (await portal.received('/state')).length === 1);
      await portal.settled();
      assert.equal(await portal.page.locator('.cloud-badge').innerText(), 'Cloud Offline');
    }));
});

describe('fonts', () => {
  test('nothing but the web-font service is asked outside the device', () =>
    withPortal({ apps: [app('A')] }, async (portal) => {
      await until(async () => (await titles(portal.page)).length === 1);
      assert.ok(portal.outside.length >= 1);
      for (const url of portal.outside) assert.match(url, /^https:\/\/fonts\.googleapis\.com\/css2\?.*display=swap/);
    }));

  test('a web-font service that never answers holds up neither the page nor its tiles', () =>
    withPortal({ apps: [app('A')], fonts: 'hang' }, async ({ page }) => {
      await until(async () => (await titles(page)).length === 1);
      // The paint's entry is recorded once the frame is presented, which can come after the tiles
      // are in the document; with the font service holding up the paint it would never come.
      await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length === 1);
    }));
});

test('home screen screenshot', () =>
  withPortal(
    {
      apps: demoApps(11).map((a, i) => (i % 3 === 0 ? { ...a, appIcon: ICON } : a)),
      prepare: (s) => (s.apps.deviceName = 'Assembly line 4'),
    },
    async ({ page }) => {
      await until(async () => (await titles(page)).length === 11);
      await screenshot(page, 'home');
    },
  ));
