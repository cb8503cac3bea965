// Choices of the version installer that do not need the page.
import type { GameVersionEntry, InstalledVersion, LoaderSummary, LoaderVersionEntry } from '../lib/records';

export const VANILLA_FALLBACK: LoaderSummary[] = [{ id: 'vanilla', name: 'Vanilla', latest_stable: null }];

export function defaultLoaderId(loaders: readonly LoaderSummary[]): string {
  if (loaders.some((l) => l.id === 'fabric')) return 'fabric';
  return loaders[0]?.id ?? 'vanilla';
}

// What the selected loader becomes when the loader list changes (null: keep
// it). The pending default marks a game version the user (or the catalog)
// just chose; only then does the loader move to the default.
export function loaderAfterListChange(o: {
  loaders: readonly LoaderSummary[];
  selectedLoader: string;
  selectedGameVersion: string;
  pendingDefault: string | null;
}): { loader: string | null; clearPending: boolean } {
  const fallback = defaultLoaderId(o.loaders);
  if (o.pendingDefault !== null && o.pendingDefault === o.selectedGameVersion) {
    return { loader: fallback !== o.selectedLoader ? fallback : null, clearPending: true };
  }
  if (!o.loaders.some((l) => l.id === o.selectedLoader)) return { loader: fallback, clearPending: false };
  return { loader: null, clearPending: false };
}

// Vanilla's one build is the game version itself, as stable as that version
// is: a snapshot's build is a preview.
export function vanillaBuilds(gameVersion: string, gameVersions: readonly GameVersionEntry[] = []): LoaderVersionEntry[] {
  const stable = gameVersions.find((v) => v.id === gameVersion)?.stable ?? true;
  return [{ id: gameVersion, game_version: gameVersion, stable }];
}

export function filterGameVersions(versions: readonly GameVersionEntry[], search: string, showSnapshots: boolean): GameVersionEntry[] {
  const needle = search.trim().toLowerCase();
  return versions.filter((v) => {
    if (!showSnapshots && !v.stable) return false;
    if (needle === '') return true;
    const haystack = `${v.id} ${v.stable ? 'release stable vanilla' : 'snapshot preview'}`.toLowerCase();
    return haystack.includes(needle);
  });
}

export function isAlreadyInstalled(installed: readonly InstalledVersion[], gameVersion: string, loaderId: string, loaderVersion: string): boolean {
  if (!gameVersion || !loaderVersion) return false;
  return installed.some((v) => v.game_version === gameVersion && v.loader_id === loaderId && v.loader_version === loaderVersion);
}

export interface InstallerFlags {
  submitting: boolean;
  installActive: boolean;
  catalogLoading: boolean;
  loadersLoading: boolean;
  loaderVersionsLoading: boolean;
  gameVersion: string;
  loaderVersion: string;
  alreadyInstalled: boolean;
  // The chosen loader offers no build for the chosen game version (its
  // name, for the status line), or null.
  noBuildsOf?: string | null;
  // The build list could not be read (so "no builds" is not known).
  buildsFailed?: boolean;
}

export function installBlocked(f: InstallerFlags): boolean {
  return (
    f.submitting ||
    f.installActive ||
    f.catalogLoading ||
    f.loadersLoading ||
    f.loaderVersionsLoading ||
    !f.gameVersion ||
    !f.loaderVersion ||
    f.alreadyInstalled
  );
}

export function installerStatusLine(f: InstallerFlags): string {
  if (f.alreadyInstalled) return 'You already have this version installed.';
  if (f.submitting || f.installActive) return 'Installing this version...';
  if (f.catalogLoading || f.loadersLoading || f.loaderVersionsLoading) return 'Getting things ready...';
  if (f.gameVersion && f.loaderVersion) return 'Ready to install.';
  // The failure beneath says why; no second text claims there are none.
  if (f.gameVersion && f.noBuildsOf && f.buildsFailed) return '';
  if (f.gameVersion && f.noBuildsOf) return `No ${f.noBuildsOf} builds for Minecraft ${f.gameVersion}. Choose another mod loader.`;
  return 'Choose a Minecraft version and mod loader.';
}

export const MOD_LOADERS = new Set(['fabric', 'forge', 'neoforge', 'quilt']);

// Whether an answer of the install status poll shows that the job has
// ended. The start command sets the status active before it answers, so
// once the start was accepted any inactive answer is the end, also of a job
// that failed before a poll ever saw it running; an answer to a poll sent
// before the start was accepted may still be the previous job's.
export function installEnded(o: { active: boolean; wasActive: boolean; submitting: boolean; startAcceptedBeforePoll: boolean }): boolean {
  if (o.active) return false;
  return o.wasActive || (o.submitting && o.startAcceptedBeforePoll);
}
