// Local storage of the portal. Every read tolerates a missing, blocked or garbled store: a value
// that is not valid JSON, or not of the expected shape, reads as absent.

export const STORAGE_KEYS = {
  apiUrl: 'core_api_url',
  authToken: 'auth_token',
  apps: 'plovane_apps',
  openedIds: 'plovane_opened_ids',
  appOrder: 'plovane_app_order',
};

export function readText(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function readJson(key, isExpectedShape) {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    const value = JSON.parse(text);
    return isExpectedShape(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function writeJson(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or disabled store only costs the remembered state, never the page.
  }
}

export const isStringArray = (value) =>
  Array.isArray(value) && value.every((item) => typeof item === 'string');
