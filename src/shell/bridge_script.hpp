// The script the window shell injects into its own pages before they run:
// window.__velmora (invoke, listen, window controls) over two script message
// handlers, the drag-region behaviour of the page's title bar, and the
// notification permission request answered as decided.
#pragma once

namespace velmora::shell {

// Answers come back as window.__velmoraAnswer(id, ok, text): ok = true with
// the result's JSON text, ok = false with the error text. Backend events
// arrive as window.__velmoraEvent(name, payloadJsonText).
inline constexpr const char kBridgeScript[] = R"JS((() => {
  if (window.__velmora) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const post = (handler, message) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      window.webkit.messageHandlers[handler].postMessage(JSON.stringify({ id, ...message }));
    } catch (error) {
      pending.delete(id);
      reject(String(error && error.message ? error.message : error));
    }
  });

  Object.defineProperty(window, '__velmoraAnswer', {
    value: (id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) { call.reject(text); return; }
      let value;
      try { value = JSON.parse(text); } catch (error) { call.reject('invalid answer: ' + error); return; }
      call.resolve(value);
    },
  });

  Object.defineProperty(window, '__velmoraEvent', {
    value: (event, payloadText) => {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      let payload = null;
      try { payload = JSON.parse(payloadText); } catch (_) { return; }
      for (const handler of [...set]) {
        try { handler(payload); } catch (error) { console.error(error); }
      }
    },
  });

  const windowOp = (op, args) => post('velmoraWindow', { op, args: args || {} });

  const bridge = {
    invoke(name, args) {
      return post('velmora', { cmd: String(name), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    window: {
      minimize: () => windowOp('minimize'),
      maximize: () => windowOp('maximize'),
      unmaximize: () => windowOp('unmaximize'),
      toggleMaximize: () => windowOp('toggle-maximize'),
      close: () => windowOp('close'),
      startDragging: () => windowOp('start-dragging'),
      isMaximized: () => windowOp('is-maximized'),
      isMinimized: () => windowOp('is-minimized'),
      isFocused: () => windowOp('is-focused'),
      isVisible: () => windowOp('is-visible'),
      isFullscreen: () => windowOp('is-fullscreen'),
      isDecorated: () => windowOp('is-decorated'),
      isResizable: () => windowOp('is-resizable'),
      isMaximizable: () => windowOp('is-maximizable'),
      isMinimizable: () => windowOp('is-minimizable'),
      isClosable: () => windowOp('is-closable'),
      isEnabled: () => windowOp('is-enabled'),
      isAlwaysOnTop: () => windowOp('is-always-on-top'),
      title: () => windowOp('title'),
      innerSize: () => windowOp('inner-size'),
      outerSize: () => windowOp('outer-size'),
      innerPosition: () => windowOp('inner-position'),
      outerPosition: () => windowOp('outer-position'),
      scaleFactor: () => windowOp('scale-factor'),
      theme: () => windowOp('theme'),
      currentMonitor: () => windowOp('current-monitor'),
      primaryMonitor: () => windowOp('primary-monitor'),
      availableMonitors: () => windowOp('available-monitors'),
      monitorFromPoint: (x, y) => windowOp('monitor-from-point', { x, y }),
      cursorPosition: () => windowOp('cursor-position'),
      getAllWindows: () => windowOp('get-all-windows'),
      request: (op, args) => windowOp(String(op), args),
    },
  };
  Object.freeze(bridge.window);
  Object.defineProperty(window, '__velmora', { value: Object.freeze(bridge) });

  // A left press on an element marked as drag region moves the window; a
  // double click there toggles maximize. data-velmora-drag-region="false"
  // on an inner element (a button group) takes it out of the region.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-velmora-drag-region]');
    if (!region || region.getAttribute('data-velmora-drag-region') === 'false') return;
    event.preventDefault();
    const op = event.detail === 2 ? 'internal-toggle-maximize' : 'start-dragging';
    windowOp(op).catch(() => {});
  });

  // The window decides the notification permission of its own pages before
  // they run (granted). WebKit still answers a request made without a recent
  // click with "denied", whatever was decided, so the same page got either
  // answer depending on when it asked. A decided permission is the answer;
  // only an undecided one is asked for.
  const Notice = window.Notification;
  if (Notice && typeof Notice.requestPermission === 'function') {
    const ask = Notice.requestPermission.bind(Notice);
    Notice.requestPermission = function (callback) {
      const decided = Notice.permission;
      const answer = decided === 'default' ? ask() : Promise.resolve(decided);
      if (typeof callback === 'function') answer.then(callback);
      return answer;
    };
  }
})();
)JS";

}  // namespace velmora::shell
