// What the start splash shows and decides for each updater status.
import type { UpdaterStatus } from '../lib/records';

export type SplashTone = 'loading' | 'success' | 'error';

export function splashDisplay(status: UpdaterStatus | null): { title: string; subtitle: string; tone: SplashTone } {
  // No updater (or no network for it): nothing is downloading, the launcher is starting.
  if (!status || !status.configured || status.phase === 'unconfigured' || status.phase === 'offline') {
    return { title: 'Starting Up', subtitle: 'Initializing app dependencies...', tone: 'loading' };
  }
  switch (status.phase) {
    case 'up_to_date':
      return { title: 'Ready to Launch', subtitle: "You're running the latest version.", tone: 'success' };
    case 'error':
      return { title: 'Update Failed', subtitle: status.error || 'Unable to complete update.', tone: 'error' };
    case 'installing':
      return { title: 'Installing Update', subtitle: status.step || 'Applying latest improvements...', tone: 'loading' };
    default:
      return { title: 'Downloading Update', subtitle: status.step || 'Fetching launcher files...', tone: 'loading' };
  }
}

export type SplashDecision = { kind: 'close'; extraMs: number } | { kind: 'offer-skip' } | { kind: 'continue'; idleCount: number };

export function splashDecision(status: UpdaterStatus, idleCount: number): SplashDecision {
  if (!status.configured || status.phase === 'offline' || status.phase === 'unconfigured') return { kind: 'close', extraMs: 180 };
  if (status.phase === 'up_to_date') return { kind: 'close', extraMs: 500 };
  // A verified update that waits for the game or a job: the launcher stays usable.
  if (status.phase === 'waiting') return { kind: 'close', extraMs: 500 };
  if (status.phase === 'error') return { kind: 'offer-skip' };
  if (status.phase === 'idle') {
    const count = idleCount + 1;
    return count >= 3 ? { kind: 'close', extraMs: 220 } : { kind: 'continue', idleCount: count };
  }
  return { kind: 'continue', idleCount: 0 };
}

export const SPLASH_MIN_MS = 900;

// The splash is on screen for at least the minimum, counted from when it was
// first on screen: the document draws its own splash at the page's first
// paint, long before the script has loaded; before any paint, from now.
export function splashShownAt(paints: readonly { name: string; startTime: number }[], now: number): number {
  const painted = paints.filter((p) => p.name === 'first-paint' || p.name === 'first-contentful-paint').map((p) => p.startTime);
  return Math.min(now, ...painted);
}

export function closeDelay(sinceShownMs: number, extraMs: number): number {
  return Math.max(0, SPLASH_MIN_MS - sinceShownMs) + extraMs;
}
