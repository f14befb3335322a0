// Edit mode: the reorderable list, drags by mouse and by touch, and the stored order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { app, NARROW, openPortal, screenshot, until, useBrowserAndStub } from './harness.mjs';

const env = useBrowserAndStub();

async function withPortal(options, body) {
  env.stub.reset();
  env.stub.state.apps.list = ['A', 'B', 'C', 'D'].map((name) => app(name));
  if (options.deviceName) env.stub.state.apps.deviceName = options.deviceName;
  const portal = await openPortal(env, options);
  try {
    await until(async () => (await portal.page.locator('.tile').count()) === 4);
    await portal.page.getByRole('button', { name: 'Edit' }).click();
    await body(portal);
  } finally {
    await portal.close();
  }
}

const rowTitles = (page) => page.locator('.edit-row .tile-title').allInnerTexts();
const storedOrder = async (portal) => JSON.parse((await portal.storage('plovane_app_order')) ?? 'null');

async function handleCentre(page, title) {
  const box = await page.getByRole('button', { name: `Move ${title}` }).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function rowCentreY(page, title) {
  const id = `api-${'ABCD'.indexOf(title)}`;
  const box = await page.locator(`[data-edit-id="${id}"]`).boundingBox();
  return box.y + box.height / 2;
}

describe('edit mode', () => {
  test('shows the list with handles, the hint, "Editing", "Done" and the banner buttons', () =>
    withPortal({}, async ({ page }) => {
      assert.equal(await page.locator('.section-header h2').innerText(), 'Editing');
      assert.equal(
        await page.locator('.edit-hint').innerText(),
        'Drag the handle to reorder apps. Order is saved automatically.',
      );
      assert.deepEqual(await rowTitles(page), ['A', 'B', 'C', 'D']);
      assert.equal(await page.locator('[data-drag-handle]').count(), 4);
      assert.equal(await page.locator('.banner-actions button').innerText(), 'Add banner image');
      await screenshot(page, 'edit-mode');
      await page.getByRole('button', { name: 'Done' }).click();
      assert.equal(await page.locator('.section-header h2').innerText(), 'All Applications');
      assert.equal(await page.locator('.banner-actions').count(), 0);
    }));

  test('on a phone the device name stays clear of the cloud badge, and titles sit beside their icons', () =>
    withPortal({ viewport: NARROW, hasTouch: true, deviceName: 'Assembly line 4 north hall' }, async ({ page }) => {
      await page.locator('.banner-actions').waitFor();
      const layout = await page.evaluate(() => {
        const box = (selector, root = document) => root.querySelector(selector).getBoundingClientRect();
        const rows = [...document.querySelectorAll('.edit-row')].map((row) => ({
          iconRight: box('.tile-icon', row).right,
          titleLeft: box('.tile-title', row).left,
          kindLeft: box('.tile-kind', row).left,
        }));
        return { name: box('.device-name').toJSON(), badge: box('.cloud-badge').toJSON(), rows };
      });
      const { name, badge } = layout;
      const overlap = name.left < badge.right && badge.left < name.right && name.top < badge.bottom && badge.top < name.bottom;
      assert.equal(overlap, false, `name ${JSON.stringify(name)}, badge ${JSON.stringify(badge)}`);
      for (const row of layout.rows) {
        assert.ok(row.titleLeft - row.iconRight <= 16, `title ${row.titleLeft - row.iconRight} px from its icon`);
        assert.equal(row.kindLeft, row.titleLeft);
      }
      await screenshot(page, 'edit-mode-phone');
    }));

  test('a mouse drag starts after 5 px and every drop stores the order', () =>
    withPortal({}, async (portal) => {
      const { page } = portal;
      const other = await handleCentre(page, 'B');
      await page.mouse.move(other.x, other.y);
      await page.mouse.down();
      await page.mouse.move(other.x + 3, other.y + 4);
      await page.mouse.up();
      assert.equal(await storedOrder(portal), null, 'a press that moved 5 px stores nothing');

      const start = await handleCentre(page, 'A');
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x, start.y + 5);
      assert.equal(await page.locator('.edit-row.dragging').count(), 0, '5 px is not yet a drag');
      await page.mouse.move(start.x, start.y + 6);
      assert.equal(await page.locator('.edit-row.dragging').count(), 1);
      await page.mouse.move(start.x, (await rowCentreY(page, 'C')) + 5, { steps: 8 });
      await page.mouse.up();
      assert.deepEqual(await rowTitles(page), ['B', 'C', 'A', 'D']);
      assert.deepEqual(await storedOrder(portal), [
        'B::/sample-app/B',
        'C::/sample-app/C',
        'A::/sample-app/A',
        'D::/sample-app/D',
      ]);
      const storedTiles = JSON.parse(await portal.storage('plovane_apps'));
      assert.deepEqual(storedTiles.map((t) => t.title), ['B', 'C', 'A', 'D']);

      await page.getByRole('button', { name: 'Done' }).click();
      await page.reload();
      await until(async () => (await portal.calls('/apps')).length >= 1);
      await portal.settled();
      assert.deepEqual(await page.locator('.tile .tile-title').allInnerTexts(), ['B', 'C', 'A', 'D']);
    }));
});

describe('touch drags', () => {
  test('start after a 200 ms touch that stays within 5 px', () =>
    withPortal({ hasTouch: true, viewport: NARROW, clock: {} }, async (portal) => {
      const { page, touch } = portal;
      const start = await handleCentre(page, 'D');
      await touch('touchStart', start);
      await page.clock.runFor(150);
      await touch('touchMove', { x: start.x + 3, y: start.y - 3 });
      await page.clock.runFor(49);
      assert.equal(await page.locator('.edit-row.dragging').count(), 0);
      await page.clock.runFor(1);
      await page.locator('.edit-row.dragging').waitFor();
      const target = (await rowCentreY(page, 'A')) - 5;
      for (let y = start.y - 20; y > target; y -= 20) await touch('touchMove', { x: start.x, y });
      await touch('touchMove', { x: start.x, y: target });
      await touch('touchEnd');
      await until(async () => (await storedOrder(portal)) !== null);
      assert.deepEqual(await rowTitles(page), ['D', 'A', 'B', 'C']);
    }));

  test('a finger that moves more than 5 px before 200 ms does not drag', () =>
    withPortal({ hasTouch: true, viewport: NARROW, clock: {} }, async (portal) => {
      const { page, touch } = portal;
      const start = await handleCentre(page, 'A');
      await touch('touchStart', start);
      await page.clock.runFor(100);
      await touch('touchMove', { x: start.x, y: start.y + 6 });
      await page.clock.runFor(200);
      await touch('touchMove', { x: start.x, y: start.y + 120 });
      await touch('touchEnd');
      assert.equal(await page.locator('.edit-row.dragging').count(), 0);
      assert.equal(await storedOrder(portal), null);
      assert.deepEqual(await rowTitles(page), ['A', 'B', 'C', 'D']);
    }));
});
