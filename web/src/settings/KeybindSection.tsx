// The Keybinds section of the Settings page, its editor dialog ("Minecraft
// Controls"), the conflict question and the in-game change prompt.
import { Check, Download, Keyboard, LoaderCircle, RotateCcw, Search, Upload, Wand2, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { filterRows, keyDisplayName, keyIdOfCode, keyIdOfMouseButton, normalizeKeyText, rowSuggestion, type KeybindingOption } from './keybinds';
import { Section } from './SettingsControls';
import { Figure } from './SettingsOverview';
import type { KeybindState } from './useKeybinds';

const KEYBIND_MODES = [
  { mode: 'global', title: 'Global Keybinds', description: 'One layout applies to every installed and future profile.' },
  { mode: 'profile', title: 'Profile Keybinds', description: 'Detached controls for only the selected profile/version/modpack.' },
] as const;

function liveSyncText(kb: KeybindState, hasProfile: boolean): string {
  if (kb.capturing) return 'Waiting for a key press.';
  if (kb.syncState === 'changed') return 'In-game change detected.';
  if (kb.syncState === 'error') return 'Sync needs attention.';
  if (hasProfile) return 'Watching options.txt.';
  return 'Select a profile to watch.';
}

function countsText(kb: KeybindState): string {
  const errors = kb.issues.filter((i) => i.severity === 'error').length;
  return errors > 0 ? `${errors} Errors` : String(kb.issues.length);
}

export function InGamePrompt({ kb, busy }: { kb: KeybindState; busy: boolean }) {
  if (!kb.inGameChange) return null;
  const summary = kb.inGameChange.changes
    .slice(0, 3)
    .map((c) => `${c.label}: ${keyDisplayName(c.nextValue)}`)
    .join(' | ');
  return (
    <div className="kb-prompt" role="alert" data-testid="in-game-prompt">
      <strong>In-Game Keybind Change</strong>
      <p className="muted">You changed a keybind in-game. Would you like to update this in Global Keybinds too?</p>
      <p className="kb-prompt-changes">{summary}</p>
      <div className="dialog-actions">
        <button type="button" className="btn primary small" disabled={busy} onClick={() => void kb.updateGlobalFromPrompt()}>
          Update Global
        </button>
        <button type="button" className="btn ghost small" disabled={busy} onClick={() => void kb.keepProfileFromPrompt()}>
          Keep Profile Only
        </button>
      </div>
    </div>
  );
}

export function KeybindSection({ kb, hasProfile, busy }: { kb: KeybindState; hasProfile: boolean; busy: boolean }) {
  const detected = kb.rows.filter((r) => r.source !== 'minecraft').length;
  return (
    <Section
      id="input"
      eyebrow="Input"
      title="Keybinds"
      description="Choose Global for universal controls or Profile for the active modpack only. Global is the default and syncs to every non-profile-scoped install."
    >
      <div className="kb-modes" role="radiogroup" aria-label="Keybind mode">
        {KEYBIND_MODES.map((m) => (
          <button
            key={m.mode}
            type="button"
            role="radio"
            aria-checked={kb.mode === m.mode}
            className={`choice-card ${kb.mode === m.mode ? 'selected' : ''}`}
            onClick={() => kb.setMode(m.mode)}
            disabled={!hasProfile}
          >
            <strong>{m.title}</strong>
            <span className="muted">{m.description}</span>
          </button>
        ))}
      </div>
      <div className="kb-figures">
        <Figure k={kb.mode === 'profile' ? 'Profile Binds' : 'Global Overrides'} v={kb.overrides.length} testId="kb-override-count" />
        <Figure k="Conflicts" v={countsText(kb)} testId="kb-conflicts" />
        <Figure k="Live Sync" v={liveSyncText(kb, hasProfile)} testId="kb-live-sync" />
      </div>
      <InGamePrompt kb={kb} busy={busy} />
      <div className="kb-library">
        <div>
          <strong>Keybind Library</strong>
          <p className="muted small">Open the keybind editor to search, filter, compare, import/export, and resolve conflicts in one scrollable panel.</p>
        </div>
        <button type="button" className="btn primary small" onClick={() => kb.setEditorOpen(true)}>
          <Keyboard size={14} /> Open Keybinds
        </button>
      </div>
      <div className="kb-library">
        <div>
          <strong>Profile Controls</strong>
          <p className="muted small">Profile mode reads the selected profile so mod controls can appear here after Minecraft saves them once.</p>
        </div>
        <span className="badge">{detected} Detected</span>
      </div>
    </Section>
  );
}

type ActionPhase = 'idle' | 'running' | 'done' | 'failed';

function ActionButton({ label, success, icon, run }: { label: string; success: string; icon: React.ReactNode; run: () => Promise<void> | void }) {
  const [phase, setPhase] = useState<ActionPhase>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const click = async () => {
    clearTimeout(timer.current);
    setPhase('running');
    try {
      await run();
      setPhase('done');
      timer.current = setTimeout(() => setPhase('idle'), 1600);
    } catch (error) {
      console.error(`${label} failed:`, error);
      setPhase('failed');
      timer.current = setTimeout(() => setPhase('idle'), 2200);
    }
  };
  return (
    <button type="button" className={`btn ghost small kb-action ${phase}`} disabled={phase === 'running'} onClick={() => void click()} data-action={label}>
      {phase === 'running' ? <LoaderCircle size={14} className="spin" /> : icon}
      {phase === 'done' ? success : phase === 'failed' ? 'Failed' : label}
    </button>
  );
}

export function KeybindEditorDialog({ kb, hasProfile, loading }: { kb: KeybindState; hasProfile: boolean; loading: boolean }) {
  const searchRef = useRef<HTMLInputElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const pickResolve = useRef<(() => void) | null>(null);
  const open = kb.editorOpen;

  const close = () => {
    kb.setCapturing(null);
    kb.setEditorOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    searchRef.current?.focus();
    const body = document.querySelector<HTMLElement>('main.content');
    const before = body?.style.overflow;
    if (body) body.style.overflow = 'hidden';
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      if (body) body.style.overflow = before ?? '';
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  // Capture: the next mapped key or mouse button binds the row.
  const capturingRow = kb.rows.find((r) => r.option_key === kb.capturing) ?? null;
  useEffect(() => {
    if (!capturingRow) return;
    const take = (event: Event, id: string | null) => {
      if (!id) return;
      event.preventDefault();
      kb.setOverride(capturingRow, id);
      kb.setCapturing(null);
    };
    const onKey = (event: KeyboardEvent) => take(event, keyIdOfCode(event.code));
    const onMouse = (event: MouseEvent) => {
      // The capture button's own click stops the capture instead.
      if ((event.target as Element | null)?.closest?.('[data-capture-button]')) return;
      take(event, keyIdOfMouseButton(event.button));
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onMouse, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onMouse, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [capturingRow]);

  const { rows, current, compareValue, changed, issueIndex, category, view, search } = kb;
  const visibleRows = useMemo(
    () => filterRows({ rows, current, compare: compareValue, changed, issues: issueIndex, category, view, search }),
    [rows, current, compareValue, changed, issueIndex, category, view, search],
  );
  const categories = useMemo(() => [...new Set(kb.rows.map((r) => r.category))].sort(), [kb.rows]);
  const different = kb.rows.filter((r) => {
    const c = kb.compareValue(r);
    return c !== null && c !== kb.current(r);
  }).length;
  const errors = kb.issues.filter((i) => i.severity === 'error').length;

  // A field left by closing the editor may still raise its conflict question.
  if (!open) return kb.conflict ? createPortal(<ConflictDialog kb={kb} />, document.body) : null;
  const profileMode = kb.mode === 'profile';
  // Portalled: the page sits in an animated frame that would clip it.
  return createPortal(
    <div className="modal-layer kb-layer">
      <button type="button" className="modal-backdrop" aria-label="Close keybind editor" onClick={close} />
      <div className="kb-dialog" role="dialog" aria-modal="true" aria-labelledby="kb-title" data-testid="keybind-editor">
        <header className="kb-head">
          <div>
            <p className="eyebrow">Keybind editor</p>
            <h2 id="kb-title">Minecraft Controls</h2>
            <p className="muted small">
              <span className="badge accent">{profileMode ? 'Profile mode' : 'Global mode'}</span>{' '}
              {profileMode
                ? 'Editing only the active profile. In-game changes sync here automatically.'
                : 'Editing universal controls. Saved global binds sync to every non-profile-scoped install.'}
            </p>
          </div>
          <span className="badge">{visibleRows.length} Visible</span>
          <button type="button" className="icon-btn" aria-label="Close" onClick={close}>
            <X size={16} />
          </button>
        </header>
        <div className="kb-toolbar">
          <div className="kb-switch" role="radiogroup" aria-label="Keybind mode">
            <button type="button" role="radio" aria-checked={!profileMode} className={`seg ${!profileMode ? 'on' : ''}`} onClick={() => kb.setMode('global')}>
              Global
            </button>
            <button
              type="button"
              role="radio"
              aria-checked={profileMode}
              className={`seg ${profileMode ? 'on' : ''}`}
              disabled={!hasProfile}
              onClick={() => kb.setMode('profile')}
            >
              Profile
            </button>
          </div>
          <label className="search-box">
            <Search size={14} />
            <input
              ref={searchRef}
              value={kb.search}
              onChange={(e) => kb.setSearch(e.target.value)}
              placeholder={profileMode ? 'Search sprint, inventory, hotbar, Pixelmon, mouse...' : 'Search movement, jump, sprint, inventory, hotbar...'}
              aria-label="Search keybinds"
            />
            {kb.search && (
              <button type="button" aria-label="Clear keybind search" onClick={() => kb.setSearch('')}>
                <X size={13} />
              </button>
            )}
          </label>
          <span className="badge">{kb.overrides.length} Binds</span>
          <span className={`badge ${errors ? 'danger' : ''}`} data-testid="kb-editor-issues">
            {errors ? `${errors} Errors` : `${kb.issues.length} Issues`}
          </span>
          <span className="badge">{different} Different</span>
        </div>
        <div className="kb-toolbar">
          <select aria-label="Filter keybind category" value={kb.category} onChange={(e) => kb.setCategory(e.target.value)}>
            <option value="all">All Categories</option>
            {categories.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
          <select aria-label="Filter keybind view" value={kb.view} onChange={(e) => kb.setView(e.target.value as typeof kb.view)}>
            <option value="all">All Binds</option>
            <option value="conflicts">Conflicts Only (Scan)</option>
            <option value="changed">Changed Only (Unsaved)</option>
            <option value="different">Compare Differences (Diff)</option>
          </select>
          <ActionButton label="Auto Fix Conflicts" success="Done" icon={<Wand2 size={14} />} run={kb.autoFix} />
          <ActionButton label="Reset Keybinds" success="Reverted" icon={<RotateCcw size={14} />} run={kb.resetActive} />
          <ActionButton label="Export" success="Downloaded Successfully" icon={<Download size={14} />} run={kb.exportPreset} />
          <ActionButton
            label="Import"
            success="Choose File"
            icon={<Upload size={14} />}
            run={() =>
              new Promise<void>((resolve) => {
                pickResolve.current = resolve;
                fileRef.current?.click();
                // A cancelled chooser sends no event; the button does not wait for it.
                setTimeout(resolve, 400);
              })
            }
          />
          <input
            ref={fileRef}
            type="file"
            accept="application/json,.json"
            hidden
            data-testid="kb-import-input"
            onChange={(e) => {
              const file = e.target.files?.[0];
              e.target.value = '';
              pickResolve.current?.();
              if (file) void kb.importPreset(file);
            }}
          />
        </div>
        <div className="kb-list" data-skin-scroll-host="true">
          {loading ? (
            <p className="muted list-state">Loading keybinds...</p>
          ) : visibleRows.length === 0 ? (
            <p className="muted list-state">No keybinds matched the current search.</p>
          ) : (
            visibleRows.map((row) => <KeybindRow key={row.option_key} kb={kb} row={row} />)
          )}
        </div>
        {profileMode && (
          <div className="kb-custom">
            <div>
              <strong>Missing Mod Key</strong>
              <p className="muted small">
                Mod controls normally appear after launching that modded profile once. Use advanced only for keys that never appear.
              </p>
            </div>
            <button type="button" className="btn ghost small" onClick={() => kb.setAdvanced(!kb.advanced)}>
              Advanced
            </button>
            {kb.advanced && (
              <div className="kb-custom-form">
                <label>
                  Option Id
                  <input
                    value={kb.custom.optionKey}
                    placeholder="key_key.pixelmon.throw_pokemon"
                    onChange={(e) => kb.setCustom({ ...kb.custom, optionKey: e.target.value })}
                  />
                </label>
                <label>
                  Label
                  <input value={kb.custom.label} placeholder="Throw Pokemon" onChange={(e) => kb.setCustom({ ...kb.custom, label: e.target.value })} />
                </label>
                <label>
                  Key Value
                  <input
                    value={kb.custom.value}
                    placeholder="` or key.keyboard.grave.accent"
                    onChange={(e) => kb.setCustom({ ...kb.custom, value: e.target.value })}
                  />
                </label>
                <button type="button" className="btn primary small" onClick={kb.addCustom}>
                  Add
                </button>
              </div>
            )}
          </div>
        )}
      </div>
      <ConflictDialog kb={kb} />
    </div>,
    document.body,
  );
}

function KeybindRow({ kb, row }: { kb: KeybindState; row: KeybindingOption }) {
  const profileMode = kb.mode === 'profile';
  const value = kb.current(row);
  const compare = kb.compareValue(row);
  const issues = kb.issueIndex.get(row.option_key) ?? [];
  const hasOverride = kb.overrides.some((o) => o.option_key === row.option_key);
  const changed = kb.changed(row);
  const globalOverride = kb.overrides.find((o) => o.option_key === row.option_key)?.value ?? '';
  const shown = profileMode ? value : globalOverride;
  // Typed text stays here until Enter or leaving the field: a key name is
  // only checked once it is complete ("s" is not yet "space").
  // The field's own text is read: keys typed quickly may arrive before
  // the draft of the last one is rendered.
  const [draft, setDraft] = useState<string | null>(null);
  const commit = (typed: string) => {
    setDraft(null);
    if (normalizeKeyText(typed) !== normalizeKeyText(shown)) kb.setOverride(row, typed);
  };
  const capturing = kb.capturing === row.option_key;
  const first = issues[0];
  const suggested = first ? first.suggestedValue : rowSuggestion(row, kb.rows, kb.overrides);
  const source = row.source === 'minecraft' ? 'Minecraft' : row.source === 'custom' ? 'Custom' : 'Profile';
  return (
    <div className={`kb-row ${issues.length ? 'has-issue' : ''}`} data-option-key={row.option_key}>
      <div className="kb-row-badges">
        <span className="badge">{row.category}</span>
        <span className="badge">{source}</span>
        {hasOverride && <span className="badge accent">{profileMode ? 'Profile' : 'Override'}</span>}
        {changed && <span className="badge live">Changed</span>}
        {issues.length > 0 && (
          <span className={`badge ${issues.some((i) => i.severity === 'error') ? 'danger' : 'warn'}`}>
            {issues.some((i) => i.severity === 'error') ? 'Error' : 'Warning'}
          </span>
        )}
      </div>
      <div className="kb-row-main">
        <div className="kb-row-name">
          <strong>{row.label}</strong>
          <code className="muted small">{row.option_key}</code>
        </div>
        <div className="kb-row-values small">
          <span>
            Current <strong data-testid="kb-current">{keyDisplayName(value)}</strong>
          </span>
          {kb.view === 'different' && compare !== null && compare !== value && (
            <span className="muted" data-testid="kb-compare">
              {profileMode ? 'Global layout' : "Profile's options.txt"} {keyDisplayName(compare)}
            </span>
          )}
        </div>
        <input
          className="kb-input"
          aria-label={`Key for ${row.label}`}
          value={draft ?? shown}
          placeholder={profileMode ? value || 'key.keyboard.r' : row.value || 'key.keyboard.r'}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              commit(e.currentTarget.value);
            }
          }}
          onBlur={(e) => commit(e.currentTarget.value)}
        />
        <button
          type="button"
          className={`btn small ${capturing ? 'primary' : 'ghost'}`}
          data-capture-button="true"
          onClick={() => kb.setCapturing(capturing ? null : row.option_key)}
        >
          {capturing ? 'Press Key' : 'Capture'}
        </button>
        <button type="button" className="icon-btn small" aria-label={`Reset ${row.label}`} disabled={!hasOverride} onClick={() => kb.removeOverride(row)}>
          <RotateCcw size={13} />
        </button>
      </div>
      {first ? (
        <div className="kb-issue small">
          <strong>{first.title}</strong> <span>{first.description}</span> <span className="muted">{first.suggestion}</span>
          {first.suggestedValue && (
            <button
              type="button"
              className="btn subtle small"
              title={applyKeyTitle(kb, row, first.suggestedValue)}
              aria-label={applyKeyTitle(kb, row, first.suggestedValue)}
              onClick={() => kb.setOverride(row, first.suggestedValue as string)}
            >
              <Check size={13} /> Use {keyDisplayName(first.suggestedValue)}
            </button>
          )}
        </div>
      ) : (
        suggested &&
        suggested !== value &&
        suggested !== 'key.keyboard.unknown' && (
          <div className="kb-issue calm small">
            <span className="muted">{`Free key for ${row.label}:`}</span>
            <button
              type="button"
              className="btn ghost small"
              title={applyKeyTitle(kb, row, suggested)}
              aria-label={applyKeyTitle(kb, row, suggested)}
              onClick={() => kb.setOverride(row, suggested)}
            >
              Use {keyDisplayName(suggested)}
            </button>
          </div>
        )
      )}
    </div>
  );
}

// What a "Use {key}" button does, in words: the key, the control and the
// layout it goes into.
function applyKeyTitle(kb: KeybindState, row: KeybindingOption, key: string): string {
  const where = kb.mode === 'profile' ? `the keybinds of ${kb.profileName} only` : 'Global Keybinds';
  return `Set ${row.label} to ${keyDisplayName(key)} in ${where}. Saved when you press Save.`;
}

function ConflictDialog({ kb }: { kb: KeybindState }) {
  const c = kb.conflict;
  if (!c) return null;
  const key = keyDisplayName(c.value);
  const labels = c.conflicts.map((x) => x.label).join(', ');
  return (
    <div className="modal-layer conflict-layer">
      <div className="modal-backdrop" />
      <div className="leave-dialog" role="alertdialog" aria-modal="true" aria-labelledby="kb-conflict-title" data-testid="keybind-conflict">
        <p className="eyebrow">Keybind conflict</p>
        <h2 id="kb-conflict-title">{`${key} is already in use`}</h2>
        <p>{`${c.option.label} is assigned to ${key}, which is already used by ${labels}. Do you want to use ${key} for two things?`}</p>
        <ul className="muted small">
          <li>
            <strong>Revert back</strong> restores {c.option.label} to its normal key.
          </li>
          <li>
            <strong>Keep both</strong> leaves {key} assigned to both controls.
          </li>
        </ul>
        <div className="dialog-actions">
          <button type="button" className="btn ghost" onClick={kb.revertConflict}>
            Revert Back
          </button>
          <button type="button" className="btn primary" onClick={() => kb.setConflict(null)}>
            Keep both
          </button>
        </div>
      </div>
    </div>
  );
}
