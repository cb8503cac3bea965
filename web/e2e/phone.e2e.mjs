// End-to-end: the phone controller without the internet link, the phone page
// held upright, and the desktop notification of the Discord notice.
//
// The same-network address is that of a network interface. So that the test
// knows it and sends nothing beyond this machine, the file runs itself again
// inside a network namespace of its own (root and iproute2, as on the test
// machines), with the loopback and one private address on a tap device.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  By,
  exists,
  freePort,
  launcherBinary,
  makeHome,
  openPort,
  screenshot,
  settled,
  sizeWindow,
  startLauncher,
  text,
  waitFor,
  waitForFrame,
} from './harness.mjs';
import WebSocket from 'ws';

const here = fileURLToPath(import.meta.url);
const LAN_IP = '192.168.77.5';
const INSIDE = process.env.VELMORA_E2E_NETNS === '1';

if (!INSIDE) {
  describe('phone controller and notifications (own network namespace)', { timeout: 600_000 }, () => {
    it('passes inside a network namespace with one private address', async () => {
      const setup = [
        'set -e',
        'ip link set lo up',
        'ip tuntap add dev lan0 mode tap',
        `ip addr add ${LAN_IP}/24 dev lan0`,
        'ip link set lan0 up',
        `exec "${process.execPath}" --test --test-concurrency=1 "${here}"`,
      ].join('\n');
      // A run of its own, not a subtest of this one.
      const { NODE_TEST_CONTEXT: _ignored, ...env } = process.env;
      const child = spawn('unshare', ['--net', 'sh', '-c', setup], {
        env: { ...env, VELMORA_E2E_NETNS: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.on('data', (chunk) => {
        output += chunk;
      });
      child.stderr.on('data', (chunk) => {
        output += chunk;
      });
      const code = await new Promise((resolve) => child.on('close', resolve));
      process.stdout.write(output.replace(/^/gm, '  '));
      assert.equal(code, 0, 'the tests inside the namespace failed');
      assert.match(output, /^# pass [1-9]/m, 'the tests inside the namespace ran');
      assert.match(output, /^# fail 0$/m);
    });
  });
} else {
  // The panel's text and QR code, and the phone page that address answers.
  describe('phone controller without the internet link', { timeout: 240_000 }, () => {
    let launcher;
    let home;
    let online;
    let port;

    before(async () => {
      home = makeHome();
      online = await openPort();
      port = await freePort();
      const env = {
        VELMORA_PROBE_TARGETS: `127.0.0.1:${online.port}`,
        VELMORA_CONTROLLER_PORT: String(port),
        VELMORA_TUNNEL_SHA256: '',
        // The phone page is shown in the launcher's own web view below.
        WEBKIT_FORCE_COMPOSITING_MODE: '1',
      };
      launcher = await startLauncher({ home, env });
      await waitForFrame(launcher.driver);
    });

    after(async () => {
      await launcher?.stop();
      online?.close();
      home?.cleanup();
    });

    it('offers the same-network address as a QR code and in text', async () => {
      const { driver } = launcher;
      await driver.findElement(By.css('.controller-center > button')).click();
      await waitFor(() => exists(driver, '[data-testid="controller-local"] [aria-label="Controller QR code"] img'), {
        timeout: 15_000,
        message: 'the same-network QR code',
      });
      const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
      const link = await driver.findElement(By.css('[aria-label="Controller QR code"]')).getAttribute('data-link');
      assert.equal(link, `http://${LAN_IP}:${port}/?session=${session}`);
      const panel = await text(driver, '.controller-panel');
      assert.match(panel, /The internet link is not set up in this launcher build\./);
      assert.match(panel, /Scan with a phone on the same Wi-Fi network as this computer/);
      assert.ok(panel.includes(link), `the address in text: ${panel}`);
      assert.doesNotMatch(panel, /No network address found|Preparing secure controller link|Secure/);
      await settled(driver, '.controller-panel');
      await screenshot(driver, 'controller-local-qr');
      await sizeWindow(driver, 1100, 720);
      await driver.sleep(600);
      await screenshot(driver, 'controller-local-qr-1100x720');

      // That address answers the phone page, and its WebSocket takes the phone.
      const page = await fetch(link);
      assert.equal(page.status, 200);
      assert.match(await page.text(), /Velmora controller/);
      const phone = new WebSocket(`ws://${LAN_IP}:${port}/?session=${session}`);
      const first = await new Promise((resolve, reject) => {
        phone.once('message', (data) => resolve(String(data)));
        phone.once('error', reject);
      });
      assert.deepEqual(JSON.parse(first), { type: 'connected', session });
      await waitFor(async () => /Phone connected/.test(await text(driver, '.controller-panel')), { message: 'Phone connected' });
      phone.close();
      await waitFor(() => exists(driver, '[data-testid="controller-local"]'), { message: 'the same-network QR code again' });
    });

    it('keeps every control of the phone page on screen when held upright (412x915)', async () => {
      const { driver } = launcher;
      const session = await driver.executeScript("return localStorage.getItem('velmora-controller-session')");
      await driver.get(`http://127.0.0.1:${port}/?session=${session}`);
      await waitFor(async () => (await text(driver, '#status')) === 'Connected', { timeout: 15_000, message: 'the phone page to connect' });
      // A phone's viewport: the page in a frame of a portrait phone's size,
      // drawn smaller so that the whole frame fits the screenshot.
      await sizeWindow(driver, 1100, 900);
      await driver.executeScript(
        `document.body.innerHTML = '';
         document.documentElement.style.cssText = 'overflow:hidden;background:#222';
         const frame = document.createElement('iframe');
         frame.id = 'phone';
         frame.src = arguments[0];
         frame.style.cssText = 'width:412px;height:915px;border:0;transform:scale(0.9);transform-origin:0 0;position:absolute;left:8px;top:4px';
         document.body.appendChild(frame);`,
        `/?session=${session}`,
      );
      await waitFor(
        () =>
          driver.executeScript(
            "const d = document.getElementById('phone').contentDocument; return !!d && d.getElementById('status')?.textContent === 'Connected';",
          ),
        { timeout: 15_000, message: 'the framed phone page to connect' },
      );
      await driver.sleep(500);
      const outside = await driver.executeScript(`
        const win = document.getElementById('phone').contentWindow;
        const doc = win.document;
        const off = [];
        for (const el of doc.querySelectorAll('button, .stick, input, label')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || r.left < 0 || r.top < 0 || r.right > win.innerWidth + 0.5 || r.bottom > win.innerHeight + 0.5) {
            off.push((el.dataset.button || el.id || el.textContent || el.className).trim() + ' ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
          }
        }
        return { size: [win.innerWidth, win.innerHeight], off };`);
      await screenshot(driver, 'controller-phone-portrait');
      assert.deepEqual(outside.size, [412, 915]);
      assert.deepEqual(outside.off, [], 'controls off screen at 412x915');
    });
  });

  // The Discord notice reaches the desktop's notification service.
  describe('desktop notifications', { timeout: 240_000 }, () => {
    let launcher;
    let home;
    let bus;
    let service;
    const shown = [];

    before(async () => {
      home = makeHome();
      mkdirSync(join(home.root, 'run'), { recursive: true, mode: 0o700 });
      bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
      const address = await new Promise((resolve, reject) => {
        createInterface({ input: bus.stdout }).once('line', resolve);
        bus.once('error', reject);
      });
      const server = join(dirname(launcherBinary()), 'fake_notification_server');
      service = spawn(server, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = createInterface({ input: service.stdout });
      await new Promise((resolve, reject) => {
        lines.on('line', (line) => {
          if (line === 'ready') resolve();
          else shown.push(JSON.parse(line));
        });
        service.once('error', reject);
        service.once('exit', (code) => reject(new Error(`the notification service ended with ${code}`)));
      });
      launcher = await startLauncher({
        home,
        env: {
          DBUS_SESSION_BUS_ADDRESS: address,
          // Discord rich presence configured, no Discord running.
          VELMORA_DISCORD_CLIENT_ID: '1234567890',
          XDG_RUNTIME_DIR: join(home.root, 'run'),
          TMPDIR: join(home.root, 'run'),
          VELMORA_PROBE_TARGETS: '127.0.0.1:1',
        },
      });
      await waitForFrame(launcher.driver);
    });

    after(async () => {
      await launcher?.stop();
      service?.kill('SIGTERM');
      bus?.kill('SIGTERM');
      home?.cleanup();
    });

    it('shows the Discord notice through the notification service and a click opens Settings', async () => {
      const { driver } = launcher;
      const notice = await waitFor(() => shown.find((n) => n.summary === 'Discord Rich Presence is not connected'), {
        timeout: 30_000,
        message: 'the notification at the desktop service',
      });
      assert.equal(notice.body, 'Open Discord, or change Rich Presence privacy from Settings.');
      assert.equal(notice.app_name, 'Velmora Client');
      assert.ok(notice.actions.includes('default'), `a click reaches the page: ${JSON.stringify(notice.actions)}`);
      assert.equal(await driver.executeScript('return Notification.permission'), 'granted');
      assert.equal(await driver.executeScript("return localStorage.getItem('velmora.discordRpcUnavailableNotified')"), 'true');

      service.stdin.write(`click ${notice.id}\n`);
      await waitFor(async () => (await driver.getCurrentUrl()).endsWith('/setting'), { timeout: 15_000, message: 'the Settings page' });
      assert.equal(shown.filter((n) => n.summary === notice.summary).length, 1, 'shown once');
    });
  });
}

// Runs when the namespace cannot be made (not root, no unshare): say so
// rather than pass in silence.
if (!INSIDE && spawnSync('unshare', ['--net', 'true']).status !== 0) {
  throw new Error('these tests need a network namespace of their own (root and unshare)');
}
