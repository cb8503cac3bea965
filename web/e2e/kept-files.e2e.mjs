// End-to-end: the profile list lost its closing brace, so it shows no
// profile, and the player installs the same version again. The worlds and
// server list in the old folder are kept beside it, and the install's
// notification in the activity center says where.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { oneVersion, startFakeMeta } from './fakeMeta.mjs';
import {
  By,
  exists,
  installFromInstaller,
  makeHome,
  openPage,
  pageErrors,
  profileDir,
  screenshot,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const PANEL = '[aria-label="Install activity and notifications"]';
const LEVEL = 'level.dat of the Base world';

const put = (file, body) => {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, body);
};

describe('installing again over a folder the damaged list forgot', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let meta;

  before(async () => {
    meta = await startFakeMeta({ extra: oneVersion });
    home = makeHome();
    const dir = profileDir(home, '1.20.1');
    put(join(dir, '1.20.1.json'), '{}');
    put(join(dir, 'instance', 'saves', 'Base', 'level.dat'), LEVEL);
    put(join(dir, 'instance', 'servers.dat'), 'servers');
    const listed = {
      versions: [
        {
          id: '1.20.1',
          game_version: '1.20.1',
          loader_id: 'vanilla',
          loader_version: '',
          display_name: '1.20.1',
          installed_at: '1700000000',
          install_dir: dir,
        },
      ],
      active: '1.20.1',
    };
    put(join(home.data, 'minecraft', 'installed_versions.json'), JSON.stringify(listed, null, 2).slice(0, -1));
    launcher = await startLauncher({ home, env: meta.env });
    await sizeWindow(launcher.driver, 1600, 1000);
    await waitForFrame(launcher.driver);
    await openPage(launcher.driver, 'versions', '[data-page="versions"]');
  });

  after(async () => {
    await launcher?.stop();
    await meta?.close();
    home?.cleanup();
  });

  it('keeps the world beside the new profile and says where in the notification', async () => {
    const { driver } = launcher;
    assert.equal(await exists(driver, '.version-card[data-profile-id="1.20.1"]'), false, 'the damaged list shows no profile');
    await installFromInstaller(driver);
    const opened = await waitFor(() => exists(driver, PANEL), { timeout: 2_000 }).then(
      () => true,
      () => false,
    );
    if (!opened) await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
    const note = `${PANEL} .note-row.ok [data-testid="note-message"]`;
    await waitFor(() => exists(driver, note), { timeout: 60_000, message: 'the install notification' });
    const kept = `${profileDir(home, '1.20.1')}.kept`;
    assert.equal(await text(driver, note), `1.20.1 is installed and ready to launch. The files that were already in its folder were kept in ${kept}.`);
    assert.equal(readFileSync(join(kept, 'instance', 'saves', 'Base', 'level.dat'), 'utf8'), LEVEL);
    assert.equal(readFileSync(join(kept, 'instance', 'servers.dat'), 'utf8'), 'servers');
    for (const [w, h] of [
      [1600, 1000],
      [1100, 720],
    ]) {
      await sizeWindow(driver, w, h);
      await driver.sleep(700);
      await screenshot(driver, `install-kept-files-note-${w}x${h}`);
    }
    await waitFor(() => exists(driver, '.version-card[data-profile-id="1.20.1"]'), { timeout: 15_000, message: 'the new profile card' });
    assert.deepEqual(await pageErrors(driver), []);
  });
});
