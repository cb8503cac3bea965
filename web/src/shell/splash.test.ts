import { describe, expect, it } from 'vitest';
import type { UpdaterStatus } from '../lib/records';
import { closeDelay, splashDecision, splashDisplay, splashShownAt } from './splash';

const status = (over: Partial<UpdaterStatus>): UpdaterStatus => ({
  configured: true,
  phase: 'idle',
  progress: 0,
  step: null,
  error: null,
  current_version: '1.6.2',
  downloaded_bytes: 0,
  total_bytes: null,
  ...over,
});

describe('splash decisions', () => {
  it.each([
    [status({ configured: false, phase: 'checking' }), { kind: 'close', extraMs: 180 }],
    [status({ phase: 'offline' }), { kind: 'close', extraMs: 180 }],
    [status({ phase: 'unconfigured' }), { kind: 'close', extraMs: 180 }],
    [status({ phase: 'up_to_date' }), { kind: 'close', extraMs: 500 }],
    [status({ phase: 'waiting' }), { kind: 'close', extraMs: 500 }],
    [status({ phase: 'error' }), { kind: 'offer-skip' }],
    [status({ phase: 'downloading' }), { kind: 'continue', idleCount: 0 }],
  ])('%j', (s, decision) => {
    expect(splashDecision(s, 0)).toEqual(decision);
  });

  it('closes on the third idle answer in a row only', () => {
    const run = (phases: string[]) => {
      let count = 0;
      for (const phase of phases) {
        const d = splashDecision(status({ phase }), count);
        if (d.kind === 'close') return true;
        if (d.kind === 'continue') count = d.idleCount;
      }
      return false;
    };
    expect(run(['idle', 'idle', 'idle'])).toBe(true);
    expect(run(['idle', 'checking', 'idle', 'idle'])).toBe(false);
  });

  it('stays up at least 900 ms', () => {
    expect(closeDelay(0, 180)).toBe(1080);
    expect(closeDelay(1000, 500)).toBe(500);
  });

  // The document's own splash is on screen from the page's first paint; the
  // script mounts about a second later.
  it.each<[string, { name: string; startTime: number }[], number, number]>([
    ['painted at 120 ms, script at 1100 ms', [{ name: 'first-contentful-paint', startTime: 120 }], 1100, 120],
    [
      'the earlier of both paint entries',
      [
        { name: 'first-contentful-paint', startTime: 150 },
        { name: 'first-paint', startTime: 140 },
      ],
      900,
      140,
    ],
    ['nothing painted yet', [], 300, 300],
    ['other entries only', [{ name: 'something-else', startTime: 10 }], 300, 300],
  ])('counts the minimum from the first paint: %s', (_name, paints, now, shownAt) => {
    expect(splashShownAt(paints, now)).toBe(shownAt);
  });

  it('closes 180 ms after an unconfigured answer once the page has been on screen 900 ms', () => {
    const shownAt = splashShownAt([{ name: 'first-contentful-paint', startTime: 120 }], 1100);
    expect(closeDelay(1150 - shownAt, 180)).toBe(180);
    expect(closeDelay(600 - shownAt, 180)).toBe(420 + 180);
  });

  it.each([
    [null, 'Starting Up', 'Initializing app dependencies...'],
    [status({ phase: 'error', error: '' }), 'Update Failed', 'Unable to complete update.'],
    [status({ phase: 'error', error: 'signature mismatch' }), 'Update Failed', 'signature mismatch'],
    [status({ phase: 'installing' }), 'Installing Update', 'Applying latest improvements...'],
    [status({ phase: 'downloading', step: 'Downloading 2 of 3' }), 'Downloading Update', 'Downloading 2 of 3'],
    [status({ phase: 'checking' }), 'Downloading Update', 'Fetching launcher files...'],
  ])('display of %j', (s, title, subtitle) => {
    expect(splashDisplay(s)).toMatchObject({ title, subtitle });
  });
});

describe('splash display without an updater', () => {
  it.each<[string, UpdaterStatus | null, string]>([
    ['no answer yet', null, 'Starting Up'],
    ['updater not configured', status({ configured: false, phase: 'unconfigured', step: 'Updater not configured' }), 'Starting Up'],
    ['offline', status({ phase: 'offline', step: 'Offline' }), 'Starting Up'],
    ['a download', status({ phase: 'downloading', step: 'Fetching 1.6.3' }), 'Downloading Update'],
    ['installing', status({ phase: 'installing' }), 'Installing Update'],
  ])('%s', (_name, s, title) => {
    expect(splashDisplay(s).title).toBe(title);
  });
});
