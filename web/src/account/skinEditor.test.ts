import { describe, expect, it } from 'vitest';
import {
  capeRegions,
  changesOf,
  chooseCapeRegion,
  initialChoices,
  isPngFile,
  planSave,
  previewCapeUrl,
  readEditorProfile,
  scoreRegion,
  skinFileName,
  skinSizeProblem,
  type EditorProfile,
  type Region,
} from './skinEditor';

const PROFILE: EditorProfile = {
  id: 'acc',
  username: 'Steve',
  skin: { id: 's', state: 'ACTIVE', url: 'http://t/skin.png', variant: 'classic' },
  activeCape: null,
  capes: [
    { id: 'c1', state: 'AVAILABLE', url: 'http://t/c1.png', alias: 'Migrator' },
    { id: 'c2', state: 'AVAILABLE', url: 'http://t/c2.png', alias: 'Vanilla' },
  ],
  activeVelmoraCape: { id: 'v1', name: 'Ember', textureUrl: 'http://t/v1.png', previewHex: null, tags: [] },
  velmoraCapes: [{ id: 'v1', name: 'Ember', textureUrl: 'http://t/v1.png', previewHex: null, tags: [] }],
};

describe('staged choices and the save order', () => {
  it('opening without a skin selects classic and no capes; nothing to save', () => {
    const empty = readEditorProfile({ id: 'a', username: 'x', skin: null, capes: [], velmoraCapes: [] });
    const c = initialChoices(empty);
    expect(c).toEqual({ arm: 'classic', capeId: null, capeShown: false, launcherCapeId: null, launcherCapeShown: false });
    expect(changesOf(empty, c)).toEqual({ arm: false, cape: false, launcherCape: false });
    expect(planSave(empty, c, false)).toEqual({ ok: true, steps: [] });
  });

  it.each<[string, Partial<ReturnType<typeof initialChoices>>, boolean, ReturnType<typeof planSave>]>([
    [
      'only the arm style: the current skin address',
      { arm: 'slim' },
      false,
      { ok: true, steps: [{ cmd: 'set_active_account_skin_from_url', url: 'http://t/skin.png', variant: 'slim' }] },
    ],
    [
      'a file and the arm style: one upload, no address call',
      { arm: 'slim' },
      true,
      { ok: true, steps: [{ cmd: 'upload_active_account_skin', variant: 'slim' }] },
    ],
    [
      'hide the launcher cape and show a Minecraft cape: Minecraft first',
      { launcherCapeShown: false, capeShown: true, capeId: 'c2' },
      false,
      { ok: true, steps: [{ cmd: 'set_active_account_cape', capeId: 'c2' }, { cmd: 'hide_active_account_velmora_cape' }] },
    ],
    ['a shown cape without a selection', { capeShown: true, capeId: null }, false, { ok: false, error: 'Choose a cape module before saving.' }],
  ])('%s', (_name, patch, file, expected) => {
    expect(planSave(PROFILE, { ...initialChoices(PROFILE), ...patch }, file)).toEqual(expected);
  });

  it('an arm change without a current skin fails with the texture text', () => {
    const noSkin = { ...PROFILE, skin: null };
    expect(planSave(noSkin, { ...initialChoices(noSkin), arm: 'slim' }, false)).toEqual({ ok: false, error: 'No active skin texture is available to update.' });
  });

  it('the preview wears the launcher cape before the Minecraft one, and none when both are hidden', () => {
    const c = initialChoices(PROFILE);
    expect(previewCapeUrl(PROFILE, c, 7)).toBe('http://t/v1.png?t=7');
    expect(previewCapeUrl(PROFILE, { ...c, launcherCapeShown: false, capeShown: true, capeId: 'c2' }, 7)).toBe('http://t/c2.png?t=7');
    expect(previewCapeUrl(PROFILE, { ...c, launcherCapeShown: false }, 7)).toBeNull();
  });

  it('reads a profile answer of the wrong shape as nothing, and drops malformed capes', () => {
    expect(readEditorProfile('x')).toBeNull();
    expect(readEditorProfile({ id: 'a', capes: [{ id: 'c' }, 5, { url: 'no id' }], velmoraCapes: 'x' })).toMatchObject({
      capes: [{ id: 'c' }],
      velmoraCapes: [],
      skin: null,
    });
  });
});

describe('skin files', () => {
  it.each([
    ['Steve Builder!!', undefined, 'steve-builder-skin.png'],
    ['', 'Alex_01', 'alex_01-skin.png'],
    ['!!!', undefined, 'velmora-avatar-skin.png'],
    [null, null, 'velmora-avatar-skin.png'],
    ['  -Ünï--cöde- ', undefined, 'n-c-de-skin.png'],
  ])('%j / %j downloads as %s', (account, profile, expected) => expect(skinFileName(account, profile)).toBe(expected));

  it.each([
    [{ type: 'image/png', name: 'x' }, true],
    [{ type: '', name: 'SKIN.PNG' }, true],
    [{ type: 'image/jpeg', name: 'skin.jpg' }, false],
  ])('%j is a PNG: %s', (file, expected) => expect(isPngFile(file)).toBe(expected));

  it.each<[number, number, number, boolean]>([
    [4000, 64, 64, false],
    [4000, 64, 32, false],
    [10 * 1024 * 1024, 64, 64, true],
    [4000, 128, 128, true],
    [4000, 64, 48, true],
  ])('%i bytes at %ix%i refused: %s', (bytes, w, h, refused) => expect(skinSizeProblem(bytes, w, h) !== null).toBe(refused));
});

describe('cape thumbnail', () => {
  it('scales the two front regions to the texture and drops those outside it', () => {
    expect(capeRegions(64, 32)).toEqual([
      { x: 1, y: 1, w: 10, h: 16 },
      { x: 12, y: 1, w: 10, h: 16 },
    ]);
    expect(capeRegions(128, 64)[1]).toEqual({ x: 24, y: 2, w: 20, h: 32 });
    expect(capeRegions(16, 32)[0]).toEqual({ x: 0, y: 1, w: 3, h: 16 });
    // A region is at least one pixel, which an empty image cannot hold.
    expect(capeRegions(0, 0)).toEqual([]);
  });

  const fill = (n: number, rgba: [number, number, number, number]) => Array.from({ length: n }, () => rgba).flat();

  it('scores only pixels above the alpha threshold, more for saturated colour', () => {
    expect(scoreRegion(fill(10, [0, 0, 0, 5]))).toEqual({ score: 0, visible: 0 });
    const grey = scoreRegion(fill(1, [100, 100, 100, 255]));
    const red = scoreRegion(fill(1, [255, 0, 0, 255]));
    expect(grey).toEqual({ score: 255 * 0.25, visible: 1 });
    expect(red.score).toBeCloseTo(255 * 0.7);
  });

  it.each<[string, number, number, number]>([
    ['a drawn front wins', 160, 10, 0],
    ['an empty front falls to a drawn back', 0, 160, 1],
    ['a thin front still beats an emptier back', 20, 5, 0],
    ['a thin front loses to a richer back', 20, 100, 1],
  ])('%s', (_name, frontPixels, backPixels, expected) => {
    const regions = capeRegions(64, 32);
    const pixels = (r: Region) => (r === regions[0] ? fill(frontPixels, [200, 30, 30, 255]) : fill(backPixels, [200, 30, 30, 255]));
    expect(chooseCapeRegion(regions, pixels)).toBe(regions[expected]);
  });
});
