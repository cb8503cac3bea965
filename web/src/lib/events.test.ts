import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  getSettingsLeaveGuard,
  INSTALL_ACTIVITY_REQUESTED_EVENT,
  onPageEvent,
  PAGE_TRANSITION_EVENT,
  requestInstallActivityPanel,
  requestPageTransition,
  setSettingsLeaveGuard,
} from './events';
import { restoreFlags } from './restore';

beforeEach(() => {
  vi.stubGlobal('window', new EventTarget());
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('page transition requests', () => {
  it('answers false when nobody takes the navigation over', () => {
    expect(requestPageTransition('/versions')).toBe(false);
  });

  it('answers true when a listener cancels the event, and passes the path', () => {
    const seen: string[] = [];
    const off = onPageEvent<{ path: string }>(PAGE_TRANSITION_EVENT, (detail, event) => {
      seen.push(detail.path);
      event.preventDefault();
    });
    expect(requestPageTransition('/versions')).toBe(true);
    off();
    expect(requestPageTransition('/')).toBe(false);
    expect(seen).toEqual(['/versions']);
  });

  it('sends the install activity request with its reason', () => {
    const reasons: unknown[] = [];
    onPageEvent(INSTALL_ACTIVITY_REQUESTED_EVENT, (detail) => reasons.push(detail));
    requestInstallActivityPanel('version-install');
    expect(reasons).toEqual([{ reason: 'version-install' }]);
  });
});

describe('settings leave guard slot', () => {
  it('holds a guard until it is removed with nothing', () => {
    const guard = { save: async () => true, undo: async () => false };
    expect(getSettingsLeaveGuard()).toBeNull();
    setSettingsLeaveGuard(guard);
    expect(getSettingsLeaveGuard()).toBe(guard);
    setSettingsLeaveGuard();
    expect(getSettingsLeaveGuard()).toBeNull();
  });
});

describe('restore phases', () => {
  it.each([
    ['idle', { isRestoring: false, animationsEnabled: true, pollingEnabled: true, fullyRestored: false }],
    ['restoring', { isRestoring: true, animationsEnabled: false, pollingEnabled: false, fullyRestored: false }],
    ['animations-enabled', { isRestoring: false, animationsEnabled: true, pollingEnabled: false, fullyRestored: false }],
    ['fully-restored', { isRestoring: false, animationsEnabled: true, pollingEnabled: true, fullyRestored: true }],
  ] as const)('%s', (phase, flags) => {
    expect(restoreFlags(phase)).toMatchObject(flags);
  });
});
