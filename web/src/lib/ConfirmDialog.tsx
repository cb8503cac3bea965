// A modal yes/no question inside the page. The window's own confirm() is
// not wired through the shell, so every question is asked here.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface ConfirmRequest {
  question: string;
  resolve: (yes: boolean) => void;
}

export function ConfirmDialog({ request, onDone }: { request: ConfirmRequest | null; onDone: () => void }) {
  useEffect(() => {
    if (!request) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        request.resolve(false);
        onDone();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [request, onDone]);
  if (!request) return null;
  const answer = (yes: boolean) => {
    request.resolve(yes);
    onDone();
  };
  return createPortal(
    <div className="modal-layer confirm-layer">
      <button type="button" className="modal-backdrop" aria-label="Cancel" onClick={() => answer(false)} />
      <div className="leave-dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-question" data-testid="confirm-dialog">
        <h2 id="confirm-question">{request.question}</h2>
        <div className="dialog-actions">
          <button type="button" className="btn ghost" onClick={() => answer(false)} data-testid="confirm-no">
            Cancel
          </button>
          <button type="button" className="btn primary" onClick={() => answer(true)} data-testid="confirm-yes">
            OK
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

// A question a component can await: `if (!(await ask('...'))) return;`.
export function useConfirm(): { ask: (question: string) => Promise<boolean>; dialog: ReactNode } {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  const ask = useCallback((question: string) => new Promise<boolean>((resolve) => setRequest({ question, resolve })), []);
  const done = useCallback(() => setRequest(null), []);
  return { ask, dialog: <ConfirmDialog request={request} onDone={done} /> };
}
