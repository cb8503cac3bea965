import { describe, expect, it } from 'vitest';
import {
  PAGE_DEFAULTS,
  describeSaved,
  frameCapText,
  gameVersionNumber,
  mergeSettings,
  parseWholeNumber,
  readSettings,
  sameSettings,
  savedValues,
  settingsWarnings,
  simulationSupport,
  syncChunkSupport,
  visibleSections,
  type ActiveProfile,
  type EditableSettings,
} from './settingsModel';

const edit = (patch: Partial<EditableSettings>) => mergeSettings(PAGE_DEFAULTS, patch);
const profile = (game_version: string, loader_id = 'fabric'): ActiveProfile => ({ id: 'p', display_name: 'P', game_version, loader_id, loader_version: '1' });

describe('staging', () => {
  it('a change and its undo leave no unsaved change', () => {
    const saved = readSettings({ ...PAGE_DEFAULTS, extra_backend_key: 3 });
    expect(saved.ok).toBe(true);
    if (!saved.ok) return;
    const changed = mergeSettings(saved.settings, { fullscreen_on_launch: true });
    expect(sameSettings(saved.settings, changed)).toBe(false);
    expect(sameSettings(saved.settings, mergeSettings(changed, { fullscreen_on_launch: false }))).toBe(true);
    // Keys the page does not know travel back unchanged.
    expect(changed.extra_backend_key).toBe(3);
  });

  it.each<[string, unknown, boolean]>([
    ['null', null, false],
    ['a list', [1, 2], false],
    ['text', 'settings', false],
    ['an object with wrong types', { fullscreen_on_launch: 'yes', max_fps_override: 'x', keybinding_overrides: {} }, true],
  ])('an answer that is %s does not break the page', (_name, answer, ok) => {
    const read = readSettings(answer);
    expect(read.ok).toBe(ok);
    if (read.ok) {
      expect(read.settings.fullscreen_on_launch).toBe(false);
      expect(read.settings.max_fps_override).toBeNull();
      expect(read.settings.keybinding_overrides).toEqual([]);
    }
  });

  it('keeps well-typed values and drops malformed overrides', () => {
    const read = readSettings({
      max_fps_override: 120,
      enable_vsync_override: false,
      sync_chunk_writes_override: 4,
      keybinding_overrides: [{ option_key: 'key_key.jump', value: 'key.keyboard.r' }, { option_key: 5 }],
      profile_keybinding_modes: { a: 'profile', b: 7 },
    });
    expect(read.ok && read.settings).toMatchObject({
      max_fps_override: 120,
      enable_vsync_override: false,
      sync_chunk_writes_override: null,
      keybinding_overrides: [{ option_key: 'key_key.jump', value: 'key.keyboard.r', label: null }],
      profile_keybinding_modes: { a: 'profile' },
    });
  });

  it.each([
    ['', null],
    ['   ', null],
    ['4096', 4096],
    ['12abc', 12],
    ['abc', null],
    [' 08', 8],
  ])('number field %j reads %j', (text, expected) => expect(parseWholeNumber(text)).toBe(expected));
});

describe('values as saved', () => {
  it('swaps heap bounds when the minimum exceeds the maximum', () => {
    const v = savedValues(edit({ min_heap_mb_override: 8192, max_heap_mb_override: 4096 }));
    expect([v.min_heap_mb_override, v.max_heap_mb_override, v.swapsHeap]).toEqual([4096, 8192, true]);
  });

  it.each<[Partial<EditableSettings>, keyof ReturnType<typeof savedValues>, unknown]>([
    [{ min_heap_mb_override: 100 }, 'min_heap_mb_override', 512],
    [{ max_heap_mb_override: 99999 }, 'max_heap_mb_override', 16384],
    [{ render_distance_override: 1 }, 'render_distance_override', 2],
    [{ simulation_distance_override: 40 }, 'simulation_distance_override', 32],
    [{ max_fps_override: 300 }, 'max_fps_override', 260],
    [{ max_fps_override: null }, 'max_fps_override', null],
    [{ custom_jvm_args: '  -Xss4M \n\n\t-Dfoo=1  \n' }, 'custom_jvm_args', '-Xss4M\n-Dfoo=1'],
  ])('%j saves %s as %j', (patch, key, expected) => expect(savedValues(edit(patch))[key]).toEqual(expected));

  it.each<[number | null, number | null, string, ((n: number) => string) | undefined, string]>([
    [100, 512, ' MB', undefined, '100 MB -> 512 MB on save'],
    [2048, 2048, ' MB', undefined, '2048 MB'],
    [null, null, ' MB', undefined, 'Auto'],
    [300, 260, '', frameCapText, 'Unlimited'],
    [120, 120, '', frameCapText, '120 FPS'],
  ])('describes %j saved as %j', (value, saved, unit, format, expected) => expect(describeSaved(value, saved, unit, format)).toBe(expected));
});

