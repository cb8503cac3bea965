import { describe, expect, it, vi } from 'vitest';
import type { BedrockLaunchAnswer, BedrockStatus } from '../lib/records';
import { actionLabel, bookLayout, flipFor, installedLine, launchOutcome, tabLabel, tierHeading, TEXTS, type PageFlip } from './bedrock';
import { createBedrockController, RECHECK_AFTER_INSTALL_MS, type BedrockDeps } from './bedrockController';

const NOT_INSTALLED: BedrockStatus = { installed: false, package_name: null, version: null };
const INSTALLED: BedrockStatus = { installed: true, package_name: 'Microsoft.MinecraftUWP_1.21.5.0_x64', version: '1.21.5.0' };

describe('texts', () => {
  it.each<[string, BedrockStatus, string | null]>([
    ['with a version', INSTALLED, 'Successfully installed (v1.21.5.0)'],
    ['without a version', { ...INSTALLED, version: null }, 'Successfully installed'],
    ['not installed', NOT_INSTALLED, null],
  ])('installed line %s', (_, status, line) => expect(installedLine(status)).toBe(line));

  it('action label follows busy, then the status', () => {
    expect(actionLabel(true, INSTALLED)).toBe('PROCESSING...');
    expect(actionLabel(false, INSTALLED)).toBe('PLAY');
    expect(actionLabel(false, NOT_INSTALLED)).toBe('INSTALL NOW');
  });

  it('tier names on tabs and pages', () => {
    expect(['minimum', 'recommended', 'raytracing'].map((t) => tabLabel(t as never))).toEqual(['MINIMUM', 'RECOMMENDED', 'RAY TRACING']);
    expect(tierHeading('raytracing')).toBe('Ray Tracing Hardware');
    expect(tierHeading('minimum')).toBe('Minimum Hardware');
  });

  it.each<[string, BedrockLaunchAnswer, ReturnType<typeof launchOutcome>]>([
    ['a process', { success: true, pid: 4242, error: null }, { pid: 4242 }],
    ['pid 0 is still a process id', { success: true, pid: 0, error: null }, { pid: 0 }],
    ['no process found', { success: true, pid: null, error: null }, { error: 'Failed to launch Bedrock' }],
    ['backend error wins', { success: false, pid: null, error: 'Store app blocked' }, { error: 'Store app blocked' }],
    ['failure with a pid', { success: false, pid: 7, error: null }, { error: 'Failed to launch Bedrock' }],
  ])('launch outcome: %s', (_, answer, outcome) => expect(launchOutcome(answer)).toEqual(outcome));
});

describe('tier pages', () => {
  it('a choice flips towards the chosen tier; the selected tier or a running flip ignores it', () => {
    expect(flipFor('minimum', null, 'raytracing')).toEqual({ from: 'minimum', to: 'raytracing', direction: 1 });
    expect(flipFor('raytracing', null, 'minimum')).toEqual({ from: 'raytracing', to: 'minimum', direction: -1 });
    expect(flipFor('recommended', null, 'recommended')).toBeNull();
    const running: PageFlip = { from: 'minimum', to: 'recommended', direction: 1 };
    expect(flipFor('recommended', running, 'raytracing')).toBeNull();
  });

  it('forward turns the right half over the new right page; back turns the left half', () => {
    expect(bookLayout('minimum', { from: 'minimum', to: 'raytracing', direction: 1 })).toEqual({
      left: { tier: 'minimum', side: 'left' },
      right: { tier: 'raytracing', side: 'right' },
      leaf: { half: 'right', front: { tier: 'minimum', side: 'right' }, back: { tier: 'raytracing', side: 'left' } },
    });
    expect(bookLayout('raytracing', { from: 'raytracing', to: 'minimum', direction: -1 })).toEqual({
      left: { tier: 'minimum', side: 'left' },
      right: { tier: 'raytracing', side: 'right' },
      leaf: { half: 'left', front: { tier: 'raytracing', side: 'left' }, back: { tier: 'minimum', side: 'right' } },
    });
    expect(bookLayout('recommended', null).leaf).toBeNull();
  });
});

