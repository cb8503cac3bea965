// Key-binding logic of the Settings page: key text normalisation, display
// names, capture mapping, conflict analysis, suggestions and the automatic
// fixer. Plain functions over plain records so they can be tested alone.

export interface KeybindingOption {
  option_key: string;
  label: string;
  value: string | null;
  default_value: string | null;
  source: string;
  category: string;
}

export interface KeybindingOverride {
  option_key: string;
  value: string;
  label: string | null;
}

export type KeybindMode = 'global' | 'profile';

export interface KeybindIssue {
  id: string;
  optionKeys: string[];
  severity: 'error' | 'warning';
  title: string;
  description: string;
  suggestion: string;
  suggestedValue: string | null;
}

export const UNBOUND = 'key.keyboard.unknown';

const ALIASES: Record<string, string> = {
  '`': 'key.keyboard.grave.accent',
  grave: 'key.keyboard.grave.accent',
  backquote: 'key.keyboard.grave.accent',
  ctrl: 'key.keyboard.left.control',
  control: 'key.keyboard.left.control',
  lctrl: 'key.keyboard.left.control',
  shift: 'key.keyboard.left.shift',
  lshift: 'key.keyboard.left.shift',
  alt: 'key.keyboard.left.alt',
  spacebar: 'key.keyboard.space',
  esc: 'key.keyboard.escape',
  mouse1: 'key.mouse.left',
  mouse2: 'key.mouse.right',
  mouse3: 'key.mouse.middle',
};

// The backend drops options lines that would break options.txt; the page
// refuses such values before they are staged.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

export function hasControlCharacters(text: string): boolean {
  return CONTROL.test(text);
}

export function normalizeKeyText(text: string | null | undefined): string {
  const t = (text ?? '').trim().toLowerCase();
  if (t === '') return '';
  const alias = ALIASES[t];
  if (alias) return alias;
  if (t === UNBOUND || t.startsWith('key.keyboard.') || t.startsWith('key.mouse.')) return t;
  return `key.keyboard.${t}`;
}

export function isUnbound(value: string | null | undefined): boolean {
  return !value || value === UNBOUND;
}

const DISPLAY: Record<string, string> = {
  'key.keyboard.grave.accent': '`',
  'key.keyboard.left.control': 'Left Ctrl',
  'key.keyboard.right.control': 'Right Ctrl',
  'key.keyboard.left.shift': 'Left Shift',
  'key.keyboard.right.shift': 'Right Shift',
  'key.keyboard.left.alt': 'Left Alt',
  'key.keyboard.right.alt': 'Right Alt',
  'key.mouse.left': 'Mouse Left',
  'key.mouse.right': 'Mouse Right',
  'key.mouse.middle': 'Mouse Middle',
};

const capitalise = (word: string) => (word ? word[0].toUpperCase() + word.slice(1) : word);

export function keyDisplayName(value: string | null | undefined): string {
  if (!value) return 'Not detected';
  if (value === UNBOUND) return 'Unbound';
  const fixed = DISPLAY[value];
  if (fixed) return fixed;
  let rest = value;
  if (rest.startsWith('key.keyboard.')) rest = rest.slice('key.keyboard.'.length);
  else if (rest.startsWith('key.mouse.')) rest = `Mouse ${rest.slice('key.mouse.'.length)}`;
  return rest.split('.').map(capitalise).join(' ');
}

// ---- capture --------------------------------------------------------------

const CODE_NAMES: Record<string, string> = {
  Backquote: 'grave.accent',
  Minus: 'minus',
  Equal: 'equal',
  BracketLeft: 'left.bracket',
  BracketRight: 'right.bracket',
  Backslash: 'backslash',
  Semicolon: 'semicolon',
  Quote: 'apostrophe',
  Comma: 'comma',
  Period: 'period',
  Slash: 'slash',
  Space: 'space',
  Tab: 'tab',
  Enter: 'enter',
  Escape: 'escape',
  Backspace: 'backspace',
  Delete: 'delete',
  Insert: 'insert',
  Home: 'home',
  End: 'end',
  PageUp: 'page.up',
  PageDown: 'page.down',
  ArrowUp: 'up',
  ArrowDown: 'down',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  ShiftLeft: 'left.shift',
  ShiftRight: 'right.shift',
  ControlLeft: 'left.control',
  ControlRight: 'right.control',
  AltLeft: 'left.alt',
  AltRight: 'right.alt',
  CapsLock: 'caps.lock',
  NumLock: 'num.lock',
  ScrollLock: 'scroll.lock',
  NumpadAdd: 'keypad.add',
  NumpadSubtract: 'keypad.subtract',
  NumpadMultiply: 'keypad.multiply',
  NumpadDivide: 'keypad.divide',
  NumpadDecimal: 'keypad.decimal',
  NumpadEnter: 'keypad.enter',
  MetaLeft: 'left.meta',
  MetaRight: 'right.meta',
  PrintScreen: 'print.screen',
  Pause: 'pause',
};

