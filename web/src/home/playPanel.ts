// What the Home play panel derives from its state.
import type { InstalledVersion, LaunchStatus } from '../lib/records';

export type ButtonState = 'idle' | 'launching' | 'launched' | 'stop' | 'stopping';
export type Indicator = 'stop' | 'launching' | 'live' | 'idle' | 'failed';

export interface PlayState {
  loading: boolean;
  launching: boolean;
  launchedFlash: boolean;
  hovered: boolean;
  status: LaunchStatus | null;
  // The message on show is a failure (of the launch, its poll, a stop or a switch).
  failed?: boolean;
  // The start command has not answered yet: there is no launch to stop so far.
  startPending?: boolean;
}

export interface PlayDerived {
  inProgress: boolean;
  live: boolean;
  stoppable: boolean;
  stopping: boolean;
  pollNeeded: boolean;
  disabled: boolean;
  buttonState: ButtonState;
  progress: number;
  indicator: Indicator;
  statusWord: string;
}

export function derivePlay(s: PlayState): PlayDerived {
  const st = s.status;
  const hasPid = st?.pid != null;
  const phase = st?.phase ?? '';
  const inProgress = s.launching || !!st?.active;
  const live = hasPid && phase === 'running';
  // A launch still preparing (signing in, downloading) can be stopped too:
  // no game starts then.
  const preparing = !!st?.active && !hasPid && phase !== 'stopping' && !s.startPending;
  const stoppable = (hasPid && (!!st?.active || phase === 'starting')) || preparing;
  const stopping = phase === 'stopping';
  const pollNeeded = s.launching || !!st?.active || (hasPid && (phase === 'starting' || phase === 'running' || phase === 'stopping'));
  const stopIntent = stoppable && s.hovered;
  const disabled = s.loading || stopping || (inProgress && !stoppable) || (s.launchedFlash && !stoppable);
  const buttonState: ButtonState = stopIntent ? 'stop' : stopping ? 'stopping' : s.launchedFlash ? 'launched' : inProgress ? 'launching' : 'idle';
  let progress = 0;
  if (buttonState === 'stop' || buttonState === 'stopping' || buttonState === 'launched' || (stoppable && hasPid)) progress = 1;
  else if (inProgress) progress = Math.min(1, Math.max(st?.progress ?? 0, s.launching ? 0.06 : 0));
  const indicator: Indicator =
    buttonState === 'stop' || buttonState === 'stopping'
      ? 'stop'
      : buttonState === 'launching'
        ? 'launching'
        : live || buttonState === 'launched'
          ? 'live'
          : s.failed
            ? 'failed'
            : 'idle';
  const statusWord = stopping ? 'Stopping' : inProgress ? 'Launching' : live || s.launchedFlash ? 'Live' : s.failed ? 'Failed' : 'Idle';
  return { inProgress, live, stoppable, stopping, pollNeeded, disabled, buttonState, progress, indicator, statusWord };
}

export function provisionalLaunchStatus(profile: InstalledVersion): LaunchStatus {
  return {
    active: true,
    profile_id: profile.id,
    display_name: profile.display_name,
    log_id: null,
    phase: 'preparing',
    progress: 0.02,
    step: 'Preparing launch',
    downloaded_bytes: 0,
    total_bytes: null,
    pid: null,
    error: null,
    notice: null,
    error_detail: null,
    sign_in_required: false,
  };
}

export interface ProfileCardTexts {
  title: string;
  badge: string;
  line: string;
  loaderBuild: string;
}

export function profileCardTexts(loading: boolean, active: InstalledVersion | null, count: number): ProfileCardTexts {
  const title = active ? active.game_version : loading ? '...' : count > 0 ? 'Choose Profile' : 'Select Version';
  const badge = active ? active.loader_id : count > 0 ? 'READY' : 'NONE';
  const line = active
    ? `${active.loader_id} ${active.loader_version}`
    : count > 0
      ? `${count} installed profile${count === 1 ? '' : 's'} ready`
      : 'No profile configured';
  const loaderBuild = active ? active.loader_version : count > 0 ? `${count} ready` : '0.0.0';
  return { title, badge, line, loaderBuild };
}

export function statusLine(o: { message: string | null; status: LaunchStatus | null; live: boolean; active: InstalledVersion | null; count: number }): string {
  if (o.message) return o.message;
  if (o.status?.phase === 'downloading') return 'Downloading required files to make this version launchable.';
  if (o.status?.phase === 'preparing') return 'Preparing this version for launch.';
  if (o.live) return 'Session live. Ready to launch another profile.';
  if (o.active) return o.active.display_name;
  if (o.count > 0) return 'Choose a profile from the selector';
  return 'No instance selected';
}

// What one answer of the launch poll means for the panel.
export type LaunchPollOutcome =
  // The game's process runs: stop polling; flash when it is a new process.
  | { kind: 'live'; pid: number; flash: boolean }
  // The launch is over without a running game: its error (or nothing) is the
  // message; `detail` is the service's text behind an error in the
  // launcher's words, `signIn` whether it asks the player to sign in again.
  | { kind: 'ended'; error: string | null; detail?: string | null; signIn?: boolean }
  | { kind: 'continue' };

export function launchPollOutcome(next: LaunchStatus, lastPid: number | null): LaunchPollOutcome {
  if (next.phase === 'running' && next.pid != null) return { kind: 'live', pid: next.pid, flash: next.pid !== lastPid };
  if (!next.active) {
    if (next.error && (next.error_detail || next.sign_in_required)) {
      return { kind: 'ended', error: next.error, detail: next.error_detail || null, signIn: !!next.sign_in_required };
    }
    return { kind: 'ended', error: next.error || null };
  }
  return { kind: 'continue' };
}

// The launch's own note beside its phase (playing offline), while the
// launch prepares or the game runs.
export function launchNotice(status: LaunchStatus | null, live: boolean): string | null {
  if (!status?.notice) return null;
  return status.active || live ? status.notice : null;
}
