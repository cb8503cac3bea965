// The active account's skin in 3D in the sidebar.
import { Pencil, RefreshCw, Shirt } from 'lucide-react';
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { getErrorMessage } from '../lib/errors';
import { ACTIVE_ACCOUNT_CHANGED_EVENT, emitSkinProfileChanged, onPageEvent } from '../lib/events';
import { useLatest } from '../lib/poll';
import type { AccountSummary, SkinProfile } from '../lib/records';
import { playerHeadUrl } from './skin';
import { useSidebarSkinPreviewEnabled } from './sidebarPreview';
import { useAppIdle, useDocumentVisibility } from '../lib/visibility';
import { SkinPreview3D } from './SkinPreview3D';
import { getActiveAccount, getActiveAccountSkinProfile } from '../lib/commands';

// The editor's code is fetched when it is first opened.
const SkinEditorDialog = lazy(() => import('./SkinEditorDialog').then((m) => ({ default: m.SkinEditorDialog })));

const REFOCUS_AFTER_MS = 30_000;
// 320 px where the window is tall enough; less on short windows, so that
// "Edit Skin" below it stays in view at the minimum window height.
const PREVIEW_HEIGHT = 'clamp(180px, calc(100vh - 470px), 320px)';
const REFOCUS_DELAY_MS = 450;
// The model stands from y = -16 (feet) to 16 (top of the head). Aimed a
// little below its middle, the camera shows all of it with a band under the
// feet where the "Drag to rotate" hint sits, in every preview height.
const CAMERA_TARGET_Y = -3;

function capeOf(profile: SkinProfile | null): string | null {
  return profile?.activeVelmoraCape?.textureUrl || profile?.activeCape?.url || null;
}

