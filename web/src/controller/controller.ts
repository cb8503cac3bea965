// The phone controller panel's rules, apart from React: the stored session
// id, the link the QR code carries, the connected phones and what the menu
// body shows.
import { CONTROLLER_SESSION_KEY } from '../lib/storageKeys';

export const NO_ADDRESS_DELAY_MS = 20_000;

interface KeyStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function freshId(): string {
  return crypto.randomUUID();
}

// The stored id, created on first use; a store that cannot be used gives a
// new id for this page load only.
export function controllerSessionId(store: KeyStore | undefined = globalThis.localStorage): string {
  try {
    if (!store) return freshId();
    const held = store.getItem(CONTROLLER_SESSION_KEY);
    if (held) return held;
    const id = freshId();
    store.setItem(CONTROLLER_SESSION_KEY, id);
    return id;
  } catch {
    return freshId();
  }
}

// The address without one trailing "/", then "/?session=" and the id.
export function controllerLink(address: string | null, sessionId: string | null): string | null {
  if (!address || !sessionId) return null;
  const base = address.endsWith('/') ? address.slice(0, -1) : address;
  return `${base}/?session=${encodeURIComponent(sessionId)}`;
}

export function addConnected(list: string[], id: string): string[] {
  return list.includes(id) ? list : [...list, id];
}

export function removeConnected(list: string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : list;
}

export type PanelBody = 'connected' | 'qr' | 'no-address' | 'preparing';

export function panelBody(connected: number, showQr: boolean, link: string | null, noAddress: boolean): PanelBody {
  if (connected > 0 && !showQr) return 'connected';
  if (link) return 'qr';
  if (noAddress) return 'no-address';
  return 'preparing';
}

export function buttonLabel(connected: number): string {
  return connected > 0 ? 'Open mobile controller menu, phone linked' : 'Open mobile controller menu';
}

export const SECURE_TOOLTIP =
  "It's secure because everything runs locally on your PC and private network. The controller UI is hosted directly from your computer.";
