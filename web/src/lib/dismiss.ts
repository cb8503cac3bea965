// A panel opened from a button closes on a press outside it and on Escape.
import { useEffect, useRef, type RefObject } from 'react';

type Listener = (event: Event) => void;
export interface DismissSource {
  addEventListener(type: string, listener: Listener): void;
  removeEventListener(type: string, listener: Listener): void;
}

// Listens on `source` (the window) and answers the function that stops.
export function watchDismiss(source: DismissSource, inside: (target: EventTarget | null) => boolean, close: () => void): () => void {
  const onDown: Listener = (event) => {
    if (!inside(event.target)) close();
  };
  const onKey: Listener = (event) => {
    if ((event as KeyboardEvent).key === 'Escape') close();
  };
  source.addEventListener('pointerdown', onDown);
  source.addEventListener('keydown', onKey);
  return () => {
    source.removeEventListener('pointerdown', onDown);
    source.removeEventListener('keydown', onKey);
  };
}

// While `open`, a press outside `rootRef`'s element or Escape calls `close`.
export function useDismiss(open: boolean, rootRef: RefObject<HTMLElement | null>, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    return watchDismiss(
      window,
      (target) => !!rootRef.current?.contains(target as Node),
      () => latest.current(),
    );
  }, [open, rootRef]);
}
