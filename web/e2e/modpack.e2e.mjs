// End-to-end: a Modrinth modpack picked in the content manager of the real
// window becomes a new profile card on the Versions page. One local server
// stands in for Mojang, Fabric and Modrinth with its file host.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { jar, zip } from './fakeContent.mjs';
import {
  By,
  exists,
  innerText,
  fillDisk,
  makeHome,
  mountSmallDisk,
  openContentManager,
  pageErrors,
  plantProfiles,
  screenshot,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';

const sha1 = (b) => createHash('sha1').update(b).digest('hex');
const sha512 = (b) => createHash('sha512').update(b).digest('hex');

// `smallFiles`: that many small config files in the pack's overrides.
function startFakeWorld({ smallFiles = 0 } = {}) {
  const files = new Map();
  let base = '';
  const client = Buffer.from('client jar '.repeat(2000));
  const routes = () => ({
    '/mc/game/version_manifest_v2.json': {
      latest: { release: '1.20.1', snapshot: '1.20.1' },
      versions: [{ id: '1.20.1', type: 'release', url: `${base}/v/1.20.1.json`, time: 'x', releaseTime: '2023-06-12T13:25:51+00:00' }],
    },
    '/v/1.20.1.json': {
      id: '1.20.1',
      javaVersion: { component: 'java-runtime-gamma', majorVersion: 17 },
      downloads: { client: { sha1: sha1(client), size: client.length, url: `${base}/client.jar` } },
      mainClass: 'net.minecraft.client.main.Main',
      type: 'release',
    },
    '/v2/versions/loader/1.20.1/0.16.10/profile/json': {
      id: 'fabric-loader-0.16.10-1.20.1',
      inheritsFrom: '1.20.1',
      mainClass: 'net.fabricmc.loader.impl.launch.knot.KnotClient',
      libraries: [],
    },
  });
  const mods = [];
  for (let i = 0; i < 3; i++) {
    const bytes = jar(`packmod${i}`);
    files.set(`/files/packmod${i}.jar`, bytes);
    mods.push(bytes);
  }
  const index = () => ({
    formatVersion: 1,
    game: 'minecraft',
    versionId: '1.0.0',
    name: 'Skyline Pack',
    files: mods.map((bytes, i) => ({
      path: `mods/packmod${i}.jar`,
      hashes: { sha1: sha1(bytes), sha512: sha512(bytes) },
      env: { client: 'required', server: 'required' },
      downloads: [`${base}/files/packmod${i}.jar`],
      fileSize: bytes.length,
    })),
    dependencies: { minecraft: '1.20.1', 'fabric-loader': '0.16.10' },
  });
  let pack;
  const hit = {
    slug: 'skyline-pack',
    title: 'Skyline Pack',
    description: 'Islands in the sky, ready to play.',
    categories: ['fabric', 'adventure'],
    client_side: 'required',
    server_side: 'required',
    project_type: 'modpack',
    downloads: 54_321,
    icon_url: null,
    color: 0,
    project_id: 'skyline1',
    author: 'packsmith',
    display_categories: ['adventure'],
    versions: ['1.20.1'],
    follows: 77,
    date_created: '2024-01-01T00:00:00Z',
    date_modified: '2024-06-01T00:00:00Z',
    latest_version: '1.20.1',
    license: 'MIT',
    gallery: [],
  };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (status, body, type = 'application/json') => {
      res.writeHead(status, { 'content-type': type });
      res.end(body);
    };
    const route = routes()[url.pathname];
    if (route) return send(200, JSON.stringify(route));
    if (url.pathname === '/client.jar') return send(200, client, 'application/java-archive');
    if (url.pathname === '/v2/search') return send(200, JSON.stringify({ hits: [hit], offset: 0, limit: 48, total_hits: 1 }));
    if (url.pathname === '/v2/project/skyline1/version') {
      return send(
        200,
        JSON.stringify([
          {
            id: 'sky-1',
            project_id: 'skyline1',
            name: 'Skyline Pack 1.0',
            version_number: '1.0.0',
            date_published: '2024-06-01T00:00:00Z',
            version_type: 'release',
            featured: true,
            game_versions: ['1.20.1'],
            loaders: ['fabric'],
            dependencies: [],
            files: [{ url: `${base}/packs/skyline.mrpack`, filename: 'skyline.mrpack', primary: true, hashes: { sha1: sha1(pack) } }],
          },
        ]),
      );
    }
    // The pack comes slowly, so the install is seen running.
    if (url.pathname === '/packs/skyline.mrpack') return setTimeout(() => send(200, pack, 'application/x-modrinth-modpack+zip'), 1200);
    const file = files.get(url.pathname);
    if (file) return send(200, file, 'application/java-archive');
    send(404, '{"error":"not_found"}');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      base = `http://127.0.0.1:${port}`;
      const small = {};
      for (let i = 0; i < smallFiles; i++) small[`overrides/config/small/f${i}.toml`] = `value = ${i}${' '.repeat(200)}`;
      pack = zip({
        'modrinth.index.json': JSON.stringify(index()),
        'overrides/config/skyline.txt': 'from overrides',
        'client-overrides/config/skyline.txt': 'from client overrides',
        ...small,
      });
      resolve({
        env: {
          VELMORA_MOJANG_META_URL: base,
          VELMORA_FABRIC_META_URL: base,
          VELMORA_LIBRARIES_URL: base,
          VELMORA_RESOURCES_URL: base,
          VELMORA_MODRINTH_API_URL: `${base}/v2`,
          VELMORA_CURSEFORGE_API_KEY: '',
          VELMORA_PROBE_TARGETS: `127.0.0.1:${port}`,
        },
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

// Opens the content manager on modpacks and finds the Skyline Pack's card.
async function findSkyline(driver) {
  await openContentManager(driver);
  // The type list sits at the foot of the dialog's side bar: bring it into
  // view once the dialog has settled.
  await driver.sleep(600);
  const modpacks = await driver.findElement(By.css('[data-testid="type-modpack"]'));
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', modpacks);
  await driver.sleep(300);
  await modpacks.click();
  await waitFor(async () => (await driver.findElements(By.css('[data-testid="result-card"][data-project="skyline1"]'))).length === 1, {
    timeout: 30_000,
    message: 'the modpack in the results',
  });
  // The card may first render with the previous type's button: wait for
  // the modpack one rather than reading the first frame.
  await waitFor(
    async () =>
      /Skyline Pack[\s\S]*Install modpack/.test(
        await innerText(driver, await driver.findElement(By.css('[data-testid="result-card"][data-project="skyline1"]'))),
      ),
    { timeout: 15_000, message: 'the modpack card with its install button' },
  );
  const card = await driver.findElement(By.css('[data-testid="result-card"][data-project="skyline1"]'));
  assert.match(await innerText(driver, card), /Skyline Pack[\s\S]*Install modpack/);
  await driver.sleep(400);
  return card;
}

describe('modpack install, in the window', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let world;

  before(async () => {
    world = await startFakeWorld();
    home = makeHome();
    plantProfiles(home, { ids: ['fabric-1.20.1'], installedAt: String(Math.floor(Date.now() / 1000) - 60) });
    launcher = await startLauncher({ home, env: world.env });
    await sizeWindow(launcher.driver, 1280, 720);
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await world?.close();
    home?.cleanup();
  });

  it('picks a modpack and sees its new profile card', async () => {
    const { driver } = launcher;
    const card = await findSkyline(driver);
    await screenshot(driver, 'modpack-search');

    await card.findElement(By.css('[data-testid="install-button"]')).click();
    // Its progress shows in the dialog; the activity center stays out of the dialog's way.
    await waitFor(() => exists(driver, '[data-testid="content-job"]'), { timeout: 20_000, message: 'the pack install in the dialog' });
    assert.equal(await exists(driver, '.activity-panel'), false);
    await waitFor(async () => /Installing/.test(await innerText(driver, card)), { timeout: 10_000, message: 'the Installing button' });
    await driver.sleep(500);
    await screenshot(driver, 'modpack-installing');
    // A finished pack closes the dialog and its profile card appears.
    await waitFor(() => exists(driver, '.version-card[data-profile-id="modpack-skyline1-sky-1"]'), {
      timeout: 90_000,
      message: 'the modpack profile card',
    });
    await waitFor(async () => !(await exists(driver, '[data-testid="content-manager"]')), { timeout: 10_000, message: 'the dialog to close' });
    if (await exists(driver, '.activity-panel')) await driver.findElement(By.css('[aria-label="Open install activity center"]')).click();
    // Let the card's entrance animation finish before the picture.
    await driver.sleep(2000);
    const profile = await driver.findElement(By.css('.version-card[data-profile-id="modpack-skyline1-sky-1"]'));
    const text = await innerText(driver, profile);
    assert.match(text, /Skyline Pack \[1\.20\.1 Fabric\]/);
    assert.match(text, /In use/i);
    assert.match(text, /Loader fabric 0\.16\.10/);
    await screenshot(driver, 'modpack-profile-card');

    const instance = join(home.data, 'minecraft', 'versions', 'modpack-skyline1-sky-1', 'instance');
    for (let i = 0; i < 3; i++) assert.ok(existsSync(join(instance, 'mods', `packmod${i}.jar`)));
    assert.equal(readFileSync(join(instance, 'config', 'skyline.txt'), 'utf8'), 'from client overrides');
    assert.ok(existsSync(join(instance, 'modpacks', 'skyline.mrpack')));
    assert.ok(existsSync(join(home.data, 'minecraft', 'versions', 'modpack-skyline1-sky-1', 'modpack-meta.json')));
    assert.deepEqual(await pageErrors(driver), []);
  });
});

// A pack of many small files on a data folder whose disk is nearly full:
// their bytes would fit, the blocks they take do not. The player reads the
// launcher's words for the full disk in the dialog; no profile is made.
describe('modpack install on a full disk, in the window', { timeout: 300_000 }, () => {
  let launcher;
  let home;
  let world;
  let disk = null;

  before(async () => {
    world = await startFakeWorld({ smallFiles: 300 });
    home = makeHome();
    plantProfiles(home, { ids: ['fabric-1.20.1'], installedAt: String(Math.floor(Date.now() / 1000) - 60) });
    // The pack's work space on a small file system of its own (needs root, as CI runs).
    const folder = join(home.data, 'tmp');
    mkdirSync(folder, { recursive: true });
    if (mountSmallDisk(folder, 4 * 1024 * 1024) === null) disk = folder;
    else return;
    launcher = await startLauncher({ home, env: world.env });
    await sizeWindow(launcher.driver, 1280, 720);
    await waitForFrame(launcher.driver);
  });

  after(async () => {
    await launcher?.stop();
    await world?.close();
    if (disk) execFileSync('umount', ['-l', disk]);
    home?.cleanup();
  });

  it('says the disk is full and makes no profile', async (t) => {
    if (!disk) return t.skip('cannot mount a small file system here');
    const { driver } = launcher;
    const card = await findSkyline(driver);
    fillDisk(disk, 512 * 1024);
    await card.findElement(By.css('[data-testid="install-button"]')).click();
    await waitFor(() => exists(driver, '[data-testid="content-error"]'), { timeout: 60_000, message: 'the failure in the dialog' });
    const shown = await text(driver, '[data-testid="content-error"]');
    assert.ok(shown.includes(`The disk holding ${home.data} is full: free some space and try again.`), shown);
    await driver.sleep(400);
    await screenshot(driver, 'modpack-full-disk');
    assert.equal(await exists(driver, '.version-card[data-profile-id="modpack-skyline1-sky-1"]'), false);
    assert.equal(existsSync(join(home.data, 'minecraft', 'versions', 'modpack-skyline1-sky-1')), false);
    assert.deepEqual(
      readdirSync(disk).filter((name) => name !== '.filler'),
      [],
    );
    assert.deepEqual(await pageErrors(driver), []);
  });
});
