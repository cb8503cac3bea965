import { describe, expect, it } from 'vitest';
import { expectShape, isInstallStatus, isLaunchStatus, isLauncherMeta, isLoginStatus, UNEXPECTED_ANSWER_TEXT } from './shapes';

const launch = {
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
};
const install = {
  active: false,
  profile_id: null,
  display_name: null,
  phase: 'idle',
  progress: 0,
  step: null,
  downloaded_bytes: 0,
  total_bytes: null,
  finished_at: null,
  error: null,
};

describe('answer shapes', () => {
  it.each<[string, (v: unknown) => boolean, unknown, boolean]>([
    ['launch status', isLaunchStatus, launch, true],
    ['launch status of a running game', isLaunchStatus, { ...launch, phase: 'running', pid: 42 }, true],
    ['launch status without phase', isLaunchStatus, { ...launch, phase: undefined }, false],
    ['launch status with a text pid', isLaunchStatus, { ...launch, pid: '42' }, false],
    ['launch status with an error object', isLaunchStatus, { ...launch, error: { text: 'x' } }, false],
    ['null as launch status', isLaunchStatus, null, false],
    ['a list as launch status', isLaunchStatus, [launch], false],
    ['install status', isInstallStatus, install, true],
    ['install status with a number as finish time', isInstallStatus, { ...install, finished_at: 17 }, false],
    ['install status with active as text', isInstallStatus, { ...install, active: 'true' }, false],
    ['login status', isLoginStatus, { phase: 'error', message: 'Connection refused' }, true],
    ['login status without message', isLoginStatus, { phase: 'pending' }, true],
    ['login status as text', isLoginStatus, 'error', false],
    ['meta', isLauncherMeta, { product_name: 'Velmora Client', version: '1.6.2' }, true],
    ['meta with an empty version', isLauncherMeta, { product_name: 'Velmora Client', version: ' ' }, false],
    ['meta with a numeric version', isLauncherMeta, { product_name: 'Velmora Client', version: 1.6 }, false],
  ])('%s', (_name, check, value, expected) => {
    expect(check(value)).toBe(expected);
  });

  it('expectShape answers the value or rejects with the fixed text', () => {
    expect(expectShape(launch, isLaunchStatus)).toBe(launch);
    expect(() => expectShape({}, isLaunchStatus)).toThrow(UNEXPECTED_ANSWER_TEXT);
  });
});
