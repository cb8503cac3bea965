import { describe, expect, it } from 'vitest';
import { derivePlay, launchNotice, launchPollOutcome, profileCardTexts, statusLine, type PlayState } from './playPanel';
import type { InstalledVersion, LaunchStatus } from '../lib/records';

const status = (over: Partial<LaunchStatus>): LaunchStatus => ({
  active: false,
  profile_id: null,
  display_name: null,
  log_id: null,
  phase: 'idle',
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
const base: PlayState = { loading: false, launching: false, launchedFlash: false, hovered: false, status: null };

describe('derivePlay', () => {
  it.each<[string, Partial<PlayState>, Partial<ReturnType<typeof derivePlay>>]>([
    ['nothing running', {}, { buttonState: 'idle', disabled: false, progress: 0, indicator: 'idle', statusWord: 'Idle', pollNeeded: false }],
    ['loading', { loading: true }, { disabled: true }],
    // A failure says so at the top and by its dot, not "Idle" in grey.
    ['a launch that failed', { failed: true }, { buttonState: 'idle', disabled: false, indicator: 'failed', statusWord: 'Failed' }],
    ['a failure, then the game runs', { failed: true, status: status({ active: false, phase: 'running', pid: 7 }) }, { indicator: 'live', statusWord: 'Live' }],
    [
      'just clicked',
      { launching: true },
      { buttonState: 'launching', disabled: true, progress: 0.06, indicator: 'launching', statusWord: 'Launching', pollNeeded: true },
    ],
    // A launch that prepares (signs in, downloads) can be stopped: no game starts then.
    [
      'downloading',
      { status: status({ active: true, phase: 'downloading', progress: 0.4 }) },
      { buttonState: 'launching', progress: 0.4, disabled: false, stoppable: true, statusWord: 'Launching' },
    ],
    [
      'signing in, hovered',
      { launching: true, hovered: true, status: status({ active: true, phase: 'preparing', step: 'Signing in to Microsoft', progress: 0.02 }) },
      { buttonState: 'stop', stoppable: true, disabled: false, indicator: 'stop' },
    ],
    [
      'the start not answered yet',
      { launching: true, startPending: true, hovered: true, status: status({ active: true, phase: 'preparing' }) },
      { buttonState: 'launching', stoppable: false, disabled: true },
    ],
    [
      'a stop of the preparation under way',
      { launching: true, status: status({ active: true, phase: 'stopping', step: 'Stopping the launch' }) },
      { buttonState: 'stopping', stoppable: false, disabled: true, statusWord: 'Stopping' },
    ],
    [
      'starting with a pid, hovered',
      { hovered: true, status: status({ active: true, phase: 'starting', pid: 12 }) },
      { buttonState: 'stop', stoppable: true, disabled: false, progress: 1, indicator: 'stop' },
    ],
    [
      'starting with a pid, not hovered',
      { status: status({ active: true, phase: 'starting', pid: 12 }) },
      { buttonState: 'launching', stoppable: true, disabled: false, progress: 1, indicator: 'launching' },
    ],
    [
      'running, launched flash',
      { launchedFlash: true, status: status({ active: false, phase: 'running', pid: 12 }) },
      { buttonState: 'launched', live: true, stoppable: false, disabled: true, indicator: 'live', statusWord: 'Live', pollNeeded: true },
    ],
    [
      'running after the flash',
      { status: status({ active: false, phase: 'running', pid: 12 }) },
      { buttonState: 'idle', live: true, disabled: false, indicator: 'live', statusWord: 'Live' },
    ],
    [
      'stopping',
      { status: status({ active: true, phase: 'stopping', pid: 12 }) },
      { buttonState: 'stopping', disabled: true, statusWord: 'Stopping', progress: 1, indicator: 'stop' },
    ],
  ])('%s', (_name, over, expected) => {
    expect(derivePlay({ ...base, ...over })).toMatchObject(expected);
  });
});

const profile: InstalledVersion = {
  id: 'p1',
  game_version: '1.21.4',
  loader_id: 'fabric',
  loader_version: '0.16.10',
  display_name: 'Fabric 1.21.4',
  installed_at: '1',
  install_dir: '/x',
};

describe('profile card texts', () => {
  it.each([
    [false, null, 0, { title: 'Select Version', badge: 'NONE', line: 'No profile configured', loaderBuild: '0.0.0' }],
    [true, null, 0, { title: '...', badge: 'NONE' }],
    [false, null, 1, { title: 'Choose Profile', badge: 'READY', line: '1 installed profile ready', loaderBuild: '1 ready' }],
    [false, null, 3, { line: '3 installed profiles ready', loaderBuild: '3 ready' }],
    [false, profile, 3, { title: '1.21.4', badge: 'fabric', line: 'fabric 0.16.10', loaderBuild: '0.16.10' }],
  ] as const)('loading=%s active=%s count=%i', (loading, active, count, expected) => {
    expect(profileCardTexts(loading, active, count)).toMatchObject(expected);
  });

  it('picks the first status line that applies', () => {
    const none = { message: null, status: null, live: false, active: null, count: 0 };
    expect(statusLine(none)).toBe('No instance selected');
    expect(statusLine({ ...none, count: 2 })).toBe('Choose a profile from the selector');
    expect(statusLine({ ...none, active: profile })).toBe('Fabric 1.21.4');
    expect(statusLine({ ...none, active: profile, live: true })).toBe('Session live. Ready to launch another profile.');
    expect(statusLine({ ...none, status: status({ phase: 'preparing' }), live: true })).toBe('Preparing this version for launch.');
    expect(statusLine({ ...none, status: status({ phase: 'downloading' }) })).toBe('Downloading required files to make this version launchable.');
    expect(statusLine({ ...none, message: 'Launch failed.', status: status({ phase: 'downloading' }) })).toBe('Launch failed.');
  });
});

describe('launchPollOutcome', () => {
  it.each<[string, Partial<LaunchStatus>, number | null, ReturnType<typeof launchPollOutcome>]>([
    ['a first process seen running', { phase: 'running', pid: 41 }, null, { kind: 'live', pid: 41, flash: true }],
    ['the same process again', { phase: 'running', pid: 41 }, 41, { kind: 'live', pid: 41, flash: false }],
    ['a second launch’s new process', { phase: 'running', pid: 77 }, 41, { kind: 'live', pid: 77, flash: true }],
    ['a launch that failed', { active: false, phase: 'error', error: 'No active account found' }, null, { kind: 'ended', error: 'No active account found' }],
    ['a launch stopped by the user', { active: false, phase: 'stopped', error: null }, 41, { kind: 'ended', error: null }],
    [
      'a refused sign-in',
      { active: false, phase: 'error', error: 'Sign in again to continue.', error_detail: 'AADSTS70000: not valid', sign_in_required: true },
      null,
      { kind: 'ended', error: 'Sign in again to continue.', detail: 'AADSTS70000: not valid', signIn: true },
    ],
    ['a launch still preparing', { active: true, phase: 'preparing' }, null, { kind: 'continue' }],
    ['a game starting with its process known', { active: true, phase: 'starting', pid: 90 }, null, { kind: 'continue' }],
  ])('%s', (_name, over, lastPid, expected) => {
    expect(launchPollOutcome(status(over), lastPid)).toEqual(expected);
  });
});

describe('launchNotice', () => {
  const offline = 'Playing offline: Microsoft sign-in is unavailable right now. Single player works; servers and Realms need a connection.';
  it.each<[string, Partial<LaunchStatus>, boolean, string | null]>([
    ['while preparing', { active: true, phase: 'downloading', notice: offline }, false, offline],
    ['while the game runs', { active: false, phase: 'running', pid: 4, notice: offline }, true, offline],
    ['after the launch ended', { active: false, phase: 'stopped', notice: offline }, false, null],
    ['a launch without one', { active: true, phase: 'preparing' }, false, null],
  ])('%s', (_name, over, live, expected) => {
    expect(launchNotice(status(over), live)).toBe(expected);
  });
});
