// The page's way to the backend: commands through `invoke`, backend events
// through `listen`. Both go over the object the window shell injects as
// `window.__velmora`; outside the launcher window (a plain browser during
// development) there is no such object and callers fall back to defaults.

export type UnlistenFn = () => void;

export interface WindowControls {
  minimize(): Promise<void>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isFocused(): Promise<boolean>;
}

export interface VelmoraBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): UnlistenFn;
  window: WindowControls;
}

declare global {
  interface Window {
    __velmora?: VelmoraBridge;
  }
}

export const OUTSIDE_LAUNCHER_TEXT = 'Not running inside the launcher window';

function bridge(): VelmoraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__velmora;
}

export function isInLauncher(): boolean {
  return bridge() !== undefined;
}

// Error text of a failed call, whatever shape the failure took.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Calls a backend command by its snake_case name with camelCase arguments.
// Resolves with the command's JSON result; rejects with its error text, a
// plain string.
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw OUTSIDE_LAUNCHER_TEXT;
  try {
    return (await b.invoke(name, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Subscribes to a backend event. The subscription is asynchronous, like the
// shell's own: the returned function removes it.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw OUTSIDE_LAUNCHER_TEXT;
  return b.listen(event, (payload) => handler(payload as T));
}

// The current window's controls, or nothing outside the launcher window.
export function currentWindow(): WindowControls | undefined {
  return bridge()?.window;
}
