import { describe, expect, it } from 'vitest';
import {
  activityPollDelay,
  backOff,
  catalogPollDelay,
  consoleContentDelay,
  consoleListDelay,
  consoleStatusDelay,
  installPollDelay,
  launchPollDelay,
  loginPollDelay,
  networkPollDelay,
  splashPollDelay,
} from './intervals';

describe('poll delays', () => {
  it.each([
    [true, false, 20_000],
    [true, true, 60_000],
    [false, false, 60_000],
  ])('network visible=%s idle=%s -> %i', (visible, idle, ms) => {
    expect(networkPollDelay(visible, idle)).toBe(ms);
  });

  it.each([
    [true, true, 850],
    [false, true, 2200],
    [true, false, 3000],
    [false, false, 3000],
  ])('launch visible=%s polling=%s -> %i', (visible, polling, ms) => {
    expect(launchPollDelay(visible, polling)).toBe(ms);
  });

  it.each([
    [{ busy: true, visible: false, idle: true }, 1200],
    [{ busy: false, visible: true, idle: false }, 15_000],
    [{ busy: false, visible: true, idle: true }, 60_000],
    [{ busy: false, visible: false, idle: true }, 45_000],
  ])('activity %j -> %i', (state, ms) => {
    expect(activityPollDelay(state)).toBe(ms);
  });

  it.each([
    [{ activeOrOpen: true, idle: false, pollingEnabled: true }, 1300],
    [{ activeOrOpen: true, idle: false, pollingEnabled: false }, 5000],
    [{ activeOrOpen: false, idle: true, pollingEnabled: true }, 45_000],
    [{ activeOrOpen: false, idle: false, pollingEnabled: false }, 12_000],
  ])('console status %j -> %i', (state, ms) => {
    expect(consoleStatusDelay(state)).toBe(ms);
  });

  it.each([
    [{ activeOrLive: true, idle: true, pollingEnabled: true }, 2400],
    [{ activeOrLive: true, idle: false, pollingEnabled: false }, 5000],
    [{ activeOrLive: false, idle: false, pollingEnabled: true }, 15_000],
    [{ activeOrLive: false, idle: true, pollingEnabled: true }, 45_000],
  ])('console list %j -> %i', (state, ms) => {
    expect(consoleListDelay(state)).toBe(ms);
  });

  it('uses the visible and hidden pairs of the simple polls', () => {
    expect([consoleContentDelay(true, true), consoleContentDelay(false, true), consoleContentDelay(true, false)]).toEqual([1200, 3600, 5000]);
    expect([splashPollDelay(true), splashPollDelay(false)]).toEqual([500, 1800]);
    expect([loginPollDelay(true), loginPollDelay(false)]).toEqual([700, 1800]);
    expect([catalogPollDelay(true), catalogPollDelay(false)]).toEqual([1800, 8000]);
    expect([installPollDelay(true), installPollDelay(false)]).toEqual([1200, 4000]);
  });
});

describe('backOff', () => {
  it('doubles the delay while answers stay the same, up to four times the base, and goes back on a change', () => {
    let delay = backOff(null, false, 1300);
    const seen = [delay];
    for (let i = 0; i < 4; i += 1) seen.push((delay = backOff(delay, false, 1300)));
    expect(seen).toEqual([1300, 2600, 5200, 5200, 5200]);
    expect(backOff(delay, true, 1300)).toBe(1300);
    // A larger base (the window went idle) is never undercut.
    expect(backOff(1300, false, 45_000)).toBe(45_000);
  });
});
