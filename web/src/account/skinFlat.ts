// The flat stand-in for the 3D skin preview where WebGL2 is missing (no GPU,
// a virtual machine): the skin's front faces drawn as a 2D body.

export const FLAT_WIDTH = 16;
export const FLAT_HEIGHT = 32;

// One front face: its rectangle in the texture and where it goes on the
// 16 x 32 body; `mirror` draws it flipped (the old 64 x 32 textures have one
// arm and one leg, used for both sides).
export interface FlatPart {
  sx: number;
  sy: number;
  w: number;
  h: number;
  dx: number;
  dy: number;
  mirror: boolean;
}

const part = (sx: number, sy: number, w: number, h: number, dx: number, dy: number, mirror = false): FlatPart => ({ sx, sy, w, h, dx, dy, mirror });

// Faces first, then their outer layers over them. The player's right side
// is on the viewer's left.
export function flatSkinParts(textureHeight: number): FlatPart[] {
  const legacy = textureHeight < 64;
  const base = [
    part(8, 8, 8, 8, 4, 0), // head
    part(20, 20, 8, 12, 4, 8), // body
    part(44, 20, 4, 12, 0, 8), // right arm
    legacy ? part(44, 20, 4, 12, 12, 8, true) : part(36, 52, 4, 12, 12, 8), // left arm
    part(4, 20, 4, 12, 4, 20), // right leg
    legacy ? part(4, 20, 4, 12, 8, 20, true) : part(20, 52, 4, 12, 8, 20), // left leg
  ];
  const layers = legacy
    ? [part(40, 8, 8, 8, 4, 0)] // the old format has only the hat layer
    : [
        part(40, 8, 8, 8, 4, 0),
        part(20, 36, 8, 12, 4, 8),
        part(44, 36, 4, 12, 0, 8),
        part(52, 52, 4, 12, 12, 8),
        part(4, 36, 4, 12, 4, 20),
        part(4, 52, 4, 12, 8, 20),
      ];
  return [...base, ...layers];
}

export function drawFlatSkin(context: CanvasRenderingContext2D, texture: CanvasImageSource & { height: number }): void {
  context.clearRect(0, 0, FLAT_WIDTH, FLAT_HEIGHT);
  context.imageSmoothingEnabled = false;
  for (const p of flatSkinParts(texture.height)) {
    if (p.mirror) {
      context.save();
      context.translate(p.dx + p.w, p.dy);
      context.scale(-1, 1);
      context.drawImage(texture, p.sx, p.sy, p.w, p.h, 0, 0, p.w, p.h);
      context.restore();
    } else {
      context.drawImage(texture, p.sx, p.sy, p.w, p.h, p.dx, p.dy, p.w, p.h);
    }
  }
}

let webgl2: boolean | null = null;

// Whether this web view can give a canvas a WebGL2 context (the 3D viewer
// needs one); asked once per page.
export function hasWebGL2(): boolean {
  if (webgl2 === null) {
    try {
      webgl2 = typeof document !== 'undefined' && document.createElement('canvas').getContext('webgl2') !== null;
    } catch {
      webgl2 = false;
    }
  }
  return webgl2;
}
