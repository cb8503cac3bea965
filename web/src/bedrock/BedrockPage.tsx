// The Bedrock page: whether Minecraft for Windows is installed, its Store
// page or its start, its running process, and the hardware guide.
import {
  BookOpen,
  CheckCircle2,
  Cpu,
  Download,
  HardDrive,
  Layers,
  Lightbulb,
  MemoryStick,
  Monitor,
  MonitorX,
  Play,
  ServerCrash,
  ShoppingBag,
  Sparkles,
  TriangleAlert,
  Users,
} from 'lucide-react';
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import bannerUrl from '../assets/banner.webp';
import { listen } from '../lib/bridge';
import { checkBedrockStatus, installBedrock, launchBedrock } from '../lib/commands';
import { usePrefersReducedMotion } from '../lib/visibility';
import {
  CUBE_COUNT,
  CUBE_PATH,
  FEATURES,
  FLIP_EASING,
  FLIP_MS,
  TEXTS,
  TIERS,
  actionLabel,
  bookLayout,
  cubeBrightness,
  installedLine,
  runningBadge,
  tabLabel,
  tierHeading,
  tierOf,
  type TierId,
} from './bedrock';
import { createBedrockController, INITIAL_STATE, type BedrockController } from './bedrockController';
import './bedrock.css';

const FEATURE_ICONS = [Users, ShoppingBag, Sparkles];

function useBedrockController() {
  const [state, setState] = useState(INITIAL_STATE);
  const controller = useRef<BedrockController | null>(null);
  if (!controller.current) {
    controller.current = createBedrockController(
      {
        checkStatus: checkBedrockStatus,
        install: installBedrock,
        launch: launchBedrock,
        listenExited: (handler) => listen('bedrock-exited', () => handler()),
        setTimer: (fn, ms) => window.setTimeout(fn, ms),
        clearTimer: (handle) => window.clearTimeout(handle as number),
      },
      setState,
    );
  }
  useEffect(() => {
    const c = controller.current!;
    c.open();
    return () => c.close();
  }, []);
  return { state, controller: controller.current };
}

function LoadingView() {
  const reduced = usePrefersReducedMotion();
  return (
    <div className={`bedrock-loading${reduced ? ' is-still' : ''}`} role="status" aria-label={TEXTS.loadingLabel}>
      <div className="bedrock-cubes" aria-hidden="true">
        <div className="bedrock-cube-grid">
          {Array.from({ length: CUBE_COUNT }, (_, i) => (
            <span
              key={i}
              className="bedrock-cube"
              style={{ '--cube-filter': `brightness(${cubeBrightness(i)})`, animationDelay: `${(-10 * i) / CUBE_PATH.length}s` } as CSSProperties}
            />
          ))}
        </div>
      </div>
      <p className="bedrock-loading-text">
        {TEXTS.loading}
        <span className="bedrock-dots" aria-hidden="true">
          <span>.</span>
          <span>.</span>
          <span>.</span>
        </span>
      </p>
      <div className="bedrock-shimmer" aria-hidden="true" />
    </div>
  );
}

function Spec({ icon: Icon, label, value }: { icon: typeof Cpu; label: string; value: string }) {
  return (
    <div className="bedrock-spec">
      <Icon size={16} aria-hidden="true" />
      <div>
        <span className="bedrock-spec-label">{label}</span>
        <span className="bedrock-spec-value">{value}</span>
      </div>
    </div>
  );
}

function TierPage({ tier: id, side }: { tier: TierId; side: 'left' | 'right' }) {
  const tier = tierOf(id);
  if (side === 'left') {
    return (
      <div className="bedrock-page-face is-left" data-tier={id}>
        <p className="bedrock-tagline">{tier.tagline.toUpperCase()}</p>
        <h3>{tierHeading(id)}</h3>
        <p className="bedrock-page-number">{tier.pageNumber}</p>
        <Spec icon={Monitor} label="Operating System" value={tier.os} />
        <Spec icon={Cpu} label="Processor (CPU)" value={tier.cpu} />
        <Spec icon={MemoryStick} label="Memory (RAM)" value={tier.memory} />
      </div>
    );
  }
  return (
    <div className="bedrock-page-face is-right" data-tier={id}>
      <h3>Graphics &amp; Storage</h3>
      <Spec icon={Layers} label="Graphics (GPU)" value={tier.gpu} />
      <Spec icon={Sparkles} label="DirectX Version" value={tier.directx} />
      <Spec icon={HardDrive} label="Storage Space" value={tier.storage} />
    </div>
  );
}

function Book({ displayed, flip }: { displayed: TierId; flip: ReturnType<BedrockController['state']>['flip'] }) {
  const layout = bookLayout(displayed, flip);
  const turn: CSSProperties = { animationDuration: `${FLIP_MS}ms`, animationTimingFunction: FLIP_EASING };
  return (
    <div className="bedrock-book" data-testid="bedrock-book" data-turning={layout.leaf ? layout.leaf.half : undefined}>
      <div className="bedrock-half is-left">
        <TierPage {...layout.left} />
      </div>
      <div className="bedrock-half is-right">
        <TierPage {...layout.right} />
      </div>
      {layout.leaf && (
        <div className={`bedrock-leaf on-${layout.leaf.half}`} style={turn} aria-hidden="true">
          <div className="bedrock-leaf-face is-front">
            <TierPage {...layout.leaf.front} />
            <span className="bedrock-shade is-darkening" style={turn} />
          </div>
          <div className="bedrock-leaf-face is-back">
            <TierPage {...layout.leaf.back} />
            <span className="bedrock-shade is-lightening" style={turn} />
          </div>
        </div>
      )}
    </div>
  );
}

