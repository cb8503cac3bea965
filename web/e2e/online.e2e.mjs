// End-to-end: the start splash against a real update host, and rich presence
// reaching a Discord client socket, in the real launcher window.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { cpSync, mkdirSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, callBackend, launcherBinary, makeHome, openPort, screenshot, startLauncher, waitFor } from './harness.mjs';

// A minisign key made here, and prehashed signatures in minisign's file form.
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = randomBytes(8);
  return {
    publicKey: Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64'),
    sign(content) {
      const hash = createHash('blake2b512').update(content).digest();
      const signature = sign(null, hash, privateKey);
      const trusted = 'timestamp:1700000000';
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
      return [
        'untrusted comment: signature from minisign secret key',
        Buffer.concat([Buffer.from('ED'), id, signature]).toString('base64'),
        `trusted comment: ${trusted}`,
        global.toString('base64'),
        '',
      ].join('\n');
    },
  };
}

// The update host: the manifest offers `version`; the package is sent in
// slow pieces (about 7 s) so that the splash, polling every 0.5 to 1.8 s,
// shows the download.
// The manifest is held back until the test releases it, so that the page
// is up before the check can conclude.
function startUpdateHost({ version, signed, served }) {
  const key = minisignKey();
  let release;
  const released = new Promise((r) => {
    release = r;
  });
  const server = createHttpServer(async (req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/updater.json') {
      await released;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          version,
          notes: 'Faster starts',
          pub_date: '2025-06-01T12:00:00Z',
          platforms: { 'linux-x86_64': { url: `${base}/velmora.pkg`, signature: Buffer.from(key.sign(signed)).toString('base64') } },
        }),
      );
      return;
    }
    if (req.url === '/velmora.pkg') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(served.length) });
      let sent = 0;
      const step = Math.ceil(served.length / 24);
      const drip = () => {
        if (sent >= served.length) return void res.end();
        res.write(served.subarray(sent, sent + step));
        sent += step;
        setTimeout(drip, 300);
      };
      drip();
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        env: { VELMORA_UPDATER_PUBLIC_KEY: key.publicKey, VELMORA_UPDATER_ENDPOINTS: `http://127.0.0.1:${server.address().port}/updater.json` },
        release,
        close: () => {
          release();
          server.closeAllConnections();
          return new Promise((r) => server.close(r));
        },
      }),
    ),
  );
}

// Waits for the splash, then lets the update check go on.
async function releaseWhenSplashShows(driver, host) {
  await waitFor(async () => (await splashTitle(driver)) !== null, { timeout: 30_000, message: 'the splash' });
  host.release();
}

