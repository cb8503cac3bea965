// Starts the real launcher under WebKitWebDriver with a private data folder
// and gives the tests a selenium session on its window.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statfsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pngjs from 'pngjs';
import { Builder, By, until } from 'selenium-webdriver';

export { By, until };

const here = dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = join(here, 'artifacts');
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

export function launcherBinary() {
  const binary = process.env.VELMORA_BINARY;
  if (!binary) throw new Error('VELMORA_BINARY must name the launcher program to test');
  return binary;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A TCP port that accepts connections (the probe then says "online").
export function openPort() {
  return new Promise((resolve) => {
    const server = createServer((socket) => socket.destroy());
    server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, close: () => server.close() }));
  });
}

function childPids(pid) {
  const pids = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const list = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (list) pids.push(...list.split(/\s+/).map(Number));
    }
  } catch {
    // the process has gone
  }
  return pids;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    const state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0];
    return state !== 'Z';
  } catch {
    return false;
  }
}

// Gives a process 5 s to end by itself, then asks it to.
async function endProcess(pid) {
  const deadline = Date.now() + 5000;
  while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
}

async function waitForDriver(port, child) {
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// A private data folder: XDG_DATA_HOME/com.velmora.client.
export function makeHome({ installedVersions } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  const data = join(root, 'data', 'com.velmora.client');
  mkdirSync(join(data, 'minecraft'), { recursive: true });
  if (installedVersions) writeFileSync(join(data, 'minecraft', 'installed_versions.json'), JSON.stringify(installedVersions, null, 2));
  return {
    root,
    data,
    xdgData: join(root, 'data'),
    cleanup: () => {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
      } catch {
        // a process that is still ending may hold a file open; the folder is temporary
      }
    },
  };
}

