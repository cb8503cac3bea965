import { sameFields, sameList } from './equality';
import {
  INSTALL_STATUS_KEYS,
  INSTALLED_VERSION_KEYS,
  LAUNCH_LOG_SESSION_KEYS,
  LAUNCH_STATUS_KEYS,
  LOADER_SUMMARY_KEYS,
  MOD_INSTALL_STATUS_KEYS,
  NOTIFICATION_KEYS,
  type CatalogState,
  type InstallNotification,
  type InstallStatus,
  type InstalledVersion,
  type LaunchLogSession,
  type LaunchStatus,
  type ModInstallStatus,
} from './records';

export const sameInstalledVersion = (a: InstalledVersion | null, b: InstalledVersion | null) => sameFields(a, b, INSTALLED_VERSION_KEYS);
export const sameInstalledVersions = (a: InstalledVersion[], b: InstalledVersion[]) => sameList(a, b, INSTALLED_VERSION_KEYS);
export const sameLaunchStatus = (a: LaunchStatus | null, b: LaunchStatus | null) => sameFields(a, b, LAUNCH_STATUS_KEYS);
export const sameInstallStatus = (a: InstallStatus | null, b: InstallStatus | null) => sameFields(a, b, INSTALL_STATUS_KEYS);
export const sameModInstallStatus = (a: ModInstallStatus | null, b: ModInstallStatus | null) => sameFields(a, b, MOD_INSTALL_STATUS_KEYS);
export const sameNotifications = (a: InstallNotification[], b: InstallNotification[]) => sameList(a, b, NOTIFICATION_KEYS);
export const sameSessions = (a: LaunchLogSession[], b: LaunchLogSession[]) => sameList(a, b, LAUNCH_LOG_SESSION_KEYS);

export function sameCatalogState(a: CatalogState, b: CatalogState): boolean {
  if (a === b) return true;
  if (a.loading !== b.loading || (a.error ?? null) !== (b.error ?? null)) return false;
  const ao = a.overview;
  const bo = b.overview;
  if ((ao?.latest_release ?? null) !== (bo?.latest_release ?? null)) return false;
  if ((ao?.latest_snapshot ?? null) !== (bo?.latest_snapshot ?? null)) return false;
  if ((ao?.default_game_version ?? null) !== (bo?.default_game_version ?? null)) return false;
  return sameList(ao?.loaders ?? [], bo?.loaders ?? [], LOADER_SUMMARY_KEYS);
}

// One finished job, told apart from the previous one; null while a job runs
// or before any job. A failed job carries no finish time, so its text counts.
export function finishKey(
  s: { active: boolean; phase: string; finished_at: string | null; profile_id: string | null; error: string | null; project_id?: string | null } | null,
): string | null {
  if (!s || s.active || s.phase === 'idle' || s.phase === '') return null;
  return `${s.finished_at ?? ''}|${s.phase}|${s.project_id ?? ''}|${s.profile_id ?? ''}|${s.error ?? ''}`;
}
