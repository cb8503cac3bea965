// The Bedrock page's fixed content (feature cards, requirement tiers) and the
// rules behind its texts and its book of tier pages.
import type { BedrockLaunchAnswer, BedrockStatus } from '../lib/records';

export type TierId = 'minimum' | 'recommended' | 'raytracing';

export interface Tier {
  id: TierId;
  pageNumber: string;
  tagline: string;
  os: string;
  cpu: string;
  memory: string;
  gpu: string;
  directx: string;
  storage: string;
}

export const TIERS: readonly Tier[] = [
  {
    id: 'minimum',
    pageNumber: 'Page 1 of 3',
    tagline: 'Basic Hardware Profile',
    os: 'Windows 10 version 1903 or higher (64-bit)',
    cpu: 'Intel Core i5-4690 / AMD A10-7850K',
    memory: '8 GB RAM',
    gpu: 'Intel HD Graphics 4000 / AMD Radeon R5',
    directx: 'Version 11',
    storage: '4 GB available space',
  },
  {
    id: 'recommended',
    pageNumber: 'Page 2 of 3',
    tagline: 'Optimal High Performance',
    os: 'Windows 10/11 (64-bit, latest update)',
    cpu: 'Intel Core i7-6700K / AMD Ryzen 5 1600',
    memory: '8 GB RAM or higher',
    gpu: 'NVIDIA GeForce GTX 960 / AMD Radeon R9 380',
    directx: 'Version 11',
    storage: '8 GB SSD available space',
  },
  {
    id: 'raytracing',
    pageNumber: 'Page 3 of 3',
    tagline: 'Ultra RTX & Shader Graphics',
    os: 'Windows 10/11 (64-bit)',
    cpu: 'Intel Core i5-11400 / AMD Ryzen 5 3600 or better',
    memory: '8 GB RAM or higher',
    gpu: 'NVIDIA GeForce RTX 2060 / AMD Radeon RX 6700 XT or higher',
    directx: 'Version 12',
    storage: '10 GB SSD available space',
  },
];

export const FEATURES: readonly { title: string; text: string }[] = [
  {
    title: 'Cross-Play across Devices',
    text: 'Play seamlessly with friends on Xbox, PlayStation, Nintendo Switch, iOS, Android, and Windows.',
  },
  {
    title: 'Marketplace Add-ons & Worlds',
    text: 'Explore endless community creations, custom texture packs, skins, and breathtaking adventure maps.',
  },
  {
    title: 'Ray Tracing & Graphics',
    text: 'Experience ultra-realistic lighting, vivid shadows, and physical-based reflections on supported hardware.',
  },
];

export const TEXTS = {
  loadingLabel: 'Loading Bedrock data',
  loading: 'Loading Bedrock',
  daemonTitle: 'Daemon Connection Error',
  daemonText: 'Failed to load Minecraft Bedrock status from system daemon.',
  bannerAlt: 'Minecraft Bedrock banner',
  title: 'MINECRAFT',
  subtitle: 'BEDROCK EDITION',
  product: 'Minecraft for Windows',
  installedNotice: 'Minecraft for Windows is fully installed, updated, and ready for launch.',
  notInstalledLine: 'Not installed on this computer',
  unsupportedTitle: 'Bedrock Edition cannot run on this computer',
  unsupportedText:
    'Minecraft for Windows needs Windows 10 or 11, so it cannot be installed or played here. INSTALL NOW still opens its Microsoft Store page, for a Windows PC.',
  notInstalledNotice: 'Minecraft for Windows is not installed on this computer. INSTALL NOW opens its page in the Microsoft Store.',
  storeOpened: 'The Microsoft Store page of Minecraft for Windows was opened in your browser.',
  guideEyebrow: ' Hardware Guide',
  guideTitle: 'System Requirements',
  tabsLabel: 'Hardware requirement tiers',
  rightTitle: 'Graphics & Storage',
  tip: 'Tip: Ensure your graphics card drivers are updated to the latest Game Ready drivers for optimal Bedrock performance.',
  statusFailed: 'Failed to check Bedrock status',
  launchFailed: 'Failed to launch Bedrock',
  actionFailed: 'Action failed',
} as const;

