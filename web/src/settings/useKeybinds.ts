// The key-binding state of the Settings page: global and profile rows, the
// staged overrides, capture, the conflict question, the in-game change
// prompt and the live sync with the active profile's options.txt.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { exportKeybindingPreset, getActiveKeybindingOptions, getActiveProfileKeybindingOptions, updateLauncherSettings } from '../lib/commands';
import { fallbackMessage } from '../lib/errors';
import { usePoll } from '../lib/poll';
import {
  analyzeKeybindings,
  autoFixKeybindings,
  buildPreset,
  changedRows,
  currentValue,
  customLabel,
  hasControlCharacters,
  issuesByRow,
  normalizeKeyText,
  normalizeOverrides,
  overrideMap,
  overridesOfRows,
  readPreset,
  rowsSignature,
  sameOverrides,
  withOverride,
  type KeybindMode,
  type KeybindingOption,
  type KeybindingOverride,
} from './keybinds';
import { PAGE_DEFAULTS, readSettings, type ActiveProfile, type EditableSettings } from './settingsModel';

export const LIVE_SYNC_VISIBLE_MS = 1200;
export const LIVE_SYNC_HIDDEN_MS = 8000;

export type SyncState = 'idle' | 'watching' | 'changed' | 'error';
export interface InGameChange {
  changes: { option_key: string; label: string; previousValue: string | null; nextValue: string | null }[];
  options: KeybindingOption[];
}
export interface KeybindConflict {
  option: KeybindingOption;
  value: string;
  mode: KeybindMode;
  conflicts: { option_key: string; label: string }[];
}

const asRows = (v: unknown): KeybindingOption[] =>
  Array.isArray(v)
    ? v
        .filter((r) => r && typeof r === 'object' && typeof r.option_key === 'string')
        .map((r) => ({
          option_key: r.option_key,
          label: typeof r.label === 'string' ? r.label : r.option_key,
          value: typeof r.value === 'string' ? r.value : null,
          default_value: typeof r.default_value === 'string' ? r.default_value : null,
          source: typeof r.source === 'string' ? r.source : 'minecraft',
          category: typeof r.category === 'string' ? r.category : 'Other',
        }))
    : [];

export interface KeybindHost {
  edited: EditableSettings | null;
  saved: EditableSettings | null;
  profile: ActiveProfile | null;
  visible: boolean;
  patch: (patch: Partial<EditableSettings>) => void;
  // `detail`: the backend's words, shown beneath the error.
  setMessages: (status: string | null, error: string | null, detail?: unknown) => void;
  storeSaved: (settings: EditableSettings) => void;
  setSaving: (busy: boolean) => void;
}

