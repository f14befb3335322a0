// Tiles of the home screen, built from the agent's app list.

export const TILE_PALETTE = [
  '#94a3b8', '#64748b', '#475569', '#6b7280', '#9ca3af', '#a8a8b0',
  '#6366f1', '#7c3aed', '#a78bfa', '#c084fc', '#34d399', '#6ee7b7',
  '#fbbf24', '#f59e0b', '#ef4444', '#f87171', '#60a5fa', '#3b82f6',
  '#2563eb', '#1d4ed8', '#0ea5e9', '#06b6d4', '#14b8a6', '#10b981',
];

export const TILES_PER_PAGE = 24;

const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

// The icon label is base64 PNG data; anything else (or "none") gets the generic icon.
function iconData(appIcon) {
  if (typeof appIcon !== 'string' || appIcon === 'none') return null;
  const compact = appIcon.replace(/\s+/g, '');
  return BASE64.test(compact) ? compact : null;
}

// Visible apps only; ids, fallback titles and colours count positions among the visible apps.
export function buildTiles(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((app) => app !== null && typeof app === 'object' && app.isVisible !== false)
    .map((app, position) => ({
      id: `api-${position}`,
      title: typeof app.name === 'string' && app.name !== '' ? app.name : `App #${position + 1}`,
      link: typeof app.appUrl === 'string' ? app.appUrl : '',
      icon: iconData(app.appIcon),
      color: TILE_PALETTE[position % TILE_PALETTE.length],
    }));
}

export const orderKey = (tile) => `${tile.title}::${tile.link}`;

// Tiles named in the saved order come first, in that order; the rest follow in the agent's order.
// Saved names of apps that are gone are skipped.
export function applySavedOrder(tiles, savedOrder) {
  const remaining = [...tiles];
  const ordered = [];
  for (const key of savedOrder ?? []) {
    const index = remaining.findIndex((tile) => orderKey(tile) === key);
    if (index >= 0) ordered.push(...remaining.splice(index, 1));
  }
  return [...ordered, ...remaining];
}

export const isStoredTileList = (value) =>
  Array.isArray(value) &&
  value.every(
    (tile) =>
      tile !== null &&
      typeof tile === 'object' &&
      ['id', 'title', 'link', 'color'].every((field) => typeof tile[field] === 'string') &&
      (tile.icon === null || (typeof tile.icon === 'string' && BASE64.test(tile.icon))),
  );

export function pagesOf(tiles) {
  const pages = [];
  for (let start = 0; start < tiles.length; start += TILES_PER_PAGE) {
    pages.push(tiles.slice(start, start + TILES_PER_PAGE));
  }
  return pages;
}
