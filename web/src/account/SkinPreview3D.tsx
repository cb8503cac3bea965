// A 3D player model with the account's skin and cape. The viewer's code is
// fetched once, on first use, for every preview.
import { LoaderCircle, Shirt } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { SkinViewer } from 'skinview3d';
import { buildSkinTextureUrl, getSkinTextureSources } from './skin';
import { drawFlatSkin, FLAT_HEIGHT, FLAT_WIDTH, hasWebGL2 } from './skinFlat';
import { useDocumentVisibility } from '../lib/visibility';

type SkinViewModule = typeof import('skinview3d');
let viewerCode: Promise<SkinViewModule> | null = null;
const loadViewerCode = () => (viewerCode ??= import('skinview3d'));

export interface SkinPreviewProps {
  accountId?: string | null;
  skinUrl?: string | null;
  capeUrl?: string | null;
  showCape?: boolean;
  isVisible?: boolean;
  interactive?: boolean;
  autoSpin?: boolean;
  pauseAutoSpinOnHover?: boolean;
  resetOnPointerLeave?: boolean;
  resetOnDragEnd?: boolean;
  resetNonce?: number;
  defaultRotationY?: number;
  zoomLevel?: number;
  cameraTargetY?: number;
  cameraLightIntensity?: number;
  globalLightIntensity?: number;
  hoverHint?: string;
  refreshNonce?: number;
  overlay?: ReactNode;
  showGrid?: boolean;
  // Pixels, or a CSS length (the sidebar sizes it from the window's height).
  height?: number | string;
  loadingLabel?: string;
  emptyTitle?: string;
  emptyMessage?: string;
}

// Ends a viewer and gives its WebGL context back at once (its drawing
// buffers and textures), instead of whenever the canvas is collected.
function releaseViewer(viewer: SkinViewer): void {
  viewer.dispose();
  viewer.renderer.forceContextLoss();
}

export function previewSize(width: number, height: number): { width: number; height: number } | null {
  const w = Math.round(width);
  const h = Math.round(height);
  if (w <= 0 || h <= 0) return null;
  return { width: Math.max(160, w), height: Math.max(180, h) };
}

