// Pointer position relative to an element, written into two motion values
// at most once per animation frame.
import { useCallback, useEffect, useRef } from 'react';
import type { MotionValue } from 'motion/react';

export function useRafRelativePointer(
  x: MotionValue<number>,
  y: MotionValue<number>,
  options: { centered?: boolean; enabled?: boolean; normalized?: boolean } = {},
) {
  const { centered = false, enabled = true, normalized = false } = options;
  const frame = useRef<number | null>(null);
  const last = useRef<{ x: number; y: number } | null>(null);

  const onPointerMove = useCallback(
    (event: React.PointerEvent<HTMLElement>) => {
      if (!enabled) return;
      const rect = event.currentTarget.getBoundingClientRect();
      let px = event.clientX - rect.left;
      let py = event.clientY - rect.top;
      if (normalized) {
        px = rect.width > 0 ? px / rect.width - 0.5 : 0;
        py = rect.height > 0 ? py / rect.height - 0.5 : 0;
      } else if (centered) {
        px -= rect.width / 2;
        py -= rect.height / 2;
      }
      last.current = { x: px, y: py };
      if (frame.current !== null) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = null;
        if (!last.current) return;
        x.set(last.current.x);
        y.set(last.current.y);
      });
    },
    [centered, enabled, normalized, x, y],
  );

  const reset = useCallback(() => {
    last.current = null;
    x.set(0);
    y.set(0);
  }, [x, y]);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  return { onPointerMove, reset };
}