export function useKeybinds(host: KeybindHost) {
  const [globalOptions, setGlobalOptions] = useState<KeybindingOption[]>([]);
  const [profileOptions, setProfileOptions] = useState<KeybindingOption[]>([]);
  const [baseline, setBaseline] = useState<KeybindingOverride[]>([]);
  const [profileOverrides, setProfileOverrides] = useState<KeybindingOverride[]>([]);
  const [capturing, setCapturing] = useState<string | null>(null);
  const [editorOpen, setEditorOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [view, setView] = useState<'all' | 'conflicts' | 'changed' | 'different'>('all');
  const [advanced, setAdvanced] = useState(false);
  const [custom, setCustom] = useState({ optionKey: '', label: '', value: '' });
  const [syncState, setSyncState] = useState<SyncState>('idle');
  const [inGameChange, setInGameChange] = useState<InGameChange | null>(null);
  const [conflict, setConflict] = useState<KeybindConflict | null>(null);
  const signature = useRef<string | null>(null);
  const syncing = useRef(false);
  // The launcher's own writes of options.txt (a save, an answer to the
  // in-game prompt): no check starts while one runs, and a check that
  // overlapped one is dropped, so the launcher's change is never taken for
  // one made in the game.
  const ownWrites = useRef({ running: 0, generation: 0 });

  const edited = host.edited ?? PAGE_DEFAULTS;
  const profileId = host.profile?.id ?? null;
  const mode: KeybindMode = profileId && edited.profile_keybinding_modes?.[profileId] === 'profile' ? 'profile' : 'global';
  const globalKeys = useMemo(() => new Set(globalOptions.map((r) => r.option_key)), [globalOptions]);
  const globalOverrides = useMemo(
    () => (edited.keybinding_overrides ?? []).filter((o) => globalKeys.has(o.option_key)),
    [edited.keybinding_overrides, globalKeys],
  );
  const rows = mode === 'profile' ? profileOptions : globalOptions;
  const overrides = mode === 'profile' ? profileOverrides : globalOverrides;
  const activeMap = useMemo(() => overrideMap(overrides), [overrides]);
  const issues = useMemo(() => analyzeKeybindings(rows, overrides), [rows, overrides]);
  const issueIndex = useMemo(() => issuesByRow(issues), [issues]);
  const pending = useMemo(() => !sameOverrides(profileOverrides, baseline), [profileOverrides, baseline]);
  const globalMap = useMemo(() => overrideMap(globalOverrides), [globalOverrides]);
  const profileMap = useMemo(() => overrideMap(profileOverrides), [profileOverrides]);
  const compareRows = mode === 'profile' ? globalOptions : profileOptions;
  const compareMap = mode === 'profile' ? globalMap : profileMap;
  const compareValue = useCallback(
    (row: KeybindingOption): string | null => {
      const other = compareRows.find((r) => r.option_key === row.option_key);
      if (!other) return null;
      const v = currentValue(other, compareMap);
      return v === '' ? null : v;
    },
    [compareRows, compareMap],
  );
  const current = useCallback((row: KeybindingOption) => currentValue(row, activeMap), [activeMap]);
  const baselineMap = useMemo(() => overrideMap(baseline), [baseline]);
  const changed = useCallback(
    (row: KeybindingOption) => (mode === 'profile' ? current(row) !== (baselineMap.get(row.option_key) ?? row.value ?? '') : globalMap.has(row.option_key)),
    [mode, current, baselineMap, globalMap],
  );

  const storeOverrides = (next: KeybindingOverride[]) => {
    if (mode === 'profile') setProfileOverrides(next);
    else {
      host.patch({ keybinding_overrides: next });
      host.setMessages(null, null);
    }
  };

  // Rows from a load, save or reset.
  const takeRows = (globalRows: unknown, profileRows: unknown) => {
    const g = asRows(globalRows);
    const p = asRows(profileRows);
    setGlobalOptions(g);
    setProfileOptions(p);
    const base = overridesOfRows(p);
    setBaseline(base);
    setProfileOverrides(base);
    signature.current = rowsSignature(p);
  };

  const setOverride = (row: KeybindingOption, text: string): boolean => {
    if (hasControlCharacters(text)) {
      host.setMessages(null, 'Key values cannot hold line breaks or control characters.');
      return false;
    }
    const value = normalizeKeyText(text);
    let others: KeybindingOption[] = [];
    if (value && value !== 'key.keyboard.unknown' && value !== current(row)) {
      others = rows.filter((r) => r.option_key !== row.option_key && current(r) === value);
    }
    storeOverrides(withOverride(overrides, row, value));
    if (others.length > 0) setConflict({ option: row, value, mode, conflicts: others.map((r) => ({ option_key: r.option_key, label: r.label })) });
    return true;
  };

  const removeOverride = (row: KeybindingOption) => {
    if (mode === 'profile') setProfileOverrides(withOverride(profileOverrides, row, row.default_value || row.value || 'key.keyboard.unknown'));
    else storeOverrides(globalOverrides.filter((o) => o.option_key !== row.option_key));
  };

  const revertConflict = () => {
    if (!conflict) return;
    removeOverride(conflict.option);
    setCapturing(null);
    setConflict(null);
    host.setMessages(`${conflict.option.label} was reverted back to its normal key.`, null);
  };

  const setMode = (next: KeybindMode) => {
    if (!profileId) return;
    const modes = { ...(edited.profile_keybinding_modes ?? {}) };
    if (next === 'profile') modes[profileId] = 'profile';
    else delete modes[profileId];
    host.patch({ profile_keybinding_modes: modes });
    setCapturing(null);
    setView('all');
  };

  const autoFix = () => {
    storeOverrides(autoFixKeybindings(rows, overrides));
    host.setMessages('Smart resolver staged conflict fixes. Review them, then save.', null);
  };

  const resetActive = () => {
    const saved = host.saved ?? PAGE_DEFAULTS;
    host.patch({
      keybinding_overrides: normalizeOverrides(saved.keybinding_overrides),
      profile_keybinding_modes: { ...(saved.profile_keybinding_modes ?? {}) },
    });
    setProfileOverrides(normalizeOverrides(baseline));
    setCapturing(null);
    setAdvanced(false);
    setCustom({ optionKey: '', label: '', value: '' });
    host.setMessages('Keybind changes reverted.', null);
  };

  const exportPreset = async () => {
    const p = host.profile;
    const presetProfile = p ? { id: p.id, name: p.display_name ?? '', gameVersion: p.game_version ?? '', loader: p.loader_id ?? '' } : null;
    const json = buildPreset(mode, presetProfile, overrides, new Date());
    const path = await exportKeybindingPreset(`velmora-${mode}-keybinds.json`, json);
    try {
      await navigator.clipboard?.writeText(json);
    } catch {
      // The file is what counts; the clipboard copy is a convenience.
    }
    host.setMessages(`Downloaded successfully: ${path}`, null);
  };

  const importPreset = async (file: File) => {
    const read = readPreset(await file.text());
    if (!read.ok) {
      host.setMessages(null, read.error);
      return;
    }
    storeOverrides(read.overrides);
    host.setMessages('Keybind file imported. Review the changes, then save.', null);
  };

  const addCustom = () => {
    if (mode === 'global') {
      host.setMessages('Custom mod keybinds belong on the Profile page. Global only manages vanilla Minecraft controls.', null);
      return;
    }
    const id = custom.optionKey.trim();
    const unsafe = hasControlCharacters(custom.optionKey) || hasControlCharacters(custom.value) || hasControlCharacters(custom.label) || /[:\s]/.test(id);
    const value = normalizeKeyText(custom.value);
    if (unsafe || !id.startsWith('key_') || !value) {
      host.setMessages('Custom keybind needs a key_ option id and a keyboard or mouse value.', null);
      return;
    }
    const label = customLabel(id, custom.label);
    setProfileOverrides([...profileOverrides.filter((o) => o.option_key !== id), { option_key: id, value, label }]);
    if (!profileOptions.some((r) => r.option_key === id)) {
      setProfileOptions([...profileOptions, { option_key: id, label, value, default_value: null, source: 'custom', category: 'Custom / Mod' }]);
    }
    setCustom({ optionKey: '', label: '', value: '' });
    host.setMessages('Custom profile keybind staged. Save to write it into the active profile.', null);
  };

  // Live sync with the game's options file.
  const check = async (fromSchedule: boolean) => {
    if (syncing.current || ownWrites.current.running > 0) return;
    syncing.current = true;
    const generation = ownWrites.current.generation;
    try {
      const next = asRows(await getActiveProfileKeybindingOptions());
      if (ownWrites.current.running > 0 || generation !== ownWrites.current.generation) return;
      const sig = rowsSignature(next);
      if (signature.current === null) {
        signature.current = sig;
        setProfileOptions(next);
        setBaseline(overridesOfRows(next));
        if (!pending) setProfileOverrides(overridesOfRows(next));
        setSyncState('watching');
        return;
      }
      if (sig === signature.current) {
        setSyncState((s) => (s === 'changed' ? s : 'watching'));
        return;
      }
      const changes = changedRows(profileOptions, next);
      signature.current = sig;
      setProfileOptions(next);
      setBaseline(overridesOfRows(next));
      setProfileOverrides(overridesOfRows(next));
      setSyncState('changed');
      if (mode === 'profile') {
        setInGameChange(null);
        if (fromSchedule && changes.length > 0) host.setMessages('Profile keybinds synced from in-game controls.', null);
      } else if (changes.length > 0) {
        setInGameChange({ changes, options: next });
      }
    } catch (error) {
      console.error('Could not sync profile keybinds:', error);
      setSyncState('error');
    } finally {
      syncing.current = false;
    }
  };
  const checkRef = useRef(check);
  checkRef.current = check;

  useEffect(() => {
    setSyncState(profileId ? 'watching' : 'idle');
  }, [profileId]);

  usePoll(
    async (alive) => {
      if (!alive()) return null;
      await checkRef.current(true);
      return host.visible ? LIVE_SYNC_VISIBLE_MS : LIVE_SYNC_HIDDEN_MS;
    },
    !!profileId,
    [profileId, host.visible],
    host.visible ? LIVE_SYNC_VISIBLE_MS : LIVE_SYNC_HIDDEN_MS,
  );

  // Runs a write of the launcher's. `run` answers whether it took the rows
  // read after its write (their signature is then the one to compare with);
  // otherwise the next check takes the file as it is then, silently, as the
  // first check does.
  const launcherWrite = async (run: () => Promise<boolean>): Promise<boolean> => {
    const writes = ownWrites.current;
    writes.running += 1;
    writes.generation += 1;
    let tookRows = false;
    try {
      tookRows = await run();
      return tookRows;
    } finally {
      if (!tookRows) signature.current = null;
      writes.running -= 1;
      writes.generation += 1;
    }
  };

  const updateGlobalFromPrompt = () => launcherWrite(answerUpdateGlobal).then(() => undefined);
  const answerUpdateGlobal = async (): Promise<boolean> => {
    if (!inGameChange) return false;
    host.setSaving(true);
    try {
      let next = [...(edited.keybinding_overrides ?? [])];
      for (const change of inGameChange.changes) {
        const row = inGameChange.options.find((r) => r.option_key === change.option_key);
        if (!globalKeys.has(change.option_key) || !change.nextValue || !row) continue;
        next = [...next.filter((o) => o.option_key !== change.option_key), { option_key: change.option_key, value: change.nextValue, label: row.label }];
      }
      const answer = readSettings(await updateLauncherSettings({ ...edited, keybinding_overrides: next }));
      if (!answer.ok) throw new Error('Could not update global keybinds.');
      const rowsAnswer = await getActiveKeybindingOptions();
      host.storeSaved(answer.settings);
      setGlobalOptions(asRows(rowsAnswer));
      setInGameChange(null);
      host.setMessages('In-game keybind change updated in Global Keybinds and synced everywhere.', null);
    } catch (error) {
      host.setMessages(null, fallbackMessage(error, 'Could not update global keybinds.'), error);
    } finally {
      host.setSaving(false);
    }
    return false;
  };

  const keepProfileFromPrompt = () => launcherWrite(answerKeepProfile).then(() => undefined);
  const answerKeepProfile = async (): Promise<boolean> => {
    if (!inGameChange || !profileId) return false;
    host.setSaving(true);
    try {
      const modes = { ...(edited.profile_keybinding_modes ?? {}), [profileId]: 'profile' };
      const answer = readSettings(await updateLauncherSettings({ ...edited, profile_keybinding_modes: modes }));
      if (!answer.ok) throw new Error('Could not switch this profile to profile keybinds.');
      host.storeSaved(answer.settings);
      const base = overridesOfRows(inGameChange.options);
      setProfileOptions(inGameChange.options);
      setBaseline(base);
      setProfileOverrides(base);
      setInGameChange(null);
      host.setMessages('In-game keybind change kept as a profile-only layout.', null);
    } catch (error) {
      host.setMessages(null, fallbackMessage(error, 'Could not switch this profile to profile keybinds.'), error);
    } finally {
      host.setSaving(false);
    }
    return false;
  };

  return {
    mode,
    profileName: host.profile?.display_name || 'the active profile',
    rows,
    overrides,
    globalOptions,
    profileOptions,
    profileOverrides,
    baseline,
    pending,
    issues,
    issueIndex,
    current,
    compareValue,
    changed,
    capturing,
    setCapturing,
    editorOpen,
    setEditorOpen,
    search,
    setSearch,
    category,
    setCategory,
    view,
    setView,
    advanced,
    setAdvanced,
    custom,
    setCustom,
    syncState,
    inGameChange,
    conflict,
    setConflict,
    takeRows,
    setGlobalOptions,
    setProfileRows: (rowsAnswer: unknown) => {
      const p = asRows(rowsAnswer);
      setProfileOptions(p);
      const base = overridesOfRows(p);
      setBaseline(base);
      setProfileOverrides(base);
      signature.current = rowsSignature(p);
    },
    revertProfile: () => setProfileOverrides(baseline),
    setOverride,
    removeOverride,
    revertConflict,
    setMode,
    autoFix,
    resetActive,
    exportPreset,
    importPreset,
    addCustom,
    updateGlobalFromPrompt,
    keepProfileFromPrompt,
    launcherWrite,
  };
}

export type KeybindState = ReturnType<typeof useKeybinds>;
