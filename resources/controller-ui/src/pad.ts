// What the phone page sends: the controller state it keeps and the
// messages it writes, apart from the page's touch handling.

export interface Stick {
  x: number;
  y: number;
}

export interface PadState {
  left: Stick;
  right: Stick;
  buttons: Record<string, boolean>;
  gyro: { x: number; y: number; z: number };
}

export function restingPad(): PadState {
  return { left: { x: 0, y: 0 }, right: { x: 0, y: 0 }, buttons: {}, gyro: { x: 0, y: 0, z: 0 } };
}

// A touch at (dx, dy) from the stick's centre, as axes within the unit
// circle; up is negative y, as the launcher reads it.
export function stickFromOffset(dx: number, dy: number, radius: number): Stick {
  if (radius <= 0) return { x: 0, y: 0 };
  let x = dx / radius;
  let y = dy / radius;
  const length = Math.hypot(x, y);
  if (length > 1) {
    x /= length;
    y /= length;
  }
  return { x: round(x), y: round(y) };
}

// Rotation rates (degrees per second) as gyro axes: turning left and right
// moves x, tilting up and down moves y; a full reading at 180°/s.
export function gyroFromRotation(yawRate: number, pitchRate: number): { x: number; y: number; z: number } {
  const axis = (v: number) => (Number.isFinite(v) ? round(Math.max(-1, Math.min(1, v / 180))) : 0);
  return { x: axis(-yawRate), y: axis(-pitchRate), z: 0 };
}

function round(v: number): number {
  return Math.round(v * 1000) / 1000 || 0;
}

export function stateMessage(session: string, pad: PadState, timestamp: number): string {
  return JSON.stringify({ type: 'state', session, payload: pad, timestamp: Math.max(0, Math.floor(timestamp)) });
}

export function pingMessage(session: string, timestamp: number): string {
  return JSON.stringify({ type: 'ping', session, timestamp: Math.max(0, Math.floor(timestamp)) });
}

export function textMessage(session: string, text: string, submit: boolean): string {
  return JSON.stringify({ type: 'text', session, text, submit });
}

// The session id of the page's address, or none.
export function sessionFromLocation(search: string): string | null {
  const id = new URLSearchParams(search).get('session');
  return id && /^[A-Za-z0-9-]{16,64}$/.test(id) ? id : null;
}

// The WebSocket address on the host that served the page.
export function socketUrl(location: { protocol: string; host: string }, session: string): string {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/?session=${encodeURIComponent(session)}`;
}

// Waits between reconnect attempts: 0.5 s doubling to 8 s.
export function reconnectDelay(attempt: number): number {
  return Math.min(8000, 500 * 2 ** Math.max(0, attempt));
}

export const HOTBAR_BUTTONS = Array.from({ length: 9 }, (_, i) => `HOTBAR_${i + 1}`);