// A stand-in for the desktop opener: the launcher's "open in browser" lands
// in a file the test reads.
export function fakeOpener(home) {
  const bin = join(home.root, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = join(home.root, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  return {
    path: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    opened: () => {
      try {
        return readFileSync(log, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}

// `capabilities` adds to the session's, e.g. pageLoadStrategy 'none' to watch
// the page from its first moments.
// `binary` and `browserName` start another WebKitGTK program instead (the
// benchmarks' bare reference window).
export async function startLauncher({
  env = {},
  home,
  capabilities = {},
  binary = launcherBinary(),
  browserName = process.env.VELMORA_BROWSER_NAME ?? 'Velmora Client',
}) {
  const port = await freePort();
  const childEnv = {
    ...process.env,
    HOME: home.root,
    XDG_DATA_HOME: home.xdgData,
    XDG_CONFIG_HOME: join(home.root, 'config'),
    XDG_CACHE_HOME: join(home.root, 'cache'),
    ...env,
  };
  // An undefined value unsets what the benchmark's own environment holds.
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  const driverProcess = spawn(DRIVER, [`--port=${port}`], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverErr = '';
  driverProcess.stderr.on('data', (chunk) => {
    driverErr += chunk;
  });
  await waitForDriver(port, driverProcess);
  let driver;
  try {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName,
        'webkitgtk:browserOptions': { binary, args: ['--automation'] },
        ...capabilities,
      })
      .build();
  } catch (error) {
    driverProcess.kill('SIGTERM');
    throw new Error(`no session: ${error.message}\n${driverErr}`);
  }
  // The launcher is the driver's child; remember its id so that it can be
  // ended if it outlives the session.
  const launcherPids = childPids(driverProcess.pid);
  const stop = async () => {
    try {
      await driver.quit();
    } catch {
      // the window may already be gone
    }
    if (driverProcess.exitCode === null) driverProcess.kill('SIGTERM');
    for (const pid of launcherPids) await endProcess(pid);
    driverProcess.stderr.destroy();
  };
  return { driver, stop, driverPid: driverProcess.pid };
}

// WebKit answers a screenshot after the window's next paint. A page with
// nothing moving may not paint again, and the screenshot then waits for
// good (seen: released at once by a pointer move). While one is taken, a
// pixel-sized box in a corner changes between two fully transparent
// colours, which repaints it without changing what is drawn.
const REPAINT_WHILE_SHOOTING = `
  let box = document.getElementById('e2e-repaint');
  if (!box) {
    box = document.createElement('div');
    box.id = 'e2e-repaint';
    box.setAttribute('aria-hidden', 'true');
    box.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
    document.documentElement.appendChild(box);
  }
  clearInterval(window.__e2eRepaint);
  let n = 0;
  window.__e2eRepaint = setInterval(() => {
    box.style.backgroundColor = n++ % 2 ? 'rgba(0, 0, 0, 0)' : 'rgba(0, 0, 1, 0)';
  }, 50);`;
const STOP_REPAINTING = `clearInterval(window.__e2eRepaint); document.getElementById('e2e-repaint')?.remove();`;

export async function screenshot(driver, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  let png;
  // A page that cannot run script now is shot as it is.
  const repaint = (script) => driver.executeScript(script).catch(() => {});
  try {
    await repaint(REPAINT_WHILE_SHOOTING);
    png = await driver.takeScreenshot();
    await repaint(STOP_REPAINTING);
  } catch (error) {
    throw new Error(`screenshot ${name}: ${error.name} ${error.message} ${JSON.stringify(error.remoteStacktrace ?? '')}`);
  }
  const file = join(ARTIFACTS, `${name}.png`);
  writeFileSync(file, Buffer.from(png, 'base64'));
  return file;
}

// Records every backend call the page makes from now on (name and
// arguments) in window.__e2eCalls, by wrapping the script message handler
// the bridge posts to. The same wrapper lets a test answer chosen commands
// itself (see answerWith): a backend that fails, answers an odd shape or
// never answers, without changing the program.
export async function recordCalls(driver) {
  return driver.executeScript(`
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
    if (!handler) return false;
    if (window.__e2eCalls) return true;
    window.__e2eCalls = [];
    window.__e2eErrors = [];
    window.__e2eScript = {};
    window.__e2eHeld = [];
    window.addEventListener('error', (e) => window.__e2eErrors.push(String(e.message)));
    window.addEventListener('unhandledrejection', (e) => window.__e2eErrors.push('unhandled rejection: ' + String(e.reason)));
    const post = handler.postMessage.bind(handler);
    try {
      handler.postMessage = (message) => {
        let call = null;
        try { call = JSON.parse(message); window.__e2eCalls.push(call); } catch (_) {}
        const queue = call && window.__e2eScript[call.cmd];
        if (queue && queue.length > 0) {
          const answer = queue.length > 1 ? queue.shift() : queue[0];
          if (answer.hold) {
            window.__e2eHeld.push({ cmd: call.cmd, send: () => post(message) });
            return undefined;
          }
          if (!answer.pass) {
            if (!answer.hang) {
              setTimeout(() => window.__velmoraAnswer(call.id, !('err' in answer), 'err' in answer ? answer.err : JSON.stringify(answer.ok ?? null)), answer.delay ?? 0);
            }
            return undefined;
          }
        }
        return post(message);
      };
    } catch (_) { return false; }
    return handler.postMessage !== post;
  `);
}

// From now on the page's calls of a command get these answers in turn (the
// last one stays): {ok: value}, {err: text}, {hang: true} (no answer at all),
// {hold: true} (reaches the backend only at releaseHeld) or {pass: true}
// (the real backend answers). An empty list hands the command back to the
// backend.
export async function answerWith(driver, cmd, answers) {
  const installed = await recordCalls(driver);
  if (!installed) throw new Error('the bridge calls cannot be intercepted');
  await driver.executeScript('window.__e2eScript[arguments[0]] = arguments[1];', cmd, answers);
}

// Hands the command back to the backend and sends it the calls held so far,
// which the backend answers as things stand now.
export async function releaseHeld(driver, cmd) {
  await driver.executeScript(
    `delete window.__e2eScript[arguments[0]];
     const held = window.__e2eHeld.filter((h) => h.cmd === arguments[0]);
     window.__e2eHeld = window.__e2eHeld.filter((h) => h.cmd !== arguments[0]);
     for (const h of held) h.send();`,
    cmd,
  );
}

export async function recordedCalls(driver, name) {
  const calls = (await driver.executeScript('return window.__e2eCalls || []')) ?? [];
  return calls.filter((c) => !name || c.cmd === name);
}

// Uncaught errors and unhandled rejections seen since recordCalls.
export async function pageErrors(driver) {
  return (await driver.executeScript('return window.__e2eErrors || []')) ?? [];
}

// Calls a backend command from the page and answers {ok} or {err}.
export async function callBackend(driver, name, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__velmora.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err: String(err) }));`,
    name,
    args,
  );
}

export async function waitFor(fn, { timeout = 10_000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${message}${last instanceof Error ? `: ${last.message}` : ''}`);
}

// innerText: WebKit's WebDriver answers an empty text for elements cut
// with an ellipsis.
export const innerText = (driver, element) => driver.executeScript('return arguments[0].innerText', element);
export const text = async (driver, css) => (await innerText(driver, await driver.findElement(By.css(css)))).trim();
export const exists = async (driver, css) => (await driver.findElements(By.css(css))).length > 0;

// Waits until an element's enter animation has finished.
export async function settled(driver, css) {
  await waitFor(
    () =>
      driver.executeScript(
        `const e = document.querySelector(arguments[0]);
         if (!e) return false;
         const t = getComputedStyle(e).transform;
         return (t === 'none' || t === 'matrix(1, 0, 0, 1, 0, 0)') && getComputedStyle(e).opacity === '1';`,
        css,
      ),
    { timeout: 10_000, message: `${css} to settle` },
  );
  await driver.sleep(300);
}

// The start splash covers the window until the update check has concluded.
export async function waitForFrame(driver) {
  await waitFor(() => exists(driver, '.app-frame'), { timeout: 30_000, message: 'the frame' });
  await waitFor(async () => !(await exists(driver, '[data-testid="start-splash"]')), { timeout: 30_000, message: 'the splash to close' });
}

// Sets the window's size where the driver can; elsewhere the window keeps
// its own.
// Waits (briefly) for the page to take the new width and repaint, so that a
// click right after a resize lands on the laid-out page.
export async function sizeWindow(driver, width, height) {
  try {
    await driver.manage().window().setRect({ width, height });
  } catch {
    // the window keeps its own size where the driver cannot set it
    return;
  }
  await waitFor(async () => Math.abs((await driver.executeScript('return window.innerWidth')) - width) < 40, { timeout: 3_000 }).catch(() => {});
  await driver.executeScript('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
}

// Waits until a click at the element's centre reaches the element itself
// (nothing laid over it, nothing still moving into place).
export async function clickable(driver, css) {
  await waitFor(
    () =>
      driver.executeScript(
        `const e = document.querySelector(arguments[0]);
         if (!e) return false;
         e.scrollIntoView({ block: 'center', inline: 'center' });
         const r = e.getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return hit !== null && (hit === e || e.contains(hit));`,
        css,
      ),
    { timeout: 10_000, message: `${css} to take clicks` },
  );
  return driver.findElement(By.css(css));
}

// The page curtain has finished its change of page.
export const curtainIdle = (driver, message = 'the curtain to open') =>
  waitFor(async () => (await driver.findElement(By.css('.curtain')).getAttribute('data-curtain-phase')) === 'idle', { message });

// Goes to a page from the sidebar and waits until `ready` shows behind an
// open curtain.
export async function openPage(driver, nav, ready) {
  await curtainIdle(driver);
  await driver.findElement(By.css(`[data-nav="${nav}"]`)).click();
  await waitFor(() => exists(driver, ready), { timeout: 20_000, message: `the ${nav} page` });
  await curtainIdle(driver);
}

// Opens the content manager from the Versions page's profile card.
export async function openContentManager(driver) {
  await driver.findElement(By.css('.nav-entry[data-nav="versions"]')).click();
  await waitFor(() => exists(driver, '[data-testid="open-content-manager"]'), { timeout: 30_000, message: 'the Mods button' });
  await driver.sleep(800);
  await driver.findElement(By.css('[data-testid="open-content-manager"]')).click();
  await waitFor(() => exists(driver, '[data-testid="content-manager"]'), { message: 'the content manager' });
}

// Answers the authorize page the launcher opened (the nth) as the browser
// would after the player signed in; answers that page's address and the
// launcher's answer to the redirect.
export async function answerAuthorize(opener, { nth = 0, code = 'e2e-code' } = {}) {
  const authorize = new URL(await waitFor(() => opener.opened()[nth], { message: 'the authorize page to be opened' }));
  const redirect = new URL(authorize.searchParams.get('redirect_uri'));
  redirect.searchParams.set('code', code);
  redirect.searchParams.set('state', authorize.searchParams.get('state'));
  return { authorize, callback: await fetch(redirect) };
}

const NOW = Math.floor(Date.now() / 1000);
// Two installed profiles, Fabric 1.20.1 active, planted by the tests.
export const PROFILES = {
  versions: [
    {
      id: 'fabric-1.20.1',
      game_version: '1.20.1',
      loader_id: 'fabric',
      loader_version: '0.16.10',
      display_name: 'Fabric 1.20.1',
      installed_at: String(NOW - 7200),
      install_dir: '/tmp/velmora-e2e/fabric-1.20.1',
    },
    {
      id: 'vanilla-1.19.4',
      game_version: '1.19.4',
      loader_id: 'vanilla',
      loader_version: '1.19.4',
      display_name: 'Vanilla 1.19.4',
      installed_at: String(NOW - 3 * 86400),
      install_dir: '/tmp/velmora-e2e/vanilla-1.19.4',
    },
  ],
  active: 'fabric-1.20.1',
};

// For the start-up benchmarks: `measure(driver)` once in each of `runs`
// fresh launches (offline, each with a data folder of its own); answers the
// figures in order and their median.
export async function measureLaunches(runs, measure) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const home = makeHome();
    const { driver, stop } = await startLauncher({ home, env: { VELMORA_PROBE_TARGETS: '127.0.0.1:1' } });
    try {
      times.push(await measure(driver));
    } finally {
      await stop();
      home.cleanup();
    }
  }
  times.sort((a, b) => a - b);
  return { times, median: times[Math.floor((times.length - 1) / 2)] };
}

