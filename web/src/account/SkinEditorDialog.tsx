// The skin and cape editor: staged skin, arm style and cape choices, saved
// one backend call per kind of change, with a 3D preview of the result.
import { Check, Download, FolderOpen, LoaderCircle, Trash2, Upload, X } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import {
  hideActiveAccountCape,
  hideActiveAccountVelmoraCape,
  resetActiveAccountSkin,
  revealSkinDownload,
  setActiveAccountCape,
  setActiveAccountSkinFromUrl,
  setActiveAccountVelmoraCape,
  uploadActiveAccountSkin,
} from '../lib/commands';
import { getErrorMessage } from '../lib/errors';
import type { AccountSummary } from '../lib/records';
import { buildSkinTextureUrl, downloadUrlAsFile, readFileAsBase64 } from './skin';
import {
  capeRegions,
  changesOf,
  chooseCapeRegion,
  initialChoices,
  isPngFile,
  planSave,
  previewCapeUrl,
  readEditorProfile,
  skinFileName,
  skinSizeProblem,
  toggleCandidate,
  MAX_SKIN_BYTES,
  type ArmStyle,
  type Choices,
  type ProfileCape,
  type SaveStep,
} from './skinEditor';
import { SkinPreview3D } from './SkinPreview3D';
import './skinEditor.css';

const FRONT = -0.58;
// The model's middle (it stands from y = -16 to 16): the camera shows all of
// it, feet included.
const CAMERA_TARGET_Y = 0;
const BACK = 2.56;

async function runStep(step: SaveStep, file: File | null): Promise<unknown> {
  switch (step.cmd) {
    case 'upload_active_account_skin': {
      const data = await readFileAsBase64(file as File);
      return uploadActiveAccountSkin((file as File).name, step.variant, data);
    }
    case 'set_active_account_skin_from_url':
      return setActiveAccountSkinFromUrl(step.url, step.variant);
    case 'set_active_account_cape':
      return setActiveAccountCape(step.capeId);
    case 'hide_active_account_cape':
      return hideActiveAccountCape();
    case 'set_active_account_velmora_cape':
      return setActiveAccountVelmoraCape(step.capeId);
    case 'hide_active_account_velmora_cape':
      return hideActiveAccountVelmoraCape();
  }
}

function imageSize(url: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => reject(new Error('That file is not a readable PNG image.'));
    img.src = url;
  });
}

export interface SkinEditorProps {
  open: boolean;
  account: AccountSummary | null;
  profile: unknown;
  revision: number;
  onClose: () => void;
  onSaved: (profile: unknown) => void;
}

