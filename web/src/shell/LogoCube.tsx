// The sidebar logo and its little surprise: a sulfur cube drops over it,
// and a second click bursts it.
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useRef, useState } from 'react';
import logoUrl from '../assets/logo.svg';
import smallSulfur1 from '../assets/sounds/small_sulfur1.ogg';
import smallSulfur2 from '../assets/sounds/small_sulfur2.ogg';
import sulfurCubeDeath from '../assets/sounds/sulfur_cube_death.ogg';

type CubeState = 'idle' | 'cubed' | 'exploding';
type SoundName = 'Small_sulfur1' | 'Small_sulfur2' | 'Sulfur_cube_death';

const SOUND_FILES: Record<SoundName, string> = {
  Small_sulfur1: smallSulfur1,
  Small_sulfur2: smallSulfur2,
  Sulfur_cube_death: sulfurCubeDeath,
};

// One audio context and one decode per page load, shared by every logo.
let audioContext: AudioContext | null = null;
let soundsLoading: Promise<Partial<Record<SoundName, AudioBuffer>>> | null = null;

function audio(): AudioContext | null {
  if (audioContext) return audioContext;
  const Ctor = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!Ctor) return null;
  audioContext = new Ctor();
  return audioContext;
}

function loadSounds(): Promise<Partial<Record<SoundName, AudioBuffer>>> {
  if (soundsLoading) return soundsLoading;
  const ctx = audio();
  soundsLoading = (async () => {
    const buffers: Partial<Record<SoundName, AudioBuffer>> = {};
    if (!ctx) return buffers;
    await Promise.all(
      (Object.keys(SOUND_FILES) as SoundName[]).map(async (name) => {
        try {
          const response = await fetch(SOUND_FILES[name]);
          buffers[name] = await ctx.decodeAudioData(await response.arrayBuffer());
        } catch {
          // A sound that does not load is simply not played.
        }
      }),
    );
    return buffers;
  })();
  return soundsLoading;
}

async function play(name: SoundName): Promise<void> {
  const ctx = audio();
  const buffer = (await loadSounds())[name];
  if (!ctx || !buffer) return;
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.connect(ctx.destination);
  source.start();
}

const FRAGMENTS = Array.from({ length: 12 }, (_, i) => (i / 12) * Math.PI * 2);
const PARTICLES = Array.from({ length: 8 }, (_, i) => i);

export function LogoCube({ size = 52, motionAllowed, highlighted }: { size?: number; motionAllowed: boolean; highlighted: boolean }) {
  const [state, setState] = useState<CubeState>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    void loadSounds();
    return () => clearTimeout(timer.current);
  }, []);

  const onClick = () => {
    if (state === 'idle') {
      void play(Math.random() < 0.5 ? 'Small_sulfur1' : 'Small_sulfur2');
      setState('cubed');
    } else if (state === 'cubed') {
      void play('Sulfur_cube_death');
      setState('exploding');
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setState('idle'), 650);
    }
  };

  return (
    <button
      type="button"
      className={`logo-cube ${highlighted ? 'highlighted' : ''}`}
      data-cube-state={state}
      style={{ width: size, height: size }}
      onPointerDown={() => {
        if (audioContext?.state === 'suspended') void audioContext.resume();
      }}
      onClick={onClick}
      aria-label="Velmora Client logo"
    >
      <motion.img
        src={logoUrl}
        alt="Velmora Client logo"
        width={size}
        height={size}
        draggable={false}
        animate={
          state === 'exploding' ? { x: [0, -3, 3, -2, 2, 0], rotate: [0, -4, 4, -2, 0] } : { x: 0, rotate: 0, scale: highlighted && motionAllowed ? 1.08 : 1 }
        }
        transition={{ duration: state === 'exploding' ? 0.4 : 0.25 }}
      />
      {state === 'idle' && motionAllowed && (
        <span className="logo-particles" aria-hidden="true">
          {PARTICLES.map((i) => (
            <span key={i} className="logo-particle" style={{ ['--i' as string]: i }} />
          ))}
        </span>
      )}
      <AnimatePresence>
        {state === 'cubed' && (
          <motion.span
            key="cube"
            className="sulfur-cube"
            aria-hidden="true"
            initial={{ y: -size, opacity: 0, scale: 0.8 }}
            animate={{ y: 0, opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 1.2 }}
            transition={{ type: 'spring', stiffness: 420, damping: 16 }}
          >
            <span className="cube-eye left" />
            <span className="cube-eye right" />
          </motion.span>
        )}
      </AnimatePresence>
      {state === 'exploding' && (
        <span className="cube-burst" aria-hidden="true">
          <motion.span className="burst-flash" initial={{ opacity: 0.9 }} animate={{ opacity: 0 }} transition={{ duration: 0.35 }} />
          <motion.span className="burst-ring" initial={{ scale: 0.2, opacity: 0.9 }} animate={{ scale: 2.2, opacity: 0 }} transition={{ duration: 0.6 }} />
          {FRAGMENTS.map((angle, i) => (
            <motion.span
              key={i}
              className="burst-fragment"
              initial={{ x: 0, y: 0, opacity: 1, rotate: 0 }}
              animate={{ x: Math.cos(angle) * size * 0.9, y: Math.sin(angle) * size * 0.9, opacity: 0, rotate: 180 }}
              transition={{ duration: 0.6, ease: 'easeOut' }}
            />
          ))}
        </span>
      )}
    </button>
  );
}
