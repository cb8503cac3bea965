// The skin editor's decisions: the staged choices, what a save sends and in
// which order, download file names and the cape thumbnail's region choice.
import { buildSkinTextureUrl } from './skin';

export interface ProfileSkin {
  id: string;
  state: string;
  url: string;
  variant: string;
}
export interface ProfileCape {
  id: string;
  state: string;
  url: string;
  alias: string;
}
export interface LauncherCape {
  id: string;
  name: string;
  textureUrl: string;
  previewHex: string | null;
  tags: string[];
}
export interface EditorProfile {
  id: string;
  username: string;
  skin: ProfileSkin | null;
  activeCape: ProfileCape | null;
  capes: ProfileCape[];
  activeVelmoraCape: LauncherCape | null;
  velmoraCapes: LauncherCape[];
}

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

function readCape(v: unknown): ProfileCape | null {
  if (!isRecord(v) || !str(v.id)) return null;
  return { id: str(v.id), state: str(v.state), url: str(v.url), alias: str(v.alias) };
}
function readLauncherCape(v: unknown): LauncherCape | null {
  if (!isRecord(v) || !str(v.id)) return null;
  return {
    id: str(v.id),
    name: str(v.name),
    textureUrl: str(v.textureUrl),
    previewHex: typeof v.previewHex === 'string' ? v.previewHex : null,
    tags: Array.isArray(v.tags) ? v.tags.filter((t): t is string => typeof t === 'string') : [],
  };
}

// An answer of an unexpected shape becomes an empty profile, never a crash.
export function readEditorProfile(v: unknown): EditorProfile | null {
  if (!isRecord(v)) return null;
  const skin =
    isRecord(v.skin) && str(v.skin.url) ? { id: str(v.skin.id), state: str(v.skin.state), url: str(v.skin.url), variant: str(v.skin.variant) } : null;
  const list = <T>(x: unknown, read: (y: unknown) => T | null) => (Array.isArray(x) ? x.map(read).filter((y): y is T => y !== null) : []);
  return {
    id: str(v.id),
    username: str(v.username),
    skin,
    activeCape: readCape(v.activeCape),
    capes: list(v.capes, readCape),
    activeVelmoraCape: readLauncherCape(v.activeVelmoraCape),
    velmoraCapes: list(v.velmoraCapes, readLauncherCape),
  };
}

export type ArmStyle = 'classic' | 'slim';

export interface Choices {
  arm: ArmStyle;
  capeId: string | null;
  capeShown: boolean;
  launcherCapeId: string | null;
  launcherCapeShown: boolean;
}

export const profileArm = (p: EditorProfile | null): ArmStyle => (p?.skin?.variant?.toLowerCase() === 'slim' ? 'slim' : 'classic');

export function initialChoices(p: EditorProfile | null): Choices {
  return {
    arm: profileArm(p),
    capeId: p?.activeCape?.id ?? p?.capes[0]?.id ?? null,
    capeShown: !!p?.activeCape,
    launcherCapeId: p?.activeVelmoraCape?.id ?? p?.velmoraCapes[0]?.id ?? null,
    launcherCapeShown: !!p?.activeVelmoraCape,
  };
}

export interface Changes {
  arm: boolean;
  cape: boolean;
  launcherCape: boolean;
}

export function changesOf(p: EditorProfile | null, c: Choices): Changes {
  const activeCape = p?.activeCape?.id ?? null;
  const activeLauncher = p?.activeVelmoraCape?.id ?? null;
  return {
    arm: c.arm !== profileArm(p),
    cape: c.capeShown !== (activeCape !== null) || (c.capeShown && c.capeId !== activeCape),
    launcherCape: c.launcherCapeShown !== (activeLauncher !== null) || (c.launcherCapeShown && c.launcherCapeId !== activeLauncher),
  };
}

export type SaveStep =
  | { cmd: 'upload_active_account_skin'; variant: ArmStyle }
  | { cmd: 'set_active_account_skin_from_url'; url: string; variant: ArmStyle }
  | { cmd: 'set_active_account_cape'; capeId: string }
  | { cmd: 'hide_active_account_cape' }
  | { cmd: 'set_active_account_velmora_cape'; capeId: string }
  | { cmd: 'hide_active_account_velmora_cape' };

export type SavePlan = { ok: true; steps: SaveStep[] } | { ok: false; error: string };