export function tierName(id: TierId): string {
  return id === 'raytracing' ? 'Ray Tracing' : id[0].toUpperCase() + id.slice(1);
}

export const tabLabel = (id: TierId) => tierName(id).toUpperCase();
export const tierHeading = (id: TierId) => `${tierName(id)} Hardware`;
export const tierOf = (id: TierId): Tier => TIERS.find((t) => t.id === id) ?? TIERS[0];

export function actionLabel(busy: boolean, status: BedrockStatus | null): string {
  if (busy) return 'PROCESSING...';
  return status?.installed ? 'PLAY' : 'INSTALL NOW';
}

export function installedLine(status: BedrockStatus): string | null {
  if (!status.installed) return null;
  return status.version ? `Successfully installed (v${status.version})` : 'Successfully installed';
}

export const runningBadge = (pid: number) => `Running (PID: ${pid})`;

// A start counts only with a process to show; otherwise the backend's error,
// else the page's own text.
export function launchOutcome(answer: BedrockLaunchAnswer): { pid: number } | { error: string } {
  if (answer.success && answer.pid !== null && answer.pid !== undefined) return { pid: answer.pid };
  return { error: answer.error || TEXTS.launchFailed };
}

// ---- the book of tier pages ---------------------------------------------------

export interface PageFlip {
  from: TierId;
  to: TierId;
  direction: 1 | -1;
}

export const FLIP_MS = 800;
export const FLIP_EASING = 'cubic-bezier(0.645, 0.045, 0.355, 1)';

const order = (id: TierId) => TIERS.findIndex((t) => t.id === id);

// The flip a tier choice starts, or null when the choice is ignored (the
// selected tier, or a flip still turning).
export function flipFor(selected: TierId, flip: PageFlip | null, chosen: TierId): PageFlip | null {
  if (flip || chosen === selected) return null;
  return { from: selected, to: chosen, direction: order(chosen) > order(selected) ? 1 : -1 };
}

// What each half of the open book shows: the two fixed halves and, during a
// turn, the turning leaf's front and back. A forward turn lifts the right
// half (from's right page, backed by to's left page) over to's right page;
// a backward turn lifts the left half over to's left page.
export interface BookLayout {
  left: { tier: TierId; side: 'left' };
  right: { tier: TierId; side: 'right' };
  leaf: null | { half: 'left' | 'right'; front: { tier: TierId; side: 'left' | 'right' }; back: { tier: TierId; side: 'left' | 'right' } };
}

export function bookLayout(displayed: TierId, flip: PageFlip | null): BookLayout {
  if (!flip) return { left: { tier: displayed, side: 'left' }, right: { tier: displayed, side: 'right' }, leaf: null };
  if (flip.direction === 1) {
    return {
      left: { tier: flip.from, side: 'left' },
      right: { tier: flip.to, side: 'right' },
      leaf: { half: 'right', front: { tier: flip.from, side: 'right' }, back: { tier: flip.to, side: 'left' } },
    };
  }
  return {
    left: { tier: flip.to, side: 'left' },
    right: { tier: flip.from, side: 'right' },
    leaf: { half: 'left', front: { tier: flip.from, side: 'left' }, back: { tier: flip.to, side: 'right' } },
  };
}

// ---- the loading animation ------------------------------------------------------

// The cubes' path through a 3 by 3 grid, as (column, row).
export const CUBE_PATH: readonly [number, number][] = [
  [0, 0],
  [1, 0],
  [2, 0],
  [2, 1],
  [1, 1],
  [1, 2],
  [0, 2],
  [0, 1],
];
export const CUBE_COUNT = 7;
export const cubeBrightness = (i: number) => 1 - 0.07 * i;
