// Every backend command the pages call, one typed function each: the name
// and the camelCase argument keys are written here only. Failures keep the
// bridge's rule: a rejection with the backend's error text, a plain string.
import { invoke } from './bridge';
import type {
  AccountSummary,
  BedrockLaunchAnswer,
  BedrockStatus,
  CatalogState,
  ContentSearchResult,
  ContentSourceOption,
  ContentUpdateSummary,
  DiscordRpcStatus,
  GameVersionEntry,
  InstallNotification,
  InstallRequest,
  InstallModRequest,
  InstallStatus,
  InstalledMod,
  InstalledVersion,
  InstalledVersionsState,
  LaunchLogChunk,
  LaunchLogRead,
  LaunchLogSession,
  LaunchStatus,
  LauncherMeta,
  LauncherSettings,
  LoaderSummary,
  LoaderVersionEntry,
  LoginStatus,
  ModInstallStatus,
  NetworkStatus,
  SkinProfile,
  UpdaterStatus,
  OptimizationSummary,
} from './records';
import type { KeybindingOption, KeybindingOverride } from '../settings/keybinds';
import type { LocalAddress } from '../controller/controller';

// Commands whose answer is only success or failure.
const done = (name: string, args?: Record<string, unknown>): Promise<void> => invoke(name, args).then(() => undefined);

// Phone controller.
export const getControllerTunnelUrl = () => invoke<string | null>('get_controller_tunnel_url');
// Whether the internet link is configured, and the controller page's address
// on the local network ("http://<LAN address>:<port>", null when there is none).
export const getControllerLanAddress = () => invoke<LocalAddress>('get_controller_lan_address');
// Hands the panel's stored session id to the controller server, which then
// accepts phones with that id only.
export const registerControllerSession = (sessionId: string) => done('register_controller_session', { sessionId });

// Application shell.
export const getLauncherMeta = () => invoke<LauncherMeta>('get_launcher_meta');
export const getNetworkStatus = () => invoke<NetworkStatus>('get_network_status');
export const getDiscordRpcStatus = () => invoke<DiscordRpcStatus>('get_discord_rpc_status');
export const getAppUpdateStatus = () => invoke<UpdaterStatus>('get_app_update_status');
export const startAppUpdateCheck = () => done('start_app_update_check');
export const installAppUpdate = () => done('install_app_update');

// Settings and installed profiles.
export const getLauncherSettings = () => invoke<LauncherSettings>('get_launcher_settings');
export const getInstalledVersionsState = () => invoke<InstalledVersionsState>('get_installed_versions_state');
export const getInstalledVersions = () => invoke<InstalledVersion[]>('get_installed_versions');
export const getActiveInstalledVersion = () => invoke<InstalledVersion | null>('get_active_installed_version');
export const setActiveInstalledVersion = (profileId: string) => done('set_active_installed_version', { profileId });
export const deleteInstalledVersion = (profileId: string) => done('delete_installed_version', { profileId });
export const exportInstalledProfile = (profileId: string) => invoke<{ path: string } | null>('export_installed_profile', { profileId });
export const openProfileExportFolder = (path: string) => done('open_profile_export_folder', { path });
export const importExternalProfile = (sourcePath: string) => invoke<InstalledVersion>('import_external_profile', { sourcePath });
export const browseExternalProfileFolder = () => invoke<string | null>('browse_external_profile_folder');

// Accounts and skins.
export const getActiveAccount = () => invoke<AccountSummary | null>('get_active_account');
export const getAccounts = () => invoke<AccountSummary[]>('get_accounts');
export const startMicrosoftLogin = () => done('start_microsoft_login');
export const getMicrosoftLoginStatus = () => invoke<LoginStatus>('get_microsoft_login_status');
export const cancelMicrosoftLogin = () => done('cancel_microsoft_login');
export const setActiveAccount = (accountId: string) => done('set_active_account', { accountId });
export const logoutActiveAccount = () => done('logout_active_account');
export const getActiveAccountSkinProfile = () => invoke<SkinProfile | null>('get_active_account_skin_profile');
// Answers the path the file was saved to.
export const exportSkinDownloadFromUrl = (fileName: string, url: string) => invoke<string>('export_skin_download_from_url', { fileName, url });

// Version catalog.
export const getVersionCatalogOverview = () => invoke<CatalogState>('get_version_catalog_overview');
export const refreshVersionCatalog = () => done('refresh_version_catalog');
export const getCatalogGameVersions = () => invoke<GameVersionEntry[]>('get_catalog_game_versions');
export const getAvailableLoaders = (gameVersion: string) => invoke<LoaderSummary[]>('get_available_loaders', { gameVersion });
export const getLoaderVersions = (loader: string, gameVersion: string) => invoke<LoaderVersionEntry[]>('get_loader_versions', { loader, gameVersion });

// Installs: version installs, content installs and their notifications.
export const startVersionInstall = (request: InstallRequest) => done('start_version_install', { request });
export const getInstallStatus = () => invoke<InstallStatus>('get_install_status');
export const getModInstallStatus = () => invoke<ModInstallStatus>('get_mod_install_status');
export const getInstallNotifications = () => invoke<InstallNotification[]>('get_install_notifications');
export const markInstallNotificationRead = (notificationId: string) => done('mark_install_notification_read', { notificationId });
export const removeInstallNotification = (notificationId: string) => done('remove_install_notification', { notificationId });
export const clearInstallNotifications = () => done('clear_install_notifications');
// Starts the install a failed-install notification kept again.
export const retryVersionInstall = (notificationId: string) => done('retry_version_install', { notificationId });

