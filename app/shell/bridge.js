// The page's bridge to the shell, run before the page's own script:
// window.__TESSARINE__ with
//   invoke(command, args) -> Promise of the JSON reply; rejects with a plain
//                            string, the error text;
//   listen(event, handler) -> Promise of an unlisten function; the handler
//                             gets {event, payload}.
// Two transports carry the calls: in the program's window, the web view's
// script message handler "tessarine" (with a reply); elsewhere (the test
// bridge in a browser), a WebSocket to "/__bridge" on the page's own host.
// Events reach the page through __emit(event, payload).
(function () {
  'use strict';
  if (window.__TESSARINE__) return;

  const listeners = new Map();  // event name -> Set of handlers

  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers)) {
      try {
        handler({event, payload: payload === undefined ? null : payload});
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  let send;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.tessarine;
  if (handler) {
    send = (command, args) =>
        handler.postMessage(JSON.stringify({command, args}))
            .then((reply) => (typeof reply === 'string' ? JSON.parse(reply) : null),
                  (e) => Promise.reject(text(e)));
  } else {
    const pending = new Map();
    let opening = null;
    let nextId = 1;
    const connect = () => {
      if (opening) return opening;
      opening = new Promise((resolve, reject) => {
        const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
        const socket = new WebSocket(scheme + location.host + '/__bridge');
        socket.onopen = () => resolve(socket);
        socket.onerror = () => reject('нет связи с приложением');
        socket.onclose = () => {
          opening = null;
          for (const call of pending.values()) call.reject('нет связи с приложением');
          pending.clear();
        };
        socket.onmessage = (m) => {
          let msg;
          try { msg = JSON.parse(m.data); } catch (e) { return; }
          if (typeof msg.event === 'string') {
            emit(msg.event, msg.payload);
            return;
          }
          const call = pending.get(msg.id);
          if (!call) return;
          pending.delete(msg.id);
          if (typeof msg.error === 'string') call.reject(msg.error);
          else call.resolve(msg.ok === undefined ? null : msg.ok);
        };
      });
      opening.catch(() => { opening = null; });
      return opening;
    };
    connect();
    send = (command, args) => connect().then((socket) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, {resolve, reject});
      socket.send(JSON.stringify({id, command, args}));
    }));
  }

  const bridge = Object.freeze({
    invoke(command, args) {
      return send(String(command), args === undefined ? {} : args);
    },
    listen(event, callback) {
      const name = String(event);
      return send('event:listen', {event: name}).then(() => {
        if (!listeners.has(name)) listeners.set(name, new Set());
        const entry = (e) => callback(e);
        listeners.get(name).add(entry);
        return () => {
          const set = listeners.get(name);
          if (set) set.delete(entry);
        };
      });
    },
    __emit: emit,
  });
  Object.defineProperty(window, '__TESSARINE__', {value: bridge, writable: false, configurable: false});
})();
