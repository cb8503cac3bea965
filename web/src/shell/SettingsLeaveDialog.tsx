import { LoaderCircle } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';

export type BusyAction = 'save' | 'undo' | null;

export function SettingsLeaveDialog({
  open,
  busy,
  onSave,
  onUndo,
  onStay,
}: {
  open: boolean;
  busy: BusyAction;
  onSave: () => void;
  onUndo: () => void;
  onStay: () => void;
}) {
  return (
    <AnimatePresence>
      {open && (
        <motion.div className="modal-layer" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} transition={{ duration: 0.18 }}>
          <button type="button" className="modal-backdrop" aria-label="Stay on settings" disabled={busy !== null} onClick={onStay} />
          <motion.div
            className="leave-dialog"
            role="dialog"
            aria-modal="true"
            aria-labelledby="leave-dialog-title"
            initial={{ opacity: 0, y: 12, scale: 0.97 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 8, scale: 0.98 }}
          >
            <p className="eyebrow">Settings</p>
            <h2 id="leave-dialog-title">You have unsaved changes</h2>
            <p className="muted">Save your changes or undo them before leaving this page.</p>
            <div className="dialog-actions">
              <button type="button" className="btn ghost" disabled={busy !== null} onClick={onUndo}>
                {busy === 'undo' && <LoaderCircle className="spin" size={14} />}
                Undo changes
              </button>
              <button type="button" className="btn primary" disabled={busy !== null} onClick={onSave}>
                {busy === 'save' && <LoaderCircle className="spin" size={14} />}
                Save changes
              </button>
              <button type="button" className="btn subtle" disabled={busy !== null} onClick={onStay}>
                Stay here
              </button>
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
