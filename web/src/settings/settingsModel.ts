// The Settings page's edited copy: defaults, reading an answer of unknown
// shape, the values as the backend will store them, the explanatory texts and
// the warnings. Plain functions; the page only wires them.
import type { KeybindingOverride } from './keybinds';

export type WindowAction = 'keep_open' | 'minimize' | 'background_service';
export type OptimizationMode = 'auto' | 'balanced' | 'fps' | 'compatibility';

export interface EditableSettings {
  optimization_mode: OptimizationMode | string;
  custom_jvm_args: string;
  min_heap_mb_override: number | null;
  max_heap_mb_override: number | null;
  render_distance_override: number | null;
  simulation_distance_override: number | null;
  max_fps_override: number | null;
  disable_entity_shadows: boolean;
  sync_chunk_writes_override: boolean | null;
  enable_vsync_override: boolean | null;
  fullscreen_on_launch: boolean;
  smart_game_optimizations_enabled: boolean;
  window_action_on_launch: WindowAction | string;
  auto_open_console_on_launch: boolean;
  sidebar_3d_skin_preview_enabled: boolean;
  discord_rpc_enabled: boolean;
  discord_rpc_show_version: boolean;
  discord_rpc_show_server: boolean;
  discord_rpc_notify_when_unavailable: boolean;
  keybinding_overrides: KeybindingOverride[];
  profile_keybinding_modes: Record<string, string>;
  // Keys the page does not edit travel through unchanged.
  [key: string]: unknown;
}

export const PAGE_DEFAULTS: EditableSettings = {
  optimization_mode: 'auto',
  custom_jvm_args: '',
  min_heap_mb_override: null,
  max_heap_mb_override: null,
  render_distance_override: null,
  simulation_distance_override: null,
  max_fps_override: null,
  disable_entity_shadows: true,
  sync_chunk_writes_override: null,
  enable_vsync_override: null,
  fullscreen_on_launch: false,
  smart_game_optimizations_enabled: true,
  window_action_on_launch: 'keep_open',
  auto_open_console_on_launch: true,
  sidebar_3d_skin_preview_enabled: true,
  discord_rpc_enabled: true,
  discord_rpc_show_version: true,
  discord_rpc_show_server: true,
  discord_rpc_notify_when_unavailable: true,
  keybinding_overrides: [],
  profile_keybinding_modes: {},
};

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const isWhole = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// A settings answer of the wrong shape would otherwise break every control;
// each key keeps the page default unless the answer has the right type.
export type SettingsRead = { ok: true; settings: EditableSettings } | { ok: false };

export function readSettings(answer: unknown): SettingsRead {
  if (!isRecord(answer)) return { ok: false };
  const out: EditableSettings = { ...answer, ...PAGE_DEFAULTS };
  for (const [key, fallback] of Object.entries(PAGE_DEFAULTS)) {
    const v = answer[key];
    if (v === undefined) continue;
    if (typeof fallback === 'boolean' && typeof v === 'boolean') out[key] = v;
    else if (typeof fallback === 'string' && typeof v === 'string') out[key] = v;
    else if (fallback === null && (v === null || isWhole(v) || typeof v === 'boolean')) {
      const numeric = key !== 'sync_chunk_writes_override' && key !== 'enable_vsync_override';
      if (v === null || (numeric && isWhole(v)) || (!numeric && typeof v === 'boolean')) out[key] = v;
    } else if (key === 'keybinding_overrides' && Array.isArray(v)) {
      out[key] = v
        .filter((o): o is KeybindingOverride => isRecord(o) && typeof o.option_key === 'string' && typeof o.value === 'string')
        .map((o) => ({ option_key: o.option_key, value: o.value, label: typeof o.label === 'string' ? o.label : null }));
    } else if (key === 'profile_keybinding_modes' && isRecord(v)) {
      out[key] = Object.fromEntries(Object.entries(v).filter(([, m]) => typeof m === 'string')) as Record<string, string>;
    }
  }
  return { ok: true, settings: out };
}

export function mergeSettings(base: EditableSettings | null, patch: Partial<EditableSettings>): EditableSettings {
  return { ...(base ?? PAGE_DEFAULTS), ...patch };
}

