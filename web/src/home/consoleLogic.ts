// Choices of the launch console that do not need the page.
import type { InstalledVersion, LaunchLogSession, LaunchStatus } from '../lib/records';
import type { FollowedLog } from './logLines';

export const isLiveSession = (s: LaunchLogSession | null | undefined) => s?.status === 'running' || s?.status === 'launching';

export function chooseSelection(o: {
  sessions: LaunchLogSession[];
  current: string | null;
  pickedByUser: boolean;
  preferred: string | null;
  profileId: string | null;
}): { selection: string | null; pickedByUser: boolean } {
  const listed = (id: string | null) => id !== null && o.sessions.some((s) => s.id === id);
  if (o.pickedByUser && listed(o.current)) return { selection: o.current, pickedByUser: true };
  const newest = o.profileId ? (o.sessions.find((s) => s.profile_id === o.profileId)?.id ?? null) : null;
  const selection = listed(o.preferred) ? o.preferred : listed(o.current) ? o.current : newest;
  return { selection, pickedByUser: false };
}

export function statusChip(status: LaunchStatus | null, selected: LaunchLogSession | null, selectedId: string | null): string | null {
  if (status?.active && status.log_id && status.log_id === selectedId) {
    if (status.phase === 'downloading') return null;
    if (status.phase === 'preparing') return 'Loading';
    return status.phase.replace(/_/g, ' ');
  }
  return selected?.status ? selected.status.replace(/_/g, ' ') : 'idle';
}

// The chip's colour: failures in the error colour, an interrupted session
// amber, a finished one neutral, a running one the live cyan.
export function chipTone(chip: string | null): 'failed' | 'interrupted' | 'ended' | 'live' {
  switch (chip) {
    case 'failed':
    case 'crashed':
      return 'failed';
    case 'interrupted':
      return 'interrupted';
    case 'exited':
    case 'idle':
    case 'stopped':
      return 'ended';
    default:
      return 'live';
  }
}

export function sessionCount(n: number): string {
  return `${n} session${n === 1 ? '' : 's'}`;
}

// The one session the archive marks "Current": the active profile's newest
// (the list is newest first), none when that is the live one.
export function currentSessionId(sessions: readonly LaunchLogSession[], activeProfileId: string | null, liveId: string | null): string | null {
  if (!activeProfileId) return null;
  const newest = sessions.find((s) => s.profile_id === activeProfileId)?.id ?? null;
  return newest === liveId ? null : newest;
}

// The archive list is virtualised: 136 px per card including the gap.
export const CARD_STRIDE = 136;
export const CARD_GAP = 12;

export function visibleRange(scrollTop: number, viewport: number, count: number): { first: number; last: number } {
  if (count === 0) return { first: 0, last: -1 };
  const firstVisible = Math.floor(Math.max(0, scrollTop) / CARD_STRIDE);
  const lastVisible = Math.floor((Math.max(0, scrollTop) + Math.max(0, viewport)) / CARD_STRIDE);
  return { first: Math.max(0, firstVisible - 4), last: Math.min(count - 1, lastVisible + 4) };
}

// What the console block hands its view.
export type BusyAction = string | null;

export interface ConsoleModel {
  status: LaunchStatus | null;
  activeProfile: InstalledVersion | null;
  sessions: LaunchLogSession[];
  selectedId: string | null;
  selected: LaunchLogSession | null;
  log: FollowedLog | null;
  listLoading: boolean;
  contentLoading: boolean;
  busy: BusyAction;
  error: string | null;
  liveView: boolean;
  liveSessionId: string | null;
}

// The same sessions in the same states: a live log's growing size alone is
// no change (the log's own reads carry it).
export function sameSessionStates(a: LaunchLogSession[], b: LaunchLogSession[]): boolean {
  return (
    a.length === b.length &&
    a.every((s, i) => s.id === b[i].id && s.status === b[i].status && s.finished_at_ms === b[i].finished_at_ms && s.exit_code === b[i].exit_code)
  );
}