export function SkinEditorDialog({ open, account, profile: rawProfile, revision, onClose, onSaved }: SkinEditorProps) {
  const profile = useMemo(() => readEditorProfile(rawProfile), [rawProfile]);
  const [choices, setChoices] = useState<Choices>(() => initialChoices(profile));
  const [file, setFile] = useState<File | null>(null);
  const [fileUrl, setFileUrl] = useState<string | null>(null);
  const [submit, setSubmit] = useState<'save-changes' | 'reset-skin' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [rotation, setRotation] = useState(FRONT);
  const [stamp, setStamp] = useState(() => Date.now());
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [lastDownload, setLastDownload] = useState<{ fileName: string; path: string } | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const wasOpen = useRef(false);

  // Fresh choices each time the dialog opens, never while it stays open.
  useEffect(() => {
    if (open && !wasOpen.current) {
      setChoices(initialChoices(profile));
      setError(null);
      setStatus(null);
      setRotation(FRONT);
      setStamp(Date.now());
    }
    if (!open && wasOpen.current) {
      setConfirmOpen(false);
      setLastDownload(null);
    }
    wasOpen.current = open;
  }, [open, profile]);

  // The selected file's address is released when replaced or discarded.
  useEffect(
    () => () => {
      if (fileUrl) URL.revokeObjectURL(fileUrl);
    },
    [fileUrl],
  );

  const turn = (r: number) => {
    setRotation(r);
    setStamp(Date.now());
  };

  const changes = changesOf(profile, choices);
  const unsaved = !!file || changes.arm || changes.cape || changes.launcherCape;
  const busy = submit !== null;
  const canSave = !!account && unsaved && !busy;
  const skinAddress = fileUrl ?? buildSkinTextureUrl(profile?.skin?.url, revision);
  const capeAddress = previewCapeUrl(profile, choices, revision);
  const blocked = unsaved ? 'Save your changes first' : null;

  const clearFile = () => {
    setFile(null);
    setFileUrl(null);
    if (inputRef.current) inputRef.current.value = '';
  };

  const apply = (answer: unknown, text: string, afterReset: boolean) => {
    const next = readEditorProfile(answer);
    onSaved(answer);
    setChoices(initialChoices(next));
    setError(null);
    setStatus(text);
    if (afterReset) clearFile();
  };

  const save = async () => {
    if (!account || !unsaved) return;
    turn(FRONT);
    setSubmit('save-changes');
    setError(null);
    setStatus(null);
    try {
      const plan = planSave(profile, choices, !!file);
      if (!plan.ok) throw new Error(plan.error);
      let last: unknown = undefined;
      for (const step of plan.steps) last = await runStep(step, file);
      if (plan.steps.length > 0) {
        apply(last, 'Saved.', false);
        // The uploaded file is now the account's skin.
        clearFile();
      }
    } catch (e) {
      setError(getErrorMessage(e, 'Could not save your changes.'));
    } finally {
      setSubmit(null);
    }
  };

  const resetSkin = async () => {
    turn(FRONT);
    setSubmit('reset-skin');
    setError(null);
    setStatus(null);
    try {
      const answer = await resetActiveAccountSkin();
      setConfirmOpen(false);
      apply(answer, 'Skin reset.', true);
    } catch (e) {
      setError(getErrorMessage(e, 'Could not reset your skin.'));
    } finally {
      setSubmit(null);
    }
  };

  const download = async () => {
    if (!skinAddress) return;
    setError(null);
    setStatus(null);
    const fileName = skinFileName(account?.username, profile?.username);
    if (file && fileUrl) {
      // A chosen file only exists in the page (a blob: address the backend
      // cannot fetch), so the page saves it itself.
      const link = document.createElement('a');
      link.href = fileUrl;
      link.download = fileName;
      document.body.appendChild(link);
      link.click();
      link.remove();
      setStatus('Skin downloaded.');
      return;
    }
    try {
      const path = await downloadUrlAsFile(skinAddress, fileName);
      setLastDownload({ fileName, path });
      setStatus('Skin downloaded.');
    } catch (e) {
      setError(getErrorMessage(e, 'Could not download the skin.'));
    }
  };

  const choose = async (picked: File | undefined) => {
    if (!picked) return;
    if (!isPngFile(picked)) {
      setError('Please choose a PNG skin file.');
      if (inputRef.current) inputRef.current.value = '';
      return;
    }
    if (picked.size > MAX_SKIN_BYTES) {
      setError(skinSizeProblem(picked.size, 64, 64));
      if (inputRef.current) inputRef.current.value = '';
      return;
    }
    const url = URL.createObjectURL(picked);
    try {
      const size = await imageSize(url);
      const problem = skinSizeProblem(picked.size, size.width, size.height);
      if (problem) throw new Error(problem);
    } catch (e) {
      URL.revokeObjectURL(url);
      setError(getErrorMessage(e, 'Please choose a PNG skin file.'));
      if (inputRef.current) inputRef.current.value = '';
      return;
    }
    setError(null);
    setStatus(null);
    setFile(picked);
    setFileUrl(url);
    turn(FRONT);
  };

  const setArm = (arm: ArmStyle) => {
    setChoices((c) => ({ ...c, arm }));
    setStatus('Arm style selected. Save to apply it.');
    setError(null);
    turn(FRONT);
  };

  const requestClose = () => {
    if (unsaved) {
      setStatus('Save your changes before closing.');
      return;
    }
    onClose();
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      if (confirmOpen) {
        if (!busy) setConfirmOpen(false);
      } else if (!busy) requestClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  if (!open) return null;

  const launcherPanel = {
    kind: 'launcher' as const,
    title: 'Velmora Cape',
    countLabel: 'Velmora Capes',
    empty: 'No Velmora Client capes found',
    capes: (profile?.velmoraCapes ?? []).map((c) => ({
      id: c.id,
      state: c.id === profile?.activeVelmoraCape?.id ? 'ACTIVE' : 'AVAILABLE',
      url: buildSkinTextureUrl(c.textureUrl, revision) ?? '',
      alias: c.name,
    })),
    activeId: profile?.activeVelmoraCape?.id ?? null,
    selected: choices.launcherCapeId,
    shown: choices.launcherCapeShown,
  };
  const minecraftPanel = {
    kind: 'minecraft' as const,
    title: 'Minecraft Cape',
    countLabel: 'Minecraft Capes',
    empty: 'No Minecraft capes found',
    capes: profile?.capes ?? [],
    activeId: profile?.activeCape?.id ?? null,
    selected: choices.capeId,
    shown: choices.capeShown,
  };

  const pick = (kind: 'launcher' | 'minecraft', id: string) => {
    if (!account) return;
    setError(null);
    if (kind === 'launcher') {
      setChoices((c) => ({ ...c, launcherCapeId: id, launcherCapeShown: true }));
      setStatus('Velmora cape selected. Save to apply it.');
    } else {
      setChoices((c) => ({ ...c, capeId: id, capeShown: true }));
      setStatus('Cape selected. Save to apply it.');
    }
  };

  const toggle = (kind: 'launcher' | 'minecraft') => {
    if (!account) return;
    setError(null);
    const panel = kind === 'launcher' ? launcherPanel : minecraftPanel;
    const candidate = toggleCandidate(panel.selected, panel.activeId, panel.capes[0]?.id ?? null);
    if (!candidate && !panel.shown) {
      setError(kind === 'launcher' ? 'No Velmora Client capes are assigned to this account.' : 'No Minecraft capes found for this account.');
      return;
    }
    const turningOn = !panel.shown;
    if (kind === 'launcher') {
      setChoices((c) => ({ ...c, launcherCapeShown: turningOn, launcherCapeId: turningOn ? candidate : c.launcherCapeId }));
      setStatus(turningOn ? 'Velmora cape will be shown after saving.' : 'Velmora cape will be hidden after saving.');
    } else {
      setChoices((c) => ({ ...c, capeShown: turningOn, capeId: turningOn ? candidate : c.capeId }));
      setStatus(turningOn ? 'Cape will be shown after saving.' : 'Cape will be hidden after saving.');
    }
  };

  const currentArm = profile?.skin?.variant?.toLowerCase() === 'slim' ? 'Slim' : 'Classic';

  // Portalled: the sidebar that opens the editor must not clip or offset it.
  return createPortal(
    <div className="modal-layer skin-editor-layer">
      <button type="button" className="modal-backdrop" aria-label="Close skin editor backdrop" onClick={() => !busy && requestClose()} />
      <div className="skin-editor" role="dialog" aria-modal="true" aria-labelledby="skin-editor-title" data-testid="skin-editor">
        <aside className="skin-editor-preview">
          <div className="skin-editor-preview-head">
            <div>
              <p className="eyebrow">Skin editor</p>
              <h3>Preview</h3>
            </div>
            {blocked && <span className="muted small">{blocked}</span>}
            <button
              type="button"
              className="icon-btn"
              aria-label={blocked ?? 'Close skin editor'}
              title={blocked ?? 'Close skin editor'}
              disabled={busy || !!blocked}
              onClick={requestClose}
            >
              <X size={16} />
            </button>
          </div>
          <SkinPreview3D
            accountId={account?.id}
            skinUrl={skinAddress}
            capeUrl={capeAddress}
            showCape={choices.capeShown || choices.launcherCapeShown}
            interactive
            autoSpin={false}
            defaultRotationY={rotation}
            resetNonce={stamp}
            zoomLevel={0.85}
            cameraTargetY={CAMERA_TARGET_Y}
            refreshNonce={revision}
            showGrid={false}
            height={300}
            loadingLabel="Waiting..."
            emptyTitle="Waiting..."
            emptyMessage="Sign in to view your avatar"
          />
          <p className="skin-editor-name">{account?.username ?? profile?.username ?? ''}</p>
          <div className="skin-editor-account">
            <span className="muted small">Current Account</span>
            <strong>{account?.username || 'Guest User'}</strong>
            <span className="muted small">{`${currentArm} arms`}</span>
            <span className={`badge ${busy ? '' : 'live'}`}>{busy ? 'Saving changes…' : 'Ready'}</span>
          </div>
        </aside>
        <div className="skin-editor-main">
          <header className="skin-editor-head">
            <div>
              <p className="eyebrow"> Account settings</p>
              <h2 id="skin-editor-title">Skin editor</h2>
            </div>
            <span className={`badge ${account ? 'live' : ''}`}>{account ? 'Account connected' : 'No account'}</span>
          </header>
          <div className="skin-editor-scroll" data-skin-scroll-host="true">
            {error && (
              <p className="settings-message error" role="alert" data-testid="skin-error">
                {error}
              </p>
            )}
            {!error && status && (
              <p className="settings-message" role="status" data-testid="skin-status">
                {status}
              </p>
            )}
            {lastDownload && (
              <div className="skin-download-note" data-testid="skin-download">
                <strong>Skin downloaded</strong>
                <span>{lastDownload.fileName}</span>
                <code className="muted small">{lastDownload.path}</code>
                <div className="dialog-actions">
                  <button type="button" className="btn ghost small" onClick={() => setLastDownload(null)}>
                    Ok!
                  </button>
                  <button
                    type="button"
                    className="btn ghost small"
                    onClick={() => revealSkinDownload(lastDownload.path).catch((e) => setError(getErrorMessage(e, 'Could not open the download location.')))}
                  >
                    <FolderOpen size={13} /> Open Path
                  </button>
                </div>
              </div>
            )}
            <section className="skin-panel">
              <strong>Skin texture</strong>
              <p className="muted small">Choose a PNG image for your Minecraft skin.</p>
              <div className="skin-file">
                <span data-testid="skin-file-name">{file ? file.name : 'No skin selected'}</span>
                <span className="muted small">{file ? 'Save your changes to use this skin.' : 'Pick a PNG skin file, then save to apply it.'}</span>
              </div>
              <input
                ref={inputRef}
                type="file"
                accept=".png,image/png"
                hidden
                data-testid="skin-file-input"
                onChange={(e) => void choose(e.target.files?.[0])}
              />
              <div className="dialog-actions start">
                <button type="button" className="btn ghost small" disabled={busy} onClick={() => inputRef.current?.click()}>
                  <Upload size={13} /> Choose file
                </button>
                <button type="button" className="btn ghost small" disabled={busy} onClick={() => setConfirmOpen(true)}>
                  <Trash2 size={13} /> Reset skin
                </button>
                <button type="button" className="btn ghost small" disabled={!skinAddress || busy} onClick={() => void download()}>
                  <Download size={13} /> Download skin
                </button>
              </div>
            </section>
            <section className="skin-panel">
              <strong>Arm style</strong>
              <p className="muted small">Choose the model that matches your skin.</p>
              <div className="arm-grid" role="radiogroup" aria-label="Arm style">
                {(
                  [
                    ['classic', 'Classic', 'Standard Minecraft arm width and posture.'],
                    ['slim', 'Slim', 'Alex-style arms with a lighter silhouette.'],
                  ] as const
                ).map(([value, title, text]) => (
                  <button
                    key={value}
                    type="button"
                    role="radio"
                    aria-checked={choices.arm === value}
                    className={`choice-card ${choices.arm === value ? 'selected' : ''}`}
                    onClick={() => setArm(value)}
                    data-arm={value}
                  >
                    <span className="choice-card-top">
                      <strong>{title}</strong>
                      {choices.arm === value && <span className="badge accent">Selected</span>}
                    </span>
                    <span className="muted">{text}</span>
                  </button>
                ))}
              </div>
            </section>
            {[launcherPanel, minecraftPanel].map((panel) => {
              const hasActive = panel.activeId !== null;
              return (
                <section
                  key={panel.kind}
                  className="skin-panel"
                  data-cape-panel={panel.kind}
                  onPointerEnter={() => turn(BACK)}
                  onPointerLeave={() => turn(FRONT)}
                >
                  <div className="cape-panel-head">
                    <div>
                      <strong>{panel.title}</strong>
                      <p className="muted small">{`${panel.capes.length} ${panel.countLabel.toLowerCase()} available`}</p>
                    </div>
                    <button
                      type="button"
                      className="btn ghost small"
                      disabled={busy || (panel.capes.length === 0 && !hasActive)}
                      onClick={() => toggle(panel.kind)}
                    >
                      {panel.shown ? 'Hide Cape' : 'Show Cape'}
                    </button>
                  </div>
                  <div className="cape-list-head small">
                    <span>{`${panel.countLabel} (${panel.capes.length})`}</span>
                    <span className="muted">Choose Cape</span>
                  </div>
                  {panel.capes.length === 0 ? (
                    <p className="muted small">{panel.empty}</p>
                  ) : (
                    <div className="cape-grid">
                      {panel.capes.map((cape) => (
                        <CapeCard
                          key={cape.id}
                          cape={cape}
                          active={cape.id === panel.activeId}
                          selected={panel.shown && cape.id === panel.selected}
                          onPick={() => pick(panel.kind, cape.id)}
                        />
                      ))}
                    </div>
                  )}
                  <p className="muted small cape-foot">{panel.countLabel}</p>
                </section>
              );
            })}
          </div>
          <footer className="skin-editor-foot">
            <span className="muted small">{unsaved ? 'You have unsaved changes.' : 'Changes are saved to your account.'}</span>
            <button type="button" className="btn primary small" disabled={!canSave} onClick={() => void save()}>
              {submit === 'save-changes' && <LoaderCircle size={13} className="spin" />}
              Save changes
            </button>
            <button type="button" className="btn ghost small" disabled={busy || unsaved} title={blocked ?? undefined} onClick={requestClose}>
              <X size={13} /> Close
            </button>
          </footer>
        </div>
        {confirmOpen && (
          <div className="modal-layer skin-confirm-layer">
            <button type="button" className="modal-backdrop" aria-label="Cancel" onClick={() => !busy && setConfirmOpen(false)} />
            <div className="leave-dialog" role="alertdialog" aria-modal="true" aria-labelledby="skin-confirm-title">
              <p className="eyebrow">Skin editor</p>
              <h2 id="skin-confirm-title">Delete uploaded skin?</h2>
              <p className="muted">This permanently removes your current uploaded skin from the account.</p>
              <div className="dialog-actions">
                <button type="button" className="btn ghost" disabled={busy} onClick={() => setConfirmOpen(false)}>
                  Cancel
                </button>
                <button type="button" className="btn primary" disabled={busy} onClick={() => void resetSkin()}>
                  {submit === 'reset-skin' && <LoaderCircle size={13} className="spin" />}
                  Delete skin
                </button>
              </div>
            </div>
          </div>
        )}
      </div>
    </div>,
    document.body,
  );
}

function CapeCard({ cape, active, selected, onPick }: { cape: ProfileCape; active: boolean; selected: boolean; onPick: () => void }) {
  return (
    <button type="button" className={`cape-card ${selected ? 'selected' : ''}`} onClick={onPick} data-cape-id={cape.id} aria-pressed={selected}>
      <CapeThumbnail url={cape.url} />
      <span className={`badge ${active ? 'live' : ''}`}>{active ? ' Active' : 'Available'}</span>
      {selected && !active && <Check size={14} className="cape-check" aria-label="Selected" />}
      <span className="cape-name">{cape.alias || 'Cape'}</span>
    </button>
  );
}

// The cape's front drawn crisp on a 120 x 192 canvas; the plain image when
// the texture cannot be cut.
function CapeThumbnail({ url }: { url: string }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [plain, setPlain] = useState(false);
  useEffect(() => {
    if (!url) {
      setPlain(true);
      return;
    }
    setPlain(false);
    let alive = true;
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => {
      if (!alive) return;
      const regions = capeRegions(img.naturalWidth, img.naturalHeight);
      const canvas = canvasRef.current;
      const ctx = canvas?.getContext('2d');
      if (regions.length === 0 || !canvas || !ctx) {
        setPlain(true);
        return;
      }
      let region = regions[0];
      try {
        const work = document.createElement('canvas');
        work.width = img.naturalWidth;
        work.height = img.naturalHeight;
        const wctx = work.getContext('2d');
        if (wctx) {
          wctx.drawImage(img, 0, 0);
          region = chooseCapeRegion(regions, (r) => wctx.getImageData(r.x, r.y, r.w, r.h).data) ?? regions[0];
        }
      } catch {
        region = regions[0];
      }
      try {
        ctx.imageSmoothingEnabled = false;
        ctx.clearRect(0, 0, canvas.width, canvas.height);
        ctx.drawImage(img, region.x, region.y, region.w, region.h, 0, 0, canvas.width, canvas.height);
        setPlain(false);
      } catch {
        setPlain(true);
      }
    };
    img.onerror = () => alive && setPlain(true);
    img.src = url;
    return () => {
      alive = false;
    };
  }, [url]);
  return plain ? (
    url ? (
      <img src={url} alt="" className="cape-thumb" />
    ) : (
      <span className="cape-thumb" />
    )
  ) : (
    <canvas ref={canvasRef} width={120} height={192} className="cape-thumb" />
  );
}
