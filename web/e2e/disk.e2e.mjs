// End-to-end: a full disk in the real window. The data folder and the
// Downloads folder live on a small tmpfs that the test mounts (as root, as
// CI runs) and fills; a settings save and a profile export then show the
// page's own text with the launcher's words for the full disk beneath it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  By,
  byLabel,
  curtainIdle,
  exists,
  fillDisk,
  makeHome,
  mountSmallDisk,
  screenshot,
  settled,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
  waitForMessage,
} from './harness.mjs';

const FULL = / is full: free some space and try again\.$/;

describe('launcher window on a full disk', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let disk;
  let skip = null;

  before(async () => {
    home = makeHome();
    disk = join(home.root, 'disk');
    skip = mountSmallDisk(disk, 16 * 1024 * 1024);
    if (skip) return;
    const data = join(disk, 'com.velmora.client');
    const installDir = join(data, 'minecraft', 'versions', 'survival');
    mkdirSync(join(installDir, 'instance', 'saves', 'Home Base'), { recursive: true });
    writeFileSync(join(installDir, 'instance', 'options.txt'), 'fov:0.25\n');
    writeFileSync(join(installDir, 'instance', 'saves', 'Home Base', 'level.dat'), Buffer.alloc(256 * 1024, 7));
    writeFileSync(
      join(data, 'minecraft', 'installed_versions.json'),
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
    mkdirSync(join(disk, 'Downloads'), { recursive: true });
    launcher = await startLauncher({
      home,
      env: { XDG_DATA_HOME: disk, XDG_DOWNLOAD_DIR: join(disk, 'Downloads'), VELMORA_PROBE_TARGETS: '127.0.0.1:9' },
    });
    await launcher.driver.manage().window().setRect({ width: 1280, height: 720 });
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    if (!skip && disk) {
      try {
        execFileSync('umount', ['-l', disk], { stdio: 'pipe' });
      } catch {
        // already gone
      }
    }
    home?.cleanup();
  });

  it('a profile export shows its text and, beneath it, the full disk named, leaving nothing', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = launcher;
    await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
    await waitFor(() => exists(driver, '.version-card[data-profile-id="survival"]'), { message: 'the profile card' });
    await curtainIdle(driver);
    await settled(driver, '.version-card[data-profile-id="survival"]');
    fillDisk(disk);
    const card = await driver.findElement(By.css('.version-card[data-profile-id="survival"]'));
    await card.findElement(By.css('[aria-label="Export version"]')).click();
    await waitFor(() => exists(driver, '[data-testid="page-error"]'), { timeout: 20_000, message: 'the export error' });
    assert.equal(await text(driver, '[data-testid="page-error"]'), 'Could not export this profile.');
    const detail = await text(driver, '[data-testid="page-error-detail"]');
    assert.ok(detail.startsWith(`The disk holding ${join(disk, 'Downloads')}`), detail);
    assert.match(detail, FULL);
    // The half-made copy is gone with its space.
    const exports = join(disk, 'Downloads', 'Velmora Profiles');
    assert.deepEqual(existsSync(exports) ? readdirSync(exports) : [], []);
    await settled(driver, '.page-error');
    await screenshot(driver, 'disk-full-profile-export');
    unlinkSync(join(disk, '.filler'));
  });

  it('a settings save shows its text and, beneath it, the full disk named', async (t) => {
    if (skip) return t.skip(skip);
    const { driver } = launcher;
    await byLabel(driver, 'Open settings').click();
    await waitFor(() => exists(driver, '[data-page="settings"]'), { message: 'the Settings page' });
    await curtainIdle(driver);
    await waitFor(async () => !(await exists(driver, '[data-testid="settings-progress"]')), { message: 'the page to finish loading' });
    await driver.findElement(By.css('[data-tab="general"]')).click();
    const toggle = '[data-testid="toggle-fullscreen"]';
    await waitFor(() => exists(driver, toggle), { message: 'the settings' });
    fillDisk(disk);
    await driver.findElement(By.css(toggle)).click();
    await waitFor(() => byLabel(driver, 'Save changes').isEnabled(), { message: 'Save to be enabled' });
    await byLabel(driver, 'Save changes').click();
    await waitForMessage(driver, 'Could not save launcher settings.');
    const detail = await text(driver, '[data-testid="settings-message-detail"]');
    assert.equal(detail, `The disk holding ${join(disk, 'com.velmora.client')} is full: free some space and try again.`);
    await settled(driver, '.settings-message.error');
    await screenshot(driver, 'disk-full-settings-save');
    unlinkSync(join(disk, '.filler'));
  });
});
