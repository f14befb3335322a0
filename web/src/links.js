// Where a tile's link leads. Links come from container labels, so only http, https and relative
// addresses are ever opened; any other scheme (javascript:, data:, file:, ...) is refused.

const NEW_TAB_MARK = 'newtab=1';

function safeAddress(raw, baseHref) {
  if (typeof raw !== 'string' || raw.trim() === '') return null;
  let url;
  try {
    url = new URL(raw, baseHref);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

// { kind: 'newtab' | 'viewer', url } for a link that opens, { kind: 'none' } for an app without an
// address, { kind: 'refused' } for an address that must not be opened.
export function linkTarget(link, baseHref) {
  const text = typeof link === 'string' ? link : '';
  const pieces = text.split(';');
  if (pieces[0] === NEW_TAB_MARK) {
    if ((pieces[1] ?? '').trim() === '') return { kind: 'none' };
    const url = safeAddress(pieces[1], baseHref);
    return url ? { kind: 'newtab', url } : { kind: 'refused' };
  }
  if (text.trim() === '' || text === 'none') return { kind: 'none' };
  const url = safeAddress(text, baseHref);
  return url ? { kind: 'viewer', url } : { kind: 'refused' };
}
