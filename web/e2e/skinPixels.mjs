// The painted test skin and how its parts are found in a screenshot of the
// real window: the legs magenta, the feet green, everything else yellow.
import { pngImage, readPng } from './harness.mjs';

const YELLOW = [200, 200, 0, 255];
const MAGENTA = [200, 0, 200, 255];
const GREEN = [0, 200, 0, 255];

// A classic 64 x 64 skin: both legs magenta with green feet (the lowest two
// rows of each leg's sides and the soles), every other part of the base
// layer yellow, the outer layer empty.
export function paintedSkin() {
  const inside = (x, y, [x0, y0, x1, y1]) => x >= x0 && x < x1 && y >= y0 && y < y1;
  const legs = [
    [0, 16, 16, 32],
    [16, 48, 32, 64],
  ];
  const soles = [
    [8, 16, 12, 20],
    [24, 48, 28, 52],
  ];
  const feet = [
    [0, 30, 16, 32],
    [16, 62, 32, 64],
  ];
  const base = [
    [0, 0, 32, 16], // head
    [16, 16, 56, 32], // body and right arm
    [32, 48, 48, 64], // left arm
  ];
  return pngImage(64, 64, (x, y) => {
    if (feet.some((r) => inside(x, y, r)) || soles.some((r) => inside(x, y, r))) return GREEN;
    if (legs.some((r) => inside(x, y, r))) return MAGENTA;
    if (base.some((r) => inside(x, y, r))) return YELLOW;
    return [0, 0, 0, 0];
  });
}

// Lighting scales the colours, so each is told by which channels are lit.
function kindOf(r, g, b) {
  const lit = (v) => v > 60;
  const dark = (v, of) => v < 0.35 * of;
  if (lit(r) && lit(b) && dark(g, Math.min(r, b))) return 'leg';
  if (lit(g) && dark(r, g) && dark(b, g)) return 'foot';
  if (lit(r) && lit(g) && dark(b, Math.min(r, g))) return 'body';
  return null;
}

// Where the model's parts are inside `rect` (page pixels) of a screenshot.
export function modelIn(file, rect, scale) {
  const png = readPng(file);
  const found = { leg: null, foot: null, body: null, count: { leg: 0, foot: 0, body: 0 } };
  const x0 = Math.round(rect.left * scale);
  const y0 = Math.round(rect.top * scale);
  const x1 = Math.round(rect.right * scale);
  const y1 = Math.round(rect.bottom * scale);
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const i = (y * png.width + x) * 4;
      const kind = kindOf(png.data[i], png.data[i + 1], png.data[i + 2]);
      if (!kind) continue;
      found.count[kind] += 1;
      const box = (found[kind] ??= { top: y, bottom: y, left: x, right: x });
      box.top = Math.min(box.top, y);
      box.bottom = Math.max(box.bottom, y);
      box.left = Math.min(box.left, x);
      box.right = Math.max(box.right, x);
    }
  }
  return found;
}

export const rectOf = (driver, css) =>
  driver.executeScript(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, scale: window.devicePixelRatio || 1 };`,
    css,
  );
