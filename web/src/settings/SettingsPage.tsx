// The Settings page: an edited copy of the launcher settings, saved only on
// request, with a live preview of the next launch and the key-binding editor.
import { LoaderCircle, RefreshCw, RotateCcw, Save, Search, Undo2, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import discordMark from '../assets/discord.png';
import { publishSidebarSkinPreviewEnabled } from '../account/sidebarPreview';
import { ConfirmDialog, type ConfirmRequest } from '../lib/ConfirmDialog';
import {
  getActiveInstalledVersion,
  getActiveKeybindingOptions,
  getActiveOptimizationSummary,
  getActiveProfileKeybindingOptions,
  getLauncherSettings,
  previewOptimizationSummary,
  resetLauncherSettings,
  updateActiveProfileKeybindingOverrides,
  updateLauncherSettings,
} from '../lib/commands';
import { fallbackNotice, notice, type Notice } from '../lib/errors';
import { emitLauncherSettingsChanged, setSettingsLeaveGuard } from '../lib/events';
import { useLatest } from '../lib/poll';
import type { OptimizationSummary } from '../lib/records';
import { useDocumentVisibility } from '../lib/visibility';
import { KeybindEditorDialog, KeybindSection } from './KeybindSection';
import { OverviewSide, PreviewCard, Row } from './SettingsOverview';
import { ChoiceCard, HeaderAction, InfoCard, NumberField, OverrideSlider, Section, ThreeWay, Toggle, type SliderSpec } from './SettingsControls';
import {
  PAGE_DEFAULTS,
  TABS,
  describeSaved,
  frameCapText,
  jvmArgLines,
  mergeSettings,
  parseWholeNumber,
  plural,
  readSettings,
  sameSettings,
  savedValues,
  settingsWarnings,
  simulationSupport,
  syncChunkSupport,
  visibleSections,
  windowLine,
  type ActiveProfile,
  type EditableSettings,
  type TabId,
} from './settingsModel';
import { useKeybinds } from './useKeybinds';
import './settings.css';

export const PREVIEW_DEBOUNCE_MS = 180;

const WINDOW_CHOICES = [
  { value: 'keep_open', title: 'Keep Open', description: 'Leave the launcher visible after Minecraft starts.' },
  { value: 'minimize', title: 'Minimize', description: 'Collapse the launcher once the game process has started cleanly.' },
  { value: 'background_service', title: 'Background', description: 'Close the launcher UI while Minecraft runs, then reopen it when the game exits.' },
];

const MODES = [
  { value: 'auto', title: 'Auto', description: 'Hardware-aware defaults tuned automatically per profile.' },
  { value: 'balanced', title: 'Balanced', description: 'Keeps visuals steadier while still trimming waste where it matters.' },
  { value: 'fps', title: 'FPS', description: 'Pushes more aggressive frame pacing and chunk reductions for smoother combat.' },
  { value: 'compatibility', title: 'Compatibility', description: 'Safer for legacy Forge packs and profiles that dislike aggressive tuning.' },
];

const chunks = (n: number) => `${n} chunks`;
const SLIDERS: Record<'render' | 'simulation' | 'fps', SliderSpec> = {
  render: {
    label: 'Render Distance',
    min: 2,
    max: 32,
    step: 1,
    fallback: 12,
    minLabel: '2 chunks',
    maxLabel: '32 chunks',
    hint: "Matches Minecraft's in-game render distance slider.",
    format: chunks,
  },
  simulation: {
    label: 'Simulation Distance',
    min: 5,
    max: 32,
    step: 1,
    fallback: 8,
    minLabel: '5 chunks',
    maxLabel: '32 chunks',
    hint: "Matches Minecraft's in-game simulation distance slider.",
    format: chunks,
  },
  fps: {
    label: 'Frame Cap',
    min: 0,
    max: 260,
    step: 5,
    fallback: 120,
    minLabel: '0 FPS',
    maxLabel: 'Unlimited',
    hint: "Matches Minecraft's max framerate slider, including Unlimited.",
    format: frameCapText,
  },
};

// The on/off settings of each section, in the order they are shown.
type FlagKey = keyof { [K in keyof EditableSettings as string extends K ? never : EditableSettings[K] extends boolean ? K : never]: true };
interface ToggleRow {
  field: FlagKey;
  label: string;
  hint: string;
  testId?: string;
}
const TOGGLES: Record<'launch' | 'presence' | 'optimization' | 'render', ToggleRow[]> = {
  launch: [
    {
      field: 'auto_open_console_on_launch',
      label: 'Open launch console automatically',
      hint: 'Open the launch console when you press Play so you can see logs and errors.',
    },
    { field: 'fullscreen_on_launch', label: 'Start Minecraft in fullscreen', hint: 'Start Minecraft in fullscreen mode.', testId: 'toggle-fullscreen' },
    {
      field: 'sidebar_3d_skin_preview_enabled',
      label: 'Sidebar 3D skin preview',
      hint: 'Show the live Minecraft skin model in the sidebar. Turn it off to keep only the Edit Skin button.',
    },
  ],
  presence: [
    { field: 'discord_rpc_enabled', label: 'Show Discord activity', hint: 'Show Velmora Client activity on Discord. Turn this off to hide it.' },
    {
      field: 'discord_rpc_notify_when_unavailable',
      label: 'Warn when Discord is unavailable',
      hint: 'Show a reminder if Discord activity is on but Discord is not open.',
    },
    { field: 'discord_rpc_show_version', label: 'Show active version', hint: 'Let Discord show the selected Minecraft version, such as 1.21.2 Fabric.' },
    { field: 'discord_rpc_show_server', label: 'Show current server', hint: 'Let Discord show the multiplayer server while you are connected.' },
  ],
  optimization: [
    {
      field: 'smart_game_optimizations_enabled',
      label: 'Smart game optimizations',
      hint: 'Install safe Fabric performance mods based on your PC. Turn this off if you want to manage mods yourself.',
    },
  ],
  render: [
    {
      field: 'disable_entity_shadows',
      label: 'Disable entity shadows',
      hint: 'A small but steady visual trim that can help weaker GPUs and busier modded profiles keep the frame budget cleaner.',
    },
  ],
};

function readProfile(v: unknown): ActiveProfile | null {
  if (!v || typeof v !== 'object' || typeof (v as { id?: unknown }).id !== 'string') return null;
  return v as ActiveProfile;
}

function readSummary(v: unknown): OptimizationSummary | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as OptimizationSummary;
  return { ...s, notes: Array.isArray(s.notes) ? s.notes.filter((n) => typeof n === 'string') : [] };
}

