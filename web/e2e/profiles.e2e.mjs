// End-to-end: exporting a profile from its card and importing an old
// launcher's folder through the import dialog, in the real window.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startFakeMeta } from './fakeMeta.mjs';
import {
  answerWith,
  By,
  curtainIdle,
  exists,
  fakeOpener,
  innerText,
  makeHome,
  pageErrors,
  recordCalls,
  recordedCalls,
  screenshot,
  settled,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

function write(path, content) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, content);
}

// The WebDriver cannot reach the desktop's folder picker: the picker
// command is answered in the page with this folder, as the shell would
// answer it; every other command goes to the backend as usual (answerWith
// throws where the page's calls cannot be answered).
const answerPickerWith = (driver, folder) => answerWith(driver, 'browse_external_profile_folder', [{ ok: folder }]);

describe('launcher window, profiles in and out', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let meta;
  let opener;
  const clientJar = Buffer.from('client jar bytes '.repeat(64));

  before(async () => {
    // Just enough of Mojang's metadata for a vanilla 1.20.1 install.
    meta = await startFakeMeta({
      extra: (base) => ({
        '/v1/packages/1.20.1.json': {
          type: 'application/json',
          body: JSON.stringify({
            id: '1.20.1',
            type: 'release',
            mainClass: 'net.minecraft.client.main.Main',
            javaVersion: { component: 'java-runtime-gamma', majorVersion: 17 },
            downloads: { client: { url: `${base}/client/1.20.1.jar`, sha1: createHash('sha1').update(clientJar).digest('hex'), size: clientJar.length } },
            libraries: [],
          }),
        },
        '/client/1.20.1.jar': { type: 'application/java-archive', body: clientJar },
      }),
    });
    home = makeHome();
    const installDir = join(home.data, 'minecraft', 'versions', 'survival');
    write(join(installDir, 'instance', 'options.txt'), 'fov:0.25\n');
    write(join(installDir, 'instance', 'saves', 'Home Base', 'level.dat'), 'level');
    writeFileSync(
      join(home.data, 'minecraft', 'installed_versions.json'),
      JSON.stringify(
        {
          versions: [
            {
              id: 'survival',
              game_version: '1.20.1',
              loader_id: 'vanilla',
              loader_version: '1.20.1',
              display_name: 'Survival World',
              installed_at: String(Math.floor(Date.now() / 1000) - 600),
              install_dir: installDir,
            },
          ],
          active: 'survival',
        },
        null,
        2,
      ),
    );
    mkdirSync(join(home.root, 'Downloads'), { recursive: true });
    opener = fakeOpener(home);
    launcher = await startLauncher({ home, env: { ...meta.env, PATH: opener.path, XDG_DOWNLOAD_DIR: join(home.root, 'Downloads') } });
    const { driver } = launcher;
    await driver.manage().window().setRect({ width: 1280, height: 720 });
    await waitForFrame(driver);
    await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
    await waitFor(() => exists(driver, '.version-card[data-profile-id="survival"]'), { message: 'the profile card' });
    await curtainIdle(driver, 'the curtain to open again');
    await settled(driver, '.version-card[data-profile-id="survival"]');
    assert.equal(await recordCalls(driver), true);
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('exports a profile from its card into Downloads and opens the folder', async () => {
    const { driver } = launcher;
    const card = await driver.findElement(By.css('.version-card[data-profile-id="survival"]'));
    await card.findElement(By.css('[aria-label="Export version"]')).click();
    const opened = await waitFor(() => opener.opened().at(0), { timeout: 20_000, message: 'the export folder to be opened' });
    assert.match(opened, new RegExp(`^${join(home.root, 'Downloads', 'Velmora Profiles')}/Survival-World-\\d+$`));
    assert.equal(readFileSync(join(opened, 'options.txt'), 'utf8'), 'fov:0.25\n');
    assert.equal(readFileSync(join(opened, 'saves', 'Home Base', 'level.dat'), 'utf8'), 'level');
    assert.equal(readFileSync(join(opened, 'README.txt')).length, 398);
    const manifest = JSON.parse(readFileSync(join(opened, 'velmora-profile.json'), 'utf8'));
    assert.deepEqual(Object.keys(manifest), [
      'display_name',
      'exported_at',
      'format',
      'format_version',
      'game_version',
      'loader_id',
      'loader_version',
      'notes',
      'profile_id',
    ]);
    assert.equal(manifest.profile_id, 'survival');
    // The button is back and no error banner came up.
    await waitFor(async () => (await card.findElement(By.css('.version-card-actions .icon-btn')).getAttribute('aria-label')) === 'Export version', {
      message: 'the export button to be idle',
    });
    assert.equal(await exists(driver, '[data-testid="page-error"]'), false);
    assert.deepEqual(
      (await recordedCalls(driver, 'export_installed_profile')).map((c) => c.args),
      [{ profileId: 'survival' }],
    );
    // The window says where it went, and opens the folder again on request.
    await waitFor(() => exists(driver, '[data-testid="export-notice"]'), { message: 'the export notice' });
    assert.equal(await text(driver, '[data-testid="export-path"]'), opened);
    assert.match(await text(driver, '[data-testid="export-notice"]'), /Exported Survival World/);
    await driver.sleep(300);
    await screenshot(driver, 'export-notice');
    await driver.findElement(By.css('[data-testid="export-open-folder"]')).click();
    await waitFor(() => opener.opened().length === 2, { message: 'the folder opened again' });
    assert.equal(opener.opened()[1], opened);
    await driver.findElement(By.css('[aria-label="Dismiss export notice"]')).click();
  });

  it('imports a Prism instance through the dialog and shows its card', async () => {
    const { driver } = launcher;
    // A Prism instance: vanilla 1.20.1 from mmc-pack.json, name from instance.cfg.
    const instance = join(home.root, 'PrismLauncher', 'instances', 'My Old Pack');
    write(join(instance, 'instance.cfg'), '[General]\nname=My Old Pack\nIntendedVersion=1.20.1\n');
    write(join(instance, 'mmc-pack.json'), JSON.stringify({ components: [{ uid: 'net.minecraft', version: '1.20.1' }], formatVersion: 1 }));
    write(join(instance, '.minecraft', 'options.txt'), 'lang:fr_fr\n');
    write(join(instance, '.minecraft', 'servers.dat'), 'servers');
    write(join(instance, '.minecraft', 'saves', 'Old World', 'level.dat'), 'old level');
    const empty = join(home.root, 'nothing-here');
    mkdirSync(empty, { recursive: true });

    await driver.findElement(By.css('[data-testid="open-import"]')).click();
    await waitFor(() => exists(driver, '[data-testid="import-dialog"]'), { message: 'the import dialog' });
    await settled(driver, '[data-testid="import-dialog"]');
    assert.equal(await text(driver, '[data-testid="import-path"]'), 'Choose your old Minecraft folder');
    // Its texts name the buttons there are: this one, and the cards' icon-only Export.
    const words = await text(driver, '[data-testid="import-dialog"]');
    assert.match(words, /Click "Choose your old Minecraft folder" and pick it\./);
    assert.match(words, /Export button \(the download arrow\)/);
    assert.doesNotMatch(words, /Browse folder|Export Profile button/);
    assert.equal(await driver.findElement(By.css('[data-testid="import-submit"]')).isEnabled(), false);
    await screenshot(driver, 'import-dialog');

    // A folder without any hint: the backend's own text under the form.
    await answerPickerWith(driver, empty);
    await driver.findElement(By.css('[data-testid="import-path"]')).click();
    await waitFor(async () => (await text(driver, '[data-testid="import-path"]')) === empty, { message: 'the picked path' });
    await driver.findElement(By.css('[data-testid="import-submit"]')).click();
    await waitFor(() => exists(driver, '[data-testid="import-error"]'), { timeout: 20_000, message: 'the import error' });
    assert.equal(
      await text(driver, '[data-testid="import-error"]'),
      'Could not detect the Minecraft version. Export from the old client first, or choose a folder with manifest.json, mmc-pack.json, or instance.cfg.',
    );
    // The submit button is back, enabled, beside the path.
    const submit = await driver.findElement(By.css('[data-testid="import-submit"]'));
    await waitFor(async () => (await submit.isEnabled()) && (await innerText(driver, submit)).trim() === 'Import', { message: 'Import enabled again' });
    await waitFor(async () => (await driver.executeScript('return getComputedStyle(arguments[0]).opacity', submit)) === '1', {
      message: 'the button to fade in',
    });
    await driver.sleep(300);
    assert.equal(await exists(driver, '[data-testid="import-error"]'), true);
    await screenshot(driver, 'import-dialog-error');

    await answerPickerWith(driver, instance);
    await driver.findElement(By.css('[data-testid="import-path"]')).click();
    await waitFor(async () => (await text(driver, '[data-testid="import-path"]')) === instance, { message: 'the picked instance path' });
    await driver.findElement(By.css('[data-testid="import-submit"]')).click();
    await waitFor(() => exists(driver, '[data-testid="import-notice"]'), { timeout: 60_000, message: 'the import notice' });
    assert.equal(await text(driver, '[data-testid="import-notice"]'), 'Imported My Old Pack. You can choose it from your version list.');
    assert.equal(await exists(driver, '[data-testid="import-error"]'), false);
    await screenshot(driver, 'import-dialog-done');

    // The notice survives closing and reopening.
    await driver.findElement(By.css('[data-testid="import-close"]')).click();
    await waitFor(async () => !(await exists(driver, '[data-testid="import-dialog"]')), { message: 'the dialog to close' });
    const card = await waitFor(async () => (await driver.findElements(By.css('.version-card[data-profile-id^="imported-my-old-pack-"]')))[0], {
      message: 'the imported card',
    });
    assert.match(await innerText(driver, card), /My Old Pack/);
    const id = await card.getAttribute('data-profile-id');
    const copied = join(home.data, 'minecraft', 'versions', id, 'instance');
    assert.equal(readFileSync(join(copied, 'options.txt'), 'utf8'), 'lang:fr_fr\n');
    assert.equal(readFileSync(join(copied, 'saves', 'Old World', 'level.dat'), 'utf8'), 'old level');
    assert.equal(readFileSync(join(copied, 'servers.dat'), 'utf8'), 'servers');
    assert.equal(existsSync(join(home.data, 'minecraft', 'import-staging')), false);
    assert.equal(readdirSync(join(home.data, 'minecraft', 'versions')).length, 2);
    await driver.findElement(By.css('[data-testid="open-import"]')).click();
    await waitFor(() => exists(driver, '[data-testid="import-notice"]'), { message: 'the notice after reopening' });
    assert.deepEqual(await pageErrors(driver), []);
  });
});
