import { describe, expect, it } from 'vitest';
import {
  analyzeKeybindings,
  autoFixKeybindings,
  customLabel,
  filterRows,
  hasControlCharacters,
  issuesByRow,
  keyDisplayName,
  keyIdOfCode,
  keyIdOfMouseButton,
  normalizeOverrides,
  normalizeKeyText,
  readPreset,
  rowSuggestion,
  rowsSignature,
  suggestKey,
  type FilterInput,
  type KeybindingOption,
  type KeybindingOverride,
} from './keybinds';

const row = (option_key: string, label: string, value: string | null, category = 'Movement', extra: Partial<KeybindingOption> = {}): KeybindingOption => ({
  option_key,
  label,
  value,
  default_value: value,
  source: 'minecraft',
  category,
  ...extra,
});

const JUMP = row('key_key.jump', 'Jump', 'key.keyboard.space');
const SPRINT = row('key_key.sprint', 'Sprint', 'key.keyboard.r');
const INVENTORY = row('key_key.inventory', 'Open/Close Inventory', 'key.keyboard.e', 'Inventory');
const CHAT = row('key_key.chat', 'Open Chat', 'key.keyboard.t', 'Multiplayer');
const PERSPECTIVE = row('key_key.togglePerspective', 'Toggle Perspective', 'key.keyboard.f5', 'Miscellaneous');
const ROWS = [JUMP, SPRINT, INVENTORY, CHAT, PERSPECTIVE];
const ov = (option_key: string, value: string, label: string | null = null): KeybindingOverride => ({ option_key, value, label });

describe('key text normalisation', () => {
  it.each([
    ['ctrl', 'key.keyboard.left.control'],
    ['  LCTRL ', 'key.keyboard.left.control'],
    ['p', 'key.keyboard.p'],
    ['mouse3', 'key.mouse.middle'],
    ['mouse1', 'key.mouse.left'],
    ['`', 'key.keyboard.grave.accent'],
    ['Backquote', 'key.keyboard.grave.accent'],
    ['esc', 'key.keyboard.escape'],
    ['spacebar', 'key.keyboard.space'],
    ['key.mouse.4', 'key.mouse.4'],
    ['KEY.KEYBOARD.UNKNOWN', 'key.keyboard.unknown'],
    ['page.up', 'key.keyboard.page.up'],
    ['   ', ''],
  ])('%j gives %j', (text, expected) => expect(normalizeKeyText(text)).toBe(expected));

  it.each([
    ['', 'Not detected'],
    ['key.keyboard.unknown', 'Unbound'],
    ['key.keyboard.grave.accent', '`'],
    ['key.keyboard.right.control', 'Right Ctrl'],
    ['key.mouse.middle', 'Mouse Middle'],
    ['key.keyboard.page.up', 'Page Up'],
    ['key.mouse.4', 'Mouse 4'],
    ['key.keyboard.r', 'R'],
    ['key.keyboard.keypad.add', 'Keypad Add'],
  ])('%j shows as %j', (value, expected) => expect(keyDisplayName(value)).toBe(expected));

  it('refuses line breaks and control characters that would split an options line', () => {
    expect(hasControlCharacters('key.keyboard.r\nkey_key.x:key.keyboard.y')).toBe(true);
    expect(hasControlCharacters('key.keyboard.r\u0000')).toBe(true);
    expect(hasControlCharacters('key.keyboard.r')).toBe(false);
    expect(normalizeOverrides([ov('key_key.jump', 'r\rkey_x:y'), ov('key_key.x', 'g')])).toEqual([ov('key_key.x', 'key.keyboard.g')]);
  });
});

describe('capture mapping', () => {
  it.each([
    ['KeyA', 'key.keyboard.a'],
    ['Digit7', 'key.keyboard.7'],
    ['F12', 'key.keyboard.f12'],
    ['F24', 'key.keyboard.f24'],
    ['Numpad4', 'key.keyboard.keypad.4'],
    ['NumpadEnter', 'key.keyboard.keypad.enter'],
    ['BracketLeft', 'key.keyboard.left.bracket'],
    ['PageDown', 'key.keyboard.page.down'],
    ['ControlRight', 'key.keyboard.right.control'],
    ['Escape', 'key.keyboard.escape'],
    ['F25', null],
    ['IntlBackslash', null],
    ['Fn', null],
  ])('code %s gives %j', (code, expected) => expect(keyIdOfCode(code)).toBe(expected));

  it.each([
    [0, 'key.mouse.left'],
    [1, 'key.mouse.middle'],
    [2, 'key.mouse.right'],
    [3, 'key.mouse.4'],
    [4, 'key.mouse.5'],
    [7, 'key.mouse.8'],
  ])('mouse button %i gives %s', (button, expected) => expect(keyIdOfMouseButton(button)).toBe(expected));
});

