// The version installer's state and loading logic; the page owns it so that
// it survives closing and reopening the dialog.
import { startTransition, useEffect, useRef, useState } from 'react';
import { errorText } from '../lib/bridge';
import { UNEXPECTED_ANSWER_TEXT } from '../lib/shapes';
import { getAvailableLoaders, getCatalogGameVersions, getLoaderVersions } from '../lib/commands';
import { VANILLA_FALLBACK, loaderAfterListChange, vanillaBuilds } from './installer';
import type { GameVersionEntry, LoaderSummary, LoaderVersionEntry } from '../lib/records';

export interface InstallerState {
  open: boolean;
  gameVersions: GameVersionEntry[];
  gameVersionsLoading: boolean;
  gameVersion: string;
  loaderId: string;
  loaders: LoaderSummary[];
  loadersLoading: boolean;
  loaderVersions: LoaderVersionEntry[];
  loaderVersionsLoading: boolean;
  loaderVersion: string;
  submitting: boolean;
  pendingDefault: string | null;
  // Why the builds of the chosen loader could not be listed, or null.
  buildsError: string | null;
  // Advances with each Retry of the build list.
  buildsTry: number;
}

export const INITIAL_INSTALLER: InstallerState = {
  open: false,
  gameVersions: [],
  gameVersionsLoading: false,
  gameVersion: '',
  loaderId: 'vanilla',
  loaders: [],
  loadersLoading: false,
  loaderVersions: [],
  loaderVersionsLoading: false,
  loaderVersion: '',
  submitting: false,
  pendingDefault: null,
  buildsError: null,
  buildsTry: 0,
};

export function useInstaller(setPageError: (text: string | null) => void) {
  const [state, setState] = useState<InstallerState>(INITIAL_INSTALLER);
  const patch = (change: Partial<InstallerState> | ((s: InstallerState) => Partial<InstallerState>)) =>
    setState((s) => ({ ...s, ...(typeof change === 'function' ? change(s) : change) }));
  const gameListTried = useRef(false);
  const loaderCall = useRef(0);
  const buildCall = useRef(0);

  // Game version list: once per opening while the list is empty.
  useEffect(() => {
    if (!state.open) {
      gameListTried.current = false;
      return;
    }
    if (state.gameVersions.length > 0 || state.gameVersionsLoading || gameListTried.current) return;
    gameListTried.current = true;
    patch({ gameVersionsLoading: true });
    getCatalogGameVersions()
      .then((answer) => {
        const list = Array.isArray(answer) ? answer : [];
        patch((s) => {
          const first = list[0]?.id;
          if (!s.gameVersion && first) return { gameVersions: list, gameVersion: first, pendingDefault: first, loaderVersion: first };
          return { gameVersions: list };
        });
      })
      .catch(() => setPageError('Could not load Minecraft versions.'))
      .finally(() => patch({ gameVersionsLoading: false }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state.open, state.gameVersions.length, state.gameVersionsLoading]);

  // Loaders offered for the selected game version.
  useEffect(() => {
    if (!state.open || !state.gameVersion) return;
    const n = ++loaderCall.current;
    patch({ loadersLoading: true });
    getAvailableLoaders(state.gameVersion)
      .then((answer) => {
        if (n === loaderCall.current) patch({ loaders: Array.isArray(answer) ? answer : [] });
      })
      .catch(() => {
        if (n === loaderCall.current) patch({ loaders: VANILLA_FALLBACK });
      })
      .finally(() => {
        if (n === loaderCall.current) patch({ loadersLoading: false });
      });
  }, [state.open, state.gameVersion]);

  // Builds of the selected loader.
  useEffect(() => {
    if (!state.open || !state.gameVersion) return;
    const n = ++buildCall.current;
    const game = state.gameVersion;
    if (state.loaderId === 'vanilla') {
      patch((s) => ({ loaderVersions: vanillaBuilds(game, s.gameVersions), loaderVersion: game, loaderVersionsLoading: false, buildsError: null }));
      return;
    }
    patch({ loaderVersionsLoading: true, buildsError: null });
    getLoaderVersions(state.loaderId, game)
      .then((answer) => {
        if (n !== buildCall.current) return;
        if (!Array.isArray(answer)) {
          patch({ loaderVersions: [], loaderVersion: '', buildsError: UNEXPECTED_ANSWER_TEXT });
          return;
        }
        patch({ loaderVersions: answer, loaderVersion: answer[0]?.id ?? game });
      })
      .catch((error) => {
        if (n === buildCall.current) patch({ loaderVersions: [], loaderVersion: '', buildsError: errorText(error) });
      })
      .finally(() => {
        if (n === buildCall.current) patch({ loaderVersionsLoading: false });
      });
  }, [state.open, state.gameVersion, state.loaderId, state.buildsTry]);

  // Default loader whenever the offered list changes.
  useEffect(() => {
    if (state.loaders.length === 0 || state.loadersLoading) return;
    patch((s) => {
      const { loader, clearPending } = loaderAfterListChange({
        loaders: s.loaders,
        selectedLoader: s.loaderId,
        selectedGameVersion: s.gameVersion,
        pendingDefault: s.pendingDefault,
      });
      const change: Partial<InstallerState> = {};
      if (clearPending) change.pendingDefault = null;
      if (loader !== null) change.loaderId = loader;
      return change;
    });
  }, [state.loaders, state.loadersLoading]);

  return {
    state,
    patch,
    openDialog: () => startTransition(() => patch({ open: true })),
    closeDialog: () => patch({ open: false }),
    // Choosing the version already selected changes nothing: nothing would
    // reload its builds, so clearing the build would leave none selected.
    chooseGameVersion: (id: string) => patch((s) => (s.gameVersion === id ? {} : { gameVersion: id, pendingDefault: id, loaderVersion: '' })),
    chooseLoader: (id: string) => patch({ loaderId: id }),
    chooseLoaderVersion: (id: string) => patch({ loaderVersion: id }),
    retryBuilds: () => patch((s) => ({ buildsTry: s.buildsTry + 1 })),
  };
}
