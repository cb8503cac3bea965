// Key-binding analysis over a large modded layout (300 rows), the work the
// editor redoes on every change. Run by bench/run.
import { bench, describe } from 'vitest';
import { analyzeKeybindings, autoFixKeybindings, type KeybindingOption, type KeybindingOverride } from './keybinds';

const CATEGORIES = ['Movement', 'Gameplay', 'Interface', 'Hotbar', 'System', 'Profile / Mod'];
const KEYS = 'abcdefghijklmnopqrstuvwxyz0123456789'.split('').map((k) => `key.keyboard.${k}`);
const rows: KeybindingOption[] = Array.from({ length: 300 }, (_, i) => ({
  option_key: `key_key.mod${i}.action`,
  label: `Mod ${i} Action`,
  value: KEYS[i % KEYS.length],
  default_value: KEYS[(i * 7) % KEYS.length],
  source: i < 40 ? 'minecraft' : 'profile',
  category: CATEGORIES[i % CATEGORIES.length],
}));
const overrides: KeybindingOverride[] = rows.slice(0, 60).map((r, i) => ({ option_key: r.option_key, value: KEYS[(i * 5) % KEYS.length], label: r.label }));

describe('300 bindings', () => {
  bench('analyse', () => {
    analyzeKeybindings(rows, overrides);
  });
  bench('auto-fix', () => {
    autoFixKeybindings(rows, overrides);
  });
});
