// Opening apps: new tabs, the viewer, refused links, recent apps, swipes and the toolbar.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { app, NARROW, openPortal, screenshot, toastSaying, until, useBrowserAndStub, WIDE } from './harness.mjs';

const env = useBrowserAndStub();

async function withPortal(options, body) {
  env.stub.reset();
  env.stub.state.apps.list = options.apps ?? [app('A'), app('B'), app('C')];
  const portal = await openPortal(env, options);
  try {
    await until(async () => (await portal.page.locator('.tile').count()) === env.stub.state.apps.list.length);
    await body(portal);
  } finally {
    await portal.close();
  }
}

const tile = (page, id) => page.locator(`[data-tile-id="${id}"]`);
const openedIds = async (portal) => JSON.parse((await portal.storage('plovane_opened_ids')) ?? '[]');

// A mouse swipe from (x, y) by (dx, dy), in small steps.
async function swipe(page, x, y, dx, dy) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 5 });
  await page.mouse.up();
}

describe('opening a tile', () => {
  test('"newtab=1;" opens the address after it in a new tab and does not mark the tile', () =>
    withPortal({ apps: [app('Tab', { appUrl: 'newtab=1;/sample-app/tab' })] }, async (portal) => {
      const popup = portal.context.waitForEvent('page');
      await tile(portal.page, 'api-0').click();
      const opened = await popup;
      await opened.waitForURL(`${env.stub.url}/sample-app/tab`);
      assert.equal(await portal.page.locator('.viewer').count(), 0);
      assert.equal(await portal.storage('plovane_opened_ids'), null);
    }));

  test('any other link shows in the viewer, with its address and a close button; the tile is marked', () =>
    withPortal({}, async (portal) => {
      const { page } = portal;
      await tile(page, 'api-1').click();
      const viewer = page.locator('.viewer');
      await viewer.waitFor();
      assert.equal(await viewer.locator('iframe').getAttribute('src'), `${env.stub.url}/sample-app/B`);
      assert.equal(await viewer.locator('.viewer-address').innerText(), `${env.stub.url}/sample-app/B`);
      await page.frameLocator('.viewer iframe').locator('h1').waitFor();
      assert.deepEqual(await openedIds(portal), ['api-1']);
      await screenshot(page, 'viewer');
      await viewer.getByRole('button', { name: 'Close' }).click();
      await viewer.waitFor({ state: 'detached' });
    }));

  test('on a desktop the toolbar that the pointer reveals leaves the viewer’s close button uncovered', () =>
    withPortal({}, async (portal) => {
      const { page } = portal;
      await tile(page, 'api-0').click();
      const close = page.locator('.viewer').getByRole('button', { name: 'Close' });
      const box = await close.boundingBox();
      const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      // A user rests the pointer on the button, which is near the top, until the toolbar has slid in.
      await page.mouse.move(point.x, point.y);
      await page.waitForFunction(() => {
        const toolbar = document.querySelector('.toolbar.shown');
        return toolbar && getComputedStyle(toolbar).transform === 'none';
      });
      await page.mouse.down();
      await page.mouse.up();
      await page.locator('.viewer').waitFor({ state: 'detached' });
    }));

  const refused = [
    ['javascript:alert(1)', 'This app’s address cannot be opened.'],
    ['data:text/html,<script>alert(1)</script>', 'This app’s address cannot be opened.'],
    ['file:///etc/passwd', 'This app’s address cannot be opened.'],
    ['newtab=1;javascript:alert(1)', 'This app’s address cannot be opened.'],
    ['none', 'This app has no address.'],
    ['', 'This app has no address.'],
  ];
  for (const [link, message] of refused) {
    test(`${JSON.stringify(link)} is not opened`, () =>
      withPortal({ apps: [app('X', { appUrl: link })] }, async (portal) => {
        const { page } = portal;
        await tile(page, 'api-0').click();
        await toastSaying(page, message);
        assert.equal(await page.locator('.viewer').count(), 0);
        assert.equal(portal.context.pages().length, 1);
        assert.equal(await portal.storage('plovane_opened_ids'), null);
        assert.equal(await page.evaluate(() => window.__calls.some((c) => !c.url.startsWith('/'))), false);
      }));
  }
});

describe('recent apps', () => {
  test('opened apps, first-opened latest first, with live frames; dismiss and show', () =>
    withPortal({ storage: { plovane_opened_ids: JSON.stringify(['api-9']) } }, async (portal) => {
      const { page } = portal;
      for (const id of ['api-0', 'api-2', 'api-0']) {
        await tile(page, id).click();
        await page.locator('.viewer').getByRole('button', { name: 'Close' }).click();
      }
      assert.deepEqual(await openedIds(portal), ['api-9', 'api-0', 'api-2']);
      await page.getByRole('button', { name: 'Recent', exact: true }).click();
      const panel = page.getByRole('dialog', { name: 'Recent Apps' });
      assert.equal(await panel.locator('h2').innerText(), 'Recent Apps');
      const cards = panel.locator('.recent-card');
      assert.deepEqual(await cards.locator('.recent-title').allInnerTexts(), ['C', 'A']);
      assert.equal(await cards.nth(0).locator('iframe').getAttribute('src'), `${env.stub.url}/sample-app/C`);
      await cards.nth(0).getByRole('button', { name: 'Dismiss C' }).click();
      assert.deepEqual(await cards.locator('.recent-title').allInnerTexts(), ['A']);
      assert.deepEqual(await openedIds(portal), ['api-9', 'api-0']);
      await cards.nth(0).locator('.recent-show').click();
      assert.equal(await page.locator('.viewer iframe').getAttribute('src'), `${env.stub.url}/sample-app/A`);
      assert.equal(await panel.count(), 0);
    }));

  test('"No open apps" when nothing was opened', () =>
    withPortal({}, async ({ page }) => {
      await page.getByRole('button', { name: 'Recent', exact: true }).click();
      assert.equal(await page.locator('.recent-empty').innerText(), 'No open apps');
    }));
});

