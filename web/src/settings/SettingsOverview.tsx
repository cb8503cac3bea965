// The Overview tab's parts: the launch preview cards and the side column
// (warnings and the selected profile).
import type { ReactNode } from 'react';
import type { OptimizationSummary } from '../lib/records';
import { ALL_CLEAR_ID, frameCapText, type ActiveProfile, type SettingsWarning } from './settingsModel';

export function OverviewSide({
  warnings,
  profile,
  preview,
}: {
  warnings: SettingsWarning[];
  profile: ActiveProfile | null;
  preview: OptimizationSummary | null;
}) {
  return (
    <aside className="settings-side">
      <section className="settings-section" aria-labelledby="warnings-title">
        <p className="eyebrow">Warnings</p>
        <div className="side-head">
          <h2 id="warnings-title">Warnings</h2>
          <span className={`badge ${warnings.length === 1 && warnings[0].id === ALL_CLEAR_ID ? 'live' : 'warn'}`}>
            {warnings.length === 1 && warnings[0].id === ALL_CLEAR_ID ? 'Clear' : `${warnings.length} Warnings`}
          </span>
        </div>
        <ul className="warning-list" data-testid="warnings">
          {warnings.map((w) => (
            <li key={w.id} className={`warning ${w.tone}`}>
              <span className="warning-head">
                <strong>{w.title}</strong>
                <span className={`badge ${w.tone === 'warning' ? 'warn' : ''}`}>{w.tone === 'warning' ? 'Watch' : 'Info'}</span>
              </span>
              <span className="muted small">{w.description}</span>
            </li>
          ))}
        </ul>
      </section>
      <section className="settings-section" aria-labelledby="profile-title">
        <p className="eyebrow">Launch Preview</p>
        <h2 id="profile-title">Selected Profile</h2>
        {profile ? (
          <div className="side-profile">
            <span className="muted small">Selected Install</span>
            <strong>{profile.display_name}</strong>
            <span className="muted small">{`${profile.game_version} / ${profile.loader_id} ${profile.loader_version}`}</span>
          </div>
        ) : (
          <p className="muted small">No active profile is selected yet. These settings will still save and apply once a launch profile becomes active.</p>
        )}
        {preview ? (
          <div className="side-preview">
            <span className="muted small">Launch Preview</span>
            <strong>{preview.headline}</strong>
            <div className="side-figures">
              <Figure k="Heap" v={`${preview.heap_mb} MB`} />
              <Figure k="Render" v={String(preview.render_distance)} />
              <Figure k="Frame Cap" v={frameCapText(preview.max_fps)} />
              <Figure k="Java" v={String(preview.java_major)} />
            </div>
            <span className="muted small">Notes</span>
            <ul className="side-notes small">
              {preview.notes.map((n, i) => (
                <li key={i}>{n}</li>
              ))}
            </ul>
          </div>
        ) : (
          <p className="muted small">The preview will appear here once a profile is selected.</p>
        )}
      </section>
    </aside>
  );
}

export function PreviewCard({ eyebrow, title, description, children }: { eyebrow: string; title: string; description: string; children: ReactNode }) {
  return (
    <div className="preview-card">
      <p className="eyebrow">{eyebrow}</p>
      <strong>{title}</strong>
      <p className="muted small">{description}</p>
      <dl>{children}</dl>
    </div>
  );
}

export function Row({ k, v, testId }: { k: string; v: string; testId?: string }) {
  return (
    <div className="preview-row" data-testid={testId}>
      <dt>{k}</dt>
      <dd>{v}</dd>
    </div>
  );
}

export function Figure({ k, v, testId }: { k: string; v: string | number; testId?: string }) {
  return (
    <div className="figure">
      <span className="muted small">{k}</span>
      <strong data-testid={testId}>{v}</strong>
    </div>
  );
}
