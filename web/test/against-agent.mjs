// Drives the portal served by the real agent binary (not a stand-in), as a person would: the home
// screen with the tiles of the engine's containers, the viewer, edit mode, a banner upload and its
// removal. Prints what it saw as one JSON line; screenshots go to RESULTS_DIR.
//
//   node test/against-agent.mjs PORTAL_URL RESULTS_DIR BANNER_IMAGE EXPECTED_TITLES_JSON
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, toastSaying, until, WIDE } from './harness.mjs';

const [portalUrl, resultsDir, bannerImage, expectedTitles] = process.argv.slice(2);
const expected = JSON.parse(expectedTitles);
mkdirSync(resultsDir, { recursive: true });

const browser = await launchChromium();
try {
  const context = await browser.newContext({ viewport: WIDE });
  // Only this machine: the web-font service is out of reach, as on a device without internet.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  const shot = (name) => page.screenshot({ path: join(resultsDir, `${name}.png`) });
  const logoReply = () =>
    page.evaluate(async () => {
      const reply = await fetch('/device-assets/header-logo');
      return { status: reply.status, type: reply.headers.get('content-type'), etag: reply.headers.get('etag') };
    });
  const seen = {};

  await page.goto(`${portalUrl}/`);
  await page.locator('.home').waitFor();
  const titles = () => page.locator('.tile .tile-title').allInnerTexts();
  await until(async () => JSON.stringify(await titles()) === JSON.stringify(expected), { what: 'the tiles' });
  seen.titles = await titles();
  seen.deviceName = await page.locator('.device-name').innerText();
  seen.badge = await page.locator('.cloud-badge').innerText();
  await shot('agent-home');

  await page.locator('.tile').first().click();
  const viewer = page.locator('.viewer');
  await viewer.waitFor();
  seen.viewerAddress = await viewer.locator('.viewer-address').innerText();
  seen.viewerHeading = await page.frameLocator('.viewer iframe').locator('h1').innerText();
  await shot('agent-viewer');
  await viewer.getByRole('button', { name: 'Close' }).click();
  await viewer.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Edit' }).click();
  await page.locator('.banner-actions').waitFor();
  await shot('agent-edit-mode');
  await page.locator('[data-banner-picker]').setInputFiles(bannerImage);
  await toastSaying(page, 'Banner image updated');
  await page.locator('.banner.with-image').waitFor();
  seen.bannerSrc = await page.locator('.banner-image').getAttribute('src');
  seen.stored = await logoReply();
  await shot('agent-banner');

  await page.locator('.banner-actions').getByRole('button', { name: 'Remove' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: 'Remove' }).click();
  await toastSaying(page, 'Banner image removed');
  seen.afterRemoval = await logoReply();
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
