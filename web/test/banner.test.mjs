// The banner image: every step of an upload with its message, and the removal dialog.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, ftruncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { imageDimensions, sniffImageKind } from '../src/image-header.js';
import { app, openPortal, toastSaying, useBrowserAndStub } from './harness.mjs';

const LOGO = readFileSync(new URL('../public/favicon-48x48.png', import.meta.url));
const MIB = 1024 * 1024;
let dir;
const fixture = (name) => join(dir, name);

function pngHeader(width, height) {
  const b = Buffer.alloc(33);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]).copy(b);
  b.write('IHDR', 12, 'latin1');
  b.writeUInt32BE(width, 16);
  b.writeUInt32BE(height, 20);
  return b;
}

function sparseFile(name, size) {
  const fd = openSync(fixture(name), 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
}

// A JPEG drawn by the browser itself.
async function browserJpeg(width, height) {
  const page = await env.browser.newPage();
  try {
    const base64 = await page.evaluate(
      async ([w, h]) => {
        const canvas = new OffscreenCanvas(w, h);
        const context = canvas.getContext('2d');
        const gradient = context.createLinearGradient(0, 0, w, h);
        gradient.addColorStop(0, '#1d4ed8');
        gradient.addColorStop(1, '#f59e0b');
        context.fillStyle = gradient;
        context.fillRect(0, 0, w, h);
        const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(text);
      },
      [width, height],
    );
    return Buffer.from(base64, 'base64');
  } finally {
    await page.close();
  }
}

async function makeFixtures() {
  dir = mkdtempSync(join(tmpdir(), 'banner-'));
  writeFileSync(fixture('photo.jpg'), await browserJpeg(6000, 4000));
  writeFileSync(fixture('huge-header.png'), pngHeader(10955, 10955));
  writeFileSync(fixture('at-pixel-cap.png'), pngHeader(12000, 10000));
  writeFileSync(fixture('not-an-image.png'), 'just some text, not a picture');
  sparseFile('over-40-mib.png', 40 * MIB + 1);
  sparseFile('41-mib-and-5-bytes.png', 41 * MIB + 5);
  sparseFile('at-40-mib.png', 40 * MIB);
  // A frame header beyond the first 64 KiB: the size is known only once the image is decoded.
  const big = await browserJpeg(11000, 11000);
  const padding = Buffer.alloc(2 + 65533);
  padding.writeUInt16BE(0xffef, 0);
  padding.writeUInt16BE(65533, 2);
  writeFileSync(fixture('huge-late-header.jpg'), Buffer.concat([big.subarray(0, 2), padding, big.subarray(2)]));
}

const env = useBrowserAndStub({ setUp: makeFixtures, tearDown: () => rmSync(dir, { recursive: true, force: true }) });

async function withBanner(options, body) {
  env.stub.reset();
  env.stub.state.apps.list = [app('A')];
  if (options.logo) env.stub.state.logo = { bytes: LOGO, mime: 'image/png', sha256: 'abc' };
  const portal = await openPortal(env, options);
  try {
    await portal.page.getByRole('button', { name: 'Edit' }).click();
    await body(portal);
  } finally {
    await portal.close();
  }
}

const pick = (page, name) => page.locator('[data-banner-picker]').setInputFiles(fixture(name));
const actionButton = (page) => page.locator('.banner-actions button').first();

describe('banner upload', () => {
  test('a 6000 x 4000 photo goes up as a 2048 x 1365 WebP and is shown with its digest', () =>
    withBanner({}, async (portal) => {
      const { page } = portal;
      assert.equal(await page.locator('input[type=file]').getAttribute('accept'), 'image/png,image/jpeg,image/webp');
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      await page.route('**/device-assets/header-logo', async (route) => {
        if (route.request().method() === 'POST') await gate;
        await route.continue();
      });
      await pick(page, 'photo.jpg');
      await page.waitForFunction(() => document.querySelector('.banner-actions button').innerText.includes('Working…'));
      assert.equal(await actionButton(page).isDisabled(), true);
      release();
      await toastSaying(page, 'Banner image updated');

      const [upload] = portal.received('/device-assets/header-logo', 'POST');
      assert.equal(upload.headers['content-type'], 'image/webp');
      assert.equal(sniffImageKind(upload.body), 'webp');
      assert.deepEqual(imageDimensions('webp', upload.body), { width: 2048, height: 1365 });
      assert.ok(upload.body.length < 10 * MIB);
      const digest = createHash('sha256').update(upload.body).digest('hex');
      await page.locator('.banner.with-image').waitFor();
      assert.equal(
        await page.locator('.banner-image').getAttribute('src'),
        `/device-assets/header-logo?v=${encodeURIComponent(digest)}`,
      );
      assert.equal(await actionButton(page).innerText(), 'Change banner image');
    }));

  // Refusing huge-late-header.jpg means decoding 121 megapixels: seconds on an idle machine, over
  // 30 on one that is also compiling, hence its longer bound.
  const refusals = [
    // The size in whole MiB as it is, never rounded up.
    ['over-40-mib.png', 'That image is 40 MB. Please use one under 40 MB.'],
    ['41-mib-and-5-bytes.png', 'That image is 41 MB. Please use one under 40 MB.'],
    ['at-40-mib.png', 'That file could not be read as an image.'],
    [
      'huge-header.png',
      'That image is 10955x10955 (120 megapixels), which is too large to process. Please resize it first.',
    ],
    ['at-pixel-cap.png', 'That file could not be read as an image.'],
    ['not-an-image.png', 'That file could not be read as an image.'],
    [
      'huge-late-header.jpg',
      'That image is 11000x11000 (121 megapixels), which is too large to process. Please resize it first.',
      { timeout: 180_000 },
    ],
  ];
  for (const [name, message, wait] of refusals) {
    test(`${name}: "${message}", and nothing is sent`, () =>
      withBanner({}, async (portal) => {
        await pick(portal.page, name);
        await toastSaying(portal.page, message, wait);
        assert.equal(portal.received('/device-assets/header-logo', 'POST').length, 0);
        assert.equal(await actionButton(portal.page).isDisabled(), false);
      }));
  }

  const canvasFailures = [
    ['no drawing context', () => (HTMLCanvasElement.prototype.getContext = () => null), 'Could not prepare the image for upload.'],
    ['no encoder', () => (HTMLCanvasElement.prototype.toBlob = (done) => done(null)), 'Could not encode the image.'],
  ];
  for (const [what, breakCanvas, message] of canvasFailures) {
    test(`a canvas with ${what}: "${message}"`, () =>
      withBanner({}, async (portal) => {
        await portal.page.evaluate(breakCanvas);
        await pick(portal.page, 'photo.jpg');
        await toastSaying(portal.page, message);
        assert.equal(portal.received('/device-assets/header-logo', 'POST').length, 0);
      }));
  }

  test("the server's refusal text is what the user reads; without one, the fallback", () =>
    withBanner({}, async (portal) => {
      env.stub.state.uploadReply = { status: 413, text: 'Image exceeds the maximum upload size' };
      await pick(portal.page, 'photo.jpg');
      await toastSaying(portal.page, 'Image exceeds the maximum upload size');
      env.stub.state.uploadReply = { status: 502, text: '' };
      await pick(portal.page, 'photo.jpg');
      await toastSaying(portal.page, 'Could not update the banner image');
      assert.equal(await portal.page.locator('.banner.with-image').count(), 0);
    }));
});

describe('banner removal', () => {
  const dialog = (page) => page.getByRole('alertdialog');

  test('the dialog: its texts, Escape, a click outside and Cancel send nothing', () =>
    withBanner({ logo: true }, async (portal) => {
      const { page } = portal;
      await page.locator('.banner.with-image').waitFor();
      assert.equal(await actionButton(page).innerText(), 'Change banner image');
      const remove = page.locator('.banner-actions').getByRole('button', { name: 'Remove' });
      await remove.click();
      assert.equal(await dialog(page).locator('h2').innerText(), 'Remove the banner image?');
      assert.equal(
        await dialog(page).locator('p').innerText(),
        'The banner returns to its default appearance. You can upload a new image at any time.',
      );
      assert.deepEqual(await dialog(page).locator('button').allInnerTexts(), ['Remove', 'Cancel']);
      await page.keyboard.press('Escape');
      assert.equal(await dialog(page).count(), 0);
      await remove.click();
      await page.mouse.click(5, 5);
      assert.equal(await dialog(page).count(), 0);
      await remove.click();
      await dialog(page).getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await dialog(page).count(), 0);
      assert.equal(portal.received('/device-assets/header-logo', 'DELETE').length, 0);
      assert.equal(await page.locator('.banner.with-image').count(), 1);
    }));

  test('confirming removes the image: "Banner image removed"', () =>
    withBanner({ logo: true }, async (portal) => {
      const { page } = portal;
      await page.locator('.banner.with-image').waitFor();
      await page.locator('.banner-actions').getByRole('button', { name: 'Remove' }).click();
      await dialog(page).getByRole('button', { name: 'Remove' }).click();
      await toastSaying(page, 'Banner image removed');
      assert.equal(portal.received('/device-assets/header-logo', 'DELETE').length, 1);
      assert.equal(await page.locator('.banner-image').count(), 0);
      assert.equal(await actionButton(page).innerText(), 'Add banner image');
    }));

  const failures = [
    [{ status: 500, text: 'Could not remove the image' }, 'Could not remove the image'],
    [{ status: 500, text: '' }, 'Could not remove the banner image'],
  ];
  for (const [reply, message] of failures) {
    test(`a failed removal reads "${message}"`, () =>
      withBanner({ logo: true }, async (portal) => {
        const { page } = portal;
        env.stub.state.removeReply = reply;
        await page.locator('.banner.with-image').waitFor();
        await page.locator('.banner-actions').getByRole('button', { name: 'Remove' }).click();
        await dialog(page).getByRole('button', { name: 'Remove' }).click();
        await toastSaying(page, message);
        assert.equal(await page.locator('.banner.with-image').count(), 1);
      }));
  }
});