describe('issue analysis', () => {
  it("Jump moved onto Sprint's R is a duplicate with a free key suggested for the row to move", () => {
    const issues = analyzeKeybindings(ROWS, [ov('key_key.jump', 'key.keyboard.r')]);
    const dup = issues.find((i) => i.id === 'duplicate:key.keyboard.r');
    expect(dup).toMatchObject({
      severity: 'error',
      title: 'Duplicate Keybind',
      description: 'R is assigned to Jump, Sprint.',
      suggestion: 'These controls share a category, so only one should keep this key.',
      optionKeys: ['key_key.jump', 'key_key.sprint'],
    });
    // Sprint is the row to move (its default is the shared key); R itself
    // counts as taken, so the movement pool's next key.
    expect(dup?.suggestedValue).toBe('key.keyboard.c');
    expect(
      issuesByRow(issues)
        .get('key_key.sprint')
        ?.map((i) => i.title),
    ).toEqual(['Duplicate Keybind']);
  });

  it('an unbound essential row is an error whose suggestion is its default', () => {
    const issues = analyzeKeybindings(ROWS, [ov('key_key.jump', 'key.keyboard.unknown')]);
    expect(issues).toContainEqual(
      expect.objectContaining({ id: 'unassigned:key_key.jump', severity: 'error', title: 'Unassigned', suggestedValue: 'key.keyboard.space' }),
    );
    const minor = analyzeKeybindings([row('key_key.screenshot', 'Take Screenshot', null, 'Miscellaneous', { default_value: null })], []);
    expect(minor).toEqual([expect.objectContaining({ severity: 'warning', description: 'This control is unassigned.', suggestedValue: null })]);
  });

  it('flags reserved, system, modifier and mouse keys by the row they sit on', () => {
    const cases: [KeybindingOverride, string | null][] = [
      [ov('key_key.togglePerspective', 'key.keyboard.escape'), 'Minecraft Reserved'],
      [ov('key_key.togglePerspective', 'key.keyboard.f4'), 'System Shortcut'],
      [ov('key_key.togglePerspective', 'key.keyboard.left.alt'), 'Modifier Conflict'],
      [ov('key_key.jump', 'key.keyboard.left.alt'), null], // movement row: a modifier is fine
      [ov('key_key.togglePerspective', 'key.mouse.4'), 'Mouse Button Overlap'],
    ];
    for (const [override, title] of cases) {
      const titles = analyzeKeybindings(ROWS, [override]).map((i) => i.title);
      if (title) expect(titles, JSON.stringify(override)).toContain(title);
      else expect(titles, JSON.stringify(override)).toEqual([]);
    }
    // Chat's own default is T, so T on Chat is not "reserved".
    expect(analyzeKeybindings(ROWS, [])).toEqual([]);
  });

  it('a shared key across categories with a hold and a toggle action gives three issues; a mod row makes it a hidden conflict', () => {
    const mod = row('key_key.mod.map', 'Open Map', 'key.keyboard.r', 'Profile / Mod', { source: 'profile' });
    const issues = analyzeKeybindings([...ROWS, mod], []);
    expect(issues.map((i) => i.title)).toEqual(['Hidden Mod Conflict', 'Category Conflict', 'Hold/Toggle Overlap']);
    expect(issues[0].suggestion).toBe('Separate controls across categories so Minecraft and mods do not race for the same input.');
  });
});

describe('suggestions', () => {
  it.each<[string, KeybindingOption, string[], string]>([
    ['hotbar row takes the first free digit', row('key_key.hotbar.1', 'Hotbar Slot 1', null, 'Inventory'), ['key.keyboard.1'], 'key.keyboard.2'],
    ['combat row', row('key_key.attack', 'Attack', null, 'Gameplay'), [], 'key.keyboard.r'],
    ['interface row', row('key_key.x', 'Thing', null, 'Interface'), ['key.keyboard.g'], 'key.keyboard.h'],
    ['system row', row('key_key.y', 'Thing', null, 'System'), [], 'key.keyboard.f6'],
    ['a non-essential row never gets a core key', row('key_key.z', 'Zoom', null, 'Other', { default_value: 'key.keyboard.w' }), [], 'key.keyboard.g'],
  ])('%s', (_name, r, used, expected) => expect(suggestKey(r, new Set(used))).toBe(expected));

  it('answers unbound when every key is taken', () => {
    const all = 'r f c v g x z h j k b n y u i o f6 f7 f8 f9 f10'.split(' ').map((k) => `key.keyboard.${k}`);
    expect(suggestKey(row('key_key.a', 'A', null, 'Other'), new Set([...all, 'key.mouse.4', 'key.mouse.5']))).toBe('key.keyboard.unknown');
  });

  it("a row's own suggestion is taken against the other rows only", () => {
    expect(rowSuggestion(SPRINT, ROWS, [])).toBe('key.keyboard.r');
    expect(rowSuggestion(SPRINT, ROWS, [ov('key_key.jump', 'key.keyboard.r')])).toBe('key.keyboard.c');
  });
});