// A profile's folder in the launcher's versions folder, the one place the
// launcher writes options.txt and content into.
export const profileDir = (home, id) => join(home.data, 'minecraft', 'versions', id);

// Writes PROFILES (those of `ids` where given) as the home's installed
// profiles, each installed at `installedAt` in its folder of the versions
// folder.
export function plantProfiles(home, { ids = PROFILES.versions.map((v) => v.id), installedAt }) {
  const versions = PROFILES.versions
    .filter((v) => ids.includes(v.id))
    .map((v) => {
      mkdirSync(join(profileDir(home, v.id), 'instance'), { recursive: true });
      return { ...v, installed_at: installedAt, install_dir: profileDir(home, v.id) };
    });
  writeFileSync(join(home.data, 'minecraft', 'installed_versions.json'), JSON.stringify({ versions, active: PROFILES.active }, null, 2));
}

// A button by its visible words; any element by its accessible name.
export const button = (driver, label) => driver.findElement(By.xpath(`//button[normalize-space()='${label}']`));
export const byLabel = (driver, label) => driver.findElement(By.css(`[aria-label="${label}"]`));

// The backend's own text of a failure inside `scope`: kept out of sight
// behind "Details" until the player opens it (asserted), then read.
export async function failureDetails(driver, scope = '') {
  const details = await driver.findElement(By.css(`${scope} [data-testid="failure-details"]`.trim()));
  const hidden = await driver.executeScript(
    'const d = arguments[0]; return !d.open && d.innerText.trim() === "Details" && !d.querySelector("[data-testid=failure-detail]").checkVisibility();',
    details,
  );
  assert.equal(hidden, true, `the raw text in ${scope || 'the page'} shows before Details is opened`);
  assert.equal((await innerText(driver, await details.findElement(By.css('summary')))).trim(), 'Details');
  await details.findElement(By.css('summary')).click();
  await waitFor(() => driver.executeScript('return arguments[0].open', details), { message: 'Details to open' });
  return (await innerText(driver, await details.findElement(By.css('[data-testid="failure-detail"]')))).trim();
}