export function sameSettings(a: EditableSettings | null, b: EditableSettings | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Number fields: blank or no leading digits gives null, else the leading
// base-10 digits.
export function parseWholeNumber(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  if (!m) return null;
  const n = Number.parseInt(m[1], 10);
  return Number.isFinite(n) ? n : null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const clampOrNull = (v: number | null, lo: number, hi: number) => (v === null ? null : clamp(Math.round(v), lo, hi));

// The edited fields the backend normalizes when it stores them.
export type SavedValues = Pick<
  EditableSettings,
  'custom_jvm_args' | 'min_heap_mb_override' | 'max_heap_mb_override' | 'render_distance_override' | 'simulation_distance_override' | 'max_fps_override'
> & { swapsHeap: boolean };

export function jvmArgLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function savedValues(s: EditableSettings): SavedValues {
  let min = clampOrNull(s.min_heap_mb_override, 512, 16384);
  let max = clampOrNull(s.max_heap_mb_override, 1024, 16384);
  let swapsHeap = false;
  if (min !== null && max !== null && min > max) {
    [min, max] = [max, min];
    swapsHeap = true;
  }
  return {
    custom_jvm_args: jvmArgLines(s.custom_jvm_args).join('\n'),
    min_heap_mb_override: min,
    max_heap_mb_override: max,
    render_distance_override: clampOrNull(s.render_distance_override, 2, 32),
    simulation_distance_override: clampOrNull(s.simulation_distance_override, 5, 32),
    max_fps_override: clampOrNull(s.max_fps_override, 0, 260),
    swapsHeap,
  };
}

// "Auto", "{v}{unit}" or "{v}{unit} -> {saved}{unit} on save".
export function describeSaved(value: number | null, saved: number | null, unit: string, format?: (n: number) => string): string {
  if (saved === null) return 'Auto';
  const f = format ?? ((n: number) => `${n}${unit}`);
  // Unchanged, or changed into the same text (300 and 260 are both Unlimited).
  if (value === null || value === saved || f(value) === f(saved)) return f(saved);
  return `${f(value)} -> ${f(saved)} on save`;
}

export const frameCapText = (n: number) => (n >= 260 ? 'Unlimited' : `${n} FPS`);

// ---- profile-dependent texts ----------------------------------------------

export interface ActiveProfile {
  id: string;
  display_name?: string | null;
  game_version?: string | null;
  loader_id?: string | null;
  loader_version?: string | null;
}

export function gameVersionNumber(profile: ActiveProfile | null): number | null {
  if (!profile?.game_version) return null;
  const parts = profile.game_version.split('.').map((p) => (/^\d+$/.test(p) ? Number.parseInt(p, 10) : NaN));
  if (!Number.isFinite(parts[0])) return null;
  if (parts[0] === 1) return Number.isFinite(parts[1]) ? parts[1] : null;
  return parts[0];
}

const NEEDS_PROFILE = 'Needs an active profile to verify version support.';

export function simulationSupport(profile: ActiveProfile | null): string {
  const n = gameVersionNumber(profile);
  if (n === null) return NEEDS_PROFILE;
  return n >= 18 ? `Native for Minecraft ${profile?.game_version}.` : `Minecraft ${profile?.game_version} may ignore simulation distance.`;
}

export function syncChunkSupport(profile: ActiveProfile | null): string {
  const n = gameVersionNumber(profile);
  if (n === null) return NEEDS_PROFILE;
  return n >= 19 ? `Native for Minecraft ${profile?.game_version}.` : 'Older versions may ignore sync chunk writes unless the pack reads the option itself.';
}

export function windowLine(action: string): string {
  if (action === 'background_service') return 'The launcher closes after Minecraft opens, then comes back when Minecraft closes.';
  if (action === 'minimize') return 'The launcher minimizes after Minecraft starts.';
  return 'The launcher stays open after Minecraft starts.';
}

// ---- warnings ---------------------------------------------------------------

export interface SettingsWarning {
  id: string;
  tone: 'warning' | 'info';
  title: string;
  description: string;
}

export const ALL_CLEAR_ID = 'all-clear';

export function settingsWarnings(s: EditableSettings, profile: ActiveProfile | null): SettingsWarning[] {
  const list: SettingsWarning[] = [];
  const args = s.custom_jvm_args ?? '';
  if (/(^|\s)-Xm[xs]/m.test(args)) {
    list.push({
      id: 'manual-memory',
      tone: 'warning',
      title: 'Manual memory settings found',
      description: 'Custom -Xms or -Xmx values can override the memory settings on this page.',
    });
  }
  if (/UseParallelGC|UseZGC|UseShenandoahGC|UseSerialGC/.test(args)) {
    list.push({
      id: 'custom-gc',
      tone: 'warning',
      title: 'Custom Java garbage collector',
      description: 'These Java options can help performance, but may cause stutter or launch problems on some PCs.',
    });
  }
  if (s.max_heap_mb_override !== null && s.max_heap_mb_override >= 12288) {
    list.push({
      id: 'high-memory',
      tone: 'warning',
      title: 'High memory amount',
      description: 'Too much RAM can sometimes make Minecraft stutter instead of making it faster.',
    });
  }
  const action = s.window_action_on_launch;
  if (!s.auto_open_console_on_launch && (action === 'minimize' || action === 'background_service')) {
    list.push({
      id: 'hidden-logs',
      tone: 'info',
      title: 'Launch logs are hidden',
      description:
        action === 'background_service'
          ? 'Logs will still be saved while the launcher window is closed.'
          : 'Logs will stay in the background unless you open the launcher again.',
    });
  }
  const loader = (profile?.loader_id ?? '').toLowerCase();
  const n = gameVersionNumber(profile);
  if ((loader === 'forge' || loader === 'neoforge') && n !== null && n <= 12 && s.optimization_mode === 'fps') {
    list.push({
      id: 'forge-fps',
      tone: 'info',
      title: 'Compatibility mode may help',
      description: 'Older Forge packs can have problems with FPS mode. Try Compatibility mode if Minecraft crashes or stutters.',
    });
  }
  if (list.length === 0) {
    list.push({ id: ALL_CLEAR_ID, tone: 'info', title: 'Settings look good', description: 'These settings are within the normal range and should work well.' });
  }
  return list;
}

// ---- sections and search ------------------------------------------------------

export type TabId = 'general' | 'performance' | 'controls' | 'overview';
export type SectionId = 'preview' | 'launch' | 'presence' | 'optimization' | 'jvm' | 'render' | 'input';

export const TABS: readonly { id: TabId; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'performance', label: 'Performance' },
  { id: 'controls', label: 'Keybinds' },
  { id: 'overview', label: 'Overview' },
];

export const SECTIONS: readonly { id: SectionId; tab: TabId; keywords: string[] }[] = [
  {
    id: 'preview',
    tab: 'overview',
    keywords: ['live', 'preview', 'next launch', 'window', 'console', 'fullscreen', 'jvm', 'heap', 'render', 'vsync', 'entity shadows', 'keybind', 'controls'],
  },
  { id: 'launch', tab: 'general', keywords: ['launch', 'window', 'console', 'fullscreen', 'sidebar', 'skin'] },
  { id: 'presence', tab: 'general', keywords: ['discord', 'rich presence', 'activity', 'server', 'version'] },
  { id: 'optimization', tab: 'performance', keywords: ['optimization', 'performance', 'fps', 'balanced', 'compatibility', 'auto'] },
  { id: 'jvm', tab: 'performance', keywords: ['jvm', 'java', 'memory', 'heap', 'args', 'startup'] },
  {
    id: 'render',
    tab: 'performance',
    keywords: ['render', 'graphics', 'distance', 'simulation', 'frame', 'fps', 'vsync', 'chunk', 'entity shadows'],
  },
  { id: 'input', tab: 'controls', keywords: ['keybind', 'keybinding', 'controls', 'keyboard', 'movement', 'sprint', 'run', 'pixelmon', 'mod'] },
];

export function visibleSections(tab: TabId, search: string): SectionId[] {
  const q = search.trim().toLowerCase();
  if (q === '') return SECTIONS.filter((s) => s.tab === tab).map((s) => s.id);
  return SECTIONS.filter((s) => s.keywords.some((k) => k.includes(q))).map((s) => s.id);
}

export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}
