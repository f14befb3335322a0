import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { callServer, HEADER_LOGO_PATH, headerLogoUrl } from './api.js';
import { Banner } from './banner.jsx';
import { BannerRefusal, prepareBannerImage } from './banner-image.js';
import { NARROW_SCREEN, TOUCH_SCREEN, useMediaQuery, usePolling } from './hooks.js';
import { SearchIcon } from './icons.jsx';
import { linkTarget } from './links.js';
import { ConfirmDialog, RecentPanel, Splash, Toast, Toolbar, Viewer } from './overlays.jsx';
import { isStringArray, readJson, STORAGE_KEYS, writeJson } from './storage.js';
import { applySavedOrder, buildTiles, isStoredTileList, orderKey } from './tiles.js';
import { EditList, TilePages } from './tiles-view.jsx';

const SPLASH_MAX_MS = 1500;
const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300_000;
const TOAST_MS = 4000;
const TOOLBAR_REVEAL_PX = 50;
const BOTTOM_ZONE_PX = 72;
const PANEL_SWIPE_PX = 40;
const TILE_SWIPE_PX = 30;
const TILE_SWIPE_START = 0.6; // the lower 40 percent of a tile
const CLICK_SLOP_PX = 10;
const CLICK_AFTER_SWIPE_MS = 300;

const capitalised = (text) => text.charAt(0).toUpperCase() + text.slice(1);

function cloudLabel(agentState, browserOnline) {
  return agentState !== 'offline' && browserOnline ? `Cloud ${capitalised(agentState)}` : 'Cloud Offline';
}

