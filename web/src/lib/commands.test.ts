import { afterEach, describe, expect, it, vi } from 'vitest';
import type { VelmoraBridge } from './bridge';
import * as commands from './commands';

function installBridge(answer: (name: string, args: Record<string, unknown>) => Promise<unknown>) {
  const fake = { invoke: vi.fn(answer), listen: () => () => {}, window: {} } as unknown as VelmoraBridge;
  vi.stubGlobal('window', { __velmora: fake });
  return fake;
}

afterEach(() => vi.unstubAllGlobals());

// The names and argument keys the backend's router reads; a typo here is a
// "Command … not found" or a missing-argument error in the window.
describe('command names and argument keys', () => {
  const request = { game_version: '1.21', loader_id: 'fabric', loader_version: '0.16' };
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['meta', () => commands.getLauncherMeta(), 'get_launcher_meta', {}],
    ['controller session', () => commands.registerControllerSession('s-1'), 'register_controller_session', { sessionId: 's-1' }],
    ['tunnel address', () => commands.getControllerTunnelUrl(), 'get_controller_tunnel_url', {}],
    ['local address', () => commands.getControllerLanAddress(), 'get_controller_lan_address', {}],
    ['switch profile', () => commands.setActiveInstalledVersion('p1'), 'set_active_installed_version', { profileId: 'p1' }],
    ['delete profile', () => commands.deleteInstalledVersion('p1'), 'delete_installed_version', { profileId: 'p1' }],
    ['export profile', () => commands.exportInstalledProfile('p1'), 'export_installed_profile', { profileId: 'p1' }],
    ['switch account', () => commands.setActiveAccount('a1'), 'set_active_account', { accountId: 'a1' }],
    [
      'skin download',
      () => commands.exportSkinDownloadFromUrl('skin.png', 'http://x/s.png'),
      'export_skin_download_from_url',
      { fileName: 'skin.png', url: 'http://x/s.png' },
    ],
    ['loaders', () => commands.getAvailableLoaders('1.21'), 'get_available_loaders', { gameVersion: '1.21' }],
    ['save settings', () => commands.updateLauncherSettings({ a: 1 }), 'update_launcher_settings', { nextSettings: { a: 1 } }],
    ['preview', () => commands.previewOptimizationSummary({ a: 1 }), 'preview_optimization_summary', { nextSettings: { a: 1 } }],
    [
      'profile binds',
      () => commands.updateActiveProfileKeybindingOverrides([{ option_key: 'key_key.jump', value: 'key.keyboard.r', label: 'Jump' }]),
      'update_active_profile_keybinding_overrides',
      { overrides: [{ option_key: 'key_key.jump', value: 'key.keyboard.r', label: 'Jump' }] },
    ],
    ['preset', () => commands.exportKeybindingPreset('p.json', '{}'), 'export_keybinding_preset', { fileName: 'p.json', presetJson: '{}' }],
    [
      'upload skin',
      () => commands.uploadActiveAccountSkin('s.png', 'slim', 'AAAA'),
      'upload_active_account_skin',
      { fileName: 's.png', variant: 'slim', skinDataBase64: 'AAAA' },
    ],
    [
      'skin model',
      () => commands.setActiveAccountSkinFromUrl('http://x/s', 'slim'),
      'set_active_account_skin_from_url',
      { url: 'http://x/s', variant: 'slim' },
    ],
    ['cape', () => commands.setActiveAccountCape('c1'), 'set_active_account_cape', { capeId: 'c1' }],
    ['launcher cape', () => commands.setActiveAccountVelmoraCape('v1'), 'set_active_account_velmora_cape', { capeId: 'v1' }],
    ['reveal skin', () => commands.revealSkinDownload('/d/s.png'), 'reveal_skin_download', { path: '/d/s.png' }],
    ['builds', () => commands.getLoaderVersions('fabric', '1.21'), 'get_loader_versions', { loader: 'fabric', gameVersion: '1.21' }],
    ['install', () => commands.startVersionInstall(request), 'start_version_install', { request }],
    ['mark read', () => commands.markInstallNotificationRead('n1'), 'mark_install_notification_read', { notificationId: 'n1' }],
    ['remove note', () => commands.removeInstallNotification('n1'), 'remove_install_notification', { notificationId: 'n1' }],
    ['read log', () => commands.readLaunchLog('s1', 160000), 'read_launch_log', { sessionId: 's1', maxBytes: 160000 }],
    ['read log from', () => commands.readLaunchLogFrom('s1', 4096, 160000), 'read_launch_log_from', { sessionId: 's1', offset: 4096, maxBytes: 160000 }],
    ['bedrock status', () => commands.checkBedrockStatus(), 'check_bedrock_status', {}],
    ['bedrock store page', () => commands.installBedrock(), 'install_bedrock', {}],
    ['bedrock start', () => commands.launchBedrock(), 'launch_bedrock', {}],
    ['bedrock process', () => commands.getBedrockProcessStatus(4242), 'get_bedrock_process_status', { pid: 4242 }],
    ['delete log', () => commands.deleteLaunchLog('s1'), 'delete_launch_log', { sessionId: 's1' }],
    ['content list', () => commands.getProfileInstalledMods('p1', 'mod'), 'get_profile_installed_mods', { profileId: 'p1', contentType: 'mod' }],
    [
      'content search',
      () => commands.searchProfileMods('p1', 'modrinth', 'lamps', 'shader'),
      'search_profile_mods',
      { profileId: 'p1', source: 'modrinth', query: 'lamps', contentType: 'shader' },
    ],
    ['toggle', () => commands.toggleProfileMod('p1', 'm1', false), 'toggle_profile_mod', { profileId: 'p1', modId: 'm1', enabled: false }],
    ['remove', () => commands.removeProfileMod('p1', 'm1'), 'remove_profile_mod', { profileId: 'p1', modId: 'm1' }],
    ['update all', () => commands.updateProfileInstalledMods('p1', 'mod'), 'update_profile_installed_mods', { profileId: 'p1', contentType: 'mod' }],
    ['pause version', () => commands.controlInstall('version', 'pause'), 'pause_version_install', {}],
    ['resume version', () => commands.controlInstall('version', 'resume'), 'resume_version_install', {}],
    ['cancel version', () => commands.controlInstall('version', 'cancel'), 'cancel_version_install', {}],
    ['pause content', () => commands.controlInstall('content', 'pause'), 'pause_mod_install', {}],
    ['resume content', () => commands.controlInstall('content', 'resume'), 'resume_mod_install', {}],
    ['cancel content', () => commands.controlInstall('content', 'cancel'), 'cancel_mod_install', {}],
  ])('%s', async (_what, call, name, args) => {
    const fake = installBridge(async () => null);
    await call();
    expect(fake.invoke).toHaveBeenCalledWith(name, args);
  });
});

