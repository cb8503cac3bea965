import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, isInLauncher, listen, OUTSIDE_LAUNCHER_TEXT, type VelmoraBridge } from './bridge';

// A stand-in for the object the window shell injects: answers calls with
// what the test asks and keeps listeners so the test can fire events.
function installBridge(answer: (name: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: VelmoraBridge = {
    invoke: vi.fn(answer),
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    window: {} as VelmoraBridge['window'],
  };
  vi.stubGlobal('window', { __velmora: fake });
  return {
    fake,
    fire(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('invoke', () => {
  it('passes the name and camelCase arguments and resolves with the result', async () => {
    const { fake } = installBridge(async () => ({ product_name: 'Velmora Client', version: '1.6.2' }));
    await expect(invoke('get_launcher_meta')).resolves.toEqual({ product_name: 'Velmora Client', version: '1.6.2' });
    await invoke('read_launch_log', { sessionId: 's1', maxBytes: 4096 });
    expect(fake.invoke).toHaveBeenNthCalledWith(1, 'get_launcher_meta', {});
    expect(fake.invoke).toHaveBeenNthCalledWith(2, 'read_launch_log', { sessionId: 's1', maxBytes: 4096 });
  });

  it("rejects with the backend's error text as a plain string", async () => {
    installBridge(async (name) => {
      throw `Command ${name} not found`;
    });
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
  });

  it('turns an Error thrown by the bridge into its message', async () => {
    installBridge(async () => {
      throw new Error('bridge went away');
    });
    await expect(invoke('get_network_status')).rejects.toBe('bridge went away');
  });

  it('rejects outside the launcher window without calling anything', async () => {
    vi.stubGlobal('window', {});
    expect(isInLauncher()).toBe(false);
    await expect(invoke('get_launcher_meta')).rejects.toBe(OUTSIDE_LAUNCHER_TEXT);
  });
});

describe('listen', () => {
  it('delivers payloads until the subscription is removed', async () => {
    const { fire } = installBridge(async () => null);
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>('install-progress', (p) => seen.push(p.n));
    fire('install-progress', { n: 1 });
    fire('other-event', { n: 9 });
    unlisten();
    fire('install-progress', { n: 2 });
    expect(seen).toEqual([1]);
  });
});
