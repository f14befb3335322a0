// The page's pure rules, without a browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { scaledSize } from '../src/banner-image.js';
import { imageDimensions, sniffImageKind } from '../src/image-header.js';
import { linkTarget } from '../src/links.js';
import { applySavedOrder, buildTiles, isStoredTileList, orderKey, TILE_PALETTE } from '../src/tiles.js';

const BASE = 'http://device.local:8523/';

describe('tiles', () => {
  test('only visible apps count for ids, fallback titles and colours', () => {
    const tiles = buildTiles([
      { appUrl: '/a', isVisible: true, name: 'A', appIcon: 'none' },
      { appUrl: '/hidden', isVisible: false, name: 'Hidden', appIcon: 'none' },
      { appUrl: '/b', isVisible: true, name: '', appIcon: 'iVBORw0KGgo=' },
    ]);
    assert.deepEqual(tiles, [
      { id: 'api-0', title: 'A', link: '/a', icon: null, color: TILE_PALETTE[0] },
      { id: 'api-1', title: 'App #2', link: '/b', icon: 'iVBORw0KGgo=', color: TILE_PALETTE[1] },
    ]);
  });

  test('the palette repeats every 24 tiles', () => {
    const tiles = buildTiles(Array.from({ length: 26 }, () => ({ appUrl: '', isVisible: true, name: 'x' })));
    assert.equal(tiles[24].color, '#94a3b8');
    assert.equal(tiles[23].color, '#10b981');
  });

  test('an icon that is not base64 gets the generic icon', () => {
    const [tile] = buildTiles([{ appUrl: '', isVisible: true, name: 'x', appIcon: '"><script>' }]);
    assert.equal(tile.icon, null);
  });

  test('saved order: known tiles first in saved order, unknown names skipped, new tiles after', () => {
    const tiles = buildTiles(['A', 'B', 'C', 'D'].map((name) => ({ appUrl: `/${name}`, isVisible: true, name })));
    const ordered = applySavedOrder(tiles, ['C::/C', 'Gone::/gone', 'A::/A']);
    assert.deepEqual(ordered.map(orderKey), ['C::/C', 'A::/A', 'B::/B', 'D::/D']);
  });

  test('stored tile lists of another shape are rejected', () => {
    assert.equal(isStoredTileList([{ id: 'api-0', title: 'A', link: '/', color: '#fff', icon: null }]), true);
    for (const value of [{}, [null], [{ id: 1 }], [{ id: 'a', title: 'b', link: 'c', color: 'd', icon: '<b>' }]]) {
      assert.equal(isStoredTileList(value), false, JSON.stringify(value));
    }
  });
});

describe('links', () => {
  const cases = [
    ['http://10.0.0.5:8080/', { kind: 'viewer', url: 'http://10.0.0.5:8080/' }],
    ['https://example.com/x', { kind: 'viewer', url: 'https://example.com/x' }],
    ['/grafana/', { kind: 'viewer', url: 'http://device.local:8523/grafana/' }],
    ['newtab=1;https://example.com/', { kind: 'newtab', url: 'https://example.com/' }],
    ['newtab=1;/local', { kind: 'newtab', url: 'http://device.local:8523/local' }],
    ['newtab=1;', { kind: 'none' }],
    ['none', { kind: 'none' }],
    ['', { kind: 'none' }],
    ['javascript:alert(1)', { kind: 'refused' }],
    [' JavaScript:alert(1)', { kind: 'refused' }],
    ['java\tscript:alert(1)', { kind: 'refused' }],
    ['data:text/html,<script>alert(1)</script>', { kind: 'refused' }],
    ['file:///etc/passwd', { kind: 'refused' }],
    ['newtab=1;javascript:alert(1)', { kind: 'refused' }],
    ['http://[bad', { kind: 'refused' }],
  ];
  for (const [link, expected] of cases) {
    test(JSON.stringify(link), () => assert.deepEqual(linkTarget(link, BASE), expected));
  }
});

describe('image headers', () => {
  const bytes = (length, writes) => {
    const b = new Uint8Array(length);
    for (const [at, values] of writes) b.set(typeof values === 'string' ? [...values].map((c) => c.charCodeAt(0)) : values, at);
    return b;
  };
  const png = (w, h) =>
    bytes(33, [
      [0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
      [12, 'IHDR'],
      [16, [w >>> 24, (w >>> 16) & 255, (w >>> 8) & 255, w & 255, h >>> 24, (h >>> 16) & 255, (h >>> 8) & 255, h & 255]],
    ]);

  test('PNG', () => {
    const b = png(6000, 4000);
    assert.equal(sniffImageKind(b), 'png');
    assert.deepEqual(imageDimensions('png', b), { width: 6000, height: 4000 });
    assert.equal(imageDimensions('png', b.slice(0, 23)), null);
  });

  test('JPEG: segments are skipped until the frame header, fill bytes included', () => {
    const b = bytes(40, [
      [0, [0xff, 0xd8]],
      [2, [0xff, 0xe0, 0x00, 0x06, 1, 2, 3, 4]], // APP0 of length 6
      [10, [0xff, 0xff, 0xc2, 0x00, 0x11, 0x08, 0x0f, 0xa0, 0x17, 0x70]], // fill, SOF2 4000 x 6000
    ]);
    assert.equal(sniffImageKind(b), 'jpeg');
    assert.deepEqual(imageDimensions('jpeg', b), { width: 6000, height: 4000 });
    assert.equal(imageDimensions('jpeg', b.slice(0, 18)), null, 'frame header cut short');
  });

  test('JPEG whose frame header lies beyond the bytes read', () => {
    const b = bytes(64, [[0, [0xff, 0xd8, 0xff, 0xe1, 0xff, 0x00]]]);
    assert.equal(imageDimensions('jpeg', b), null);
  });

  test('WebP lossy, lossless and extended', () => {
    const riff = (chunk, writes) => bytes(32, [[0, 'RIFF'], [8, 'WEBP'], [12, chunk], ...writes]);
    const lossy = riff('VP8 ', [[23, [0x9d, 0x01, 0x2a, 0x00, 0xc8, 0x90, 0x01]]]);
    assert.equal(sniffImageKind(lossy), 'webp');
    // 0xc800: the two scale bits on top are not part of the width
    assert.deepEqual(imageDimensions('webp', lossy), { width: 2048, height: 400 });
    const v = (99 & 0x3fff) | ((49 & 0x3fff) << 14);
    const lossless = riff('VP8L', [[20, [0x2f, v & 255, (v >>> 8) & 255, (v >>> 16) & 255, (v >>> 24) & 255]]]);
    assert.deepEqual(imageDimensions('webp', lossless), { width: 100, height: 50 });
    const extended = riff('VP8X', [[24, [0x6f, 0x17, 0x00, 0x9f, 0x0f, 0x00]]]);
    assert.deepEqual(imageDimensions('webp', extended), { width: 6000, height: 4000 });
    assert.equal(imageDimensions('webp', riff('VP8Q', [])), null);
  });

  test('other files have no kind', () => {
    assert.equal(sniffImageKind(new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"/>')), null);
    assert.equal(sniffImageKind(new Uint8Array([0xff, 0xd8])), null);
  });
});

test('scaling keeps the longer side at most 2048 and every side at least 1', () => {
  assert.deepEqual(scaledSize(6000, 4000), { width: 2048, height: 1365 });
  assert.deepEqual(scaledSize(1000, 800), { width: 1000, height: 800 });
  assert.deepEqual(scaledSize(8192, 1), { width: 2048, height: 1 });
  assert.deepEqual(scaledSize(1, 3000), { width: 1, height: 2048 });
});