// The game key id of a physical key code, or null for codes the game has no
// name for (the capture then goes on).
export function keyIdOfCode(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return `key.keyboard.${m[1].toLowerCase()}`;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return `key.keyboard.${m[1]}`;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `key.keyboard.f${m[1]}`;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `key.keyboard.keypad.${m[1]}`;
  const name = CODE_NAMES[code];
  return name ? `key.keyboard.${name}` : null;
}

export function keyIdOfMouseButton(button: number): string {
  switch (button) {
    case 0:
      return 'key.mouse.left';
    case 1:
      return 'key.mouse.middle';
    case 2:
      return 'key.mouse.right';
    case 3:
      return 'key.mouse.4';
    case 4:
      return 'key.mouse.5';
    default:
      return `key.mouse.${button + 1}`;
  }
}

// ---- word lists and key sets ---------------------------------------------

const ESSENTIAL = ['forward', 'back', 'left', 'right', 'jump', 'sneak', 'sprint', 'attack', 'use', 'inventory', 'hotbar'];
const HOLD = ['sneak', 'sprint', 'use', 'attack', 'forward', 'back', 'left', 'right', 'jump'];
const TOGGLE = ['toggle', 'fullscreen', 'perspective', 'smooth', 'map', 'menu', 'gui'];
const COMBAT = ['attack', 'combat', 'weapon', 'pvp'];

export const RESERVED: Record<string, { kind: 'game' | 'system'; meaning: string }> = {
  'key.keyboard.escape': { kind: 'game', meaning: 'Minecraft pause/menu handling' },
  'key.keyboard.f2': { kind: 'game', meaning: 'Minecraft screenshot' },
  'key.keyboard.f3': { kind: 'game', meaning: 'Minecraft debug overlay' },
  'key.keyboard.f11': { kind: 'game', meaning: 'Minecraft fullscreen' },
  'key.keyboard.t': { kind: 'game', meaning: 'Minecraft chat' },
  'key.keyboard.slash': { kind: 'game', meaning: 'Minecraft command entry' },
  'key.keyboard.f4': { kind: 'system', meaning: 'Common OS/window shortcut conflicts' },
  'key.keyboard.left.meta': { kind: 'system', meaning: 'System launcher/menu shortcut' },
  'key.keyboard.right.meta': { kind: 'system', meaning: 'System launcher/menu shortcut' },
  'key.keyboard.print.screen': { kind: 'system', meaning: 'System screenshot shortcut' },
};

const MODIFIERS = new Set([
  'key.keyboard.left.shift',
  'key.keyboard.right.shift',
  'key.keyboard.left.control',
  'key.keyboard.right.control',
  'key.keyboard.left.alt',
  'key.keyboard.right.alt',
]);

const CORE = new Set([
  'key.keyboard.w',
  'key.keyboard.a',
  'key.keyboard.s',
  'key.keyboard.d',
  'key.keyboard.space',
  'key.mouse.left',
  'key.mouse.right',
  'key.keyboard.e',
  'key.keyboard.q',
  'key.keyboard.left.shift',
  'key.keyboard.left.control',
]);

const pool = (keys: string) => keys.split(' ').map((k) => (k === 'm4' ? 'key.mouse.4' : k === 'm5' ? 'key.mouse.5' : `key.keyboard.${k}`));

const POOLS = {
  hotbar: pool('1 2 3 4 5 6 7 8 9'),
  combat: pool('r f c v m4 m5'),
  movement: pool('r c v x z g'),
  gameplay: pool('r f c v g x m4 m5'),
  interface: pool('g h j k y u'),
  system: pool('f6 f7 f8 f9 f10'),
  other: pool('g h j k b n y u i o'),
  general: pool('r f c v g x z h j k b n y u i o m4 m5 f6 f7 f8 f9 f10'),
};

const searchText = (row: KeybindingOption) => `${row.option_key} ${row.label} ${row.category}`.toLowerCase();
const matches = (row: KeybindingOption, words: string[]) => {
  const text = searchText(row);
  return words.some((w) => text.includes(w));
};
export const isEssential = (row: KeybindingOption) => matches(row, ESSENTIAL);
const isCombat = (row: KeybindingOption) => matches(row, COMBAT);
const isHold = (row: KeybindingOption) => matches(row, HOLD);
const isToggle = (row: KeybindingOption) => matches(row, TOGGLE);
const categoryHas = (row: KeybindingOption, word: string) => row.category.toLowerCase().includes(word);
const isMouse = (value: string) => value.startsWith('key.mouse.');

