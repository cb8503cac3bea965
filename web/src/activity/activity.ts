// Rows of the install activity center.
import { failureWords, serviceOf } from '../lib/failure';
import { formatActivityBytes } from '../lib/format';
import { finishKey } from '../lib/sameness';
import type { InstallNotification, InstallStatus, ModInstallStatus } from '../lib/records';

import type { InstallAction, InstallKind } from '../lib/commands';

export type ActivityKind = InstallKind;
export type ActivityAction = InstallAction;

export interface InstallActivityItem {
  id: string;
  kind: ActivityKind;
  title: string;
  phase: string;
  progress: number;
  step: string | null;
  error: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  paused: boolean;
}

// An item's progress, read alike from either job's status.
function progressOf(s: InstallStatus | ModInstallStatus) {
  return {
    phase: s.phase,
    progress: s.progress,
    step: s.step,
    error: s.error,
    downloadedBytes: s.downloaded_bytes,
    totalBytes: s.total_bytes,
    paused: s.phase === 'paused',
  };
}

export function activityItems(version: InstallStatus | null, content: ModInstallStatus | null): InstallActivityItem[] {
  const items: InstallActivityItem[] = [];
  if (version?.active) {
    items.push({ id: version.profile_id || 'version-install', kind: 'version', title: version.display_name || 'Installing version', ...progressOf(version) });
  }
  if (content?.active) {
    items.push({ id: content.project_id || 'content-install', kind: 'content', title: content.title || 'Installing content', ...progressOf(content) });
  }
  return items;
}

const PHASE_LABELS: Record<string, string> = {
  queued: 'Waiting',
  resolving: 'Getting files ready',
  finalizing: 'Finishing up',
  checking: 'Checking for updates',
  downloading: 'Downloading',
};

export function phaseLabel(item: Pick<InstallActivityItem, 'paused' | 'phase'>): string {
  if (item.paused) return 'Paused';
  return PHASE_LABELS[item.phase] ?? 'Installing';
}

export function bytesLine(downloaded: number | null | undefined, total: number | null | undefined): string {
  if (total) return `${formatActivityBytes(downloaded)} / ${formatActivityBytes(total)}`;
  if (downloaded) return `${formatActivityBytes(downloaded)} downloaded`;
  return 'Preparing files';
}

export function unreadBadge(count: number): string | null {
  if (count <= 0) return null;
  return count > 9 ? '9+' : String(count);
}

export const itemEnterDelay = (n: number) => Math.min(180, 60 + 40 * n);
export const rowEnterDelay = (n: number) => Math.min(140, 35 * n);

// A modal dialog is open over the page (the panel then stays out of its way).
export function dialogOpen(): boolean {
  return typeof document !== 'undefined' && document.querySelector('.modal-layer') !== null;
}

// A notification as the player reads it: a failure leads with what failed in
// plain words and keeps the backend's text as detail.
// A failed version install's message starts with the version asked for
// ("1.20.1 Fabric 0.16.9: …"): that name stays in sight as `subject` while
// the whole message goes behind Details.
export function notificationWords(n: Pick<InstallNotification, 'title' | 'message' | 'level'>): {
  text: string;
  detail: string | null;
  subject: string | null;
} {
  if (n.level === 'success') return { text: n.message, detail: null, subject: null };
  const named = n.title === 'Install failed' ? /^([^():/]{1,80}): /.exec(n.message) : null;
  const subject = named ? named[1].trim() || null : null;
  const service = serviceOf(n.message);
  const what =
    /version|install failed$/i.test(n.title) && !/content|mod/i.test(n.title) ? 'Could not download the version files' : 'Could not download the content';
  const words = failureWords(n.message, service === 'The download server' ? what : `${what} from ${service}`, service);
  // Shown whole, the message names the version itself.
  return { text: words.text, detail: words.detail, subject: words.detail ? subject : null };
}

// What one look saw of each job: whether it ran, which one, and how the
// last one ended. A job can start and end between two looks (a small
// install retried from a notification), so a new ending counts as an end.
export interface JobLook {
  active: boolean;
  job: string | null;
  end: string | null;
}
export type JobLooks = Record<ActivityKind, JobLook>;

export function jobLook(s: InstallStatus | ModInstallStatus | null | undefined): JobLook {
  if (!s) return { active: false, job: null, end: null };
  // A job is what stays the same from its queued status to its end: the
  // profile a version install makes (its queued status is labelled by the
  // request), a content install's profile and project.
  const job = 'project_id' in s ? `${s.profile_id ?? ''}/${s.project_id ?? ''}` : (s.job_profile_id ?? '');
  return { active: !!s.active, job, end: finishKey(s) };
}

// Which jobs ended since the last look: one that ran then and no longer
// runs (or another one runs now), or an ending the last look did not see.
// The first look has nothing before it and names none.
export function endedJobs(before: JobLooks | null, now: JobLooks): ActivityKind[] {
  if (!before) return [];
  return (['version', 'content'] as const).filter((kind) => {
    const b = before[kind];
    const n = now[kind];
    if (b.active) return !n.active || n.job !== b.job;
    return !n.active && n.end !== null && n.end !== b.end;
  });
}