describe('auto-fix', () => {
  it('moves the later row off a shared key, keeps essential rows first and reports only real overrides', () => {
    const fixed = autoFixKeybindings(ROWS, [ov('key_key.togglePerspective', 'key.keyboard.r')]);
    const fixedMap = new Map(fixed.map((o) => [o.option_key, o.value]));
    // Sprint is essential and keeps R; Toggle Perspective moves away from it.
    expect(fixedMap.has('key_key.sprint')).toBe(false);
    expect(fixedMap.get('key_key.togglePerspective')).not.toBe('key.keyboard.r');
    expect(analyzeKeybindings(ROWS, fixed).filter((i) => i.severity === 'error')).toEqual([]);
  });

  it('replaces reserved and unbound values and leaves a clean layout untouched', () => {
    const fixed = autoFixKeybindings(ROWS, [ov('key_key.jump', 'key.keyboard.unknown'), ov('key_key.inventory', 'key.keyboard.f4')]);
    expect(analyzeKeybindings(ROWS, fixed).filter((i) => i.severity === 'error')).toEqual([]);
    expect(fixed.find((o) => o.option_key === 'key_key.jump')?.value).not.toBe('key.keyboard.unknown');
    // Chat on its own T is left alone.
    expect(autoFixKeybindings(ROWS, [])).toEqual([]);
  });
});

describe('list filtering', () => {
  const base: FilterInput = {
    rows: ROWS,
    current: (r: KeybindingOption) => r.value ?? '',
    compare: (r: KeybindingOption) => (r.option_key === 'key_key.jump' ? 'key.keyboard.j' : null),
    changed: (r: KeybindingOption) => r.option_key === 'key_key.chat',
    issues: new Map([['key_key.sprint', [{} as never]]]),
    category: 'all',
    view: 'all',
    search: '',
  };
  const keys = (o: Partial<typeof base>) => filterRows({ ...base, ...o }).map((r) => r.option_key);
  it.each<[string, Partial<typeof base>, string[]]>([
    ['everything', {}, ROWS.map((r) => r.option_key)],
    ['a broad word filters nothing', { search: 'Keyboard' }, ROWS.map((r) => r.option_key)],
    ['a part of a broad word filters nothing', { search: 'key' }, ROWS.map((r) => r.option_key)],
    ['search by label', { search: 'sprint' }, ['key_key.sprint']],
    ['search by value', { search: 'f5' }, ['key_key.togglePerspective']],
    ['category', { category: 'Movement' }, ['key_key.jump', 'key_key.sprint']],
    ['conflicts only', { view: 'conflicts' }, ['key_key.sprint']],
    ['changed only', { view: 'changed' }, ['key_key.chat']],
    ['compare differences', { view: 'different' }, ['key_key.jump']],
  ])('%s', (_name, o, expected) => expect(keys(o)).toEqual(expected));
});

describe('presets, custom keys and signatures', () => {
  it.each([
    ['{"overrides":[{"option_key":"key_key.jump","value":"r","label":"Jump"}]}', { ok: true, overrides: [ov('key_key.jump', 'key.keyboard.r', 'Jump')] }],
    ['{"version":1}', { ok: false, error: 'That keybind file does not contain any overrides.' }],
    ['{"overrides":[]}', { ok: false, error: 'That keybind file does not contain any overrides.' }],
    ['{"overrides":"x"}', { ok: false, error: 'That keybind file does not contain any overrides.' }],
    ['not json', { ok: false, error: 'Could not read that keybind JSON file.' }],
  ])('reads %s', (text, expected) => expect(readPreset(text)).toEqual(expected));

  it.each([
    ['key_key.example.throw', '', 'Example Throw'],
    ['key_pixelmon-throw_pokemon', '', 'Pixelmon Throw Pokemon'],
    ['key_', '', 'Custom Keybind'],
    ['key_key.x', '  Throw  ', 'Throw'],
  ])('custom label of %s', (id, label, expected) => expect(customLabel(id, label)).toBe(expected));

  it('the signature ignores row order and sees value changes', () => {
    expect(rowsSignature([JUMP, SPRINT])).toBe(rowsSignature([SPRINT, JUMP]));
    expect(rowsSignature([JUMP, SPRINT])).not.toBe(rowsSignature([JUMP, { ...SPRINT, value: 'key.keyboard.g' }]));
  });
});
