// The profile import dialog: pick an old launcher's folder, import it as a
// new version; the side panel explains what moves and how export works.
import { CheckCircle2, Download, FolderOpen, FolderInput, LoaderCircle, TriangleAlert, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useState } from 'react';
import { createPortal } from 'react-dom';
import { browseExternalProfileFolder } from '../lib/commands';
import type { InstalledVersion } from '../lib/records';
import { importBlocked, importedNotice, pickedPath } from './profileImport';

export interface ProfileImportDialogProps {
  open: boolean;
  importing: boolean;
  error: string | null;
  imported: InstalledVersion | null;
  onClose: () => void;
  onImport: (path: string) => void;
}

const STEPS: [string, string][] = [
  [
    'Find your old Minecraft folder',
    'In Prism, MultiMC, CurseForge, Lunar, or another launcher, open the folder for your Minecraft setup. Look for your mods, settings, texture packs, shaders, or worlds.',
  ],
  [
    'Choose that folder',
    'Click "Choose your old Minecraft folder" and pick it. If your old launcher has an Export button, you can export your setup first and choose that folder instead.',
  ],
  [
    'Move it into Velmora',
    'Velmora finds the Minecraft version and mod loader, then brings over your mods, settings, texture packs, shaders, worlds, and servers.',
  ],
];

const SUPPORTED = ['Folders exported from Velmora', 'CurseForge profiles', 'Prism or MultiMC profiles', 'Regular .minecraft folders with mods or settings'];

export default function ProfileImportDialog(p: ProfileImportDialogProps) {
  // Kept while the page stays, across closing and reopening.
  const [path, setPath] = useState('');

  const browse = async () => {
    try {
      const answer = await browseExternalProfileFolder();
      setPath((current) => pickedPath(answer, current));
    } catch {
      // A picker that failed leaves the path as it was.
    }
  };

  return createPortal(
    <AnimatePresence>
      {p.open && (
        <motion.div className="modal-layer import-layer" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.2 }}>
          {/* Only the close button closes the dialog. */}
          <div className="modal-backdrop" aria-hidden="true" />
          <motion.div
            className="import-dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="import-title"
            data-testid="import-dialog"
            initial={{ opacity: 0, scale: 0.96 }}
            animate={{ opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 0.96 }}
            transition={{ type: 'spring', stiffness: 260, damping: 28 }}
          >
            <section className="import-main">
              <header className="import-head">
                <div>
                  <p className="eyebrow">
                    <FolderInput size={13} /> Move your Minecraft setup
                  </p>
                  <h2 id="import-title">Bring an old Minecraft setup into Velmora</h2>
                </div>
                <button type="button" className="icon-btn" aria-label="Close profile transfer" data-testid="import-close" onClick={p.onClose}>
                  <X size={16} />
                </button>
              </header>
              <p className="muted import-lead">
                Use this if you have a modded setup in another launcher. Velmora will make a new version for you and move your files over, so you do not have to
                set everything up again by hand.
              </p>
              <ol className="import-steps">
                {STEPS.map(([title, text], i) => (
                  <li key={title}>
                    <span className="import-step-number">{i + 1}</span>
                    <div>
                      <strong>{title}</strong>
                      <p className="muted small">{text}</p>
                    </div>
                  </li>
                ))}
              </ol>
              <form
                className="import-form"
                onSubmit={(event) => {
                  event.preventDefault();
                  if (!importBlocked(path, p.importing)) p.onImport(path);
                }}
              >
                <label className="section-label" htmlFor="import-path">
                  Old Minecraft folder
                </label>
                <div className="import-row">
                  <button
                    id="import-path"
                    type="button"
                    className={`import-path ${path ? 'chosen' : ''}`}
                    data-testid="import-path"
                    disabled={p.importing}
                    title={path || undefined}
                    onClick={() => void browse()}
                  >
                    <FolderOpen size={16} />
                    <span>{path || 'Choose your old Minecraft folder'}</span>
                  </button>
                  <button type="submit" className="btn primary" data-testid="import-submit" disabled={importBlocked(path, p.importing)}>
                    {p.importing ? (
                      <>
                        <LoaderCircle size={15} className="spin" /> Importing...
                      </>
                    ) : (
                      'Import'
                    )}
                  </button>
                </div>
                {p.error && (
                  <p className="import-result error" role="alert" data-testid="import-error">
                    <TriangleAlert size={14} />
                    <span>{p.error}</span>
                  </p>
                )}
                {p.imported && (
                  <p className="import-result ok" data-testid="import-notice">
                    <CheckCircle2 size={14} />
                    <span>{importedNotice(p.imported)}</span>
                  </p>
                )}
              </form>
            </section>
            <aside className="import-side">
              <div>
                <h3>What gets moved</h3>
                <p className="muted small">Velmora checks the folder to find your Minecraft version and mod loader, then makes a matching version here.</p>
                <p className="muted small">It copies your mods, settings, texture packs, shaders, worlds, servers, and screenshots.</p>
                <p className="muted small">Your login details stay in the old launcher.</p>
              </div>
              <div>
                <h3>
                  <Download size={14} /> Export from Velmora
                </h3>
                <p className="muted small">
                  Each installed version card has an Export button (the download arrow). It creates a portable folder with the version details and your files in
                  your Downloads folder (or, without one, in the launcher's data folder), opens it and shows where it went.
                </p>
              </div>
              <div>
                <h3>Supported folders</h3>
                <ul className="import-supported">
                  {SUPPORTED.map((s) => (
                    <li key={s}>{s}</li>
                  ))}
                </ul>
              </div>
            </aside>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>,
    document.body,
  );
}
