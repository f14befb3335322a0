import { useRef } from 'preact/hooks';
import { ImageIcon } from './icons.jsx';

// The device's banner: the uploaded logo behind the device name, the brand and the cloud badge.
// logo: { src, shown } where src is null when there is none to load.
export function Banner({ deviceName, cloudLabel, logo, onLogoLoad, onLogoError, editing, busy, onPick, onRemove }) {
  const picker = useRef(null);
  const pick = (event) => {
    const file = event.currentTarget.files?.[0];
    event.currentTarget.value = '';
    if (file) onPick(file);
  };
  return (
    <header class={logo.shown ? 'banner with-image' : 'banner'}>
      {logo.src && (
        <img
          class="banner-image"
          src={logo.src}
          alt=""
          hidden={!logo.shown}
          onLoad={onLogoLoad}
          onError={onLogoError}
        />
      )}
      <div class="banner-text">
        <span class="banner-heading">Device</span>
        <h1 class="device-name">{deviceName || 'Plovane'}</h1>
        <span class="brand">plovane os</span>
      </div>
      <span class="cloud-badge">
        <img src="/cloud-icon.png" alt="" width="16" height="16" />
        {cloudLabel}
      </span>
      {editing && (
        <div class="banner-actions">
          <input
            ref={picker}
            type="file"
            accept="image/png,image/jpeg,image/webp"
            hidden
            onChange={pick}
            data-banner-picker
          />
          <button type="button" class="button on-banner" disabled={busy} onClick={() => picker.current.click()}>
            <ImageIcon size={16} />
            {busy ? 'Working…' : logo.shown ? 'Change banner image' : 'Add banner image'}
          </button>
          {logo.shown && (
            <button type="button" class="button on-banner" disabled={busy} onClick={onRemove}>
              Remove
            </button>
          )}
        </div>
      )}
    </header>
  );
}
