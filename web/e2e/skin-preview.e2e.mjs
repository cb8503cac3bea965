// End-to-end: the 3D skin model in the sidebar preview and in the skin
// editor shows the whole player, feet included, and its hint covers none of
// it. Read from screenshots of the real window: the test skin paints the
// legs magenta, the feet green and everything else yellow.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeIdentity } from './fakeIdentity.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import { modelIn, paintedSkin, rectOf } from './skinPixels.mjs';
import { answerAuthorize, By, exists, fakeOpener, makeHome, screenshot, sizeWindow, startLauncher, waitFor, waitForFrame } from './harness.mjs';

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