export function suggestKey(row: KeybindingOption, inUse: ReadonlySet<string>): string {
  const category = row.category.toLowerCase();
  let first: string[];
  if (category.includes('hotbar') || searchText(row).includes('hotbar')) first = POOLS.hotbar;
  else if (isCombat(row)) first = POOLS.combat;
  else if (category.includes('movement')) first = POOLS.movement;
  else if (category.includes('gameplay')) first = POOLS.gameplay;
  else if (category.includes('interface')) first = POOLS.interface;
  else if (category.includes('system')) first = POOLS.system;
  else first = POOLS.other;
  const candidates = [...first, ...(row.default_value ? [row.default_value] : []), ...POOLS.general];
  const essential = isEssential(row);
  for (const key of candidates) {
    if (!key || key === UNBOUND || inUse.has(key) || RESERVED[key]) continue;
    if (CORE.has(key) && !essential) continue;
    return key;
  }
  return UNBOUND;
}

// ---- current values and analysis ----------------------------------------

export function overrideMap(overrides: readonly KeybindingOverride[]): Map<string, string> {
  return new Map(overrides.map((o) => [o.option_key, o.value]));
}

export function currentValue(row: KeybindingOption, overrides: ReadonlyMap<string, string>): string {
  return overrides.get(row.option_key) ?? row.value ?? '';
}

export function analyzeKeybindings(rows: readonly KeybindingOption[], overrides: readonly KeybindingOverride[]): KeybindIssue[] {
  const map = overrideMap(overrides);
  const issues: KeybindIssue[] = [];
  const groups = new Map<string, KeybindingOption[]>();
  for (const row of rows) {
    const value = currentValue(row, map);
    if (isUnbound(value)) {
      const essential = isEssential(row);
      issues.push({
        id: `unassigned:${row.option_key}`,
        optionKeys: [row.option_key],
        severity: essential ? 'error' : 'warning',
        title: 'Unassigned',
        description: essential ? 'An important control is unassigned and may break normal play.' : 'This control is unassigned.',
        suggestion: 'Assign a reachable key or reset it to a known default.',
        suggestedValue: row.default_value && !isUnbound(row.default_value) ? row.default_value : null,
      });
      continue;
    }
    const group = groups.get(value);
    if (group) group.push(row);
    else groups.set(value, [row]);
    const reserved = RESERVED[value];
    if (reserved?.kind === 'game' && !(row.default_value ?? '').toLowerCase().includes(value)) {
      issues.push({
        id: `reserved-minecraft:${row.option_key}`,
        optionKeys: [row.option_key],
        severity: 'warning',
        title: 'Minecraft Reserved',
        description: `${keyDisplayName(value)} overlaps with ${reserved.meaning}.`,
        suggestion: 'Use a nearby letter or side mouse button for this control.',
        suggestedValue: null,
      });
    }
    if (reserved?.kind === 'system') {
      issues.push({
        id: `reserved-os:${row.option_key}`,
        optionKeys: [row.option_key],
        severity: 'error',
        title: 'System Shortcut',
        description: `${keyDisplayName(value)} can collide with OS/window shortcuts.`,
        suggestion: 'Pick an in-game-only key that the OS will not intercept.',
        suggestedValue: null,
      });
    }
    if (MODIFIERS.has(value) && !categoryHas(row, 'movement')) {
      issues.push({
        id: `modifier:${row.option_key}`,
        optionKeys: [row.option_key],
        severity: 'warning',
        title: 'Modifier Conflict',
        description: 'A bare modifier key can interfere with other key combinations and hidden mod shortcuts.',
        suggestion: 'Use a letter key or side mouse button instead.',
        suggestedValue: null,
      });
    }
    if (isMouse(value) && !categoryHas(row, 'gameplay') && !isCombat(row)) {
      issues.push({
        id: `mouse:${row.option_key}`,
        optionKeys: [row.option_key],
        severity: 'warning',
        title: 'Mouse Button Overlap',
        description: 'Mouse buttons are usually best reserved for attack, use, pick block, and fast combat actions.',
        suggestion: 'Move utility actions to keyboard keys and keep mouse buttons for high-frequency actions.',
        suggestedValue: null,
      });
    }
  }
  // Every bound key counts as taken for a duplicate's suggestion, the shared
  // key included: suggesting it again to the row that has to move would
  // leave the conflict in place.
  const inUse = new Set(groups.keys());
  for (const [value, group] of groups) {
    if (group.length < 2) continue;
    const keys = group.map((r) => r.option_key);
    const labels = group.map((r) => r.label).join(', ');
    const categories = new Set(group.map((r) => r.category));
    const mover = group.slice(1).find((r) => !r.default_value || r.default_value === value) ?? group[group.length - 1];
    issues.push({
      id: `duplicate:${value}`,
      optionKeys: keys,
      severity: 'error',
      title: group.some((r) => r.source !== 'minecraft') ? 'Hidden Mod Conflict' : 'Duplicate Keybind',
      description: `${keyDisplayName(value)} is assigned to ${labels}.`,
      suggestion:
        categories.size === 1
          ? 'These controls share a category, so only one should keep this key.'
          : 'Separate controls across categories so Minecraft and mods do not race for the same input.',
      suggestedValue: suggestKey(mover, inUse),
    });
    if (categories.size > 1) {
      issues.push({
        id: `category:${value}`,
        optionKeys: keys,
        severity: 'warning',
        title: 'Category Conflict',
        description: 'The same input crosses categories, which is easy to miss when mods hide controls in separate groups.',
        suggestion: 'Keep movement/combat keys separate from utility and interface keys.',
        suggestedValue: null,
      });
    }
    if (group.some(isHold) && group.some(isToggle)) {
      issues.push({
        id: `hold-toggle:${value}`,
        optionKeys: keys,
        severity: 'warning',
        title: 'Hold/Toggle Overlap',
        description: 'A hold action and a toggle action share one input.',
        suggestion: 'Move the toggle action to a lower-priority utility key.',
        suggestedValue: null,
      });
    }
  }
  return issues;
}

