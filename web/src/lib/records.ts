// Records the backend answers (snake_case keys as the commands write them).
//
// A record compared field by field is written once, as a shape whose keys are
// its fields in the backend's order; its type and the key list the sameness
// rules compare both come from that shape.

// A field's type; the value is never read, only the key and its type count.
const field = <T>() => undefined as unknown as T;
type Text = string;
type Maybe<T> = T | null;

function keysOf<R extends object>(shape: R): readonly (keyof R)[] {
  return Object.freeze(Object.keys(shape) as (keyof R)[]);
}

const INSTALLED_VERSION = {
  id: field<Text>(),
  game_version: field<Text>(),
  loader_id: field<Text>(),
  loader_version: field<Text>(),
  display_name: field<Text>(),
  installed_at: field<Text>(),
  install_dir: field<Text>(),
};
export type InstalledVersion = typeof INSTALLED_VERSION;
export const INSTALLED_VERSION_KEYS = keysOf(INSTALLED_VERSION);

// The progress part of every job status (launch, version install, content
// install), in the order the three records write it.
const JOB_PROGRESS = {
  phase: field<Text>(),
  progress: field<number>(),
  step: field<Maybe<Text>>(),
  downloaded_bytes: field<number>(),
  total_bytes: field<Maybe<number>>(),
};

const LAUNCH_STATUS = {
  active: field<boolean>(),
  profile_id: field<Maybe<Text>>(),
  display_name: field<Maybe<Text>>(),
  log_id: field<Maybe<Text>>(),
  ...JOB_PROGRESS,
  pid: field<Maybe<number>>(),
  error: field<Maybe<Text>>(),
  // How the launch goes beside its phase ("Playing offline: ...").
  notice: field<Maybe<Text>>(),
  // The service's own text behind an error in the launcher's words.
  error_detail: field<Maybe<Text>>(),
  // The error asks the player to sign in again.
  sign_in_required: field<boolean>(),
};
export type LaunchStatus = typeof LAUNCH_STATUS;
export const LAUNCH_STATUS_KEYS = keysOf(LAUNCH_STATUS);

const INSTALL_STATUS = {
  active: field<boolean>(),
  profile_id: field<Maybe<Text>>(),
  display_name: field<Maybe<Text>>(),
  ...JOB_PROGRESS,
  finished_at: field<Maybe<Text>>(),
  error: field<Maybe<Text>>(),
  // The profile the job installs, the same from its queued status to its end.
  job_profile_id: field<Maybe<Text>>(),
};
export type InstallStatus = typeof INSTALL_STATUS;
export const INSTALL_STATUS_KEYS = keysOf(INSTALL_STATUS);

const MOD_INSTALL_STATUS = {
  active: field<boolean>(),
  profile_id: field<Maybe<Text>>(),
  project_id: field<Maybe<Text>>(),
  title: field<Maybe<Text>>(),
  content_type: field<Maybe<Text>>(),
  ...JOB_PROGRESS,
  finished_at: field<Maybe<Text>>(),
  error: field<Maybe<Text>>(),
};
export type ModInstallStatus = typeof MOD_INSTALL_STATUS;
export const MOD_INSTALL_STATUS_KEYS = keysOf(MOD_INSTALL_STATUS);

const INSTALL_NOTIFICATION = {
  id: field<Text>(),
  title: field<Text>(),
  message: field<Text>(),
  level: field<Text>(),
  created_at: field<Text>(),
  read: field<boolean>(),
  // A failed version install: Retry starts the same install again.
  retry: field<boolean>(),
};
export type InstallNotification = typeof INSTALL_NOTIFICATION;
export const NOTIFICATION_KEYS = keysOf(INSTALL_NOTIFICATION);

const LAUNCH_LOG_SESSION = {
  id: field<Text>(),
  profile_id: field<Text>(),
  display_name: field<Text>(),
  game_version: field<Text>(),
  loader_id: field<Text>(),
  started_at_ms: field<number>(),
  finished_at_ms: field<Maybe<number>>(),
  status: field<Text>(),
  exit_code: field<Maybe<number>>(),
  log_path: field<Text>(),
  size_bytes: field<number>(),
};
export type LaunchLogSession = typeof LAUNCH_LOG_SESSION;
export const LAUNCH_LOG_SESSION_KEYS = keysOf(LAUNCH_LOG_SESSION);

const LOADER_SUMMARY = {
  id: field<Text>(),
  name: field<Text>(),
  latest_stable: field<Maybe<Text>>(),
};
export type LoaderSummary = typeof LOADER_SUMMARY;
export const LOADER_SUMMARY_KEYS = keysOf(LOADER_SUMMARY);

// Records read but never compared field by field.

export interface LauncherMeta {
  product_name: string;
  version: string;
}

export interface NetworkStatus {
  online: boolean;
  message: string;
}

export interface InstalledVersionsState {
  versions: InstalledVersion[];
  active: InstalledVersion | null;
}

export interface LauncherSettings {
  auto_open_console_on_launch?: boolean;
  window_action_on_launch?: string;
  sidebar_3d_skin_preview_enabled?: boolean;
  [key: string]: unknown;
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

export interface LaunchLogRead {
  session: LaunchLogSession;
  content: string;
  truncated: boolean;
}

// What a log holds past a byte offset: `start` is where `content` begins
// (past the offset asked for when more was written since, 0 when the log was
// written anew), `end` the offset to ask from next time.
export interface LaunchLogChunk {
  session: LaunchLogSession;
  content: string;
  start: number;
  end: number;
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

export interface OptimizationSummary {
  min_heap_mb: number;
  heap_mb: number;
  render_distance: number;
  simulation_distance: number | null;
  max_fps: number;
  java_major: number;
  headline: string;
  notes: string[];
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

// Bedrock edition: the package state and the answer of a start.
export interface BedrockStatus {
  installed: boolean;
  package_name: Maybe<Text>;
  version: Maybe<Text>;
  // False where the edition cannot run at all (Linux); absent means it can.
  supported?: boolean;
}
export interface BedrockLaunchAnswer {
  success: boolean;
  pid: Maybe<number>;
  error: Maybe<Text>;
}

// ---- content manager -------------------------------------------------------------

export interface InstalledMod {
  id: string;
  project_id: string;
  version_id: string;
  title: string;
  description: string;
  author: string;
  icon_url: string | null;
  version_number: string;
  file_name: string;
  source: string;
  enabled: boolean;
  installed_at: string;
  loaders: string[];
  game_versions: string[];
  content_type: string;
}

export interface ContentSearchResult {
  id: string;
  project_id: string;
  slug: string;
  title: string;
  description: string;
  author: string;
  icon_url: string | null;
  source: string;
  downloads: number;
  followers: number;
  categories: string[];
  latest_game_version: string | null;
  installed: boolean;
  content_type: string;
  install_supported: boolean;
  supported_for_profile: boolean;
  support_message: string | null;
}

export interface ContentSourceOption {
  id: string;
  label: string;
  description: string;
  enabled: boolean;
}

export interface ContentUpdateSummary {
  checked: number;
  updated: number;
  skipped: number;
  failed: number;
  updated_titles: string[];
  failures: string[];
}

export interface InstallModRequest {
  profile_id: string;
  source: string;
  project_id: string;
  title: string;
  description: string;
  author: string;
  icon_url: string | null;
  content_type: string;
}
