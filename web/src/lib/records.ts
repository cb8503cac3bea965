// Records the backend answers (snake_case keys as the commands write them).

export interface LauncherMeta {
  product_name: string;
  version: string;
}

export interface NetworkStatus {
  online: boolean;
  message: string;
}

export interface InstalledVersion {
  id: string;
  game_version: string;
  loader_id: string;
  loader_version: string;
  display_name: string;
  installed_at: string;
  install_dir: string;
}

export interface InstalledVersionsState {
  versions: InstalledVersion[];
  active: InstalledVersion | null;
}

export interface LaunchStatus {
  active: boolean;
  profile_id: string | null;
  display_name: string | null;
  log_id: string | null;
  phase: string;
  progress: number;
  step: string | null;
  downloaded_bytes: number;
  total_bytes: number | null;
  pid: number | null;
  error: string | null;
}

export interface LauncherSettings {
  auto_open_console_on_launch?: boolean;
  window_action_on_launch?: string;
  sidebar_3d_skin_preview_enabled?: boolean;
  [key: string]: unknown;
}

export interface InstallStatus {
  active: boolean;
  profile_id: string | null;
  display_name: string | null;
  phase: string;
  progress: number;
  step: string | null;
  downloaded_bytes: number;
  total_bytes: number | null;
  finished_at: string | null;
  error: string | null;
}

export interface ModInstallStatus {
  active: boolean;
  profile_id: string | null;
  project_id: string | null;
  title: string | null;
  content_type: string | null;
  phase: string;
  progress: number;
  step: string | null;
  downloaded_bytes: number;
  total_bytes: number | null;
  finished_at: string | null;
  error: string | null;
}

export interface InstallNotification {
  id: string;
  title: string;
  message: string;
  level: string;
  created_at: string;
  read: boolean;
}

export interface LoaderSummary {
  id: string;
  name: string;
  latest_stable: string | null;
}

export interface CatalogOverview {
  latest_release: string | null;
  latest_snapshot: string | null;
  default_game_version: string | null;
  loaders: LoaderSummary[];
}

export interface CatalogState {
  overview: CatalogOverview | null;
  loading: boolean;
  error: string | null;
}

export interface GameVersionEntry {
  id: string;
  kind: string;
  stable: boolean;
  release_time: string;
}

export interface LoaderVersionEntry {
  id: string;
  game_version: string;
  stable: boolean;
}

export interface InstallRequest {
  game_version: string;
  loader_id: string;
  loader_version: string;
}

export interface LaunchLogSession {
  id: string;
  profile_id: string;
  display_name: string;
  game_version: string;
  loader_id: string;
  started_at_ms: number;
  finished_at_ms: number | null;
  status: string;
  exit_code: number | null;
  log_path: string;
  size_bytes: number;
}

export interface LaunchLogRead {
  session: LaunchLogSession;
  content: string;
  truncated: boolean;
}

export interface AccountSummary {
  id: string;
  username: string;
}

export interface LoginStatus {
  phase: string;
  message: string | null;
}

export interface SkinProfile {
  skin?: { url?: string | null } | null;
  activeCape?: { url?: string | null } | null;
  activeVelmoraCape?: { textureUrl?: string | null } | null;
  [key: string]: unknown;
}

export interface UpdaterStatus {
  configured: boolean;
  phase: string;
  progress: number;
  step: string | null;
  error: string | null;
  current_version: string;
  downloaded_bytes: number;
  total_bytes: number | null;
}

export interface DiscordRpcStatus {
  enabled: boolean;
  configured: boolean;
  connected: boolean;
  notify_when_unavailable: boolean;
}
