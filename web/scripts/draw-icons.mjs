// Draws the portal's icons into public/: the SVG master, the PNG sizes rendered from it by the
// browser, favicon.ico (PNG entries) and the cloud badge icon. Run after changing a drawing:
//   node scripts/draw-icons.mjs        (needs chromium; the results are committed)
import { writeFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const publicDir = new URL('../public/', import.meta.url);

export const LOGO_SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#312e81"/>
      <stop offset="0.5" stop-color="#4f46e5"/>
      <stop offset="1" stop-color="#0ea5e9"/>
    </linearGradient>
  </defs>
  <rect width="512" height="512" rx="112" fill="url(#sky)"/>
  <g fill="#fff">
    <rect x="112" y="112" width="124" height="124" rx="34"/>
    <rect x="276" y="112" width="124" height="124" rx="34" opacity="0.75"/>
    <rect x="112" y="276" width="124" height="124" rx="34" opacity="0.75"/>
    <circle cx="338" cy="338" r="64"/>
  </g>
</svg>
`;

const CLOUD_SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">
  <path fill="#fff" d="M9.5 25.5h14a6 6 0 0 0 .9-11.93A8.5 8.5 0 0 0 8.06 13.6 6 6 0 0 0 9.5 25.5z"/>
</svg>
`;

async function render(page, svg, size) {
  await page.setViewportSize({ width: size, height: size });
  const url = `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
  await page.setContent(
    `<style>html,body{margin:0;background:transparent}</style><img src="${url}" width="${size}" height="${size}">`,
  );
  await page.locator('img').evaluate((img) => img.decode());
  return page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
}

// An .ico whose entries are PNG images, as every current browser reads them.
function icoOf(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(size % 256, entry);
    header.writeUInt8(size % 256, entry + 1);
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(png.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map(({ png }) => png)]);
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium' });
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  writeFileSync(new URL('logo.svg', publicDir), LOGO_SVG);
  const favicons = [];
  for (const size of [16, 32, 48]) {
    const png = await render(page, LOGO_SVG, size);
    writeFileSync(new URL(`favicon-${size}x${size}.png`, publicDir), png);
    favicons.push({ size, png });
  }
  writeFileSync(new URL('favicon.ico', publicDir), icoOf(favicons));
  for (const size of [192, 512]) {
    writeFileSync(new URL(`android-chrome-${size}x${size}.png`, publicDir), await render(page, LOGO_SVG, size));
  }
  writeFileSync(new URL('cloud-icon.png', publicDir), await render(page, CLOUD_SVG, 32));
} finally {
  await browser.close();
}