// The Settings page's status or error line reads `expected`.
export async function waitForMessage(driver, expected) {
  const shown = async () => ((await exists(driver, '[data-testid="settings-message"]')) ? await text(driver, '[data-testid="settings-message"]') : '');
  await waitFor(async () => (await shown()) === expected, { timeout: 15_000, message: `the message "${expected}"` }).catch(async (e) => {
    throw new Error(`${e.message}; shown: "${await shown()}"`);
  });
}

// Screenshots at the window sizes a player uses (`sizes`); the page must
// neither cut anything off nor stay busy.
export async function shots(
  driver,
  name,
  sizes = [
    [1100, 720],
    [1280, 720],
    [1600, 1000],
  ],
) {
  for (const [w, h] of sizes) {
    await driver.manage().window().setRect({ width: w, height: h });
    await waitFor(async () => Math.abs((await driver.executeScript('return window.innerWidth')) - w) < 40, { message: `the window at ${w}x${h}` });
    // Under Xvfb the web view repaints a while after a resize; an earlier
    // capture shows half of the old layout.
    await driver.executeScript('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    await driver.sleep(1500);
    await screenshot(driver, `${name}-${w}x${h}`);
    // Nothing on the page is wider than the page itself.
    const overflow = await driver.executeScript(
      `const page = document.querySelector('[role="dialog"]') || document.querySelector('[data-page]');
       if (!page) return 'no page';
       if (page.getBoundingClientRect().right > window.innerWidth + 1) return 'the page is wider than the window';
       const limit = page.getBoundingClientRect().right + 1;
       const wide = [...page.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > limit && e.getClientRects().length);
       return wide.length ? wide.slice(0, 3).map((e) => e.className || e.tagName).join(', ') : '';`,
    );
    assert.equal(overflow, '', `nothing sticks out of ${name} at ${w}x${h}`);
  }
  await driver.manage().window().setRect({ width: 1280, height: 800 });
}

// A PNG of the given size; `colourAt(x, y)` gives each pixel as [r, g, b, a]
// (by default one translucent grey).
export function pngImage(width, height, colourAt = () => [0x80, 0x80, 0x80, 0x80]) {
  const image = new pngjs.PNG({ width, height });
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) image.data.set(colourAt(x, y), (y * width + x) * 4);
  }
  return pngjs.PNG.sync.write(image);
}