// Commands whose answers the test releases, timers it runs by hand, and the
// "bedrock-exited" subscription it fires.
function harness() {
  const pending: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const call = <T>(name: string) => new Promise<T>((resolve, reject) => pending.push({ name, resolve: resolve as (v: unknown) => void, reject }));
  const timers = new Map<number, { fn: () => void; ms: number }>();
  let nextTimer = 1;
  let exited: (() => void) | null = null;
  let finishSubscribe: (() => void) | null = null;
  const unlisten = vi.fn();
  const deps: BedrockDeps = {
    checkStatus: () => call<BedrockStatus>('check_bedrock_status'),
    install: () => call<void>('install_bedrock'),
    launch: () => call<BedrockLaunchAnswer>('launch_bedrock'),
    listenExited: (handler) =>
      new Promise((resolve) => {
        finishSubscribe = () => {
          exited = handler;
          resolve(unlisten);
        };
      }),
    setTimer: (fn, ms) => {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearTimer: (handle) => timers.delete(handle as number),
  };
  const controller = createBedrockController(deps, () => {});
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    controller,
    state: () => controller.state(),
    calls: () => pending.map((p) => p.name),
    async answer(name: string, value: unknown, ok = true) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error(`no pending ${name}`);
      const [p] = pending.splice(i, 1);
      if (ok) p.resolve(value);
      else p.reject(value);
      await settle();
    },
    async subscribed() {
      finishSubscribe?.();
      await settle();
    },
    exit: () => exited?.(),
    timers,
    async runTimers() {
      const due = [...timers.values()];
      timers.clear();
      due.forEach((t) => t.fn());
      await settle();
    },
    unlisten,
  };
}

