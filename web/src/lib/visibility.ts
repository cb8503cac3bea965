// Page-wide visibility and idle state: one set of listeners per page, however
// many panels read them.
import { useSyncExternalStore } from 'react';
import { currentWindow } from './bridge';

export interface AppVisibility {
  documentVisible: boolean;
  windowFocused: boolean;
  windowMinimized: boolean;
  appVisible: boolean;
  wasMinimized: boolean;
}

const INITIAL: AppVisibility = { documentVisible: true, windowFocused: true, windowMinimized: false, appVisible: true, wasMinimized: false };

// ---- visibility store ----------------------------------------------------------

let record: AppVisibility = INITIAL;
const subscribers = new Set<() => void>();
let teardown: (() => void) | null = null;

function publish(next: Omit<AppVisibility, 'appVisible' | 'wasMinimized'>): void {
  const full: AppVisibility = {
    ...next,
    appVisible: next.documentVisible && !next.windowMinimized,
    wasMinimized: record.windowMinimized && !next.windowMinimized,
  };
  const changed = (Object.keys(full) as (keyof AppVisibility)[]).some((key) => full[key] !== record[key]);
  if (!changed) return;
  record = full;
  for (const notify of [...subscribers]) notify();
}

function install(): () => void {
  const readDocument = () =>
    publish({
      documentVisible: document.visibilityState !== 'hidden',
      windowFocused: document.hasFocus(),
      windowMinimized: record.windowMinimized,
    });
  const win = currentWindow();
  let recheck: ReturnType<typeof setTimeout> | undefined;
  let alive = true;

  // Window queries that fail leave the record as it is.
  const askWindow = () => {
    if (!win) return;
    Promise.all([win.isMinimized(), win.isFocused()])
      .then(([minimized, focused]) => {
        if (alive) publish({ documentVisible: record.documentVisible, windowFocused: !!focused, windowMinimized: !!minimized });
      })
      .catch(() => {});
  };

  const onFocusChange = (focused: boolean) => {
    if (!win) {
      readDocument();
      return;
    }
    publish({
      documentVisible: document.visibilityState !== 'hidden',
      windowFocused: focused,
      windowMinimized: !focused && record.windowMinimized,
    });
    clearTimeout(recheck);
    recheck = setTimeout(askWindow, 180);
  };
  const onFocus = () => onFocusChange(true);
  const onBlur = () => onFocusChange(false);
  const onResize = () => askWindow();

  document.addEventListener('visibilitychange', readDocument);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  if (win) window.addEventListener('resize', onResize);
  readDocument();
  askWindow();
  return () => {
    alive = false;
    clearTimeout(recheck);
    document.removeEventListener('visibilitychange', readDocument);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
    window.removeEventListener('resize', onResize);
  };
}

function subscribeVisibility(notify: () => void): () => void {
  subscribers.add(notify);
  if (subscribers.size === 1) teardown = install();
  return () => {
    subscribers.delete(notify);
    if (subscribers.size === 0) {
      teardown?.();
      teardown = null;
      record = INITIAL;
    }
  };
}

export function useAppVisibility(): AppVisibility {
  return useSyncExternalStore(
    subscribeVisibility,
    () => record,
    () => INITIAL,
  );
}

export function useDocumentVisibility(): boolean {
  return useAppVisibility().appVisible;
}

// ---- idle detector ---------------------------------------------------------------

export const IDLE_AFTER_MS = 12_000;
const ACTIVITY_GAP_MS = 250;
const ACTIVITY_EVENTS = ['keydown', 'pointerdown', 'pointermove', 'scroll', 'touchstart', 'wheel'] as const;

let idle = false;
const idleSubscribers = new Set<() => void>();
let idleTeardown: (() => void) | null = null;

function setIdle(next: boolean): void {
  if (idle === next) return;
  idle = next;
  for (const notify of [...idleSubscribers]) notify();
}

export interface IdleClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: IdleClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// The idle logic without the DOM: activity, hide and show.
export function createIdleTracker(onChange: (idle: boolean) => void, clock: IdleClock = realClock) {
  let current = false;
  let lastActivity = -Infinity;
  let timer: unknown = null;
  const set = (next: boolean) => {
    if (current !== next) {
      current = next;
      onChange(next);
    }
  };
  const arm = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = null;
      set(true);
    }, IDLE_AFTER_MS);
  };
  return {
    activity() {
      const now = clock.now();
      if (now - lastActivity < ACTIVITY_GAP_MS && !current) return;
      lastActivity = now;
      set(false);
      arm();
    },
    hidden() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      set(true);
    },
    start() {
      lastActivity = clock.now();
      arm();
    },
    stop() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      set(false);
    },
    get idle() {
      return current;
    },
  };
}

// The engine sends pointer moves of its own when the page changes under a
// resting pointer (a console that follows a game's output); only a pointer
// that has moved is the user's activity.
export function createPointerFilter(): (event: { type: string; screenX?: number; screenY?: number }) => boolean {
  let last: { x: number; y: number } | null = null;
  return (event) => {
    if (event.type !== 'pointermove') return true;
    const here = { x: event.screenX ?? 0, y: event.screenY ?? 0 };
    const moved = last === null || last.x !== here.x || last.y !== here.y;
    last = here;
    return moved;
  };
}

function installIdle(): () => void {
  const tracker = createIdleTracker(setIdle);
  const moved = createPointerFilter();
  const onActivity = (event: Event) => {
    if (moved(event as PointerEvent)) tracker.activity();
  };
  const onVisibility = () => (document.visibilityState === 'hidden' ? tracker.hidden() : tracker.activity());
  for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActivity, { passive: true });
  document.addEventListener('visibilitychange', onVisibility);
  tracker.start();
  if (document.visibilityState === 'hidden') tracker.hidden();
  return () => {
    for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onActivity);
    document.removeEventListener('visibilitychange', onVisibility);
    tracker.stop();
  };
}

function subscribeIdle(notify: () => void): () => void {
  idleSubscribers.add(notify);
  if (idleSubscribers.size === 1) idleTeardown = installIdle();
  return () => {
    idleSubscribers.delete(notify);
    if (idleSubscribers.size === 0) {
      idleTeardown?.();
      idleTeardown = null;
      idle = false;
    }
  };
}

export function useAppIdle(): boolean {
  return useSyncExternalStore(
    subscribeIdle,
    () => idle,
    () => false,
  );
}

// ---- reduced motion ----------------------------------------------------------------

function subscribeReducedMotion(notify: () => void): () => void {
  const query = window.matchMedia?.('(prefers-reduced-motion: reduce)');
  query?.addEventListener?.('change', notify);
  return () => query?.removeEventListener?.('change', notify);
}

export function usePrefersReducedMotion(): boolean {
  return useSyncExternalStore(
    subscribeReducedMotion,
    () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false,
    () => false,
  );
}