export function issuesByRow(issues: readonly KeybindIssue[]): Map<string, KeybindIssue[]> {
  const index = new Map<string, KeybindIssue[]>();
  for (const issue of issues) {
    for (const key of issue.optionKeys) {
      const list = index.get(key);
      if (list) list.push(issue);
      else index.set(key, [issue]);
    }
  }
  return index;
}

// The suggestion shown on a row: against the current values of all others.
export function rowSuggestion(row: KeybindingOption, rows: readonly KeybindingOption[], overrides: readonly KeybindingOverride[]): string {
  const map = overrideMap(overrides);
  const inUse = new Set<string>();
  for (const other of rows) {
    if (other.option_key === row.option_key) continue;
    const v = currentValue(other, map);
    if (!isUnbound(v)) inUse.add(v);
  }
  return suggestKey(row, inUse);
}

export function autoFixKeybindings(rows: readonly KeybindingOption[], overrides: readonly KeybindingOverride[]): KeybindingOverride[] {
  const sorted = [...rows].sort((a, b) => {
    const ea = isEssential(a) ? 0 : 1;
    const eb = isEssential(b) ? 0 : 1;
    return ea !== eb ? ea - eb : a.label.localeCompare(b.label);
  });
  const copy = new Map(overrides.map((o) => [o.option_key, o]));
  const taken = new Set<string>();
  for (const row of sorted) {
    const had = copy.has(row.option_key);
    let value = copy.get(row.option_key)?.value ?? row.value ?? '';
    // A game key on the row it belongs to (Chat on T) is not a problem, as
    // in the analysis; moving it would break the game's own control.
    const reserved = RESERVED[value];
    const ownGameKey = reserved?.kind === 'game' && (row.default_value ?? '').toLowerCase().includes(value);
    const problem = isUnbound(value) || taken.has(value) || (!!reserved && !ownGameKey) || (MODIFIERS.has(value) && !categoryHas(row, 'movement'));
    if (problem) value = suggestKey(row, taken);
    if (!isUnbound(value)) taken.add(value);
    if (value !== (row.default_value ?? '') || had) copy.set(row.option_key, { option_key: row.option_key, value, label: row.label });
    else copy.delete(row.option_key);
  }
  return [...copy.values()];
}

// ---- overrides ------------------------------------------------------------

export function normalizeOverrides(list: readonly Partial<KeybindingOverride>[] | null | undefined): KeybindingOverride[] {
  const out: KeybindingOverride[] = [];
  for (const entry of list ?? []) {
    if (!entry || typeof entry !== 'object') continue;
    const key = typeof entry.option_key === 'string' ? entry.option_key : '';
    const value = normalizeKeyText(typeof entry.value === 'string' ? entry.value : '');
    if (!key || !value || hasControlCharacters(key) || hasControlCharacters(value)) continue;
    out.push({ option_key: key, value, label: typeof entry.label === 'string' ? entry.label : null });
  }
  return out.sort((a, b) => (a.option_key < b.option_key ? -1 : a.option_key > b.option_key ? 1 : 0));
}