export function SidebarSkinPreview({ compact }: { compact: boolean }) {
  const enabled = useSidebarSkinPreviewEnabled();
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const [account, setAccount] = useState<AccountSummary | null>(null);
  const [profile, setProfile] = useState<SkinProfile | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [revision, setRevision] = useState(() => Date.now());
  const [resetStamp, setResetStamp] = useState(() => Date.now());
  const [headFailed, setHeadFailed] = useState(false);
  const [armed, setArmed] = useState(false);
  const [editorOpen, setEditorOpen] = useState(false);
  const lastLoad = useRef(0);
  const loads = useLatest();
  const accountRef = useRef<AccountSummary | null>(null);
  const profileRef = useRef<SkinProfile | null>(null);

  const load = async (given?: AccountSummary | null) => {
    const n = loads.next();
    if (given !== undefined) {
      if ((given?.id ?? null) !== (accountRef.current?.id ?? null)) {
        profileRef.current = null;
        setProfile(null);
        setResetStamp(Date.now());
      }
      accountRef.current = given;
      setAccount(given);
    }
    setLoading(true);
    setError(null);
    try {
      const before = { account: accountRef.current, profile: profileRef.current };
      const [accountAnswer, profileAnswer] = await Promise.allSettled([getActiveAccount(), getActiveAccountSkinProfile()]);
      if (!loads.isLatest(n)) return;
      const nextAccount = accountAnswer.status === 'fulfilled' ? (accountAnswer.value ?? null) : (given ?? null);
      const sameAccount = (nextAccount?.id ?? null) === (before.account?.id ?? null);
      const nextProfile = profileAnswer.status === 'fulfilled' ? (profileAnswer.value ?? null) : sameAccount ? before.profile : null;
      const changed =
        !sameAccount ||
        (nextProfile?.skin?.url ?? null) !== (before.profile?.skin?.url ?? null) ||
        (nextProfile?.activeVelmoraCape?.textureUrl ?? null) !== (before.profile?.activeVelmoraCape?.textureUrl ?? null) ||
        (nextProfile?.activeCape?.url ?? null) !== (before.profile?.activeCape?.url ?? null);
      if (changed) setRevision(Date.now());
      if (!sameAccount) setResetStamp(Date.now());
      accountRef.current = nextAccount;
      profileRef.current = nextProfile;
      setAccount(nextAccount);
      setProfile(nextProfile);
      setHeadFailed(false);
    } catch (e) {
      if (loads.isLatest(n)) setError(getErrorMessage(e, 'SYNC_ERROR: UNABLE_TO_RETRIEVE_UPLINK'));
    } finally {
      if (loads.isLatest(n)) {
        setLoading(false);
        lastLoad.current = Date.now();
      }
    }
  };

  useEffect(() => {
    void load();
    const off = onPageEvent<AccountSummary | null>(ACTIVE_ACCOUNT_CHANGED_EVENT, (detail) => {
      if ((detail?.id ?? null) !== (accountRef.current?.id ?? null)) void load(detail ?? null);
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onFocus = () => {
      if (Date.now() - lastLoad.current < REFOCUS_AFTER_MS) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (document.visibilityState !== 'hidden') void load();
      }, REFOCUS_DELAY_MS);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      off();
      clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    setArmed(enabled && visible && !!account);
  }, [enabled, visible, account]);

  const show3d = enabled && !!account && visible && !idle && armed;
  const cape = capeOf(profile);
  const head = playerHeadUrl(account?.id, 64, revision);

  const openEditor = async () => {
    if (!account) return;
    if (!profileRef.current) {
      try {
        const answer = await getActiveAccountSkinProfile();
        profileRef.current = answer ?? null;
        setProfile(answer ?? null);
      } catch {
        // The editor shows its own state.
      }
    }
    setEditorOpen(true);
  };
  return (
    <>
      <section className={`skin-section ${compact ? 'offscreen' : ''}`} aria-hidden={compact}>
        <h3 className="section-heading">Skin Preview</h3>
        {enabled &&
          (show3d ? (
            <SkinPreview3D
              accountId={account?.id}
              skinUrl={profile?.skin?.url ?? null}
              capeUrl={cape}
              showCape={!!cape}
              interactive
              pauseAutoSpinOnHover
              defaultRotationY={-0.46}
              zoomLevel={0.76}
              cameraTargetY={CAMERA_TARGET_Y}
              cameraLightIntensity={1.45}
              globalLightIntensity={1.55}
              hoverHint="Drag to rotate"
              height={PREVIEW_HEIGHT}
              loadingLabel="Loading..."
              emptyTitle={loading ? 'Loading...' : 'No account'}
              emptyMessage={loading ? 'Loading your skin preview...' : 'Sign in to preview your skin.'}
              refreshNonce={revision}
              resetNonce={resetStamp}
              overlay={
                <button
                  type="button"
                  className="icon-btn small"
                  aria-label="Refresh skin preview"
                  disabled={!account || loading}
                  onClick={() => {
                    setRevision(Date.now());
                    setResetStamp(Date.now());
                    void load();
                  }}
                >
                  <RefreshCw size={14} className={loading ? 'spin' : undefined} />
                </button>
              }
            />
          ) : (
            <div
              className="skin-placeholder"
              tabIndex={0}
              onPointerEnter={() => setArmed(enabled && visible && !!account)}
              onFocus={() => setArmed(enabled && visible && !!account)}
            >
              {account && head && !headFailed ? (
                <img src={head} alt="" width={64} height={64} className="player-head big" onError={() => setHeadFailed(true)} />
              ) : (
                <span className="head-fallback big">
                  <Shirt size={28} />
                </span>
              )}
              <strong>{account ? 'Preview paused' : 'No account'}</strong>
              <span>{account ? 'Move the mouse to load 3D preview' : 'Sign in to preview your skin'}</span>
            </div>
          ))}
        {error && <p className="skin-sync-error">{`> ${error}`}</p>}
        <button type="button" className="btn ghost wide" disabled={!account} onClick={() => void openEditor()}>
          <Pencil size={14} /> Edit Skin
        </button>
      </section>
      {editorOpen && (
        <Suspense fallback={null}>
          <SkinEditorDialog
            open={editorOpen}
            account={account}
            profile={profile}
            revision={revision}
            onClose={() => setEditorOpen(false)}
            onSaved={(answer) => {
              const next = (answer ?? null) as SkinProfile | null;
              profileRef.current = next;
              setProfile(next);
              setRevision(Date.now());
              emitSkinProfileChanged(next);
            }}
          />
        </Suspense>
      )}
      {compact && (
        <button
          type="button"
          className="compact-head"
          title={account ? 'Edit skin' : 'Sign in to edit skin'}
          aria-label="Open skin editor"
          onClick={() => void openEditor()}
        >
          {account && head && !headFailed ? <img src={head} alt="" width={36} height={36} className="player-head" /> : <Shirt size={18} />}
        </button>
      )}
    </>
  );
}