describe('version support', () => {
  it.each<[ActiveProfile | null, number | null, string, string]>([
    [null, null, 'Needs an active profile to verify version support.', 'Needs an active profile to verify version support.'],
    [profile('1.20.1'), 20, 'Native for Minecraft 1.20.1.', 'Native for Minecraft 1.20.1.'],
    [profile('1.18.2'), 18, 'Native for Minecraft 1.18.2.', 'Older versions may ignore sync chunk writes unless the pack reads the option itself.'],
    [
      profile('1.12.2'),
      12,
      'Minecraft 1.12.2 may ignore simulation distance.',
      'Older versions may ignore sync chunk writes unless the pack reads the option itself.',
    ],
    [profile('26.1'), 26, 'Native for Minecraft 26.1.', 'Native for Minecraft 26.1.'],
    [profile('snapshot-x'), null, 'Needs an active profile to verify version support.', 'Needs an active profile to verify version support.'],
  ])('%j', (p, n, sim, sync) => {
    expect(gameVersionNumber(p)).toBe(n);
    expect(simulationSupport(p)).toBe(sim);
    expect(syncChunkSupport(p)).toBe(sync);
  });
});

describe('warnings', () => {
  const titles = (patch: Partial<EditableSettings>, p: ActiveProfile | null = null) => settingsWarnings(edit(patch), p).map((w) => w.title);
  it.each<[string, Partial<EditableSettings>, ActiveProfile | null, string[]]>([
    ['defaults', {}, null, ['Settings look good']],
    ['-Xmx at the start of a line', { custom_jvm_args: '-Xmx4G' }, null, ['Manual memory settings found']],
    ['-Xms after a blank', { custom_jvm_args: '-Dx=1 -Xms1G' }, null, ['Manual memory settings found']],
    ['-Xmx inside another word is not memory', { custom_jvm_args: '-Dfoo-Xmx=1' }, null, ['Settings look good']],
    ['a garbage collector', { custom_jvm_args: '-XX:+UseZGC' }, null, ['Custom Java garbage collector']],
    ['high memory', { max_heap_mb_override: 12288 }, null, ['High memory amount']],
    ['hidden logs, background', { auto_open_console_on_launch: false, window_action_on_launch: 'background_service' }, null, ['Launch logs are hidden']],
    ['console closed but window kept open', { auto_open_console_on_launch: false }, null, ['Settings look good']],
    ['old Forge in FPS mode', { optimization_mode: 'fps' }, profile('1.12.2', 'forge'), ['Compatibility mode may help']],
    ['new Forge in FPS mode', { optimization_mode: 'fps' }, profile('1.20.1', 'forge'), ['Settings look good']],
    [
      'all in order',
      { custom_jvm_args: '-Xmx2G\n-XX:+UseSerialGC', max_heap_mb_override: 16000 },
      null,
      ['Manual memory settings found', 'Custom Java garbage collector', 'High memory amount'],
    ],
  ])('%s', (_name, patch, p, expected) => expect(titles(patch, p)).toEqual(expected));

  it('explains the hidden logs for a minimized window', () => {
    const [w] = settingsWarnings(edit({ auto_open_console_on_launch: false, window_action_on_launch: 'minimize' }), null);
    expect(w.description).toBe('Logs will stay in the background unless you open the launcher again.');
  });
});

describe('sections and search', () => {
  it.each<[Parameters<typeof visibleSections>[0], string, string[]]>([
    ['general', '', ['launch', 'presence']],
    ['performance', '', ['optimization', 'jvm', 'render']],
    ['overview', '', ['preview']],
    ['controls', '', ['input']],
    ['general', 'disc', ['presence']],
    ['general', '  HEAP ', ['preview', 'jvm']],
    ['overview', 'xyz', []],
    ['overview', 'fps', ['optimization', 'render']],
  ])('tab %s, search %j', (tab, search, expected) => expect(visibleSections(tab, search)).toEqual(expected));
});