// Content manager: a profile's mods, shader packs, resource packs and modpacks.
export const getContentSourceOptions = () => invoke<ContentSourceOption[]>('get_content_source_options');
export const getProfileInstalledMods = (profileId: string, contentType: string) =>
  invoke<InstalledMod[]>('get_profile_installed_mods', { profileId, contentType });
export const searchProfileMods = (profileId: string, source: string, query: string, contentType: string) =>
  invoke<ContentSearchResult[]>('search_profile_mods', { profileId, source, query, contentType });
export const startProfileModInstall = (request: InstallModRequest) => done('start_profile_mod_install', { request });
export const toggleProfileMod = (profileId: string, modId: string, enabled: boolean) =>
  invoke<InstalledMod>('toggle_profile_mod', { profileId, modId, enabled });
export const removeProfileMod = (profileId: string, modId: string) => done('remove_profile_mod', { profileId, modId });
export const updateProfileInstalledMods = (profileId: string, contentType: string) =>
  invoke<ContentUpdateSummary>('update_profile_installed_mods', { profileId, contentType });

export type InstallKind = 'version' | 'content';
export type InstallAction = 'pause' | 'resume' | 'cancel';
const INSTALL_CONTROL: Record<InstallKind, Record<InstallAction, string>> = {
  version: { pause: 'pause_version_install', resume: 'resume_version_install', cancel: 'cancel_version_install' },
  content: { pause: 'pause_mod_install', resume: 'resume_mod_install', cancel: 'cancel_mod_install' },
};
export const controlInstall = (kind: InstallKind, action: InstallAction) => done(INSTALL_CONTROL[kind][action]);

// Launch and its logs.
export const getLaunchStatus = () => invoke<LaunchStatus>('get_launch_status');
export const startLaunchActiveVersion = () => done('start_launch_active_version');
export const stopActiveLaunch = () => invoke<LaunchStatus>('stop_active_launch');
export const listLaunchLogs = () => invoke<LaunchLogSession[] | null>('list_launch_logs');
export const readLaunchLog = (sessionId: string, maxBytes: number) => invoke<LaunchLogRead>('read_launch_log', { sessionId, maxBytes });
export const readLaunchLogFrom = (sessionId: string, offset: number, maxBytes: number) =>
  invoke<LaunchLogChunk>('read_launch_log_from', { sessionId, offset, maxBytes });
export const deleteLaunchLog = (sessionId: string) => done('delete_launch_log', { sessionId });
export const clearLaunchLogs = () => done('clear_launch_logs');

// Bedrock edition.
export const checkBedrockStatus = () => invoke<BedrockStatus>('check_bedrock_status');
export const installBedrock = () => done('install_bedrock');
export const launchBedrock = () => invoke<BedrockLaunchAnswer>('launch_bedrock');
export const getBedrockProcessStatus = (pid: number) => invoke<boolean>('get_bedrock_process_status', { pid });
// A poll that waits on a call that never answers would leave its page busy
// for good; past the deadline the call counts as failed with this text.
export const NO_ANSWER_TEXT = 'The launcher did not answer in time.';

export function withDeadline<T>(call: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(NO_ANSWER_TEXT), ms);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
// Settings page: settings, launch preview and key bindings.
export const updateLauncherSettings = (nextSettings: unknown) => invoke<unknown>('update_launcher_settings', { nextSettings });
export const resetLauncherSettings = () => invoke<unknown>('reset_launcher_settings');
export const getActiveOptimizationSummary = () => invoke<OptimizationSummary | null>('get_active_optimization_summary');
export const previewOptimizationSummary = (nextSettings: unknown) => invoke<OptimizationSummary | null>('preview_optimization_summary', { nextSettings });
export const getActiveKeybindingOptions = () => invoke<KeybindingOption[]>('get_active_keybinding_options');
export const getActiveProfileKeybindingOptions = () => invoke<KeybindingOption[]>('get_active_profile_keybinding_options');
export const updateActiveProfileKeybindingOverrides = (overrides: KeybindingOverride[]) =>
  invoke<{ settings: unknown; options: KeybindingOption[] }>('update_active_profile_keybinding_overrides', { overrides });
// Answers the path the preset was saved to.
export const exportKeybindingPreset = (fileName: string, presetJson: string) => invoke<string>('export_keybinding_preset', { fileName, presetJson });

// Skin editor: every call answers the account's new skin profile.
export const uploadActiveAccountSkin = (fileName: string, variant: string, skinDataBase64: string) =>
  invoke<unknown>('upload_active_account_skin', { fileName, variant, skinDataBase64 });
export const setActiveAccountSkinFromUrl = (url: string, variant: string) => invoke<unknown>('set_active_account_skin_from_url', { url, variant });
export const setActiveAccountCape = (capeId: string) => invoke<unknown>('set_active_account_cape', { capeId });
export const hideActiveAccountCape = () => invoke<unknown>('hide_active_account_cape');
export const setActiveAccountVelmoraCape = (capeId: string) => invoke<unknown>('set_active_account_velmora_cape', { capeId });
export const hideActiveAccountVelmoraCape = () => invoke<unknown>('hide_active_account_velmora_cape');
export const resetActiveAccountSkin = () => invoke<unknown>('reset_active_account_skin');
export const revealSkinDownload = (path: string) => done('reveal_skin_download', { path });
