import { Copy, Minus, Square, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { currentWindow } from '../lib/bridge';

// Failed window operations are ignored: the window simply stays as it is.
const ignore = () => {};

// `onClose` decides whether the window may close now (the shell asks about
// unsaved Settings changes first).
export function WindowControls({ onClose }: { onClose: () => void }) {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    currentWindow()
      ?.isMaximized()
      .then((value) => setMaximized(!!value))
      .catch(ignore);
  }, []);
  const win = currentWindow();
  return (
    <div className="window-controls" data-velmora-drag-region="false">
      <button type="button" className="win-btn" aria-label="Minimize window" title="Minimize" onClick={() => win?.minimize().catch(ignore)}>
        <Minus size={15} />
      </button>
      <button
        type="button"
        className="win-btn"
        aria-label={maximized ? 'Restore window' : 'Maximize window'}
        title={maximized ? 'Restore' : 'Maximize'}
        onClick={() => {
          if (!win) return;
          const next = !maximized;
          (next ? win.maximize() : win.unmaximize()).then(() => setMaximized(next)).catch(ignore);
        }}
      >
        {maximized ? <Copy size={13} /> : <Square size={12} />}
      </button>
      <button type="button" className="win-btn close" aria-label="Close window" title="Close" onClick={onClose}>
        <X size={15} />
      </button>
    </div>
  );
}