describe('swipes', () => {
  const panelOpen = (page) => page.locator('.recent-panel').count();

  test('from the bottom 72 px, upward by more than 40 px and more up than sideways, opens recent apps', () =>
    withPortal({}, async ({ page }) => {
      const { height } = WIDE;
      const cases = [
        [height - 10, 0, -40, 0],
        [height - 73, 0, -100, 0],
        [height - 10, 60, -45, 0],
        [height - 72, 0, -41, 1],
      ];
      for (const [y, dx, dy, expected] of cases) {
        await swipe(page, 600, y, dx, dy);
        assert.equal(await panelOpen(page), expected, `start ${y}, by ${dx},${dy}`);
      }
    }));

  test('the same swipe in the viewer closes it and opens recent apps', () =>
    withPortal({}, async ({ page }) => {
      await tile(page, 'api-0').click();
      await page.locator('.viewer').waitFor();
      await swipe(page, 600, WIDE.height - 8, 0, -60);
      assert.equal(await page.locator('.viewer').count(), 0);
      assert.equal(await panelOpen(page), 1);
    }));

  test('a touch swipe from the bottom opens recent apps', () =>
    withPortal({ hasTouch: true, viewport: NARROW }, async ({ page, touch }) => {
      await touch('touchStart', { x: 200, y: NARROW.height - 20 });
      for (const rise of [20, 40, 60]) await touch('touchMove', { x: 200, y: NARROW.height - 20 - rise });
      await touch('touchEnd');
      await page.locator('.recent-panel').waitFor();
    }));

  test('an opened tile opens on an upward swipe of more than 30 px from its lower 40 percent', () =>
    withPortal({ storage: { plovane_opened_ids: JSON.stringify(['api-0']) } }, async ({ page }) => {
      const box = await tile(page, 'api-0').boundingBox();
      const x = box.x + box.width / 2;
      const lower = box.y + box.height * 0.65;
      const upper = box.y + box.height * 0.55;
      await swipe(page, x, lower, 0, -30);
      await swipe(page, x, upper, 0, -50);
      assert.equal(await page.locator('.viewer').count(), 0, 'too short, or from the upper part');
      const other = await tile(page, 'api-1').boundingBox();
      await swipe(page, other.x + other.width / 2, other.y + other.height * 0.8, 0, -50);
      assert.equal(await page.locator('.viewer').count(), 0, 'a tile never opened');
      await swipe(page, x, lower, 0, -31);
      assert.equal(await page.locator('.viewer iframe').getAttribute('src'), `${env.stub.url}/sample-app/A`);
    }));
});

describe('toolbar', () => {
  test('on a desktop it shows within 50 px of the top, with home, recent apps and a Sydney clock', () =>
    withPortal({ clock: { time: new Date('2026-01-15T00:00:30Z') } }, async ({ page }) => {
      const toolbar = page.locator('.toolbar');
      await page.mouse.move(500, 300);
      assert.equal(await toolbar.getAttribute('class'), 'toolbar');
      await page.mouse.move(500, 50);
      assert.equal(await toolbar.getAttribute('class'), 'toolbar shown');
      await page.mouse.move(500, 51);
      assert.equal(await toolbar.getAttribute('class'), 'toolbar');
      await page.mouse.move(500, 10);
      assert.equal(await toolbar.locator('.clock').innerText(), 'Thu 15 Jan 11:00');
      await page.clock.runFor(30_000);
      assert.equal(await toolbar.locator('.clock').innerText(), 'Thu 15 Jan 11:01');

      await toolbar.getByRole('button', { name: 'Recent apps' }).click();
      assert.equal(await page.locator('.recent-panel').count(), 1);
      await toolbar.getByRole('button', { name: 'Recent apps' }).click();
      assert.equal(await page.locator('.recent-panel').count(), 0);
      await page.mouse.move(500, 300);
      await tile(page, 'api-0').click();
      await page.mouse.move(500, 10);
      await toolbar.getByRole('button', { name: 'Home' }).click();
      assert.equal(await page.locator('.viewer').count(), 0);
    }));

  test('on a touch screen it is always shown; on a phone without the clock', () =>
    withPortal({ hasTouch: true, viewport: NARROW }, async ({ page }) => {
      assert.equal(await page.locator('.toolbar').getAttribute('class'), 'toolbar shown');
      assert.equal(await page.locator('.toolbar .clock').count(), 0);
    }));
});