// A stand-in Discord client on its Unix socket: answers the handshake and
// every command and records the frames.
function startFakeDiscord(dir) {
  mkdirSync(dir, { recursive: true });
  const frames = [];
  const frame = (op, json) => {
    const body = Buffer.from(JSON.stringify(json));
    const head = Buffer.alloc(8);
    head.writeUInt32LE(op, 0);
    head.writeUInt32LE(body.length, 4);
    return Buffer.concat([head, body]);
  };
  const server = createNetServer((socket) => {
    let buffer = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (buffer.length >= 8 && buffer.length >= 8 + buffer.readUInt32LE(4)) {
        const op = buffer.readUInt32LE(0);
        const payload = JSON.parse(buffer.subarray(8, 8 + buffer.readUInt32LE(4)).toString());
        buffer = buffer.subarray(8 + buffer.readUInt32LE(4));
        frames.push({ op, payload });
        socket.write(op === 0 ? frame(1, { cmd: 'DISPATCH', evt: 'READY', data: { v: 1 } }) : frame(1, { cmd: payload.cmd, evt: null, nonce: payload.nonce }));
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(join(dir, 'discord-ipc-0'), () => resolve({ frames, close: () => new Promise((r) => server.close(r)) })));
}

const splashTitle = async (driver) => {
  const found = await driver.findElements(By.css('[data-testid="start-splash"] .splash-title'));
  return found.length ? (await found[0].getText()).trim() : null;
};

// Collects every title the splash shows until `until` is seen.
async function splashTitles(driver, until, timeout = 60_000) {
  const seen = [];
  await waitFor(
    async () => {
      const title = await splashTitle(driver);
      if (title && seen[seen.length - 1] !== title) seen.push(title);
      const bytes = await driver.findElements(By.css('.splash-bytes span'));
      // "12.3 KB / 63.5 KB" while a download runs.
      if (bytes.length && (await bytes[0].getText()).includes(' / ')) seen.push('bytes shown');
      return title === until;
    },
    { timeout, interval: 50, message: `the splash to show ${until} (saw ${seen.join(', ')})` },
  );
  return seen;
}

// A program folder of the launcher's own (the program, its window module and
// the phone page), as an install has it: the launcher never replaces a build
// folder, so an update is tried only from such a folder.
function programFolder(home) {
  const built = dirname(launcherBinary());
  const folder = join(home.root, 'velmora-install');
  mkdirSync(folder, { recursive: true });
  for (const item of ['velmora', 'libvelmora_window.so', 'controller-ui']) cpSync(join(built, item), join(folder, item), { recursive: true });
  return join(folder, 'velmora');
}

describe('start splash against the update host', { timeout: 300_000 }, () => {
  it('shows the download and then refuses a package whose signature does not verify', async () => {
    const probe = await openPort();
    const signed = Buffer.from('#!/bin/sh\necho the real update\n'.repeat(2000));
    const host = await startUpdateHost({ version: '9.0.0', signed, served: Buffer.concat([signed, Buffer.from('tampered')]) });
    const home = makeHome();
    const launcher = await startLauncher({
      home,
      binary: programFolder(home),
      env: { ...host.env, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` },
    });
    try {
      const { driver } = launcher;
      await releaseWhenSplashShows(driver, host);
      const seen = await splashTitles(driver, 'Update Failed');
      assert.ok(seen.includes('Downloading Update'), `the download was shown (saw ${seen.join(', ')})`);
      assert.ok(seen.includes('bytes shown'), `the received bytes were shown (saw ${seen.join(', ')})`);
      assert.equal(await driver.findElement(By.css('.splash-subtitle')).getText(), 'The update package signature is invalid.');
      await screenshot(driver, 'splash-update-refused');
      const status = await callBackend(driver, 'get_app_update_status');
      assert.equal(status.ok.phase, 'error');
      assert.equal(status.ok.step, 'Startup update failed');
      // Nothing was installed: the launcher keeps running and the player goes on.
      await driver.findElement(By.xpath("//button[contains(., 'Skip')]")).click();
      await waitFor(async () => (await driver.findElements(By.css('[data-testid="start-splash"]'))).length === 0, { message: 'the splash to close' });
      assert.ok((await driver.findElements(By.css('.app-frame'))).length > 0);
    } finally {
      await launcher.stop();
      await host.close();
      probe.close();
      home.cleanup();
    }
  });

  it('closes on "up to date"', async () => {
    const probe = await openPort();
    const host = await startUpdateHost({ version: '1.6.2', signed: Buffer.from('x'), served: Buffer.from('x') });
    const home = makeHome();
    const launcher = await startLauncher({ home, env: { ...host.env, VELMORA_PROBE_TARGETS: `127.0.0.1:${probe.port}` } });
    try {
      const { driver } = launcher;
      await releaseWhenSplashShows(driver, host);
      await splashTitles(driver, 'Ready to Launch');
      assert.equal(await driver.findElement(By.css('.splash-subtitle')).getText(), "You're running the latest version.");
      await waitFor(async () => (await driver.findElements(By.css('[data-testid="start-splash"]'))).length === 0, { message: 'the splash to close' });
      assert.equal((await callBackend(driver, 'get_app_update_status')).ok.phase, 'up_to_date');
    } finally {
      await launcher.stop();
      await host.close();
      probe.close();
      home.cleanup();
    }
  });
});

describe('rich presence from the window', { timeout: 120_000 }, () => {
  let launcher;
  let home;
  let discord;
  let runDir;

  before(async () => {
    home = makeHome();
    runDir = join(home.root, 'run');
    discord = await startFakeDiscord(runDir);
    launcher = await startLauncher({ home, env: { XDG_RUNTIME_DIR: runDir, TMPDIR: runDir, VELMORA_DISCORD_CLIENT_ID: '424242' } });
  });

  after(async () => {
    await launcher?.stop();
    await discord?.close();
    rmSync(runDir, { recursive: true, force: true });
    home?.cleanup();
  });

  it('shows the launcher activity in Discord and reports the connection to the page', async () => {
    const { driver } = launcher;
    await waitFor(() => discord.frames.some((f) => f.payload.cmd === 'SET_ACTIVITY'), { timeout: 30_000, message: 'the first activity' });
    assert.deepEqual(discord.frames[0], { op: 0, payload: { v: 1, client_id: '424242' } });
    assert.equal(discord.frames[1].payload.cmd, 'SUBSCRIBE');
    const activity = discord.frames.find((f) => f.payload.cmd === 'SET_ACTIVITY').payload.args.activity;
    assert.equal(activity.details, 'In the launcher');
    assert.equal(activity.state, 'Choosing a profile');
    const status = await callBackend(driver, 'get_discord_rpc_status');
    assert.deepEqual(status.ok, { enabled: true, configured: true, connected: true, notify_when_unavailable: true });
    // Turning rich presence off in the settings clears the activity.
    const settings = (await callBackend(driver, 'get_launcher_settings')).ok;
    await callBackend(driver, 'update_launcher_settings', { nextSettings: { ...settings, discord_rpc_enabled: false } });
    await waitFor(() => discord.frames.some((f) => f.payload.cmd === 'SET_ACTIVITY' && f.payload.args.activity === null), { message: 'the clear' });
    assert.equal((await callBackend(driver, 'get_discord_rpc_status')).ok.connected, false);
  });
});
