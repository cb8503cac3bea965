// Skin texture addresses, player-head images and skin file helpers.
import { exportSkinDownloadFromUrl } from '../lib/commands';
export { getErrorMessage } from '../lib/errors';

// Outside image services: base addresses chosen when the front end is built
// (VELMORA_PLAYER_HEAD_URL, VELMORA_SKIN_RENDER_URL,
// VELMORA_SKIN_RENDER_FALLBACK_URL); none is built in, so without them the
// pages show their placeholders.
export interface SkinServices {
  playerHead: string;
  skinRender: string;
  skinRenderFallback: string;
}

export const SKIN_SERVICES: SkinServices = {
  playerHead: __VELMORA_PLAYER_HEAD_URL__,
  skinRender: __VELMORA_SKIN_RENDER_URL__,
  skinRenderFallback: __VELMORA_SKIN_RENDER_FALLBACK_URL__,
};

const trimSlash = (base: string) => base.replace(/\/+$/, '');

export function buildSkinTextureUrl(url: string | null | undefined, revision: number | string): string | null {
  if (!url) return null;
  if (url.startsWith('blob:') || url.startsWith('data:')) return url;
  return `${url}${url.includes('?') ? '&' : '?'}t=${revision}`;
}

export function getSkinTextureSources(
  o: { accountId?: string | null; skinUrl?: string | null; revision: number | string },
  services: SkinServices = SKIN_SERVICES,
): string[] {
  const list: string[] = [];
  const add = (url: string | null) => {
    if (url && !list.includes(url)) list.push(url);
  };
  add(buildSkinTextureUrl(o.skinUrl, o.revision));
  if (o.accountId) {
    const id = encodeURIComponent(o.accountId);
    if (services.skinRender) add(`${trimSlash(services.skinRender)}/skins/${id}?t=${o.revision}`);
    if (services.skinRenderFallback) add(`${trimSlash(services.skinRenderFallback)}/skin/${id}?t=${o.revision}`);
  }
  return list;
}

export function playerHeadUrl(accountId: string | null | undefined, size: number, stamp: number, services: SkinServices = SKIN_SERVICES): string | null {
  if (!accountId || !services.playerHead) return null;
  return `${trimSlash(services.playerHead)}/head/${encodeURIComponent(accountId)}/${size}?t=${stamp}`;
}

export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('Could not read the selected skin file.'));
    reader.onload = () => {
      const result = reader.result;
      if (typeof result !== 'string') {
        reject(new Error('Could not read the selected skin file.'));
        return;
      }
      const comma = result.indexOf(',');
      const data = comma < 0 ? '' : result.slice(comma + 1);
      if (!data) {
        reject(new Error('The selected file could not be encoded.'));
        return;
      }
      resolve(data);
    };
    reader.readAsDataURL(file);
  });
}

export function downloadUrlAsFile(url: string, fileName: string): Promise<string> {
  return exportSkinDownloadFromUrl(fileName, url);
}