export function sameOverrides(a: readonly KeybindingOverride[], b: readonly KeybindingOverride[]): boolean {
  return JSON.stringify(normalizeOverrides(a)) === JSON.stringify(normalizeOverrides(b));
}

export function overridesOfRows(rows: readonly KeybindingOption[]): KeybindingOverride[] {
  return rows.filter((r) => !!r.value).map((r) => ({ option_key: r.option_key, value: r.value as string, label: r.label }));
}

export function rowsSignature(rows: readonly KeybindingOption[]): string {
  const pairs = rows.map((r) => [r.option_key, r.value ?? '']).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return JSON.stringify(pairs);
}

// Replaces the override for one key (or removes it when value is empty).
export function withOverride(list: readonly KeybindingOverride[], row: KeybindingOption, value: string): KeybindingOverride[] {
  const rest = list.filter((o) => o.option_key !== row.option_key);
  return value ? [...rest, { option_key: row.option_key, value, label: row.label }] : rest;
}

export function changedRows(previous: readonly KeybindingOption[], next: readonly KeybindingOption[]) {
  const before = new Map(previous.map((r) => [r.option_key, r.value]));
  return next
    .filter((r) => (before.get(r.option_key) ?? null) !== (r.value ?? null))
    .map((r) => ({ option_key: r.option_key, label: r.label, previousValue: before.get(r.option_key) ?? null, nextValue: r.value }));
}

export function customLabel(optionKey: string, label: string): string {
  const given = label.trim();
  if (given) return given;
  let stem = optionKey;
  if (stem.startsWith('key_key.')) stem = stem.slice('key_key.'.length);
  else if (stem.startsWith('key_')) stem = stem.slice('key_'.length);
  const words = stem.replace(/[._-]+/g, ' ').trim();
  if (!words) return 'Custom Keybind';
  return words.split(/\s+/).map(capitalise).join(' ');
}

// ---- list filtering ---------------------------------------------------------

export type ViewFilter = 'all' | 'conflicts' | 'changed' | 'different';
const BROAD_WORDS = ['keybind', 'keybinding', 'keybindings', 'controls', 'keys', 'keyboard'];

export interface FilterInput {
  rows: readonly KeybindingOption[];
  current: (row: KeybindingOption) => string;
  compare: (row: KeybindingOption) => string | null;
  changed: (row: KeybindingOption) => boolean;
  issues: ReadonlyMap<string, KeybindIssue[]>;
  category: string;
  view: ViewFilter;
  search: string;
}

export function filterRows(input: FilterInput): KeybindingOption[] {
  const search = input.search.trim().toLowerCase();
  const broad = search === '' || BROAD_WORDS.some((w) => w.includes(search) || search.includes(w));
  return input.rows.filter((row) => {
    if (input.category !== 'all' && row.category !== input.category) return false;
    if (input.view === 'conflicts' && !(input.issues.get(row.option_key)?.length ?? 0)) return false;
    if (input.view === 'changed' && !input.changed(row)) return false;
    if (input.view === 'different') {
      const other = input.compare(row);
      if (other === null || other === input.current(row)) return false;
    }
    if (broad) return true;
    return [row.label, row.option_key, row.value ?? '', row.source, row.category, input.current(row)].some((t) => t.toLowerCase().includes(search));
  });
}

// ---- presets ----------------------------------------------------------------

export interface PresetProfile {
  id: string;
  name: string;
  gameVersion: string;
  loader: string;
}

export function buildPreset(mode: KeybindMode, profile: PresetProfile | null, overrides: readonly KeybindingOverride[], now: Date): string {
  return JSON.stringify({ version: 1, exportedAt: now.toISOString(), mode, profile, overrides: normalizeOverrides(overrides) }, null, 2);
}

export type PresetRead = { ok: true; overrides: KeybindingOverride[] } | { ok: false; error: string };

export function readPreset(text: string): PresetRead {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, error: 'Could not read that keybind JSON file.' };
  }
  const list = parsed && typeof parsed === 'object' ? (parsed as { overrides?: unknown }).overrides : undefined;
  const overrides = Array.isArray(list) ? normalizeOverrides(list as Partial<KeybindingOverride>[]) : [];
  if (overrides.length === 0) return { ok: false, error: 'That keybind file does not contain any overrides.' };
  return { ok: true, overrides };
}
