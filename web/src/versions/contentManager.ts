// The content manager's pure rules: type labels, card texts, short numbers,
// update passes and the texts of empty lists.
import type { ContentSearchResult, InstalledMod, InstalledVersion } from '../lib/records';

export type ContentType = 'mod' | 'shader' | 'resourcepack' | 'modpack';

export const CONTENT_TYPES: readonly { id: ContentType; label: string; description: string }[] = [
  { id: 'mod', label: 'Mods', description: 'Add new things to Minecraft' },
  { id: 'shader', label: 'Shaders', description: 'Change lighting and shadows' },
  { id: 'resourcepack', label: 'Texture packs', description: 'Change textures, sounds, and menus' },
  { id: 'modpack', label: 'Modpacks', description: 'Ready-made groups of mods' },
];

export function typeLabel(type: string): string {
  return CONTENT_TYPES.find((t) => t.id === type)?.label ?? 'Content';
}

export function isRequiredItem(item: InstalledMod): boolean {
  return item.source === 'launcher' && (item.project_id === 'velmora-cosmetics' || item.file_name === 'velmora-cosmetics-fabric.jar');
}

// 1234567 -> "1.2M", 1500 -> "1.5K", 999 -> "999".
export function shortNumber(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}K`;
  return String(n);
}

export function installLabel(result: ContentSearchResult, installingProjectId: string | null): string {
  if (result.installed) return 'Installed';
  if (!result.supported_for_profile) return 'Not for this version';
  if (!result.install_supported) return "Can't install";
  if (installingProjectId === result.project_id) return 'Installing';
  switch (result.content_type) {
    case 'shader':
      return 'Install shader';
    case 'resourcepack':
      return 'Install pack';
    case 'modpack':
      return 'Install modpack';
    default:
      return 'Install mod';
  }
}

export function installDisabled(result: ContentSearchResult, installingProjectId: string | null, anyActive: boolean): boolean {
  return anyActive || result.installed || installingProjectId === result.project_id || !result.install_supported || !result.supported_for_profile;
}

// Batch size and pass count of "Update installed" for n items.
export function updatePasses(n: number): { batch: number; passes: number } {
  const batch = n <= 10 ? n : n <= 50 ? 5 : n <= 100 ? 3 : 2;
  return { batch, passes: batch === 0 ? 0 : Math.ceil(n / batch) };
}

export function passPause(batch: number): number {
  return batch <= 3 ? 50 : batch <= 5 ? 30 : 16;
}

export function searchPlaceholder(view: 'discover' | 'installed', sourceEnabled: boolean, type: ContentType): string {
  if (view === 'installed') return 'Switch to Browse to search';
  if (!sourceEnabled) return "Search isn't available from this site";
  switch (type) {
    case 'shader':
      return 'Search shaders and visual effects...';
    case 'resourcepack':
      return 'Search texture and sound packs...';
    case 'modpack':
      return 'Search modpacks...';
    default:
      return 'Search mods, gameplay tweaks, and more...';
  }
}

export function emptySearchText(type: ContentType, query: string, profile: InstalledVersion | null): string {
  const blank = query.trim() === '';
  if (type === 'modpack') {
    if (!blank) return 'No modpacks matched that search.';
    return `No modpacks found for Minecraft ${profile?.game_version || 'this version'}. Try another version.`;
  }
  const kind = type === 'shader' ? 'shader packs' : type === 'resourcepack' ? 'texture packs' : 'mods';
  return blank ? `No ${kind} found for this Minecraft version.` : `No ${kind} matched that search.`;
}

// The source to select from the options: the held one while enabled, else
// the first enabled one, else Modrinth.
export function pickSource(held: string, options: readonly { id: string; enabled: boolean }[]): string {
  if (options.some((o) => o.id === held && o.enabled)) return held;
  return options.find((o) => o.enabled)?.id ?? 'modrinth';
}

export function sourceName(source: string): string {
  if (source === 'curseforge') return 'CurseForge';
  if (source === 'modrinth') return 'Modrinth';
  return source || 'The store';
}

// The new list in the order the player already sees: items keep their place
// (matched by id, else by project, as an update changes the id), new ones
// come last in the backend's order.
export function keepOrder(held: readonly InstalledMod[], next: readonly InstalledMod[]): InstalledMod[] {
  if (held.length === 0) return [...next];
  const place = (m: InstalledMod) => {
    const byId = held.findIndex((h) => h.id === m.id);
    if (byId >= 0) return byId;
    const byProject = m.project_id ? held.findIndex((h) => h.project_id === m.project_id && h.source === m.source) : -1;
    return byProject >= 0 ? byProject : Number.MAX_SAFE_INTEGER;
  };
  return next
    .map((m, i) => ({ m, i, at: place(m) }))
    .sort((a, b) => a.at - b.at || a.i - b.i)
    .map((x) => x.m);
}