describe('answers and failures', () => {
  it("answers the command's record and rejects with the backend's text", async () => {
    installBridge(async (name) => {
      if (name === 'get_launch_status') return { phase: 'idle' };
      throw new Error('No active account found');
    });
    await expect(commands.getLaunchStatus()).resolves.toEqual({ phase: 'idle' });
    await expect(commands.startLaunchActiveVersion()).rejects.toBe('No active account found');
  });

  it('success-only commands resolve with nothing whatever the backend answers', async () => {
    installBridge(async () => ({ unexpected: true }));
    await expect(commands.clearLaunchLogs()).resolves.toBeUndefined();
  });
});

describe('withDeadline', () => {
  it('answers in time, fails with its own text past the deadline, and keeps the call’s own failure', async () => {
    vi.useFakeTimers();
    try {
      await expect(commands.withDeadline(Promise.resolve(7), 1000)).resolves.toBe(7);
      const never = commands.withDeadline(new Promise(() => {}), 1000);
      const seen = expect(never).rejects.toBe(commands.NO_ANSWER_TEXT);
      await vi.advanceTimersByTimeAsync(999);
      await vi.advanceTimersByTimeAsync(1);
      await seen;
      await expect(commands.withDeadline(Promise.reject('Connection refused'), 1000)).rejects.toBe('Connection refused');
    } finally {
      vi.useRealTimers();
    }
  });
});
