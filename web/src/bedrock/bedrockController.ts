// The Bedrock page's state and what changes it: the status checks, the
// action button, the "bedrock-exited" event and the tier pages. Kept apart
// from React so that every rule runs under test with fake commands and
// timers.
import { getErrorMessage } from '../lib/errors';
import type { BedrockLaunchAnswer, BedrockStatus } from '../lib/records';
import { FLIP_MS, TEXTS, flipFor, launchOutcome, type PageFlip, type TierId } from './bedrock';

export const RECHECK_AFTER_INSTALL_MS = 3000;

export interface BedrockPageState {
  loading: boolean;
  status: BedrockStatus | null;
  busy: boolean;
  runningPid: number | null;
  error: string | null;
  // What the last store request did, in words.
  notice: string | null;
  selectedTier: TierId;
  displayedTier: TierId;
  flip: PageFlip | null;
}

export interface BedrockDeps {
  checkStatus(): Promise<BedrockStatus>;
  install(): Promise<void>;
  launch(): Promise<BedrockLaunchAnswer>;
  // Subscribes to "bedrock-exited"; answers the function that unsubscribes.
  listenExited(handler: () => void): Promise<() => void>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const INITIAL_STATE: BedrockPageState = {
  loading: true,
  status: null,
  busy: false,
  runningPid: null,
  error: null,
  notice: null,
  selectedTier: 'minimum',
  displayedTier: 'minimum',
  flip: null,
};

export interface BedrockController {
  state(): BedrockPageState;
  // The page opened / was left. Answers after leaving are dropped.
  open(): void;
  close(): void;
  act(): Promise<void>;
  chooseTier(tier: TierId): void;
}

export function createBedrockController(deps: BedrockDeps, onChange: (state: BedrockPageState) => void): BedrockController {
  let state = INITIAL_STATE;
  let mounted = false;
  let unlisten: (() => void) | null = null;
  const timers = new Set<unknown>();

  const set = (patch: Partial<BedrockPageState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };
  const later = (fn: () => void, ms: number) => {
    const handle = deps.setTimer(() => {
      timers.delete(handle);
      if (mounted) fn();
    }, ms);
    timers.add(handle);
  };

  const refresh = async () => {
    try {
      const status = await deps.checkStatus();
      if (mounted) set({ status, loading: false });
    } catch (error) {
      // A failed later check keeps the status held before.
      if (mounted) set({ error: getErrorMessage(error, TEXTS.statusFailed), loading: false });
    }
  };

  const onExited = () => {
    if (!mounted) return;
    set({ runningPid: null });
    void refresh();
  };

  return {
    state: () => state,

    open() {
      if (mounted) return;
      mounted = true;
      void refresh();
      deps
        .listenExited(onExited)
        .then((off) => {
          // The page may have been left while the subscription was made.
          if (mounted) unlisten = off;
          else off();
        })
        .catch(() => {
          // Outside the launcher window there are no backend events.
        });
    },

    close() {
      mounted = false;
      unlisten?.();
      unlisten = null;
      for (const handle of timers) deps.clearTimer(handle);
      timers.clear();
      if (state.flip) state = { ...state, flip: null, displayedTier: state.selectedTier };
    },

    async act() {
      const status = state.status;
      if (!status || state.busy) return;
      set({ busy: true, error: null, notice: null });
      try {
        if (status.installed) {
          const outcome = launchOutcome(await deps.launch());
          if (mounted) set('pid' in outcome ? { runningPid: outcome.pid } : { error: outcome.error });
        } else {
          await deps.install();
          if (mounted) set({ notice: TEXTS.storeOpened });
          later(() => void refresh(), RECHECK_AFTER_INSTALL_MS);
        }
      } catch (error) {
        if (mounted) set({ error: getErrorMessage(error, TEXTS.actionFailed) });
      } finally {
        if (mounted) set({ busy: false });
      }
    },

    chooseTier(tier) {
      const flip = flipFor(state.selectedTier, state.flip, tier);
      if (!flip) return;
      set({ flip, selectedTier: tier });
      later(() => set({ flip: null, displayedTier: flip.to }), FLIP_MS);
    },
  };
}
