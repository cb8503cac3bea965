// End-to-end: a new player's first version install. Mojang's version
// document answers 503: the activity center's notification says so in words,
// keeps the raw text behind "Details" and offers Retry, which starts the same
// install again and completes once the host recovers. The Versions page's
// card then says "In use" and "Currently selected" at once, whether the
// install was started from the installer or by Retry.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { oneVersion, startFakeMeta, VERSION_DOC } from './fakeMeta.mjs';
import {
  answerWith,
  By,
  callBackend,
  exists,
  installFromInstaller,
  failureDetails,
  innerText,
  makeHome,
  openPage,
  pageErrors,
  recordCalls,
  recordedCalls,
  releaseHeld,
  screenshot,
  settled,
  clickable,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const DOC = VERSION_DOC;
const PANEL = '[aria-label="Install activity and notifications"]';
const CARD = '.version-card[data-profile-id="1.20.1"]';
const SIZES = [
  [1600, 1000],
  [1100, 720],
];

// The card of the installed 1.20.1 as the player reads it.
const card = async (driver) => {
  if (!(await exists(driver, CARD))) return null;
  const shown = await innerText(driver, await driver.findElement(By.css(CARD)));
  return { inUse: /\bin use\b/i.test(shown), button: (await text(driver, `${CARD} .version-card-actions .btn`)).toLowerCase() };
};
const IN_USE = { inUse: true, button: 'currently selected' };

// After an install from the installer: the installer asks for the panel as
// the install starts, and it opens by itself within 700 ms once no dialog is
// open. A click racing that would close it again, so the click comes only
// when the panel has not opened by itself.
const openBell = async (driver) => {
  const openedByItself = await waitFor(() => exists(driver, PANEL), { timeout: 2_000, message: 'the activity center to open by itself' }).then(
    () => true,
    () => false,
  );
  if (!openedByItself) await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
  await waitFor(() => exists(driver, PANEL), { message: 'the activity center' });
};
const closeBell = async (driver) => {
  if (await exists(driver, PANEL)) await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
  await waitFor(async () => !(await exists(driver, PANEL)), { message: 'the activity center to close' });
};

// Installs vanilla 1.20.1 from the installer dialog.
describe('the first version install, failed and retried', { timeout: 400_000 }, () => {
  let launcher;
  let home;
  let meta;

  before(async () => {
    meta = await startFakeMeta({ extra: oneVersion });
    meta.fail(DOC, 503);
    home = makeHome();
    launcher = await startLauncher({ home, env: meta.env });
    await sizeWindow(launcher.driver, 1600, 1000);
    await waitForFrame(launcher.driver);
    await recordCalls(launcher.driver);
    await openPage(launcher.driver, 'versions', '[data-page="versions"]');
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('says in words that the install failed, keeps the raw text behind Details and offers Retry', async () => {
    const { driver } = launcher;
    await installFromInstaller(driver);
    await openBell(driver);
    await waitFor(() => exists(driver, `${PANEL} .note-row.bad`), { timeout: 30_000, message: 'the failed-install notification' });
    const note = `${PANEL} .note-row.bad`;
    assert.equal(await text(driver, `${note} .note-title strong`), 'Install failed');
    assert.equal(await text(driver, `${note} [data-testid="note-subject"]`), '1.20.1 Vanilla');
    assert.equal(await text(driver, `${note} [data-testid="note-message"]`), 'Could not download the version files (server error 503).');
    assert.doesNotMatch(await innerText(driver, await driver.findElement(By.css(note))), /https?:|HTTP status/);
    assert.ok(await exists(driver, `${note} [data-testid="note-retry"]`), 'Retry on the notification');
    for (const [w, h] of SIZES) {
      await sizeWindow(driver, w, h);
      await driver.sleep(700);
      await screenshot(driver, `install-failed-note-${w}x${h}`);
    }
    const raw = await failureDetails(driver, note);
    assert.match(raw, /HTTP status server error \(503/);
    assert.match(raw, /\/v1\/packages\/1\.20\.1\.json/);
    await driver.sleep(300);
    await screenshot(driver, 'install-failed-details-1100x720');
    await sizeWindow(driver, 1600, 1000);
    await screenshot(driver, 'install-failed-details-1600x1000');
    assert.equal(await card(driver), null, 'no profile after the failure');
  });

  it('Retry starts the same install again; it completes once the host recovers, and the card is in use at once', async () => {
    const { driver } = launcher;
    const first = (await recordedCalls(driver, 'start_version_install'))[0].args.request;
    meta.fail(DOC, null);
    const asked = meta.requests.filter((p) => p === DOC).length;
    // The page reads the install's status only once the retried install has
    // ended: a small install starts and ends between two looks, and the
    // card must follow all the same.
    await answerWith(driver, 'get_install_status', [{ hold: true }]);
    await driver.findElement(By.css(`${PANEL} [data-testid="note-retry"]`)).click();
    await waitFor(async () => (await recordedCalls(driver, 'retry_version_install')).length === 1, { message: 'the Retry call' });
    // The same request reached the host again, and the install ended well.
    await waitFor(() => meta.requests.filter((p) => p === DOC).length > asked, { timeout: 15_000, message: 'the version document asked again' });
    assert.deepEqual(first, { game_version: '1.20.1', loader_id: 'vanilla', loader_version: '1.20.1' });
    await waitFor(async () => ((await callBackend(driver, 'get_install_notifications')).ok ?? []).some((n) => n.level === 'success'), {
      timeout: 60_000,
      message: 'the backend to end the retried install',
    });
    await releaseHeld(driver, 'get_install_status');
    await waitFor(async () => /1\.20\.1 installed/.test(await text(driver, PANEL)), { timeout: 60_000, message: 'the install to complete' });
    assert.equal(await exists(driver, `${PANEL} .note-row.bad`), false, 'the retried failure is gone');
    // The page was not left nor reloaded: the card follows by itself.
    await waitFor(async () => JSON.stringify(await card(driver)) === JSON.stringify(IN_USE), { timeout: 10_000, message: 'the card in use after Retry' });
    await closeBell(driver);
    for (const [w, h] of SIZES) {
      await sizeWindow(driver, w, h);
      await driver.sleep(700);
      await screenshot(driver, `versions-after-retry-${w}x${h}`);
    }
    await sizeWindow(driver, 1600, 1000);
  });

  it('an install from the installer as the first profile is in use at once', async () => {
    const { driver } = launcher;
    // Back to no profile at all: the next install is the first again.
    await driver.findElement(By.css(`${CARD} [aria-label="Delete version"]`)).click();
    await waitFor(() => exists(driver, '[data-testid="confirm-yes"]'), { message: 'the delete question' });
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitFor(async () => (await card(driver)) === null, { timeout: 15_000, message: 'the profile to go' });
    await installFromInstaller(driver);
    await waitFor(async () => JSON.stringify(await card(driver)) === JSON.stringify(IN_USE), { timeout: 60_000, message: 'the card in use after the install' });
    await closeBell(driver);
    for (const [w, h] of SIZES) {
      await sizeWindow(driver, w, h);
      await driver.sleep(700);
      await settled(driver, '[data-page="versions"]');
      await screenshot(driver, `versions-first-install-${w}x${h}`);
    }
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('tells the page of one ending only, after the end, for an install seen queued and then running under its own name', async () => {
    const { driver } = launcher;
    await sizeWindow(driver, 1600, 1000);
    await settled(driver, '[data-page="versions"]');
    await (await clickable(driver, `${CARD} [aria-label="Delete version"]`)).click();
    await waitFor(() => exists(driver, '[data-testid="confirm-yes"]'), { message: 'the delete question' });
    await (await clickable(driver, '[data-testid="confirm-yes"]')).click();
    await waitFor(async () => (await card(driver)) === null, { timeout: 15_000, message: 'the profile to go' });
    await driver.executeScript("window.__ended = []; window.addEventListener('velmora:install-ended', (e) => window.__ended.push(e.detail.kind));");
    const ended = () => driver.executeScript('return window.__ended');
    const item = `${PANEL} .activity-item`;
    const shownTitle = async () => ((await exists(driver, item)) ? await innerText(driver, await driver.findElement(By.css(item))) : '');
    meta.hold(DOC);
    meta.hold('/client/1.20.1.jar');
    try {
      await installFromInstaller(driver);
      await openBell(driver);
      // Queued: the job still waits for its version document.
      await waitFor(async () => /1\.20\.1 Vanilla/.test(await shownTitle()), { timeout: 15_000, message: 'the queued install in the panel' });
      meta.release(DOC);
      // Running under the profile it makes, waiting for the client jar.
      let shown = '';
      await waitFor(
        async () => {
          shown = await shownTitle();
          return /^1\.20\.1$/m.test(shown) && !/Vanilla/.test(shown);
        },
        { timeout: 15_000, message: 'the running install in the panel' },
      ).catch((error) => {
        throw new Error(`${error.message}; the panel shows ${JSON.stringify(shown)}`);
      });
      await driver.sleep(500);
      await screenshot(driver, 'install-running-1600x1000');
      assert.deepEqual(await ended(), [], 'no ending while the install runs');
    } finally {
      meta.release(DOC);
      meta.release('/client/1.20.1.jar');
    }
    await waitFor(async () => JSON.stringify(await card(driver)) === JSON.stringify(IN_USE), { timeout: 60_000, message: 'the card in use after the install' });
    await waitFor(async () => (await ended()).length > 0, { timeout: 10_000, message: 'the ending told to the page' });
    assert.deepEqual(await ended(), ['version']);
    // Later looks at the same ending tell nothing more.
    await driver.sleep(2_500);
    assert.deepEqual(await ended(), ['version']);
    await closeBell(driver);
  });
});
