import { useLayoutEffect, useState } from 'preact/hooks';

export function useMediaQuery(query) {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useLayoutEffect(() => {
    const list = window.matchMedia(query);
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, [query]);
  return matches;
}

export const NARROW_SCREEN = '(max-width: 599px)';
export const TOUCH_SCREEN = '(hover: none) and (pointer: coarse)';

// Calls fn every period, first at once; a call still waiting for its answer is not doubled.
export function usePolling(fn, periodMs) {
  useLayoutEffect(() => {
    let waiting = false;
    const tick = async () => {
      if (waiting) return;
      waiting = true;
      try {
        await fn();
      } finally {
        waiting = false;
      }
    };
    tick();
    const timer = setInterval(tick, periodMs);
    return () => clearInterval(timer);
  }, [fn, periodMs]);
}