// The pixels of a PNG file (a screenshot): {width, height, data} in RGBA.
export const readPng = (file) => pngjs.PNG.sync.read(readFileSync(file));

// The benchmarks' bare WebKitGTK window, built beside the launcher.
export const bareWindowBinary = () => join(dirname(launcherBinary()), 'velmora_bare_window');

// Starts a bare window session (the same driver, a fresh data folder).
export async function startBareWindow(home) {
  return startLauncher({ home, binary: bareWindowBinary(), browserName: 'Bare Window' });
}

// A launchable world (fake servers, an installed profile whose game is the
// stand-in game writing a log line every `tickMs`) planted in the home's
// data folder by the helper program built beside the launcher. Answers the
// environment the launcher needs and `stop`.
export async function startLaunchWorld(home, { tickMs = 1000, account = false } = {}) {
  const program = join(dirname(launcherBinary()), 'velmora_launch_world');
  const args = [home.data, String(tickMs), ...(account ? ['--account'] : [])];
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const env = {};
  await new Promise((resolve, reject) => {
    let buffer = '';
    child.on('exit', (code) => reject(new Error(`the launch world ended with ${code}`)));
    child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        if (line === 'ready') return resolve();
        const eq = line.indexOf('=');
        if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
        else if (line) env[line] = undefined;
      }
    });
  });
  child.removeAllListeners('exit');
  return {
    env,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.on('exit', resolve);
        child.stdin.end();
      }),
  };
}

// A small file system of its own for full-disk tests: mounts a tmpfs of
// `bytes` on `folder` (needs root, as CI runs); the reason when it cannot.
export function mountSmallDisk(folder, bytes) {
  mkdirSync(folder, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes},mode=0755`, 'tmpfs', folder], { stdio: 'pipe' });
    return null;
  } catch (error) {
    return `cannot mount a small file system here: ${String(error.stderr || error.message).trim()}`;
  }
}

// Takes the free space of the disk holding `folder`, all but `leave` bytes.
export function fillDisk(folder, leave = 0) {
  // A test that failed before freeing it leaves the last filler behind.
  rmSync(join(folder, '.filler'), { force: true });
  const { bavail, bsize } = statfsSync(folder);
  execFileSync('fallocate', ['-l', String(bavail * bsize - leave), join(folder, '.filler')]);
}

// Installs vanilla from the version installer dialog of the Versions page,
// up to the dialog closing.
export async function installFromInstaller(driver) {
  await driver.findElement(By.css('[data-testid="open-installer"]')).click();
  await waitFor(() => exists(driver, '.loader-option[data-loader="vanilla"]'), { timeout: 30_000, message: 'the loaders' });
  await driver.findElement(By.css('.loader-option[data-loader="vanilla"]')).click();
  await waitFor(async () => (await text(driver, '[data-testid="installer-status"]')) === 'Ready to install.', {
    timeout: 15_000,
    message: 'Ready to install.',
  });
  await driver.findElement(By.css('[data-testid="install-button"]')).click();
  await waitFor(async () => !(await exists(driver, '[data-testid="installer-dialog"]')), { timeout: 15_000, message: 'the installer to close' });
}