export function BedrockPage() {
  const { state, controller } = useBedrockController();

  if (state.loading) {
    return (
      <section className="page bedrock-page" data-page="bedrock">
        <LoadingView />
      </section>
    );
  }
  if (!state.status) {
    return (
      <section className="page bedrock-page" data-page="bedrock">
        <div className="bedrock-daemon-error" data-testid="bedrock-no-status">
          <ServerCrash size={28} aria-hidden="true" />
          <h2>{TEXTS.daemonTitle}</h2>
          <p>{TEXTS.daemonText}</p>
          {state.error && <p className="muted small">{state.error}</p>}
        </div>
      </section>
    );
  }

  const status = state.status;
  const line = installedLine(status);
  return (
    <section className="page bedrock-page" data-page="bedrock">
      {status.supported === false && (
        <div className="bedrock-unsupported" role="status" data-testid="bedrock-unsupported">
          <MonitorX size={20} aria-hidden="true" />
          <div>
            <strong>{TEXTS.unsupportedTitle}</strong>
            <p>{TEXTS.unsupportedText}</p>
          </div>
        </div>
      )}
      <div className="bedrock-hero">
        <img className="bedrock-banner" src={bannerUrl} alt={TEXTS.bannerAlt} />
        <div className="bedrock-hero-shade" aria-hidden="true" />
        <div className="bedrock-hero-text">
          <h1>
            <span className="bedrock-title">{TEXTS.title}</span>
            <span className="bedrock-subtitle">{TEXTS.subtitle}</span>
          </h1>
          {state.runningPid !== null && (
            <span className="bedrock-running" data-testid="bedrock-running">
              <span className="bedrock-running-dot" aria-hidden="true" />
              {runningBadge(state.runningPid)}
            </span>
          )}
        </div>

        <div className="bedrock-info" data-testid="bedrock-info">
          <h2>{TEXTS.product}</h2>
          <p className={`bedrock-state${status.installed ? ' is-installed' : ''}`} data-testid="bedrock-state">
            {status.installed ? <CheckCircle2 size={14} aria-hidden="true" /> : <Download size={14} aria-hidden="true" />}
            {line ?? TEXTS.notInstalledLine}
          </p>
          <dl className="bedrock-facts">
            <div>
              <dt>Platform</dt>
              <dd> Win 10/11</dd>
            </div>
            <div>
              <dt>Source</dt>
              <dd> MS Store</dd>
            </div>
          </dl>
          <button
            type="button"
            className={`bedrock-action${status.installed ? ' is-play' : ''}`}
            data-testid="bedrock-action"
            disabled={state.busy}
            onClick={() => void controller.act()}
          >
            {status.installed ? <Play size={16} aria-hidden="true" /> : <Download size={16} aria-hidden="true" />}
            {actionLabel(state.busy, status)}
          </button>
        </div>
      </div>

      <div className="bedrock-notices">
        {status.installed && status.version && (
          <p className="bedrock-notice is-ok" role="status">
            <CheckCircle2 size={16} aria-hidden="true" />
            {TEXTS.installedNotice}
          </p>
        )}
        {!status.installed && (
          <p className="bedrock-notice" role="status" data-testid="bedrock-not-installed">
            <Download size={16} aria-hidden="true" />
            {TEXTS.notInstalledNotice}
          </p>
        )}
        {state.notice && (
          <p className="bedrock-notice is-info" role="status" data-testid="bedrock-store-notice">
            <ShoppingBag size={16} aria-hidden="true" />
            {state.notice}
          </p>
        )}
        {state.error && (
          <p className="page-error" role="alert" data-testid="bedrock-error">
            <TriangleAlert size={16} aria-hidden="true" />
            {state.error}
          </p>
        )}
      </div>

      <div className="bedrock-features">
        {FEATURES.map((f, i) => {
          const Icon = FEATURE_ICONS[i];
          return (
            <article className="bedrock-feature" key={f.title}>
              <Icon size={20} aria-hidden="true" />
              <h3>{f.title}</h3>
              <p>{f.text}</p>
            </article>
          );
        })}
      </div>

      <div className="bedrock-guide">
        <div className="bedrock-guide-head">
          <div>
            <p className="eyebrow bedrock-eyebrow">
              <BookOpen size={13} aria-hidden="true" />
              {TEXTS.guideEyebrow}
            </p>
            <h2>{TEXTS.guideTitle}</h2>
          </div>
          <div className="bedrock-tabs" role="tablist" aria-label={TEXTS.tabsLabel}>
            {TIERS.map((t) => (
              <button
                type="button"
                role="tab"
                key={t.id}
                aria-selected={state.selectedTier === t.id}
                className={state.selectedTier === t.id ? 'is-selected' : undefined}
                onClick={() => controller.chooseTier(t.id)}
              >
                {tabLabel(t.id)}
              </button>
            ))}
          </div>
        </div>
        <Book displayed={state.displayedTier} flip={state.flip} />
        <p className="bedrock-tip">
          <Lightbulb size={15} aria-hidden="true" />
          {TEXTS.tip}
        </p>
      </div>
    </section>
  );
}
