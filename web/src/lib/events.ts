// Page events: DOM custom events on the window through which panels talk to
// each other, and the settings leave guard slot.

export const ACTIVE_ACCOUNT_CHANGED_EVENT = 'velmora:active-account-changed';
export const SKIN_PROFILE_CHANGED_EVENT = 'velmora:skin-profile-changed';
export const LAUNCHER_SETTINGS_CHANGED_EVENT = 'velmora:launcher-settings-changed';
export const SIDEBAR_SKIN_PREVIEW_CHANGED_EVENT = 'velmora:sidebar-skin-preview-changed';
export const PAGE_TRANSITION_EVENT = 'velmora:curtain-navigation';
export const INSTALL_ACTIVITY_REQUESTED_EVENT = 'velmora:install-activity-requested';
// A version or content install has ended (however it was started): the
// installed profiles and the active one may have changed.
export const INSTALL_ENDED_EVENT = 'velmora:install-ended';
export const ACTIVE_PROFILE_CHANGED_EVENT = 'velmora-active-profile-changed';
export const OPEN_LAUNCH_CONSOLE_EVENT = 'velmora-launch-requested';
// A launch status the play panel has just read: the console shows the same.
export const LAUNCH_STATUS_SEEN_EVENT = 'velmora:launch-status-seen';
// A page asks the account panel to run the Microsoft sign-in (the saved one
// was refused).
export const SIGN_IN_REQUESTED_EVENT = 'velmora:sign-in-requested';

function dispatch(name: string, detail?: unknown, cancelable = false): boolean {
  if (typeof window === 'undefined') return true;
  return window.dispatchEvent(new CustomEvent(name, { detail, cancelable }));
}

export function emitActiveAccountChanged(account: unknown): void {
  dispatch(ACTIVE_ACCOUNT_CHANGED_EVENT, account ?? null);
}

export function emitSkinProfileChanged(profile: unknown): void {
  dispatch(SKIN_PROFILE_CHANGED_EVENT, profile);
}

export function emitLauncherSettingsChanged(settings: unknown): void {
  dispatch(LAUNCHER_SETTINGS_CHANGED_EVENT, settings);
}

export function emitActiveProfileChanged(profile: unknown): void {
  dispatch(ACTIVE_PROFILE_CHANGED_EVENT, profile ?? null);
}

export function emitInstallEnded(kind: 'version' | 'content'): void {
  dispatch(INSTALL_ENDED_EVENT, { kind });
}

export function emitLaunchStatusSeen(status: unknown): void {
  dispatch(LAUNCH_STATUS_SEEN_EVENT, status);
}

export function emitSignInRequested(): void {
  dispatch(SIGN_IN_REQUESTED_EVENT);
}

export function emitOpenLaunchConsole(): void {
  dispatch(OPEN_LAUNCH_CONSOLE_EVENT);
}

// True when the curtain took the navigation over; false means the caller
// navigates by itself.
export function requestPageTransition(path: string): boolean {
  return !dispatch(PAGE_TRANSITION_EVENT, { path }, true);
}

export function requestInstallActivityPanel(reason: string): void {
  dispatch(INSTALL_ACTIVITY_REQUESTED_EVENT, { reason });
}

export interface SettingsLeaveGuard {
  save(): Promise<boolean>;
  undo(): Promise<boolean>;
}

const GUARD_SLOT = '__VELMORA_SETTINGS_LEAVE_GUARD__';

type GuardHost = { [GUARD_SLOT]?: SettingsLeaveGuard };

export function setSettingsLeaveGuard(guard?: SettingsLeaveGuard | null): void {
  const host = window as unknown as GuardHost;
  if (guard) host[GUARD_SLOT] = guard;
  else delete host[GUARD_SLOT];
}

export function getSettingsLeaveGuard(): SettingsLeaveGuard | null {
  if (typeof window === 'undefined') return null;
  return (window as unknown as GuardHost)[GUARD_SLOT] ?? null;
}

// Subscribes to a page event; answers the function that unsubscribes.
export function onPageEvent<T = unknown>(name: string, handler: (detail: T, event: CustomEvent<T>) => void): () => void {
  const listener = (event: Event) => {
    const custom = event as CustomEvent<T>;
    handler(custom.detail, custom);
  };
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