describe('page controller', () => {
  it('loads the status, then shows the daemon error when the first check fails', async () => {
    const h = harness();
    h.controller.open();
    expect(h.state().loading).toBe(true);
    await h.answer('check_bedrock_status', 'Failed to check Bedrock installation: boom', false);
    expect(h.state()).toMatchObject({ loading: false, status: null, error: 'Failed to check Bedrock installation: boom' });
  });

  it('a later failed check keeps the held status and shows the error', async () => {
    const h = harness();
    h.controller.open();
    await h.subscribed();
    await h.answer('check_bedrock_status', INSTALLED);
    h.exit();
    await h.answer('check_bedrock_status', '', false);
    expect(h.state()).toMatchObject({ status: INSTALLED, error: TEXTS.statusFailed });
  });

  it('INSTALL NOW opens the Store, says so, and checks again 3 s later', async () => {
    const h = harness();
    h.controller.open();
    await h.answer('check_bedrock_status', NOT_INSTALLED);
    const acting = h.controller.act();
    expect(h.state()).toMatchObject({ busy: true, error: null });
    expect(h.calls()).toEqual(['install_bedrock']);
    await h.answer('install_bedrock', null);
    await acting;
    expect(h.state()).toMatchObject({ busy: false, notice: TEXTS.storeOpened });
    expect([...h.timers.values()].map((t) => t.ms)).toEqual([RECHECK_AFTER_INSTALL_MS]);
    expect(h.calls()).toEqual([]);
    await h.runTimers();
    expect(h.calls()).toEqual(['check_bedrock_status']);
    await h.answer('check_bedrock_status', INSTALLED);
    expect(h.state().status).toEqual(INSTALLED);
  });

  it('a Store page that cannot be opened shows the backend text and leaves the button usable', async () => {
    const h = harness();
    h.controller.open();
    await h.answer('check_bedrock_status', NOT_INSTALLED);
    const acting = h.controller.act();
    await h.answer('install_bedrock', 'Failed to open Minecraft in Microsoft Store: No such file or directory (os error 2)', false);
    await acting;
    expect(h.state()).toMatchObject({
      busy: false,
      notice: null,
      error: 'Failed to open Minecraft in Microsoft Store: No such file or directory (os error 2)',
    });
    expect(h.timers.size).toBe(0);
  });

  it('leaving before the re-check drops it and its answer', async () => {
    const h = harness();
    h.controller.open();
    await h.answer('check_bedrock_status', NOT_INSTALLED);
    const acting = h.controller.act();
    await h.answer('install_bedrock', null);
    await acting;
    h.controller.close();
    expect(h.timers.size).toBe(0);

    // An answer that was already on its way is dropped too.
    const h2 = harness();
    h2.controller.open();
    h2.controller.close();
    await h2.answer('check_bedrock_status', INSTALLED);
    expect(h2.state()).toMatchObject({ loading: true, status: null });
  });

  it('PLAY shows the process, and "bedrock-exited" clears it and checks again', async () => {
    const h = harness();
    h.controller.open();
    await h.subscribed();
    await h.answer('check_bedrock_status', INSTALLED);
    const acting = h.controller.act();
    await h.answer('launch_bedrock', { success: true, pid: 4242, error: null });
    await acting;
    expect(h.state()).toMatchObject({ runningPid: 4242, busy: false, error: null });
    h.exit();
    expect(h.state().runningPid).toBeNull();
    expect(h.calls()).toEqual(['check_bedrock_status']);
  });

  it('a start without a process shows the failure text; a rejected start its own text', async () => {
    const h = harness();
    h.controller.open();
    await h.answer('check_bedrock_status', INSTALLED);
    let acting = h.controller.act();
    await h.answer('launch_bedrock', { success: true, pid: null, error: null });
    await acting;
    expect(h.state()).toMatchObject({ runningPid: null, error: 'Failed to launch Bedrock' });
    acting = h.controller.act();
    expect(h.state().error).toBeNull();
    await h.answer('launch_bedrock', 'Failed to launch Bedrock: Minecraft for Windows is not installed.', false);
    await acting;
    expect(h.state().error).toBe('Failed to launch Bedrock: Minecraft for Windows is not installed.');
  });

  it('the action waits for a status and does not run twice at once', async () => {
    const h = harness();
    h.controller.open();
    await h.controller.act();
    expect(h.calls()).toEqual(['check_bedrock_status']);
    await h.answer('check_bedrock_status', INSTALLED);
    void h.controller.act();
    void h.controller.act();
    expect(h.calls()).toEqual(['launch_bedrock']);
  });

  it('unsubscribes when left, also when the subscription completes afterwards', async () => {
    const h = harness();
    h.controller.open();
    await h.subscribed();
    h.controller.close();
    expect(h.unlisten).toHaveBeenCalledTimes(1);

    const late = harness();
    late.controller.open();
    late.controller.close();
    expect(late.unlisten).not.toHaveBeenCalled();
    await late.subscribed();
    expect(late.unlisten).toHaveBeenCalledTimes(1);
  });

  it('tier flips: one at a time, the displayed tier changes when the turn ends, leaving cancels it', async () => {
    const h = harness();
    h.controller.open();
    h.controller.chooseTier('raytracing');
    expect(h.state()).toMatchObject({ selectedTier: 'raytracing', displayedTier: 'minimum', flip: { direction: 1 } });
    h.controller.chooseTier('recommended');
    expect(h.state().selectedTier).toBe('raytracing');
    await h.runTimers();
    expect(h.state()).toMatchObject({ displayedTier: 'raytracing', flip: null });

    h.controller.chooseTier('minimum');
    expect(h.state().flip).toEqual({ from: 'raytracing', to: 'minimum', direction: -1 });
    h.controller.close();
    expect(h.state()).toMatchObject({ flip: null, displayedTier: 'minimum' });
    expect(h.timers.size).toBe(0);
  });
});