export function App() {
  const [splash, setSplash] = useState(true);
  const [tiles, setTiles] = useState(() => readJson(STORAGE_KEYS.apps, isStoredTileList) ?? []);
  const [deviceName, setDeviceName] = useState('');
  const [agentState, setAgentState] = useState('offline');
  const [browserOnline, setBrowserOnline] = useState(() => navigator.onLine);
  const [editing, setEditing] = useState(false);
  const [query, setQuery] = useState('');
  const [viewer, setViewer] = useState(null);
  const [recentOpen, setRecentOpen] = useState(false);
  const [openedIds, setOpenedIds] = useState(() => readJson(STORAGE_KEYS.openedIds, isStringArray) ?? []);
  const [logo, setLogo] = useState(() => ({ src: headerLogoUrl(''), shown: false }));
  const [busy, setBusy] = useState(false);
  const [toast, setToast] = useState(null);
  const [confirmingRemoval, setConfirmingRemoval] = useState(false);
  const [pointerNearTop, setPointerNearTop] = useState(false);
  const narrow = useMediaQuery(NARROW_SCREEN);
  const touchScreen = useMediaQuery(TOUCH_SCREEN);
  const scroller = useRef(null);

  // Timers and listeners start in layout effects: those run right after the first render rather
  // than after the next frame, so the splash limit and the polling count from the page's start.
  useLayoutEffect(() => {
    const timer = setTimeout(() => setSplash(false), SPLASH_MAX_MS);
    return () => clearTimeout(timer);
  }, []);

  const fetchApps = useCallback(async () => {
    const reply = await callServer('/apps');
    setSplash(false);
    if (!reply.ok) return;
    let apps;
    try {
      apps = JSON.parse(reply.text).apps;
    } catch {
      return;
    }
    if (!apps || !Array.isArray(apps.list)) return;
    const savedOrder = readJson(STORAGE_KEYS.appOrder, isStringArray);
    const next = applySavedOrder(buildTiles(apps.list), savedOrder);
    setTiles(next);
    writeJson(STORAGE_KEYS.apps, next);
    setDeviceName(typeof apps.deviceName === 'string' ? apps.deviceName : '');
  }, []);
  usePolling(fetchApps, APPS_PERIOD_MS);

  const fetchState = useCallback(async () => {
    const reply = await callServer('/state');
    if (!reply.ok) return;
    try {
      const { state } = JSON.parse(reply.text);
      if (typeof state === 'string') setAgentState(state);
    } catch {
      // keep the last state
    }
  }, []);
  usePolling(fetchState, STATE_PERIOD_MS);

  useLayoutEffect(() => {
    const online = () => setBrowserOnline(true);
    const offline = () => setBrowserOnline(false);
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    return () => {
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
    };
  }, []);

  useLayoutEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  const showToast = (message) => setToast({ message });

  const markOpened = (id) =>
    setOpenedIds((ids) => {
      if (ids.includes(id)) return ids;
      const next = [...ids, id];
      writeJson(STORAGE_KEYS.openedIds, next);
      return next;
    });

  const openTile = (tile) => {
    const target = linkTarget(tile.link, window.location.href);
    if (target.kind === 'newtab') {
      window.open(target.url, '_blank', 'noopener,noreferrer');
    } else if (target.kind === 'viewer') {
      setRecentOpen(false);
      setViewer({ id: tile.id, title: tile.title, url: target.url });
      markOpened(tile.id);
    } else {
      showToast(target.kind === 'none' ? 'This app has no address.' : 'This app’s address cannot be opened.');
    }
  };

  // Opened apps that still have an address to show, the latest first opened first.
  const recentApps = [...openedIds].reverse().flatMap((id) => {
    const tile = tiles.find((candidate) => candidate.id === id);
    const target = tile && linkTarget(tile.link, window.location.href);
    return target?.kind === 'viewer' ? [{ id, title: tile.title, url: target.url }] : [];
  });

  const dismissRecent = (app) =>
    setOpenedIds((ids) => {
      const next = ids.filter((id) => id !== app.id);
      writeJson(STORAGE_KEYS.openedIds, next);
      return next;
    });

  const goHome = () => {
    setViewer(null);
    setRecentOpen(false);
  };

  const reorder = (ids) => {
    const next = ids.map((id) => tiles.find((tile) => tile.id === id)).filter(Boolean);
    setTiles(next);
    writeJson(STORAGE_KEYS.apps, next);
    writeJson(STORAGE_KEYS.appOrder, next.map(orderKey));
  };

  const uploadBanner = async (file) => {
    setBusy(true);
    try {
      const image = await prepareBannerImage(file);
      const reply = await callServer(HEADER_LOGO_PATH, {
        method: 'POST',
        body: image,
        contentType: image.type || 'application/octet-stream',
      });
      if (!reply.ok) {
        showToast(reply.text.trim() || 'Could not update the banner image');
        return;
      }
      let digest = '';
      try {
        digest = String(JSON.parse(reply.text).sha256 ?? '');
      } catch {
        // shown without a version; the next load asks the agent again
      }
      setLogo((current) => ({ src: headerLogoUrl(digest), shown: current.shown }));
      showToast('Banner image updated');
    } catch (error) {
      showToast(error instanceof BannerRefusal ? error.message : 'Could not update the banner image');
    } finally {
      setBusy(false);
    }
  };

  const removeBanner = async () => {
    setConfirmingRemoval(false);
    setBusy(true);
    try {
      const reply = await callServer(HEADER_LOGO_PATH, { method: 'DELETE' });
      if (reply.ok) {
        setLogo({ src: null, shown: false });
        showToast('Banner image removed');
      } else {
        showToast(reply.text.trim() || 'Could not remove the banner image');
      }
    } finally {
      setBusy(false);
    }
  };
  const cancelRemoval = useCallback(() => setConfirmingRemoval(false), []);

  // Swipes: the latest state is read through a ref, so the listeners are set up once.
  const latest = useRef(null);
  latest.current = { viewer, editing, openedIds, tiles, openTile };
  const lastSwipeAt = useRef(-Infinity); // event time of the last pointer release that moved
  useLayoutEffect(() => {
    let start = null;
    const begin = (x, y, target) => {
      start = target.closest?.('[data-drag-handle]') ? null : { x, y, target };
    };
    const finish = (x, y, at) => {
      if (!start) return;
      const { x: x0, y: y0, target } = start;
      start = null;
      const dx = x - x0;
      const rise = y0 - y;
      if (Math.hypot(dx, rise) > CLICK_SLOP_PX) lastSwipeAt.current = at;
      const upward = rise > 0 && Math.abs(rise) > Math.abs(dx);
      if (!upward) return;
      const state = latest.current;
      if (y0 >= window.innerHeight - BOTTOM_ZONE_PX && rise > PANEL_SWIPE_PX) {
        setViewer(null);
        setRecentOpen(true);
        return;
      }
      const tileElement = !state.viewer && !state.editing && target.closest?.('[data-tile-id]');
      if (!tileElement || rise <= TILE_SWIPE_PX) return;
      const box = tileElement.getBoundingClientRect();
      const id = tileElement.dataset.tileId;
      if (y0 < box.top + box.height * TILE_SWIPE_START || !state.openedIds.includes(id)) return;
      const tile = state.tiles.find((candidate) => candidate.id === id);
      if (tile) state.openTile(tile);
    };
    const onPointerDown = (event) => {
      if (event.pointerType === 'touch') return;
      // The viewer's frame would take the rest of a swipe that starts below it.
      if (event.target.closest?.('.viewer-bottom-zone')) event.target.setPointerCapture(event.pointerId);
      begin(event.clientX, event.clientY, event.target);
    };
    const onPointerUp = (event) => event.pointerType !== 'touch' && finish(event.clientX, event.clientY, event.timeStamp);
    const onTouchStart = (event) => {
      const touch = event.touches.length === 1 ? event.touches[0] : null;
      if (touch) begin(touch.clientX, touch.clientY, event.target);
      else start = null;
    };
    const onTouchEnd = (event) => {
      const touch = event.changedTouches[0];
      if (touch) finish(touch.clientX, touch.clientY, event.timeStamp);
    };
    const onTouchCancel = () => (start = null);
    const onMouseMove = (event) => setPointerNearTop(event.clientY <= TOOLBAR_REVEAL_PX);
    const listeners = [
      ['pointerdown', onPointerDown],
      ['pointerup', onPointerUp],
      ['touchstart', onTouchStart],
      ['touchend', onTouchEnd],
      ['touchcancel', onTouchCancel],
      ['mousemove', onMouseMove],
    ];
    for (const [name, listener] of listeners) document.addEventListener(name, listener, { passive: true });
    return () => {
      for (const [name, listener] of listeners) document.removeEventListener(name, listener);
    };
  }, []);

  // A mouse swipe over a tile ends in a click on it, which is not a tap.
  const onTileClick = (tile, event) => {
    if (event.timeStamp - lastSwipeAt.current > CLICK_AFTER_SWIPE_MS) openTile(tile);
  };

  const needle = query.trim().toLowerCase();
  const shownTiles = needle ? tiles.filter((tile) => tile.title.toLowerCase().includes(needle)) : tiles;
  const emptyText = needle ? 'No apps match your search.' : 'There are no apps currently deployed.';

  return (
    <div class={['portal', touchScreen && 'touch', viewer && 'viewing'].filter(Boolean).join(' ')}>
      <Toolbar
        visible={touchScreen || pointerNearTop}
        withClock={!narrow}
        onHome={goHome}
        onToggleRecent={() => {
          setViewer(null);
          setRecentOpen((open) => !open);
        }}
      />
      <main class="home">
        <Banner
          deviceName={deviceName}
          cloudLabel={cloudLabel(agentState, browserOnline)}
          logo={logo}
          onLogoLoad={() => setLogo((current) => ({ ...current, shown: true }))}
          onLogoError={() => setLogo((current) => ({ ...current, shown: false }))}
          editing={editing}
          busy={busy}
          onPick={uploadBanner}
          onRemove={() => setConfirmingRemoval(true)}
        />
        <section class="apps">
          <div class="section-header">
            <h2>{editing ? 'Editing' : 'All Applications'}</h2>
            <label class="search">
              <SearchIcon size={16} />
              <input
                type="search"
                placeholder={narrow ? 'Search apps...' : 'Search...'}
                aria-label="Search apps"
                value={query}
                disabled={editing}
                onInput={(event) => setQuery(event.currentTarget.value)}
              />
            </label>
            <button type="button" class="button" onClick={() => setRecentOpen(true)}>
              Recent
            </button>
            <button
              type="button"
              class={editing ? 'button primary' : 'button'}
              onClick={() => setEditing((value) => !value)}
            >
              {editing ? 'Done' : 'Edit'}
            </button>
          </div>
          {editing ? (
            tiles.length ? (
              <EditList tiles={tiles} onReorder={reorder} />
            ) : (
              <p class="empty">There are no apps currently deployed.</p>
            )
          ) : shownTiles.length ? (
            <TilePages tiles={shownTiles} onOpen={onTileClick} scrollerRef={scroller} />
          ) : (
            <p class="empty">{emptyText}</p>
          )}
        </section>
      </main>
      <div class="bottom-zone" aria-hidden="true">
        <span class="home-indicator" />
      </div>
      {viewer && <Viewer app={{ ...viewer, close: () => setViewer(null) }} />}
      {recentOpen && (
        <RecentPanel
          apps={recentApps}
          onShow={(app) => {
            setRecentOpen(false);
            setViewer({ id: app.id, title: app.title, url: app.url });
          }}
          onDismiss={dismissRecent}
          onClose={() => setRecentOpen(false)}
        />
      )}
      {confirmingRemoval && (
        <ConfirmDialog
          title="Remove the banner image?"
          text="The banner returns to its default appearance. You can upload a new image at any time."
          confirm="Remove"
          onConfirm={removeBanner}
          onCancel={cancelRemoval}
        />
      )}
      {toast && <Toast message={toast.message} />}
      {splash && <Splash />}
    </div>
  );
}
