// The launcher's identity (product name and version), asked once per page
// and shared by the start splash and the sidebar footer.
import { useEffect, useState } from 'react';
import { isInLauncher } from './bridge';
import { getLauncherMeta } from './commands';
import type { LauncherMeta } from './records';
import { isLauncherMeta } from './shapes';

export const DEFAULT_META: LauncherMeta = { product_name: 'Velmora Client', version: 'web-dev' };

let lookup: Promise<LauncherMeta | null> | null = null;

function sharedLookup(): Promise<LauncherMeta | null> {
  lookup ??= getLauncherMeta().then(
    (answer) => (isLauncherMeta(answer) ? answer : null),
    () => null,
  );
  return lookup;
}

// Outside the launcher window the development defaults; inside it the
// backend's answer, or null while it is pending or when it failed, so that
// no page shows a version the launcher does not have.
export function useLauncherMeta(): LauncherMeta | null {
  const inLauncher = isInLauncher();
  const [meta, setMeta] = useState<LauncherMeta | null>(inLauncher ? null : DEFAULT_META);
  useEffect(() => {
    if (!inLauncher) return;
    let alive = true;
    void sharedLookup().then((answer) => {
      if (alive) setMeta(answer);
    });
    return () => {
      alive = false;
    };
  }, [inLauncher]);
  return meta;
}
