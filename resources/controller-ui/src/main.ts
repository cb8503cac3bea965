// The phone page: touch sticks, buttons, gyro aim and a text field, sent to
// the launcher over its WebSocket as controller messages.
import './style.css';
import { HOTBAR_BUTTONS, gyroFromRotation, pingMessage, reconnectDelay, restingPad, sessionFromLocation, socketUrl, stateMessage, stickFromOffset, textMessage } from './pad';

const SEND_SPACING_MS = 33;
const KEEP_ALIVE_MS = 20_000;

const statusEl = document.getElementById('status') as HTMLElement;
const session = sessionFromLocation(location.search);
const pad = restingPad();
let socket: WebSocket | null = null;
let attempt = 0;
let dirty = false;
let lastSent = 0;
let sendTimer: number | undefined;

function setStatus(text: string, live: boolean) {
  statusEl.textContent = text;
  statusEl.classList.toggle('live', live);
}

function sendNow(text: string) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
}

// State goes out at most every 33 ms; the last change is never lost.
function queueState() {
  dirty = true;
  if (sendTimer !== undefined) return;
  const wait = Math.max(0, SEND_SPACING_MS - (performance.now() - lastSent));
  sendTimer = window.setTimeout(() => {
    sendTimer = undefined;
    if (!dirty || !session) return;
    dirty = false;
    lastSent = performance.now();
    sendNow(stateMessage(session, pad, Date.now()));
  }, wait);
}

function connect() {
  if (!session) {
    setStatus("Open this page from the launcher's QR code", false);
    return;
  }
  setStatus('Connecting…', false);
  const ws = new WebSocket(socketUrl(location, session));
  socket = ws;
  ws.onmessage = (event) => {
    try {
      const message = JSON.parse(String(event.data));
      if (message.type === 'connected') {
        attempt = 0;
        setStatus('Connected', true);
        queueState();
      }
    } catch {
      // Not a message of ours.
    }
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    setStatus('Reconnecting…', false);
    window.setTimeout(connect, reconnectDelay(attempt++));
  };
}

// Capture keeps a drag on its control; a pointer the browser no longer
// tracks cannot be captured, which must not stop the press itself.
function capture(el: HTMLElement, pointerId: number) {
  try {
    el.setPointerCapture(pointerId);
  } catch {
    // pointer already gone
  }
}

function bindButton(el: HTMLElement, name: string) {
  const set = (down: boolean) => {
    if (!!pad.buttons[name] === down) return;
    pad.buttons[name] = down;
    el.classList.toggle('down', down);
    queueState();
  };
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    capture(el, e.pointerId);
    set(true);
  });
  for (const end of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(end, () => set(false));
  el.addEventListener('contextmenu', (e) => e.preventDefault());
}

function bindStick(el: HTMLElement, which: 'left' | 'right') {
  const knob = el.querySelector('.knob') as HTMLElement;
  let active: number | null = null;
  const move = (e: PointerEvent) => {
    const box = el.getBoundingClientRect();
    const radius = box.width / 2;
    const stick = stickFromOffset(e.clientX - (box.left + radius), e.clientY - (box.top + radius), radius);
    pad[which] = stick;
    knob.style.transform = `translate(${stick.x * radius * 0.6}px, ${stick.y * radius * 0.6}px)`;
    queueState();
  };
  el.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    active = e.pointerId;
    capture(el, e.pointerId);
    move(e);
  });
  el.addEventListener('pointermove', (e) => {
    if (e.pointerId === active) move(e);
  });
  const release = (e: PointerEvent) => {
    if (e.pointerId !== active) return;
    active = null;
    pad[which] = { x: 0, y: 0 };
    knob.style.transform = '';
    queueState();
  };
  el.addEventListener('pointerup', release);
  el.addEventListener('pointercancel', release);
}

type MotionPermission = { requestPermission?: () => Promise<string> };

function bindGyro(button: HTMLButtonElement) {
  let on = false;
  const onMotion = (e: DeviceMotionEvent) => {
    const rate = e.rotationRate;
    if (!rate) return;
    const angle = screen.orientation?.angle ?? 0;
    // Holding the phone sideways swaps which axis turns and which tilts.
    const sideways = angle === 90 || angle === 270;
    const sign = angle === 270 ? -1 : 1;
    const yaw = sideways ? sign * (rate.beta ?? 0) : (rate.gamma ?? 0);
    const pitch = sideways ? sign * (rate.gamma ?? 0) : (rate.beta ?? 0);
    pad.gyro = gyroFromRotation(yaw, pitch);
    queueState();
  };
  button.addEventListener('click', async () => {
    if (!on) {
      const permission = (DeviceMotionEvent as unknown as MotionPermission).requestPermission;
      if (permission) {
        try {
          if ((await permission()) !== 'granted') return;
        } catch {
          return;
        }
      }
      window.addEventListener('devicemotion', onMotion);
    } else {
      window.removeEventListener('devicemotion', onMotion);
      pad.gyro = { x: 0, y: 0, z: 0 };
      queueState();
    }
    on = !on;
    button.setAttribute('aria-pressed', String(on));
    button.classList.toggle('down', on);
  });
}

const hotbar = document.getElementById('hotbar') as HTMLElement;
HOTBAR_BUTTONS.forEach((name, i) => {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn slot';
  b.dataset.button = name;
  b.textContent = String(i + 1);
  hotbar.appendChild(b);
});
document.querySelectorAll<HTMLElement>('[data-button]').forEach((el) => bindButton(el, el.dataset.button as string));
bindStick(document.getElementById('left-stick') as HTMLElement, 'left');
bindStick(document.getElementById('right-stick') as HTMLElement, 'right');
bindGyro(document.getElementById('gyro') as HTMLButtonElement);

const form = document.getElementById('text-form') as HTMLFormElement;
const input = document.getElementById('text') as HTMLInputElement;
const submit = document.getElementById('submit') as HTMLInputElement;
form.addEventListener('submit', (e) => {
  e.preventDefault();
  if (!session || !input.value) return;
  sendNow(textMessage(session, input.value, submit.checked));
  input.value = '';
});

// Letting go everywhere when the page is hidden keeps no key held in the game.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'hidden') return;
  Object.assign(pad, restingPad());
  queueState();
});

window.setInterval(() => {
  if (session) sendNow(pingMessage(session, Date.now()));
}, KEEP_ALIVE_MS);

connect();
