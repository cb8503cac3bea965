// Restore phases after the window comes back from being minimized: first no
// animations and no polls, then animations, then everything.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { useAppVisibility } from './visibility';

export type RestorePhase = 'idle' | 'restoring' | 'animations-enabled' | 'fully-restored';

export interface AppRestoreState {
  phase: RestorePhase;
  isRestoring: boolean;
  animationsEnabled: boolean;
  pollingEnabled: boolean;
  fullyRestored: boolean;
}

export function restoreFlags(phase: RestorePhase): AppRestoreState {
  return {
    phase,
    isRestoring: phase === 'restoring',
    animationsEnabled: phase !== 'restoring',
    pollingEnabled: phase === 'idle' || phase === 'fully-restored',
    fullyRestored: phase === 'fully-restored',
  };
}

const RestoreContext = createContext<AppRestoreState | null>(null);

export function AppRestoreProvider({
  children,
  animationDelay = 300,
  pollingDelay = 500,
  fullRestoreDelay = 1500,
}: {
  children: ReactNode;
  animationDelay?: number;
  pollingDelay?: number;
  fullRestoreDelay?: number;
}) {
  const visibility = useAppVisibility();
  const [phase, setPhase] = useState<RestorePhase>('idle');
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const running = useRef(false);

  const cancel = () => {
    for (const t of timers.current) clearTimeout(t);
    timers.current = [];
    running.current = false;
  };

  useEffect(() => {
    if (visibility.windowMinimized) {
      cancel();
      setPhase('idle');
      return;
    }
    if (visibility.wasMinimized && !running.current) {
      running.current = true;
      setPhase('restoring');
      timers.current.push(setTimeout(() => setPhase('animations-enabled'), animationDelay));
      timers.current.push(
        setTimeout(
          () => {
            running.current = false;
            setPhase('fully-restored');
          },
          Math.max(pollingDelay, fullRestoreDelay),
        ),
      );
    }
  }, [visibility, animationDelay, pollingDelay, fullRestoreDelay]);

  useEffect(() => cancel, []);

  return <RestoreContext.Provider value={restoreFlags(phase)}>{children}</RestoreContext.Provider>;
}

export function useAppRestoreContext(): AppRestoreState {
  const value = useContext(RestoreContext);
  if (!value) throw new Error('useAppRestoreContext must be used within an AppRestoreProvider');
  return value;
}