export function SkinPreview3D(props: SkinPreviewProps) {
  const {
    accountId = null,
    skinUrl = null,
    capeUrl = null,
    showCape = false,
    isVisible = true,
    interactive = false,
    autoSpin = false,
    pauseAutoSpinOnHover = false,
    resetOnPointerLeave = false,
    resetOnDragEnd = false,
    resetNonce = 0,
    defaultRotationY = -0.58,
    zoomLevel = 0.82,
    // The model's middle: it stands from y = -16 (feet) to 16 (head).
    cameraTargetY = 0,
    cameraLightIntensity = 1.9,
    globalLightIntensity = 1.98,
    hoverHint,
    refreshNonce = 0,
    overlay,
    showGrid = false,
    height = 320,
    loadingLabel = 'Loading...',
    emptyTitle = 'No skin',
    emptyMessage = '',
  } = props;

  const appVisible = useDocumentVisibility();
  const frameRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const viewerRef = useRef<SkinViewer | null>(null);
  const loadedKey = useRef<string | null>(null);
  const generation = useRef(0);
  const [loading, setLoading] = useState(false);
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hovered, setHovered] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [onScreen, setOnScreen] = useState(true);
  const [canvasKey, setCanvasKey] = useState(0);
  // No WebGL2 here (or the viewer could not start): the flat 2D body instead.
  const [flat, setFlat] = useState(() => !hasWebGL2());

  const sources = useMemo(() => getSkinTextureSources({ accountId, skinUrl, revision: refreshNonce }), [accountId, skinUrl, refreshNonce]);
  const capeAddress = showCape ? buildSkinTextureUrl(capeUrl, refreshNonce) : null;
  const textureKey = `${sources.join('|')}|${capeAddress ?? ''}`;
  const active = isVisible && appVisible && onScreen;
  const rendering = active && (dragging || (autoSpin && !(pauseAutoSpinOnHover && hovered)));

  const applyPose = (viewer: SkinViewer) => {
    viewer.playerWrapper.rotation.y = defaultRotationY;
    viewer.resetCameraPose();
    viewer.zoom = zoomLevel;
    viewer.controls.target.set(0, cameraTargetY, 0);
    viewer.controls.update();
  };
  const applyLights = (viewer: SkinViewer) => {
    viewer.cameraLight.intensity = cameraLightIntensity;
    viewer.globalLight.intensity = globalLightIntensity;
  };
  const resize = (viewer: SkinViewer) => {
    const rect = frameRef.current?.getBoundingClientRect();
    const size = rect ? previewSize(rect.width, rect.height) : null;
    if (size) viewer.setSize(size.width, size.height);
  };
  const setTurning = (viewer: SkinViewer, on: boolean) => {
    viewer.autoRotate = on;
    viewer.autoRotateSpeed = on ? 0.42 : 0;
  };

  // Prepare the model.
  useEffect(() => {
    if (flat) return;
    const canvas = canvasRef.current;
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    if (!canvas || sources.length === 0) {
      if (sources.length === 0 && viewerRef.current) {
        releaseViewer(viewerRef.current);
        viewerRef.current = null;
        loadedKey.current = null;
      }
      setLoading(false);
      setReady(false);
      setError(null);
      return;
    }
    if (!active) {
      // Nobody sees it: the viewer goes with its WebGL context, and a new
      // canvas takes the lost one's place when it is seen again.
      const viewer = viewerRef.current;
      if (viewer) {
        releaseViewer(viewer);
        viewerRef.current = null;
        loadedKey.current = null;
        setCanvasKey((k) => k + 1);
      }
      setLoading(false);
      setReady(false);
      return;
    }
    const needTextures = loadedKey.current !== textureKey;
    if (needTextures) setLoading(true);
    setError(null);
    (async () => {
      try {
        const lib = await loadViewerCode();
        if (!current()) return;
        let viewer = viewerRef.current;
        if (!viewer) {
          const rect = frameRef.current?.getBoundingClientRect();
          const size = (rect && previewSize(rect.width, rect.height)) ?? { width: 228, height: 236 };
          // The model is drawn only when something changes, and the page is
          // painted more often than that (a spinner going, a hint, the
          // sidebar moving): a drawing buffer cleared after it was shown
          // left the box empty at the next paint, so it is kept.
          viewer = new lib.SkinViewer({
            canvas,
            width: size.width,
            height: size.height,
            pixelRatio: 1,
            enableControls: interactive,
            renderPaused: true,
            preserveDrawingBuffer: true,
          });
          viewer.fov = 40;
          viewer.zoom = 0.9;
          applyLights(viewer);
          viewer.controls.enableZoom = false;
          viewer.controls.enablePan = false;
          viewer.controls.enableRotate = interactive;
          viewer.controls.enableDamping = false;
          viewer.controls.dampingFactor = 0;
          viewer.background = null;
          viewer.nameTag = null;
          viewerRef.current = viewer;
        }
        viewer.controls.enabled = interactive;
        viewer.controls.enableRotate = interactive;
        viewer.controls.enableDamping = false;
        viewer.pixelRatio = 1;
        applyLights(viewer);
        setTurning(viewer, autoSpin && !(pauseAutoSpinOnHover && hovered));
        if (needTextures) {
          applyPose(viewer);
          let lastError: unknown = null;
          let loaded = false;
          for (const source of sources) {
            try {
              await viewer.loadSkin(source, { model: 'auto-detect' });
              loaded = true;
              break;
            } catch (e) {
              lastError = e;
            }
            if (!current()) return;
          }
          if (!current()) return;
          if (!loaded) throw lastError ?? new Error('Skin texture could not be loaded.');
          if (capeAddress) {
            try {
              await viewer.loadCape(capeAddress);
            } catch (e) {
              console.error('Could not load the cape preview:', e);
              viewer.loadCape(null);
            }
          } else {
            viewer.loadCape(null);
          }
          loadedKey.current = textureKey;
        }
        if (!current()) return;
        viewer.nameTag = null;
        if (needTextures) applyPose(viewer);
        setTurning(viewer, autoSpin && !(pauseAutoSpinOnHover && hovered));
        viewer.renderPaused = !rendering;
        viewer.render();
        setReady(true);
      } catch (e) {
        if (!current()) return;
        console.error('Could not create the skin viewer:', e);
        loadedKey.current = null;
        setReady(false);
        if (viewerRef.current) releaseViewer(viewerRef.current);
        viewerRef.current = null;
        setFlat(true);
      } finally {
        if (current()) setLoading(false);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [
    flat,
    canvasKey,
    textureKey,
    active,
    interactive,
    autoSpin,
    pauseAutoSpinOnHover,
    defaultRotationY,
    zoomLevel,
    cameraTargetY,
    cameraLightIntensity,
    globalLightIntensity,
  ]);

  // Pose and light changes without new textures.
  useEffect(() => {
    const viewer = viewerRef.current;
    if (!viewer) return;
    applyLights(viewer);
    resize(viewer);
    applyPose(viewer);
    viewer.render();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoSpin, cameraTargetY, defaultRotationY, pauseAutoSpinOnHover, resetNonce, zoomLevel, cameraLightIntensity, globalLightIntensity]);

  // Turning and continuous rendering follow the pointer and visibility.
  useEffect(() => {
    const viewer = viewerRef.current;
    if (!viewer) return;
    setTurning(viewer, rendering && autoSpin && !(pauseAutoSpinOnHover && hovered));
    viewer.renderPaused = !rendering;
    if (!rendering) viewer.render();
  }, [hovered, dragging, active, rendering, autoSpin, pauseAutoSpinOnHover]);

  // Settle the size and motion shortly after becoming active.
  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => {
      const viewer = viewerRef.current;
      if (!viewer) return;
      resize(viewer);
      setTurning(viewer, rendering && autoSpin && !(pauseAutoSpinOnHover && hovered));
      viewer.renderPaused = !rendering;
      // A re-size empties the canvas; a model at rest is drawn again.
      if (!rendering) viewer.render();
    }, 320);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, autoSpin, pauseAutoSpinOnHover, rendering]);

  // Size changes, applied 100 ms after they settle.
  useEffect(() => {
    const frame = frameRef.current;
    if (!frame || typeof ResizeObserver === 'undefined') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver((entries) => {
      const rect = entries[0]?.contentRect;
      if (!rect || rect.width <= 0 || rect.height <= 0) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        const viewer = viewerRef.current;
        if (!viewer) return;
        resize(viewer);
        viewer.render();
      }, 100);
    });
    observer.observe(frame);
    return () => {
      observer.disconnect();
      clearTimeout(timer);
    };
  }, []);

  // On screen?
  useEffect(() => {
    const frame = frameRef.current;
    if (!frame || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => setOnScreen(entries[0]?.isIntersecting ?? true), { threshold: 0.01 });
    observer.observe(frame);
    return () => observer.disconnect();
  }, []);

  // Releasing the viewer when the preview goes.
  useEffect(
    () => () => {
      generation.current += 1;
      if (viewerRef.current) releaseViewer(viewerRef.current);
      viewerRef.current = null;
    },
    [],
  );

  // A release anywhere ends a drag.
  useEffect(() => {
    if (!dragging) return;
    const end = () => {
      setDragging(false);
      const viewer = viewerRef.current;
      if (viewer && resetOnDragEnd) applyPose(viewer);
      viewer?.render();
    };
    window.addEventListener('pointerup', end);
    return () => window.removeEventListener('pointerup', end);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dragging, resetOnDragEnd]);

  // Wheel turns scroll the enclosing scroll host instead of zooming.
  useEffect(() => {
    const frame = frameRef.current;
    if (!frame) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const host = frame.closest('[data-skin-scroll-host="true"]');
      host?.scrollBy({ left: event.deltaX, top: event.deltaY });
    };
    frame.addEventListener('wheel', onWheel, { passive: false, capture: true });
    return () => frame.removeEventListener('wheel', onWheel, { capture: true });
  }, []);

  const hasSources = sources.length > 0;
  return (
    <div
      ref={frameRef}
      className={`skin-preview ${active ? '' : 'inactive'} ${showGrid ? 'grid' : ''}`}
      style={{ height }}
      onPointerEnter={() => {
        setHovered(true);
        const viewer = viewerRef.current;
        if (viewer && pauseAutoSpinOnHover) setTurning(viewer, false);
      }}
      onPointerLeave={() => {
        setHovered(false);
        setDragging(false);
        const viewer = viewerRef.current;
        if (viewer) {
          if (resetOnPointerLeave) applyPose(viewer);
          viewer.render();
        }
      }}
      onPointerDown={() => {
        if (!interactive) return;
        setDragging(true);
      }}
      onPointerUp={() => {
        setDragging(false);
        viewerRef.current?.render();
      }}
    >
      {hasSources && flat ? (
        <FlatSkin sources={sources} label={loadingLabel} />
      ) : hasSources ? (
        <>
          <canvas key={canvasKey} ref={canvasRef} className="skin-canvas" />
          {(!ready || loading) && !error && (
            <div className="skin-loading">
              <LoaderCircle size={18} className="spin" />
              <span>{loadingLabel}</span>
            </div>
          )}
          {error && <div className="skin-error">{error}</div>}
        </>
      ) : (
        <div className="skin-empty">
          <Shirt size={28} />
          <strong>{emptyTitle}</strong>
          {emptyMessage && <span>{emptyMessage}</span>}
        </div>
      )}
      {interactive && hoverHint && (hovered || dragging) && hasSources && <div className="skin-hint">{dragging ? 'Rotating Avatar' : hoverHint}</div>}
      {overlay && <div className="skin-overlay">{overlay}</div>}
    </div>
  );
}

