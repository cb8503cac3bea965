// End-to-end: the content manager in the real launcher window against a
// stand-in Modrinth: search, install with a dependency, see it, switch it
// off and on, remove, update.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeContent } from './fakeContent.mjs';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  By,
  exists,
  innerText,
  makeHome,
  openContentManager,
  pageErrors,
  plantProfiles,
  profileDir,
  recordCalls,
  screenshot,
  sizeWindow,
  startLauncher,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const count = async (driver, css) => (await driver.findElements(By.css(css))).length;

describe('content manager, in the window', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let meta;
  let store;
  let mods;
  let disabled;

  before(async () => {
    meta = await startFakeMeta();
    store = await startFakeContent();
    home = makeHome();
    plantProfiles(home, { ids: ['fabric-1.20.1'], installedAt: String(Math.floor(Date.now() / 1000) - 60) });
    mods = join(profileDir(home, 'fabric-1.20.1'), 'instance', 'mods');
    disabled = join(profileDir(home, 'fabric-1.20.1'), 'instance', 'mods-disabled');
    launcher = await startLauncher({ home, env: { ...meta.env, ...store.env, VELMORA_CURSEFORGE_API_KEY: '' } });
    const { driver } = launcher;
    await sizeWindow(driver, 1280, 720);
    await waitForFrame(driver);
    await recordCalls(driver);
  });

  after(async () => {
    await launcher?.stop();
    await store?.close();
    await meta?.close();
    home?.cleanup();
  });

  it('searches, installs with a dependency, toggles, removes and updates', async () => {
    const { driver } = launcher;
    await openContentManager(driver);

    // Search.
    await driver.findElement(By.css('[data-testid="content-search"]')).sendKeys('Quick Lamps');
    // The ranked answer of the query puts the exact title first.
    await waitFor(
      async () =>
        (await count(driver, '[data-testid="result-card"]')) >= 1 &&
        (await driver.findElement(By.css('[data-testid="result-card"]')).getAttribute('data-project')) === 'qlamps01',
      { timeout: 30_000, message: 'ranked search results' },
    );
    const first = await driver.findElement(By.css('[data-testid="result-card"]'));
    assert.match(await innerText(driver, first), /Quick Lamps[\s\S]*Downloads 1\.2M/);
    await driver.sleep(400);
    await screenshot(driver, 'content-search');

    // Install: progress in the dialog itself; the activity center stays out
    // of the dialog's way (the bell spins) and its close button stays usable.
    await first.findElement(By.css('[data-testid="install-button"]')).click();
    await waitFor(() => exists(driver, '[data-testid="content-job"]'), { timeout: 20_000, message: 'the install progress in the dialog' });
    assert.match(await innerText(driver, await driver.findElement(By.css('[data-testid="content-job"]'))), /Quick Lamps/);
    assert.equal(await exists(driver, '.activity-panel'), false, 'the activity panel opened over the dialog');
    const closeFree = await driver.executeScript(`
      const close = document.querySelector('[aria-label="Close content manager"]');
      const r = close.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[aria-label="Close content manager"]') === close;
    `);
    assert.equal(closeFree, true, 'the close button is covered');
    await screenshot(driver, 'content-installing');
    await waitFor(async () => (await innerText(driver, await driver.findElement(By.css('[data-testid="installed-count"]')))).trim() === '2', {
      timeout: 30_000,
      message: 'two installed items',
    });
    assert.deepEqual(readdirSync(mods).sort(), ['lamplib1-lib-1.jar', 'qlamps01-ql-1.jar']);
    assert.equal(await exists(driver, '.activity-panel'), false, 'the activity panel opened over the dialog after the job');

    // Installed view.
    await driver.findElement(By.css('[data-testid="view-installed"]')).click();
    await waitFor(async () => (await count(driver, '[data-testid="installed-card"]')) === 2, { message: 'installed cards' });
    await driver.sleep(600);
    await screenshot(driver, 'content-installed');
    const card = async (id) => driver.findElement(By.css(`[data-testid="installed-card"][data-id="${id}"]`));

    // Off and on again.
    await (await card('modrinth:qlamps01:ql-1')).findElement(By.css('[data-testid="toggle-button"]')).click();
    await waitFor(async () => (await (await card('modrinth:qlamps01:ql-1')).getAttribute('data-enabled')) === 'false', { message: 'switched off' });
    assert.ok(existsSync(join(disabled, 'qlamps01-ql-1.jar')));
    await driver.sleep(600);
    await screenshot(driver, 'content-off');
    await (await card('modrinth:qlamps01:ql-1')).findElement(By.css('[data-testid="toggle-button"]')).click();
    await waitFor(async () => (await (await card('modrinth:qlamps01:ql-1')).getAttribute('data-enabled')) === 'true', { message: 'switched on' });
    assert.ok(existsSync(join(mods, 'qlamps01-ql-1.jar')));

    // Remove the library: asked first.
    await (await card('modrinth:lamplib1:lib-1')).findElement(By.css('[data-testid="remove-button"]')).click();
    await waitFor(() => exists(driver, '[data-testid="confirm-dialog"]'), { message: 'the remove question' });
    await driver.findElement(By.css('[data-testid="confirm-yes"]')).click();
    await waitFor(async () => (await count(driver, '[data-testid="installed-card"]')) === 1, { message: 'the removed card gone' });
    assert.ok(!existsSync(join(mods, 'lamplib1-lib-1.jar')));

    // Update all: the newer build replaces the installed one.
    store.publish('qlamps01', 'ql-2', 'Quick Lamps 2.0', '2024-06-01T00:00:00Z', []);
    await driver.findElement(By.css('[data-testid="update-installed"]')).click();
    await waitFor(() => existsSync(join(mods, 'qlamps01-ql-2.jar')) && !existsSync(join(mods, 'qlamps01-ql-1.jar')), {
      timeout: 30_000,
      message: 'the updated jar',
    });
    await waitFor(async () => /v\.ql-2/.test(await innerText(driver, await driver.findElement(By.css('[data-testid="installed-card"]')))), {
      timeout: 10_000,
      message: 'the updated card',
    });
    await driver.sleep(600);
    await screenshot(driver, 'content-updated');
    assert.deepEqual(await pageErrors(driver), []);
  });
});
