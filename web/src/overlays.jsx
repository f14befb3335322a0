import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { CloseIcon, HomeIcon, RecentIcon } from './icons.jsx';

export const Splash = () => (
  <div class="splash" role="status" aria-label="Loading">
    <div class="splash-brand">plovane os</div>
    <div class="spinner" />
  </div>
);

export function Viewer({ app }) {
  return (
    <div class="viewer" role="dialog" aria-label={app.title}>
      <div class="viewer-bar">
        <span class="viewer-address" title={app.url}>
          {app.url}
        </span>
        <button type="button" class="icon-button" aria-label="Close" onClick={app.close}>
          <CloseIcon />
        </button>
      </div>
      <iframe class="viewer-frame" src={app.url} title={app.title} />
      <div class="viewer-bottom-zone" aria-hidden="true">
        <span class="home-indicator" />
      </div>
    </div>
  );
}

export function RecentPanel({ apps, onShow, onDismiss, onClose }) {
  return (
    <div
      class="recent-panel"
      role="dialog"
      aria-label="Recent Apps"
      onClick={(event) => event.target === event.currentTarget && onClose()}
    >
      <h2>Recent Apps</h2>
      {apps.length === 0 ? (
        <p class="recent-empty">No open apps</p>
      ) : (
        <ul class="recent-list">
          {apps.map((app) => (
            <li class="recent-card" key={app.id} data-recent-id={app.id}>
              <button type="button" class="recent-show" onClick={() => onShow(app)}>
                <span class="recent-title">{app.title}</span>
                <span class="recent-preview">
                  <iframe src={app.url} title={app.title} tabIndex={-1} loading="lazy" />
                </span>
              </button>
              <button
                type="button"
                class="icon-button recent-dismiss"
                aria-label={`Dismiss ${app.title}`}
                onClick={() => onDismiss(app)}
              >
                <CloseIcon size={16} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const SYDNEY_CLOCK = new Intl.DateTimeFormat('en-AU', {
  timeZone: 'Australia/Sydney',
  weekday: 'short',
  day: 'numeric',
  month: 'short',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

export function sydneyTime(date) {
  const part = Object.fromEntries(SYDNEY_CLOCK.formatToParts(date).map((p) => [p.type, p.value]));
  return `${part.weekday} ${part.day} ${part.month} ${part.hour}:${part.minute}`;
}

function Clock() {
  const [now, setNow] = useState(() => new Date());
  useLayoutEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <time class="clock" dateTime={now.toISOString()}>
      {sydneyTime(now)}
    </time>
  );
}

export function Toolbar({ visible, withClock, onHome, onToggleRecent }) {
  return (
    <div class={visible ? 'toolbar shown' : 'toolbar'} aria-hidden={visible ? undefined : 'true'}>
      <button type="button" class="icon-button" aria-label="Home" onClick={onHome} tabIndex={visible ? 0 : -1}>
        <HomeIcon />
      </button>
      <button
        type="button"
        class="icon-button"
        aria-label="Recent apps"
        onClick={onToggleRecent}
        tabIndex={visible ? 0 : -1}
      >
        <RecentIcon />
      </button>
      {withClock && <Clock />}
    </div>
  );
}

export function ConfirmDialog({ title, text, confirm, onConfirm, onCancel }) {
  const cancelButton = useRef(null);
  useLayoutEffect(() => {
    cancelButton.current?.focus();
    const onKey = (event) => event.key === 'Escape' && onCancel();
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <div class="dialog-backdrop" onClick={(event) => event.target === event.currentTarget && onCancel()}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="dialog-title">
        <h2 id="dialog-title">{title}</h2>
        <p>{text}</p>
        <div class="dialog-buttons">
          <button type="button" class="button danger" onClick={onConfirm}>
            {confirm}
          </button>
          <button type="button" class="button" ref={cancelButton} onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

export const Toast = ({ message }) => (
  <div class="toast" role="status">
    {message}
  </div>
);
