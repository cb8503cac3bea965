// The Settings page's controls: header action, section frame, toggle, choice
// card, number field, override slider, three-way choice and info card.
import { LoaderCircle } from 'lucide-react';
import type { ReactNode } from 'react';

// A button of the page header, named by its label; `working` shows a spinner
// in place of its icon while its action runs.
export function HeaderAction({
  label,
  text,
  icon,
  working = false,
  primary = false,
  disabled,
  onClick,
}: {
  label: string;
  text: string;
  icon: ReactNode;
  working?: boolean;
  primary?: boolean;
  disabled: boolean;
  onClick: () => unknown;
}) {
  return (
    <button
      type="button"
      className={`btn ${primary ? 'primary' : 'ghost'} small`}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={() => void onClick()}
    >
      {working ? <LoaderCircle size={14} className="spin" /> : icon} {text}
    </button>
  );
}

export function Section({
  id,
  eyebrow,
  title,
  description,
  icon,
  children,
}: {
  id: string;
  eyebrow: string;
  title: string;
  description?: string;
  icon?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section className="settings-section" data-section={id} aria-labelledby={`section-${id}`}>
      <header className="settings-section-head">
        {icon}
        <div>
          <p className="eyebrow">{eyebrow}</p>
          <h2 id={`section-${id}`}>{title}</h2>
          {description && <p className="muted">{description}</p>}
        </div>
      </header>
      {children}
    </section>
  );
}

export function Toggle({
  label,
  hint,
  checked,
  onChange,
  testId,
}: {
  label: string;
  hint: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  testId?: string;
}) {
  return (
    <label className="settings-toggle" data-testid={testId}>
      <span className="settings-toggle-text">
        <strong>{label}</strong>
        <span className="muted">{hint}</span>
      </span>
      <span className="settings-toggle-state">{checked ? 'On' : 'Off'}</span>
      <input type="checkbox" role="switch" checked={checked} aria-label={label} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch" aria-hidden="true" />
    </label>
  );
}

export function ChoiceCard({
  kicker,
  title,
  description,
  selected,
  extra,
  onSelect,
  value,
  role = 'radio',
}: {
  kicker: string;
  title: string;
  description: string;
  selected: boolean;
  extra?: ReactNode;
  onSelect: () => void;
  value: string;
  role?: 'radio';
}) {
  return (
    <button type="button" role={role} aria-checked={selected} className={`choice-card ${selected ? 'selected' : ''}`} data-value={value} onClick={onSelect}>
      <span className="choice-card-top">
        <span className="choice-kicker">{kicker}</span>
        <span className={`badge ${selected ? 'accent' : ''}`}>{selected ? 'Selected' : 'Not Selected'}</span>
      </span>
      <strong>{title}</strong>
      <span className="muted">{description}</span>
      {extra}
    </button>
  );
}

export function NumberField({
  label,
  hint,
  value,
  onChange,
  testId,
}: {
  label: string;
  hint: string;
  value: number | null;
  onChange: (text: string) => void;
  testId?: string;
}) {
  return (
    <label className="settings-number" data-testid={testId}>
      <span className="settings-number-head">
        <strong>{label}</strong>
        <span className="badge">Override</span>
        <span className="tag">Manual</span>
      </span>
      <input type="text" inputMode="numeric" placeholder="Automatic" value={value === null ? '' : String(value)} onChange={(e) => onChange(e.target.value)} />
      <span className="muted small">{hint}</span>
    </label>
  );
}

export interface SliderSpec {
  label: string;
  min: number;
  max: number;
  step: number;
  fallback: number;
  minLabel: string;
  maxLabel: string;
  hint: string;
  format: (n: number) => string;
}

export function OverrideSlider({
  spec,
  value,
  onChange,
  testId,
}: {
  spec: SliderSpec;
  value: number | null;
  onChange: (v: number | null) => void;
  testId?: string;
}) {
  const shown = value === null ? spec.fallback : Math.min(spec.max, Math.max(spec.min, value));
  const manual = value !== null;
  return (
    <div className="override-slider" data-testid={testId}>
      <div className="override-slider-head">
        <strong>{spec.label}</strong>
        <span className={`tag ${manual ? 'accent' : ''}`}>{manual ? 'Manual' : 'Auto'}</span>
        <span className="override-slider-buttons">
          <button type="button" className={`seg ${manual ? '' : 'on'}`} aria-label="Use automatic value" aria-pressed={!manual} onClick={() => onChange(null)}>
            Auto
          </button>
          <button type="button" className={`seg ${manual ? 'on' : ''}`} aria-label="Use manual value" aria-pressed={manual} onClick={() => onChange(shown)}>
            Manual
          </button>
        </span>
      </div>
      <div className="override-slider-values">
        <span className="muted small">{`${spec.minLabel} - ${spec.maxLabel}`}</span>
        <span className="override-slider-value">{manual ? spec.format(shown) : 'Auto'}</span>
      </div>
      <input
        type="range"
        min={spec.min}
        max={spec.max}
        step={spec.step}
        value={shown}
        disabled={!manual}
        aria-label={spec.label}
        onChange={(e) => onChange(Number(e.target.value))}
      />
      <div className="override-slider-labels muted small">
        <span>{spec.minLabel}</span>
        <span>Balanced</span>
        <span>{spec.maxLabel}</span>
      </div>
      <p className="muted small">{spec.hint}</p>
    </div>
  );
}

export function ThreeWay({
  kicker,
  title,
  description,
  footer,
  value,
  onChange,
  testId,
}: {
  kicker: string;
  title: string;
  description: string;
  footer: string;
  value: boolean | null;
  onChange: (v: boolean | null) => void;
  testId?: string;
}) {
  const options: [string, boolean | null][] = [
    ['Auto', null],
    ['Force On', true],
    ['Force Off', false],
  ];
  return (
    <div className="three-way" data-testid={testId}>
      <div className="three-way-head">
        <span className="choice-kicker">{kicker}</span>
        <span className={`tag ${value === null ? '' : 'accent'}`}>{value === null ? 'Auto' : 'Manual'}</span>
      </div>
      <strong>{title}</strong>
      <p className="muted small">{description}</p>
      <div className="three-way-options" role="radiogroup" aria-label={title}>
        {options.map(([label, v]) => (
          <button key={label} type="button" role="radio" aria-checked={value === v} className={`seg ${value === v ? 'on' : ''}`} onClick={() => onChange(v)}>
            {label}
          </button>
        ))}
      </div>
      <p className="muted small">{footer}</p>
    </div>
  );
}

export function InfoCard({ title, testId, children }: { title: string; testId?: string; children: ReactNode }) {
  return (
    <div className="info-card" data-testid={testId}>
      <strong>{title}</strong>
      <p className="muted small">{children}</p>
    </div>
  );
}
