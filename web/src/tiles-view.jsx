import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { AppIcon, HandleIcon } from './icons.jsx';
import { pagesOf } from './tiles.js';

function TileIcon({ tile }) {
  const [broken, setBroken] = useState(false);
  useLayoutEffect(() => setBroken(false), [tile.icon]);
  return (
    <span class="tile-icon" style={{ background: tile.color }}>
      {tile.icon && !broken ? (
        <img src={`data:image/png;base64,${tile.icon}`} alt="" onError={() => setBroken(true)} />
      ) : (
        <AppIcon size={22} />
      )}
    </span>
  );
}

// Icon on its colour, title and the word "Application": a tile on the home screen and a row in edit mode.
const TileFace = ({ tile }) => (
  <>
    <TileIcon tile={tile} />
    <span class="tile-text">
      <span class="tile-title">{tile.title}</span>
      <span class="tile-kind">Application</span>
    </span>
  </>
);

function Tile({ tile, onOpen }) {
  return (
    <button type="button" class="tile" data-tile-id={tile.id} onClick={(event) => onOpen(tile, event)}>
      <TileFace tile={tile} />
    </button>
  );
}

// Pages of 3 columns by 8 rows, each filled column by column, side by side in a snapping scroller.
export function TilePages({ tiles, onOpen, scrollerRef }) {
  const pages = pagesOf(tiles);
  const [current, setCurrent] = useState(0);
  const onScroll = (event) => {
    const scroller = event.currentTarget;
    setCurrent(Math.round(scroller.scrollLeft / Math.max(1, scroller.clientWidth)));
  };
  const showPage = (index) => {
    const scroller = scrollerRef.current;
    scroller.scrollTo({ left: index * scroller.clientWidth, behavior: 'smooth' });
  };
  return (
    <>
      <div class="pages" ref={scrollerRef} onScroll={onScroll}>
        {pages.map((page, index) => (
          <div class="page" key={index} data-page={index}>
            {page.map((tile) => (
              <Tile key={tile.id} tile={tile} onOpen={onOpen} />
            ))}
          </div>
        ))}
      </div>
      {pages.length > 1 && (
        <div class="page-dots">
          {pages.map((_, index) => (
            <button
              type="button"
              key={index}
              class={index === current ? 'dot current' : 'dot'}
              aria-label={`Page ${index + 1}`}
              aria-current={index === current ? 'page' : undefined}
              onClick={() => showPage(index)}
            />
          ))}
        </div>
      )}
    </>
  );
}

const DRAG_SLOP_PX = 5;
const TOUCH_HOLD_MS = 200;

// Edit mode: a list whose rows move by their handles. A mouse or pen drag starts after 5 px of
// movement; a touch drag after the finger rested 200 ms within 5 px.
export function EditList({ tiles, onReorder }) {
  const [drag, setDragState] = useState(null); // { id, ids } while a row is being moved
  const dragRef = useRef(null);
  const press = useRef(null);
  const rows = useRef(new Map());
  const byId = new Map(tiles.map((tile) => [tile.id, tile]));
  const shown = drag ? drag.ids.filter((id) => byId.has(id)).map((id) => byId.get(id)) : tiles;

  const setDrag = (value) => {
    dragRef.current = value;
    setDragState(value);
  };
  const release = () => {
    if (press.current) clearTimeout(press.current.timer);
    press.current = null;
  };
  useLayoutEffect(() => release, []);

  const startDrag = (id) => {
    press.current.active = true;
    setDrag({ id, ids: tiles.map((tile) => tile.id) });
  };

  const moveTo = (clientY) => {
    const current = dragRef.current;
    const others = current.ids.filter((id) => id !== current.id);
    const before = others.filter((id) => {
      const box = rows.current.get(id)?.getBoundingClientRect();
      return box && box.top + box.height / 2 < clientY;
    }).length;
    const ids = [...others.slice(0, before), current.id, ...others.slice(before)];
    if (ids.some((id, i) => id !== current.ids[i])) setDrag({ ...current, ids });
  };

  const onPointerDown = (event, id) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    release();
    press.current = { id, x: event.clientX, y: event.clientY, active: false, timer: null };
    if (event.pointerType === 'touch') {
      press.current.timer = setTimeout(() => startDrag(id), TOUCH_HOLD_MS);
    }
  };
  const onPointerMove = (event) => {
    const held = press.current;
    if (!held) return;
    if (!held.active) {
      const moved = Math.hypot(event.clientX - held.x, event.clientY - held.y) > DRAG_SLOP_PX;
      if (!moved) return;
      if (event.pointerType === 'touch') {
        release();
        return;
      }
      startDrag(held.id);
    }
    moveTo(event.clientY);
  };
  const onPointerUp = () => {
    const moved = dragRef.current;
    release();
    setDrag(null);
    if (moved) onReorder(moved.ids.filter((id) => byId.has(id)));
  };
  const onPointerCancel = () => {
    release();
    setDrag(null);
  };

  return (
    <div class="edit-view">
      <p class="edit-hint">Drag the handle to reorder apps. Order is saved automatically.</p>
      <ul class="edit-list">
        {shown.map((tile) => (
          <li
            key={tile.id}
            class={drag?.id === tile.id ? 'edit-row dragging' : 'edit-row'}
            data-edit-id={tile.id}
            ref={(element) => (element ? rows.current.set(tile.id, element) : rows.current.delete(tile.id))}
          >
            <span
              class="drag-handle"
              data-drag-handle
              role="button"
              aria-label={`Move ${tile.title}`}
              onPointerDown={(event) => onPointerDown(event, tile.id)}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={onPointerCancel}
            >
              <HandleIcon />
            </span>
            <TileFace tile={tile} />
          </li>
        ))}
      </ul>
    </div>
  );
}
