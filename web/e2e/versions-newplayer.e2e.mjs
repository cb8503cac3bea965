// End-to-end: Home, the Versions page and the installer as a new player
// meets them: Mojang answering 503, a catalog read that fails once, a
// loader site that does not answer, a long pack name at the minimum size;
// screenshots of each page at 1600 x 1000 and 1100 x 720.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  answerWith,
  By,
  exists,
  failureDetails,
  makeHome,
  openPage,
  pageErrors,
  PROFILES,
  recordCalls,
  recordedCalls,
  screenshot,
  settled,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const LONG_NAME = 'Cozy Valley [1.20.1 Fabric] Farming, Cooking & Decorations Expanded Edition';
const MANIFEST = '/mc/game/version_manifest_v2.json';

describe('versions and Home, a new player', { timeout: 400_000 }, () => {
  let launcher;
  let home;
  let meta;

  before(async () => {
    meta = await startFakeMeta();
    // Mojang is down from the start.
    meta.fail(MANIFEST, 503);
    const pack = { ...PROFILES.versions[0], id: 'cozy-valley', display_name: LONG_NAME };
    home = makeHome({ installedVersions: { versions: [pack, ...PROFILES.versions], active: PROFILES.active } });
    launcher = await startLauncher({ home, env: meta.env });
    await sizeWindow(launcher.driver, 1600, 1000);
    await waitForFrame(launcher.driver);
    assert.equal(await recordCalls(launcher.driver), true);
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('shows Home whole at both sizes: the banner and its console opener, the active profile, PLAY and its status line', async () => {
    const { driver } = launcher;
    await waitFor(async () => (await text(driver, '.profile-title')) === '1.20.1', { message: 'the active profile on Home' });
    for (const [w, h] of [
      [1600, 1000],
      [1100, 720],
    ]) {
      await sizeWindow(driver, w, h);
      await waitFor(async () => (await driver.executeScript('return [innerWidth, innerHeight]')).join('x') === `${w}x${h}`, {
        message: `the ${w} x ${h} window`,
      });
      await settled(driver, '.page-holder');
      const seen = await driver.executeScript(`
        const box = (css) => {
          const e = document.querySelector(css);
          if (!e) return null;
          const r = e.getBoundingClientRect();
          return { top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right) };
        };
        const main = document.querySelector('main.content');
        return {
          boxes: {
            banner: box('[data-testid="hero-banner"]'),
            opener: box('[aria-label="Open launch console"]'),
            status: box('.play-status-top'),
            profile: box('.profile-card'),
            play: box('[data-testid="play-button"]'),
            line: box('[data-testid="play-line"]'),
          },
          wide: Math.max(document.documentElement.scrollWidth, main.scrollWidth) - main.getBoundingClientRect().right,
          nav: [...document.querySelectorAll('.nav-entry')].map((e) => e.innerText.trim().toUpperCase() + (e.getAttribute('aria-current') === 'page' ? ' (current)' : '')),
        };`);
      const at = `at ${w} x ${h}: ${JSON.stringify(seen)}`;
      for (const [name, b] of Object.entries(seen.boxes)) {
        assert.ok(b, `${name} is missing ${at}`);
        assert.ok(b.top >= 0 && b.left >= 0 && b.bottom <= h && b.right <= w, `${name} is cut by the window ${at}`);
      }
      assert.ok(seen.boxes.banner.bottom <= seen.boxes.status.top, `the banner runs into the play panel ${at}`);
      assert.ok(seen.wide <= 0, `the page is wider than the window ${at}`);
      assert.deepEqual(seen.nav, ['HOME (current)', 'VERSIONS', 'BEDROCK']);
      assert.equal(await text(driver, '.hero-title'), 'Velmora Client');
      assert.equal(await text(driver, '.play-status-top'), 'STATUS: IDLE');
      assert.equal(await text(driver, '[data-testid="play-button"] .play-title'), 'PLAY');
      assert.equal(await driver.findElement(By.css('[data-testid="play-button"]')).isEnabled(), true);
      assert.equal(await text(driver, '.profile-title'), '1.20.1');
      assert.equal(await text(driver, '[data-testid="play-line"]'), 'Fabric 1.20.1');
      await screenshot(driver, `home-${w}x${h}`);
    }
    await sizeWindow(driver, 1600, 1000);
    assert.deepEqual(await pageErrors(driver), []);
  });

  it('shows the catalog failure in words with Retry, and Retry reads the catalog again', async () => {
    const { driver } = launcher;
    await openPage(driver, 'versions', '[data-page="versions"]');
    await waitFor(() => exists(driver, '[data-testid="catalog-failure"]'), { timeout: 30_000, message: 'the catalog failure' });
    assert.equal(
      await text(driver, '[data-testid="catalog-failure"] [data-testid="failure-text"]'),
      'Could not load the Minecraft versions (server error 503).',
    );
    assert.match(await failureDetails(driver, '[data-testid="catalog-failure"]'), /HTTP status server error \(503/);
    await driver.sleep(500);
    await screenshot(driver, 'versions-catalog-503');
    meta.fail(MANIFEST, null);
    await driver.findElement(By.css('[data-testid="catalog-failure"] [data-testid="failure-retry"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="catalog-failure"]')), { timeout: 30_000, message: 'the failure to clear' });
    await waitFor(async () => (await text(driver, '.catalog-facts')).includes('1.20.1'), { timeout: 30_000, message: 'the latest release' });
  });

  it('keeps reading the catalog after a failed read instead of waiting for good', async () => {
    const { driver } = launcher;
    // Leave and come back so that the page starts again: its first read says
    // "loading", the next one fails, then the backend answers.
    await openPage(driver, 'home', '[data-testid="play-panel"]');
    await answerWith(driver, 'get_version_catalog_overview', [
      { ok: { overview: null, loading: true, error: null } },
      { err: 'The launcher did not answer in time.' },
      { pass: true },
    ]);
    await openPage(driver, 'versions', '[data-page="versions"]');
    await driver.findElement(By.css('[data-testid="open-installer"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-dialog"]'), { message: 'the installer' });
    await waitFor(async () => (await text(driver, '.catalog-facts')).includes('1.20.1'), { timeout: 40_000, message: 'the catalog after the failed read' });
    await waitFor(
      async () =>
        (await exists(driver, '[data-testid="installer-status"]')) && (await text(driver, '[data-testid="installer-status"]')) !== 'Getting things ready...',
      {
        timeout: 30_000,
        message: 'the installer to be ready',
      },
    );
    await answerWith(driver, 'get_version_catalog_overview', []);
  });

  it('says the loader site did not answer instead of "no builds", with Retry', async () => {
    const { driver } = launcher;
    await waitFor(async () => (await driver.findElements(By.css('.loader-option[data-loader="fabric"]'))).length > 0, {
      timeout: 30_000,
      message: 'the loaders',
    });
    await answerWith(driver, 'get_loader_versions', [
      { err: 'error sending request for url (https://meta.fabricmc.net/v2/versions/loader/1.20.1): Connection refused' },
      { pass: true },
    ]);
    await driver.findElement(By.css('.loader-option[data-loader="vanilla"]')).click();
    await driver.findElement(By.css('.loader-option[data-loader="fabric"]')).click();
    await waitFor(() => exists(driver, '[data-testid="installer-detail"]'), { timeout: 15_000, message: 'the build list failure' });
    assert.equal(
      await text(driver, '[data-testid="installer-detail"] [data-testid="failure-text"]'),
      'Fabric did not answer. Check your connection and try again.',
    );
    const dialog = await text(driver, '[data-testid="installer-dialog"]');
    assert.doesNotMatch(dialog, /No Fabric builds/);
    assert.doesNotMatch(dialog, /Getting things ready/);
    await settled(driver, '[data-testid="installer-dialog"]');
    await screenshot(driver, 'installer-builds-failed');
    const asked = (await recordedCalls(driver, 'get_loader_versions')).length;
    await driver.findElement(By.css('[data-testid="installer-detail"] [data-testid="failure-retry"]')).click();
    // Retry asks again; the backend's answer replaces the failure.
    await waitFor(async () => (await recordedCalls(driver, 'get_loader_versions')).length > asked, { message: 'the list asked again' });
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"] [data-testid="failure-text"]')), {
      timeout: 15_000,
      message: 'the failure to give way after Retry',
    });
    await answerWith(driver, 'get_loader_versions', []);
    for (const [w, h] of [
      [1600, 1000],
      [1100, 720],
    ]) {
      await sizeWindow(driver, w, h);
      await driver.sleep(600);
      await screenshot(driver, `installer-${w}x${h}`);
    }
    await driver.findElement(By.css('.installer-head [aria-label="Close installer"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')), { message: 'the installer to close' });
  });

  it('gives a long pack name its room at the minimum size, and the whole name on hover', async () => {
    const { driver } = launcher;
    await sizeWindow(driver, 1100, 720);
    await driver.sleep(600);
    const title = await driver.findElement(By.css('.version-card[data-profile-id="cozy-valley"] h3'));
    assert.equal(await title.getAttribute('title'), LONG_NAME);
    const shown = await driver.executeScript(
      `const e = arguments[0]; const lh = parseFloat(getComputedStyle(e).lineHeight);
       return { lines: Math.round(e.clientHeight / lh), whole: e.scrollHeight <= e.clientHeight + 1 };`,
      title,
    );
    assert.ok(shown.lines === 2 || shown.whole, `the name takes ${shown.lines} line(s), whole: ${shown.whole}`);
    await screenshot(driver, 'versions-1100x720');
    await sizeWindow(driver, 1600, 1000);
    await driver.sleep(600);
    await screenshot(driver, 'versions-1600x1000');
    assert.deepEqual(await pageErrors(driver), []);
  });
});
