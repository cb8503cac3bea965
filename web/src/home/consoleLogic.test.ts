import { describe, expect, it } from 'vitest';
import type { LaunchLogSession, LaunchStatus } from '../lib/records';
import { chipTone, chooseSelection, currentSessionId, sessionCount, statusChip, visibleRange } from './consoleLogic';

const session = (id: string, profile: string, status = 'exited'): LaunchLogSession => ({
  id,
  profile_id: profile,
  display_name: id,
  game_version: '1.21',
  loader_id: 'fabric',
  started_at_ms: 0,
  finished_at_ms: null,
  status,
  exit_code: null,
  log_path: '',
  size_bytes: 0,
});
const sessions = [session('s3', 'b'), session('s2', 'a'), session('s1', 'a')];

describe('chooseSelection', () => {
  it.each([
    [
      { current: 's1', pickedByUser: true, preferred: 's3', profileId: 'a' },
      { selection: 's1', pickedByUser: true },
    ],
    [
      { current: 'gone', pickedByUser: true, preferred: null, profileId: 'a' },
      { selection: 's2', pickedByUser: false },
    ],
    [
      { current: 's1', pickedByUser: false, preferred: 's3', profileId: 'a' },
      { selection: 's3', pickedByUser: false },
    ],
    [
      { current: 's1', pickedByUser: false, preferred: 'nope', profileId: 'a' },
      { selection: 's1', pickedByUser: false },
    ],
    [
      { current: null, pickedByUser: false, preferred: null, profileId: 'b' },
      { selection: 's3', pickedByUser: false },
    ],
    [
      { current: null, pickedByUser: false, preferred: null, profileId: 'zzz' },
      { selection: null, pickedByUser: false },
    ],
  ])('%j', (o, expected) => {
    expect(chooseSelection({ sessions, ...o })).toEqual(expected);
  });
});

describe('status chip and counts', () => {
  const status = (over: Partial<LaunchStatus>): LaunchStatus => ({
    active: true,
    profile_id: 'a',
    display_name: 'A',
    log_id: 's2',
    phase: 'preparing',
    progress: 0,
    step: null,
    downloaded_bytes: 0,
    total_bytes: null,
    pid: null,
    error: null,
    notice: null,
    error_detail: null,
    sign_in_required: false,
    ...over,
  });
  it.each([
    [status({}), 'Loading'],
    [status({ phase: 'downloading' }), null],
    [status({ phase: 'waiting_for_window' }), 'waiting for window'],
    [status({ log_id: 'other' }), 'exited'],
    [null, 'exited'],
    // The game is up: the launch says so before the session list does.
    [status({ active: false, phase: 'running', pid: 7 }), 'running'],
    [status({ active: false, phase: 'exited', pid: null }), 'exited'],
  ])('%j -> %s', (s, chip) => {
    expect(statusChip(s, session('s2', 'a'), 's2')).toBe(chip);
  });
  it('says idle without a selection and counts sessions', () => {
    expect(statusChip(null, null, null)).toBe('idle');
    expect([sessionCount(0), sessionCount(1), sessionCount(2)]).toEqual(['0 sessions', '1 session', '2 sessions']);
  });
  it('draws four cards beyond each edge', () => {
    expect(visibleRange(0, 500, 100)).toEqual({ first: 0, last: 7 });
    expect(visibleRange(1360, 500, 100)).toEqual({ first: 6, last: 17 });
    expect(visibleRange(0, 500, 2)).toEqual({ first: 0, last: 1 });
    expect(visibleRange(0, 500, 0)).toEqual({ first: 0, last: -1 });
  });
});

describe('archive marks and chip colours', () => {
  it('marks one session "Current": the active profile\'s newest that is not the live one', () => {
    expect(currentSessionId(sessions, 'a', null)).toBe('s2');
    expect(currentSessionId(sessions, 'a', 's2')).toBeNull();
    expect(currentSessionId(sessions, 'c', null)).toBeNull();
    expect(currentSessionId(sessions, null, null)).toBeNull();
  });

  it.each([
    ['failed', 'failed'],
    ['crashed', 'failed'],
    ['interrupted', 'interrupted'],
    ['exited', 'ended'],
    ['idle', 'ended'],
    ['running', 'live'],
    ['starting', 'live'],
  ])('%s is shown as %s', (chip, tone) => {
    expect(chipTone(chip)).toBe(tone);
  });
});