// The skin's front drawn flat, from the first of its sources that loads
// (the same order as the 3D viewer's). Drawn once per change: nothing runs
// while it is shown.
function FlatSkin({ sources, label }: { sources: string[]; label: string }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<'loading' | 'shown' | 'failed'>('loading');
  const key = sources.join('|');
  useEffect(() => {
    let alive = true;
    setState('loading');
    (async () => {
      for (const source of sources) {
        const image = new Image();
        image.decoding = 'async';
        image.src = source;
        try {
          await image.decode();
        } catch {
          continue;
        }
        if (!alive) return;
        const context = canvasRef.current?.getContext('2d');
        if (!context) return;
        drawFlatSkin(context, image);
        setState('shown');
        return;
      }
      if (alive) setState('failed');
    })();
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the key stands for the list
  }, [key]);
  return (
    <div className="skin-flat" data-testid="skin-flat" data-state={state}>
      <canvas ref={canvasRef} width={FLAT_WIDTH} height={FLAT_HEIGHT} className="skin-flat-canvas" aria-label="Skin preview" role="img" />
      {state === 'loading' && (
        <div className="skin-loading">
          <LoaderCircle size={18} className="spin" />
          <span>{label}</span>
        </div>
      )}
      {state === 'failed' && <div className="skin-error">3D preview unavailable</div>}
    </div>
  );
}
