import { sameFields, sameList } from './equality';
import type {
  CatalogState,
  InstallNotification,
  InstallStatus,
  InstalledVersion,
  LaunchLogSession,
  LaunchStatus,
  ModInstallStatus,
} from './records';

export const INSTALLED_VERSION_KEYS = [
  'id',
  'game_version',
  'loader_id',
  'loader_version',
  'display_name',
  'installed_at',
  'install_dir',
] as const satisfies readonly (keyof InstalledVersion)[];

export const LAUNCH_STATUS_KEYS = [
  'active',
  'profile_id',
  'display_name',
  'log_id',
  'phase',
  'progress',
  'step',
  'downloaded_bytes',
  'total_bytes',
  'pid',
  'error',
] as const satisfies readonly (keyof LaunchStatus)[];

export const INSTALL_STATUS_KEYS = [
  'active',
  'profile_id',
  'display_name',
  'phase',
  'progress',
  'step',
  'downloaded_bytes',
  'total_bytes',
  'finished_at',
  'error',
] as const satisfies readonly (keyof InstallStatus)[];

export const MOD_INSTALL_STATUS_KEYS = [
  'active',
  'profile_id',
  'project_id',
  'title',
  'content_type',
  'phase',
  'progress',
  'step',
  'downloaded_bytes',
  'total_bytes',
  'finished_at',
  'error',
] as const satisfies readonly (keyof ModInstallStatus)[];

export const NOTIFICATION_KEYS = ['id', 'title', 'message', 'level', 'created_at', 'read'] as const satisfies readonly (keyof InstallNotification)[];

export const LAUNCH_LOG_SESSION_KEYS = [
  'id',
  'profile_id',
  'display_name',
  'game_version',
  'loader_id',
  'started_at_ms',
  'finished_at_ms',
  'status',
  'exit_code',
  'log_path',
  'size_bytes',
] as const satisfies readonly (keyof LaunchLogSession)[];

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
  return sameList(ao?.loaders ?? [], bo?.loaders ?? [], ['id', 'name', 'latest_stable']);
}
