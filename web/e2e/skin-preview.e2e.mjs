// End-to-end: the 3D skin model in the sidebar preview and in the skin
// editor shows the whole player, feet included, and its hint covers none of
// it. Read from screenshots of the real window: the test skin paints the
// legs magenta, the feet green and everything else yellow.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  answerAuthorize,
  By,
  exists,
  fakeOpener,
  makeHome,
  pngImage,
  readPng,
  screenshot,
  sizeWindow,
  startLauncher,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const YELLOW = [200, 200, 0, 255];
const MAGENTA = [200, 0, 200, 255];
const GREEN = [0, 200, 0, 255];

// A classic 64 x 64 skin: both legs magenta with green feet (the lowest two
// rows of each leg's sides and the soles), every other part of the base
// layer yellow, the outer layer empty.
function paintedSkin() {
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
function modelIn(file, rect, scale) {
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

const rectOf = (driver, css) =>
  driver.executeScript(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, scale: window.devicePixelRatio || 1 };`,
    css,
  );

// The whole model inside the frame with room below the feet; answers what
// was seen.
async function checkFramed(driver, frameCss, name) {
  await waitFor(async () => (await exists(driver, `${frameCss} canvas.skin-canvas`)) && !(await exists(driver, `${frameCss} .skin-loading`)), {
    timeout: 30_000,
    message: `the 3D model in ${frameCss}`,
  });
  // Under Xvfb the software-drawn view shows the model's first frames only
  // after the pointer has passed over it (each pass draws one again).
  await driver
    .actions()
    .move({ origin: await driver.findElement(By.css(frameCss)) })
    .perform();
  await driver.actions().move({ x: 2, y: 2 }).perform();
  await driver.sleep(700);
  const frame = await rectOf(driver, frameCss);
  const file = await screenshot(driver, name);
  const seen = modelIn(file, frame, frame.scale);
  const bottom = Math.round(frame.bottom * frame.scale);
  assert.ok(seen.count.foot > 20, `${name}: the feet show (${seen.count.foot} foot pixels)`);
  assert.ok(seen.count.leg > 100, `${name}: the legs show (${seen.count.leg} leg pixels)`);
  assert.ok(seen.count.body > 300, `${name}: the body shows`);
  const lowest = Math.max(seen.foot.bottom, seen.leg.bottom);
  assert.ok(lowest < bottom - 6, `${name}: the feet end at ${lowest}, the frame at ${bottom}`);
  assert.ok(seen.body.top > Math.round(frame.top * frame.scale) + 2, `${name}: the head is not cut at the top`);
  return { frame, seen, file };
}

describe('the skin model, framed', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let identity;
  let online;

  before(async () => {
    identity = await startFakeIdentity();
    identity.state.texture = paintedSkin();
    online = await startFakeMeta();
    home = makeHome();
    const opener = fakeOpener(home);
    launcher = await startLauncher({ home, env: { ...identity.env, PATH: opener.path, VELMORA_PROBE_TARGETS: online.env.VELMORA_PROBE_TARGETS } });
    await waitForFrame(launcher.driver);
    const { driver } = launcher;
    await driver.findElement(By.css('[data-testid="account-signin"]')).click();
    await answerAuthorize(opener);
    await waitFor(() => exists(driver, '.account-button'), { timeout: 20_000, message: 'the signed-in account' });
  });

  after(async () => {
    await launcher?.stop();
    await identity?.close();
    await online?.close();
    home?.cleanup();
  });

  for (const [width, height] of [
    [1600, 1000],
    [1100, 720],
  ]) {
    it(`shows the whole player in the sidebar at ${width}x${height}, the hint below the feet`, async () => {
      const { driver } = launcher;
      await sizeWindow(driver, width, height);
      await waitFor(async () => (await driver.executeScript('return window.innerWidth')) === width, { message: `the window at ${width}` });
      const frameCss = '.skin-section .skin-preview';
      const { frame, seen } = await checkFramed(driver, frameCss, `skin-sidebar-${width}x${height}`);

      // The hint appears under the pointer; where it stands, the model
      // (seen before it appeared) has no pixel.
      await driver
        .actions()
        .move({ origin: await driver.findElement(By.css(frameCss)) })
        .perform();
      await waitFor(() => exists(driver, `${frameCss} .skin-hint`), { message: 'the hint' });
      await driver.sleep(300);
      await screenshot(driver, `skin-sidebar-hint-${width}x${height}`);
      const hint = await rectOf(driver, `${frameCss} .skin-hint`);
      const model = [seen.leg, seen.foot, seen.body];
      for (const part of model) {
        const overlaps =
          part.left < hint.right * frame.scale &&
          part.right > hint.left * frame.scale &&
          part.top < hint.bottom * frame.scale &&
          part.bottom > hint.top * frame.scale;
        assert.equal(overlaps, false, `the hint ${JSON.stringify(hint)} covers part of the model ${JSON.stringify(part)}`);
      }
      await driver.actions().move({ x: 5, y: 5 }).perform();
    });
  }

  it('shows the whole player in the skin editor', async () => {
    const { driver } = launcher;
    for (const [width, height] of [
      [1600, 1000],
      [1100, 720],
    ]) {
      await sizeWindow(driver, width, height);
      await waitFor(async () => (await driver.executeScript('return window.innerWidth')) === width, { message: `the window at ${width}` });
      if (!(await exists(driver, '[data-testid="skin-editor"]'))) {
        await driver.findElement(By.xpath("//section[contains(@class,'skin-section')]//button[contains(., 'Edit Skin')]")).click();
        await waitFor(() => exists(driver, '[data-testid="skin-editor"]'), { message: 'the skin editor' });
      }
      await checkFramed(driver, '[data-testid="skin-editor"] .skin-preview', `skin-editor-model-${width}x${height}`);
    }
  });
});
