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

export type PanelBody = 'connected' | 'qr' | 'local-qr' | 'no-local-address' | 'no-address' | 'preparing';

// What the backend says of the same-network address (get_controller_lan_address).
export interface LocalAddress {
  tunnel_configured: boolean;
  address: string | null;
}

// `local` is the backend's answer once it has come: without a configured
// tunnel no internet address will ever arrive, and the same-network link
// (the local address with the session) stands in for it.
export function panelBody(connected: number, showQr: boolean, link: string | null, noAddress: boolean, local: LocalAddress | null = null): PanelBody {
  if (connected > 0 && !showQr) return 'connected';
  if (link) return 'qr';
  if (local && !local.tunnel_configured) return local.address ? 'local-qr' : 'no-local-address';
  if (noAddress) return 'no-address';
  return 'preparing';
}

export const TUNNEL_OFF_TEXT = 'The internet link is not set up in this launcher build.';
export const LOCAL_SCAN_TEXT = 'Scan with a phone on the same Wi-Fi network as this computer, or open this address on it:';
export const NO_LOCAL_ADDRESS_TEXT = 'This computer has no local network address. Connect it to the Wi-Fi network of your phone.';

export function buttonLabel(connected: number): string {
  return connected > 0 ? 'Open mobile controller menu, phone linked' : 'Open mobile controller menu';
}

export const SECURE_TOOLTIP =
  "It's secure because everything runs locally on your PC and private network. The controller UI is hosted directly from your computer.";
