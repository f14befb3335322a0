// Calls to the agent's portal server. Every call yields the reply's text, whether it succeeded or
// not: a refusal's plain text is what the user gets to read.
import { readText, STORAGE_KEYS } from './storage.js';

const CALL_TIMEOUT_MS = 60_000;

export function apiBase() {
  return (readText(STORAGE_KEYS.apiUrl) ?? '').replace(/\/+$/, '');
}

// { ok, status, text }; a call that got no reply (network down, time-out) has status 0 and no text.
export async function callServer(path, { method = 'GET', body, contentType } = {}) {
  const headers = { Accept: 'application/json', 'Content-Type': contentType ?? 'application/json' };
  const token = readText(STORAGE_KEYS.authToken);
  if (token) headers.Authorization = `Bearer ${token}`;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CALL_TIMEOUT_MS);
  try {
    const reply = await fetch(apiBase() + path, { method, headers, body, signal: abort.signal });
    return { ok: reply.ok, status: reply.status, text: await reply.text() };
  } catch {
    return { ok: false, status: 0, text: '' };
  } finally {
    clearTimeout(timer);
  }
}

export const HEADER_LOGO_PATH = '/device-assets/header-logo';

export function headerLogoUrl(version) {
  return apiBase() + HEADER_LOGO_PATH + (version ? `?v=${encodeURIComponent(version)}` : '');
}