// The calls of one save, in order: skin, Minecraft cape, launcher cape.
export function planSave(p: EditorProfile | null, c: Choices, fileSelected: boolean): SavePlan {
  const changes = changesOf(p, c);
  const steps: SaveStep[] = [];
  if (fileSelected) steps.push({ cmd: 'upload_active_account_skin', variant: c.arm });
  else if (changes.arm) {
    const url = p?.skin?.url;
    if (!url) return { ok: false, error: 'No active skin texture is available to update.' };
    steps.push({ cmd: 'set_active_account_skin_from_url', url, variant: c.arm });
  }
  if (changes.cape) {
    if (c.capeShown) {
      if (!c.capeId) return { ok: false, error: 'Choose a cape module before saving.' };
      steps.push({ cmd: 'set_active_account_cape', capeId: c.capeId });
    } else steps.push({ cmd: 'hide_active_account_cape' });
  }
  if (changes.launcherCape) {
    if (c.launcherCapeShown) {
      if (!c.launcherCapeId) return { ok: false, error: 'Choose an Velmora Client cape before saving.' };
      steps.push({ cmd: 'set_active_account_velmora_cape', capeId: c.launcherCapeId });
    } else steps.push({ cmd: 'hide_active_account_velmora_cape' });
  }
  return { ok: true, steps };
}

// The cape the preview wears, with the revision appended.
export function previewCapeUrl(p: EditorProfile | null, c: Choices, revision: number): string | null {
  if (c.launcherCapeShown) {
    const cape = p?.velmoraCapes.find((x) => x.id === c.launcherCapeId) ?? p?.activeVelmoraCape;
    return buildSkinTextureUrl(cape?.textureUrl, revision);
  }
  if (c.capeShown) {
    const cape = p?.capes.find((x) => x.id === c.capeId) ?? p?.activeCape;
    return buildSkinTextureUrl(cape?.url, revision);
  }
  return null;
}

export function toggleCandidate(selection: string | null, activeId: string | null, firstId: string | null): string | null {
  return selection ?? activeId ?? firstId;
}

export function isPngFile(file: { type: string; name: string }): boolean {
  return file.type === 'image/png' || file.name.toLowerCase().endsWith('.png');
}

// Skins are 64 x 64 (or legacy 64 x 32) PNGs of a few KiB; a file far
// larger or of another size is refused before it is read or sent.
export const MAX_SKIN_BYTES = 1024 * 1024;
export function skinSizeProblem(bytes: number, width: number, height: number): string | null {
  if (bytes > MAX_SKIN_BYTES) return 'That skin file is too large (over 1 MB). Skin PNGs are 64 x 64 pixels.';
  if (width !== 64 || (height !== 64 && height !== 32)) return `That image is ${width} x ${height} pixels. Minecraft skins are 64 x 64 (or 64 x 32) pixels.`;
  return null;
}

export function skinFileStem(accountName: string | null | undefined, profileName: string | null | undefined): string {
  const source = (accountName || profileName || 'velmora-avatar').trim();
  const stem = source
    .replace(/[^A-Za-z0-9_-]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '')
    .toLowerCase();
  return stem || 'velmora-avatar';
}

export const skinFileName = (accountName: string | null | undefined, profileName: string | null | undefined) =>
  `${skinFileStem(accountName, profileName)}-skin.png`;

// ---- cape thumbnail ----------------------------------------------------------

export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
}

const BASE_REGIONS: Region[] = [
  { x: 1, y: 1, w: 10, h: 16 },
  { x: 12, y: 1, w: 10, h: 16 },
];

export function capeRegions(width: number, height: number): Region[] {
  const sx = width / 64;
  const sy = height / 32;
  return BASE_REGIONS.map((r) => ({
    x: Math.round(r.x * sx),
    y: Math.round(r.y * sy),
    w: Math.max(1, Math.round(r.w * sx)),
    h: Math.max(1, Math.round(r.h * sy)),
  })).filter((r) => r.x >= 0 && r.y >= 0 && r.x + r.w <= width && r.y + r.h <= height);
}

// RGBA bytes of one region; answers the score and the visible pixel count.
export function scoreRegion(rgba: ArrayLike<number>): { score: number; visible: number } {
  let score = 0;
  let visible = 0;
  for (let i = 0; i + 3 < rgba.length; i += 4) {
    const a = rgba[i + 3];
    if (a / 255 <= 0.03) continue;
    const r = rgba[i];
    const g = rgba[i + 1];
    const b = rgba[i + 2];
    score += a * (0.25 + ((Math.max(r, g, b) - Math.min(r, g, b)) / 255) * 0.45);
    visible += 1;
  }
  return { score, visible };
}

// Which region the thumbnail shows: the front when it has enough drawn
// pixels, else the back when that scores higher.
export function chooseCapeRegion(regions: Region[], pixelsOf: (r: Region) => ArrayLike<number>): Region | null {
  if (regions.length === 0) return null;
  const first = regions[0];
  const a = scoreRegion(pixelsOf(first));
  if (a.visible > 32 && a.score > 4) return first;
  const second = regions[1] ?? first;
  const b = scoreRegion(pixelsOf(second));
  return b.score > a.score ? second : first;
}
