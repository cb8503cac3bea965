// Whether the sidebar shows the 3D skin preview: one shared lookup per page.
import { useEffect, useState } from 'react';
import { isInLauncher } from '../lib/bridge';
import { SIDEBAR_SKIN_PREVIEW_CHANGED_EVENT } from '../lib/events';
import { SIDEBAR_SKIN_PREVIEW_KEY } from '../lib/storageKeys';
import { getLauncherSettings } from '../lib/commands';

function storedValue(): boolean {
  return localStorage.getItem(SIDEBAR_SKIN_PREVIEW_KEY) !== 'false';
}

function store(enabled: boolean): void {
  localStorage.setItem(SIDEBAR_SKIN_PREVIEW_KEY, enabled ? 'true' : 'false');
}

let lookup: Promise<boolean> | null = null;

function sharedLookup(): Promise<boolean> {
  if (!lookup) {
    lookup = (async () => {
      let enabled: boolean;
      if (!isInLauncher()) {
        enabled = storedValue();
      } else {
        try {
          const settings = await getLauncherSettings();
          enabled = settings?.sidebar_3d_skin_preview_enabled !== false;
        } catch {
          enabled = storedValue();
        }
      }
      store(enabled);
      return enabled;
    })();
  }
  return lookup;
}

export function useSidebarSkinPreviewEnabled(): boolean {
  const [enabled, setEnabled] = useState(true);
  useEffect(() => {
    let alive = true;
    sharedLookup().then((value) => {
      if (alive) setEnabled(value);
    });
    const onChange = (event: Event) => {
      const value = !!(event as CustomEvent<{ enabled: boolean }>).detail?.enabled;
      store(value);
      setEnabled(value);
    };
    window.addEventListener(SIDEBAR_SKIN_PREVIEW_CHANGED_EVENT, onChange);
    return () => {
      alive = false;
      window.removeEventListener(SIDEBAR_SKIN_PREVIEW_CHANGED_EVENT, onChange);
    };
  }, []);
  return enabled;
}

export function publishSidebarSkinPreviewEnabled(enabled: boolean): void {
  lookup = Promise.resolve(enabled);
  store(enabled);
  window.dispatchEvent(new CustomEvent(SIDEBAR_SKIN_PREVIEW_CHANGED_EVENT, { detail: { enabled } }));
}