// A rejection the backend gives is a plain string; a wrong-shaped answer is
// reported with the page's own text.
function settingsOrThrow(answer: unknown, text: string): EditableSettings {
  const read = readSettings(answer);
  if (!read.ok) throw new Error(text);
  return read.settings;
}

export function SettingsPage() {
  const visible = useDocumentVisibility();
  const [saved, setSaved] = useState<EditableSettings | null>(null);
  const [edited, setEdited] = useState<EditableSettings | null>(null);
  const [profile, setProfile] = useState<ActiveProfile | null>(null);
  const [preview, setPreview] = useState<OptimizationSummary | null>(null);
  const [tab, setTab] = useState<TabId>('general');
  const [search, setSearch] = useState('');
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<Notice | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const previews = useLatest();

  const setMessages = useCallback((s: string | null, e: string | null, detail: unknown = null) => {
    setStatus(s);
    setError(e === null ? null : notice(e, detail));
  }, []);
  const patch = useCallback((p: Partial<EditableSettings>) => {
    setEdited((current) => mergeSettings(current, p));
    setStatus(null);
    setError(null);
  }, []);
  const storeSaved = useCallback((s: EditableSettings) => {
    setSaved(s);
    setEdited(s);
  }, []);

  const kb = useKeybinds({ edited, saved, profile, visible, patch, setMessages, storeSaved, setSaving });
  const view = edited ?? PAGE_DEFAULTS;
  const unsaved = (saved !== null && edited !== null && !sameSettings(saved, edited)) || kb.pending;

  const ask = (question: string) => new Promise<boolean>((resolve) => setConfirm({ question, resolve }));

  const load = async () => {
    setLoading(true);
    try {
      const [settings, summary, active, globalRows, profileRows] = await Promise.all([
        getLauncherSettings(),
        getActiveOptimizationSummary(),
        getActiveInstalledVersion(),
        getActiveKeybindingOptions(),
        getActiveProfileKeybindingOptions(),
      ]);
      const s = settingsOrThrow(settings, 'Could not load launcher settings.');
      storeSaved(s);
      setPreview(readSummary(summary));
      setProfile(readProfile(active));
      kb.takeRows(globalRows, profileRows);
      setError(null);
    } catch (e) {
      setError(fallbackNotice(e, 'Could not load launcher settings.'));
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The launch preview follows the edited copy once the user pauses.
  useEffect(() => {
    if (!edited) return;
    const n = previews.next();
    const timer = setTimeout(async () => {
      setPreviewing(true);
      try {
        const answer = await previewOptimizationSummary(edited);
        if (previews.isLatest(n)) setPreview(readSummary(answer));
      } catch (e) {
        console.error('Could not refresh optimization preview:', e);
      } finally {
        if (previews.isLatest(n)) setPreviewing(false);
      }
    }, PREVIEW_DEBOUNCE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [edited]);

  // The save writes options.txt of every profile it applies to; the live
  // sync stays out of the way until the page holds the rows read after it.
  const save = (): Promise<boolean> => kb.launcherWrite(saveNow);
  const saveNow = async (): Promise<boolean> => {
    if (!edited) return false;
    setSaving(true);
    try {
      let next = settingsOrThrow(await updateLauncherSettings(edited), 'Could not save launcher settings.');
      let profileRows: unknown = await getActiveProfileKeybindingOptions();
      const profileMode = !!profile && next.profile_keybinding_modes?.[profile.id] === 'profile';
      if (profileMode && kb.pending) {
        const answer = await updateActiveProfileKeybindingOverrides(kb.profileOverrides);
        next = settingsOrThrow(answer?.settings, 'Could not save launcher settings.');
        profileRows = answer?.options;
      }
      const [summary, globalRows] = await Promise.all([getActiveOptimizationSummary(), getActiveKeybindingOptions()]);
      storeSaved(next);
      setPreview(readSummary(summary));
      kb.takeRows(globalRows, profileRows);
      publishSidebarSkinPreviewEnabled(next.sidebar_3d_skin_preview_enabled);
      emitLauncherSettingsChanged(next);
      setMessages(
        profileMode
          ? 'Settings saved. Profile keybinds are scoped to the active profile.'
          : 'Launcher settings saved. Global keybinds are synced to every non-profile install.',
        null,
      );
      return true;
    } catch (e) {
      setError(fallbackNotice(e, 'Could not save launcher settings.'));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const undo = async (): Promise<boolean> => {
    if (!saved) return false;
    setEdited(saved);
    kb.revertProfile();
    setMessages('Changes reverted to the last saved settings.', null);
    return true;
  };

  const reset = async () => {
    if (!(await ask('Reset all launcher settings to their defaults?'))) return;
    setResetting(true);
    try {
      const next = settingsOrThrow(await resetLauncherSettings(), 'Could not reset launcher settings.');
      const summary = await getActiveOptimizationSummary();
      const globalRows = await getActiveKeybindingOptions();
      const profileRows = await getActiveProfileKeybindingOptions();
      storeSaved(next);
      setPreview(readSummary(summary));
      kb.takeRows(globalRows, profileRows);
      publishSidebarSkinPreviewEnabled(next.sidebar_3d_skin_preview_enabled);
      setMessages('Launcher settings reset to defaults.', null);
    } catch (e) {
      setError(fallbackNotice(e, 'Could not reset launcher settings.'));
    } finally {
      setResetting(false);
    }
  };

  const refresh = async () => {
    if (unsaved && !(await ask('Reload saved settings? Your unsaved changes will be discarded.'))) return;
    await load();
  };

  // The shell asks this guard before leaving the page with unsaved changes.
  const guardOps = useRef({ save, undo });
  guardOps.current = { save, undo };
  useEffect(() => {
    if (!unsaved) {
      setSettingsLeaveGuard(null);
      return;
    }
    setSettingsLeaveGuard({ save: () => guardOps.current.save(), undo: () => guardOps.current.undo() });
    const onUnload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onUnload);
    return () => window.removeEventListener('beforeunload', onUnload);
  }, [unsaved]);
  useEffect(() => () => setSettingsLeaveGuard(null), []);

  const busy = loading || saving || resetting;
  const sections = visibleSections(tab, search);
  const shows = (id: string) => sections.includes(id as never);
  const values = useMemo(() => savedValues(view), [view]);
  const warnings = useMemo(() => settingsWarnings(view, profile), [view, profile]);
  const jvmCount = jvmArgLines(view.custom_jvm_args).length;
  const simSupport = simulationSupport(profile);
  const syncSupport = syncChunkSupport(profile);
  const minDesc = describeSaved(view.min_heap_mb_override, values.min_heap_mb_override, ' MB');
  const maxDesc = describeSaved(view.max_heap_mb_override, values.max_heap_mb_override, ' MB');
  const editedSwap = view.min_heap_mb_override !== null && view.max_heap_mb_override !== null && view.min_heap_mb_override > view.max_heap_mb_override;

  const keybindSaved = (() => {
    const n = kb.overrides.length;
    if (kb.mode === 'profile') return `${n} profile ${plural(n, 'keybind', 'keybinds')} are scoped to ${profile?.display_name || 'the active profile'}.`;
    if (n > 0) return `${n} global keybind ${plural(n, 'override', 'overrides')} sync to every non-profile-scoped install.`;
    return 'No global keybind overrides are saved. Minecraft keeps profile defaults.';
  })();
  const detected = kb.rows.filter((r) => r.source !== 'minecraft').length;
  const toggle = (row: ToggleRow) => (
    <Toggle key={row.field} label={row.label} hint={row.hint} checked={view[row.field]} onChange={(v) => patch({ [row.field]: v })} testId={row.testId} />
  );

  return (
    <section className="page settings-page" data-page="settings">
      <header className="settings-header">
        <div className="settings-title">
          <h1>Settings</h1>
          <p className="muted">Configure your launcher</p>
        </div>
        <label className="search-box settings-search">
          <Search size={14} />
          <input value={search} onChange={(e) => setSearch(e.target.value)} placeholder="Search settings" aria-label="Search all settings" />
          {search && (
            <button type="button" aria-label="Clear settings search" onClick={() => setSearch('')}>
              <X size={13} />
            </button>
          )}
        </label>
        <div className="settings-actions">
          <HeaderAction
            label="Refresh settings"
            text="Refresh"
            icon={<RefreshCw size={14} className={loading ? 'spin' : undefined} />}
            disabled={busy}
            onClick={refresh}
          />
          <HeaderAction label="Undo changes" text="Undo" icon={<Undo2 size={14} />} disabled={busy || !unsaved} onClick={undo} />
          <HeaderAction
            label="Reset all settings to defaults"
            text="Reset"
            icon={<RotateCcw size={14} />}
            working={resetting}
            disabled={busy}
            onClick={reset}
          />
          <HeaderAction label="Save changes" text="Save" icon={<Save size={14} />} working={saving} primary disabled={busy || !unsaved} onClick={save} />
        </div>
        <div className="settings-tabs" role="tablist" aria-label="Settings categories">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              data-tab={t.id}
              aria-selected={search.trim() === '' && tab === t.id}
              className={`settings-tab ${search.trim() === '' && tab === t.id ? 'on' : ''}`}
              onClick={() => {
                setTab(t.id);
                setSearch('');
              }}
            >
              {t.label}
            </button>
          ))}
        </div>
      </header>

      {(loading || previewing) && (
        <p className="settings-progress muted small" data-testid="settings-progress">
          <LoaderCircle size={13} className="spin" /> {loading ? 'Loading settings...' : 'Updating launch preview...'}
        </p>
      )}
      {error ? (
        <div className="settings-message error" role="alert">
          <span data-testid="settings-message">{error.text}</span>
          {error.detail && (
            <span className="settings-message-detail" data-testid="settings-message-detail">
              {error.detail}
            </span>
          )}
        </div>
      ) : (
        status && (
          <p className="settings-message" role="status" data-testid="settings-message">
            {status}
          </p>
        )
      )}

      <div className={`settings-body ${tab === 'overview' && search.trim() === '' ? 'with-side' : ''}`}>
        <div className="settings-main">
          {sections.length === 0 && <p className="muted list-state">{`No settings matched "${search}".`}</p>}

          {shows('preview') && (
            <Section
              id="preview"
              eyebrow="Launch Preview"
              title="What Will Change"
              description="This shows what the launcher will do the next time you press Play."
            >
              <div className="preview-head">
                <strong>Preview</strong>
                <span className="muted">{unsaved ? 'Unsaved Changes' : 'Saved Settings'}</span>
                <span className={`badge ${previewing ? '' : 'live'}`} data-testid="preview-badge">
                  {previewing ? 'Updating' : 'Ready'}
                </span>
                <span className="muted">{profile?.display_name || 'No Profile Selected'}</span>
              </div>
              <div className="preview-cards">
                <PreviewCard eyebrow="Launcher" title="Window And Console" description="These settings control what the launcher does when Minecraft starts.">
                  <Row
                    k="Launch Console"
                    v={
                      view.auto_open_console_on_launch ? 'The launch console opens when you press Play.' : 'The launch console stays closed unless you open it.'
                    }
                  />
                  <Row k="Launcher Window" v={windowLine(view.window_action_on_launch)} />
                  <Row k="Fullscreen" v={view.fullscreen_on_launch ? 'Minecraft starts in fullscreen.' : 'Minecraft starts in windowed mode.'} />
                  <Row
                    k="Sidebar Skin Preview"
                    v={view.sidebar_3d_skin_preview_enabled ? 'The sidebar shows the 3D skin preview.' : 'The sidebar hides the 3D skin preview.'}
                  />
                </PreviewCard>
                <PreviewCard
                  eyebrow="Java"
                  title="Memory And Java Options"
                  description="These settings control how much memory Minecraft gets and which Java options are used."
                >
                  <Row
                    k="Memory"
                    testId="preview-memory"
                    v={
                      preview
                        ? `Minecraft will use ${preview.min_heap_mb} MB minimum and ${preview.heap_mb} MB maximum.`
                        : 'Select a profile to preview the memory amount.'
                    }
                  />
                  <Row k="Manual Memory" v={`Min ${minDesc} / Max ${maxDesc}${editedSwap ? '. Values will swap because min exceeded max.' : '.'}`} />
                  <Row
                    k="Custom Java Options"
                    v={jvmCount > 0 ? `${jvmCount} custom Java ${plural(jvmCount, 'option', 'options')} will be added.` : 'No custom Java options.'}
                  />
                </PreviewCard>
                <PreviewCard eyebrow="Game" title="Minecraft Options" description="These settings are applied the next time Minecraft starts.">
                  <Row
                    k="World Tuning"
                    testId="preview-world"
                    v={
                      preview
                        ? `Render distance ${preview.render_distance}, simulation distance ${preview.simulation_distance ?? 'n/a'}, FPS limit ${frameCapText(preview.max_fps)}.`
                        : 'Select a profile to preview render distance, simulation distance, and FPS.'
                    }
                  />
                  <Row
                    k="VSync Override"
                    v={
                      view.enable_vsync_override === true
                        ? 'Forced on for the next launch.'
                        : view.enable_vsync_override === false
                          ? 'Forced off for the next launch.'
                          : 'Auto. The launcher leaves the current VSync option untouched.'
                    }
                  />
                  <Row k="Entity Shadows" v={view.disable_entity_shadows ? 'Entity shadows will be off.' : 'Entity shadows will be on.'} />
                  <Row k="Version Support" v={`Simulation distance: ${simSupport} Sync chunk writes: ${syncSupport}`} />
                </PreviewCard>
                <PreviewCard eyebrow="Controls" title="Keybind Changes" description="Saved keybind changes are applied before Minecraft starts.">
                  <Row k="Saved Overrides" v={keybindSaved} />
                  <Row
                    k="Profile Controls"
                    v={
                      detected > 0
                        ? `${detected} profile or mod controls are available in the editor.`
                        : 'Only built-in Minecraft controls are available right now.'
                    }
                  />
                  <Row k="Sprint Example" v="Set Sprint to R here and it will apply without opening Minecraft controls." />
                </PreviewCard>
              </div>
            </Section>
          )}

          {shows('launch') && (
            <Section id="launch" eyebrow="Launch" title="Launcher Window" description="Choose what happens to the launcher after Minecraft opens.">
              <div className="choice-group-head">
                <div>
                  <strong>Choose One</strong>
                  <p className="muted small">Select one launcher window behavior for when Minecraft opens.</p>
                </div>
                <span className="badge accent">One Active</span>
              </div>
              <div className="choice-grid three" role="radiogroup" aria-label="Launcher window behavior">
                {WINDOW_CHOICES.map((c) => (
                  <ChoiceCard
                    key={c.value}
                    kicker="Launcher Window"
                    title={c.title}
                    description={c.description}
                    value={c.value}
                    selected={view.window_action_on_launch === c.value}
                    onSelect={() => patch({ window_action_on_launch: c.value })}
                  />
                ))}
              </div>
              {TOGGLES.launch.map(toggle)}
            </Section>
          )}

          {shows('presence') && (
            <Section
              id="presence"
              eyebrow="Presence"
              title="Discord Activity"
              description="Choose what Discord can show while the launcher or Minecraft is open."
              icon={<img src={discordMark} alt="" width={40} height={40} className="section-icon" />}
            >
              {TOGGLES.presence.map(toggle)}
            </Section>
          )}

          {shows('optimization') && (
            <Section
              id="optimization"
              eyebrow="Optimization"
              title="Performance Profile"
              description="Choose how strongly the launcher should optimize Minecraft."
            >
              <div className="choice-grid four" role="radiogroup" aria-label="Performance mode">
                {MODES.map((m) => {
                  const on = view.optimization_mode === m.value;
                  return (
                    <ChoiceCard
                      key={m.value}
                      kicker="Mode"
                      title={m.title}
                      description={m.description}
                      value={m.value}
                      selected={on}
                      onSelect={() => patch({ optimization_mode: m.value })}
                      extra={
                        <span className="choice-foot small muted">
                          Optimization mode <strong>{on ? 'On' : 'Off'}</strong>
                        </span>
                      }
                    />
                  );
                })}
              </div>
              {TOGGLES.optimization.map(toggle)}
            </Section>
          )}

          {shows('jvm') && (
            <Section
              id="jvm"
              eyebrow="JVM"
              title="Memory And Java Options"
              description="Set Minecraft memory and add custom Java options only if you need them."
            >
              <div className="field-grid">
                <NumberField
                  label="Minimum Heap (MB)"
                  hint="Lower bound for Java heap. Leave empty to let the launcher choose."
                  value={view.min_heap_mb_override}
                  onChange={(t) => patch({ min_heap_mb_override: parseWholeNumber(t) })}
                  testId="min-heap"
                />
                <NumberField
                  label="Maximum Heap (MB)"
                  hint="Upper bound for Java heap. Leave empty to keep hardware-aware tuning."
                  value={view.max_heap_mb_override}
                  onChange={(t) => patch({ max_heap_mb_override: parseWholeNumber(t) })}
                  testId="max-heap"
                />
              </div>
              <div className="info-grid">
                <InfoCard title="Save Rules" testId="save-rules">
                  {`Min heap saves as ${minDesc}. Max heap saves as ${maxDesc}. `}
                  {values.swapsHeap ? 'Min and max will swap on save because min exceeded max.' : 'Heap overrides stay in valid launch ranges.'}
                </InfoCard>
                <InfoCard title="Next Launch Heap">
                  {preview
                    ? `The next launch will inject -Xms${preview.min_heap_mb}M and -Xmx${preview.heap_mb}M before any custom JVM args.`
                    : 'Select a profile to preview the memory Minecraft will use.'}
                </InfoCard>
              </div>
              <label className="jvm-box">
                <span className="settings-number-head">
                  <strong>Custom Java Options</strong>
                  <span className="tag">Advanced</span>
                </span>
                <span className="muted small">Add one option per line. Leave this empty unless a modpack needs it.</span>
                <textarea
                  value={view.custom_jvm_args}
                  placeholder="-Dsun.rmi.dgc.server.gcInterval=2147483646"
                  rows={4}
                  spellCheck={false}
                  onChange={(e) => patch({ custom_jvm_args: e.target.value })}
                  aria-label="Custom Java Options"
                />
                <span className="muted small">These options are added after the launcher&apos;s normal Java settings.</span>
              </label>
            </Section>
          )}

          {shows('render') && (
            <Section
              id="render"
              eyebrow="Render Controls"
              title="World And Graphics Overrides"
              description="Change Minecraft graphics settings that apply when the game starts."
            >
              <div className="slider-grid">
                <OverrideSlider
                  spec={SLIDERS.render}
                  value={view.render_distance_override}
                  onChange={(v) => patch({ render_distance_override: v })}
                  testId="slider-render"
                />
                <OverrideSlider
                  spec={SLIDERS.simulation}
                  value={view.simulation_distance_override}
                  onChange={(v) => patch({ simulation_distance_override: v })}
                />
                <OverrideSlider spec={SLIDERS.fps} value={view.max_fps_override} onChange={(v) => patch({ max_fps_override: v })} testId="slider-fps" />
              </div>
              <div className="info-grid">
                <InfoCard title="Normalization">
                  {`Render saves as ${describeSaved(view.render_distance_override, values.render_distance_override, ' chunks')}. Simulation saves as ${describeSaved(view.simulation_distance_override, values.simulation_distance_override, ' chunks')}. FPS cap saves as ${describeSaved(view.max_fps_override, values.max_fps_override, '', frameCapText)}. These overrides stay within Minecraft's in-game slider ranges.`}
                </InfoCard>
                <InfoCard title="Version Conditions">
                  {profile
                    ? `Simulation distance support: ${simSupport} Sync chunk writes support: ${syncSupport}`
                    : 'Activate a profile to check whether simulation distance and sync chunk writes are native for that game version.'}
                </InfoCard>
              </div>
              <div className="field-grid">
                <ThreeWay
                  kicker="Display Sync"
                  title="VSync Override"
                  description="Force sync on, force it off, or leave the launcher to decide based on the current profile."
                  footer="Best for tearing fixes or latency testing."
                  value={view.enable_vsync_override}
                  onChange={(v) => patch({ enable_vsync_override: v })}
                />
                <ThreeWay
                  kicker="Disk Pipeline"
                  title="Sync Chunk Writes"
                  description="Useful for debugging stutter, storage spikes, or disk-sensitive packs. Most installs should stay on auto."
                  footer="Keep auto unless you are troubleshooting."
                  value={view.sync_chunk_writes_override}
                  onChange={(v) => patch({ sync_chunk_writes_override: v })}
                />
              </div>
              {TOGGLES.render.map(toggle)}
            </Section>
          )}

          {shows('input') && <KeybindSection kb={kb} hasProfile={!!profile} busy={saving} />}
        </div>

        {tab === 'overview' && search.trim() === '' && <OverviewSide warnings={warnings} profile={profile} preview={preview} />}
      </div>
      <KeybindEditorDialog kb={kb} hasProfile={!!profile} loading={loading} />
      <ConfirmDialog request={confirm} onDone={() => setConfirm(null)} />
    </section>
  );
}

export default SettingsPage;
