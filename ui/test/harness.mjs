// Shared fixture of the page's browser tests: a static server for the page's
// files on 127.0.0.1, Debian's Chromium driven by playwright-core, a scripted
// bridge that records every call, and condition waits with deadlines.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

export const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const SHOTS_DIR = path.join(UI_DIR, "test", "screenshots");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
};
const FILES = new Set(["/index.html", "/style.css", "/app.js", "/logo.svg"]);

// Serves the page's four files; "/" is the page. Resolves with its origin.
export function startServer() {
  const server = http.createServer((req, res) => {
    let p = new URL(req.url, "http://127.0.0.1").pathname;
    if (p === "/") p = "/index.html";
    if (p === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    if (!FILES.has(p)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(p)], "cache-control": "no-store" });
    res.end(fs.readFileSync(path.join(UI_DIR, p.slice(1))));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: [
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
  });
}

// The status of an idle program with ready models and nothing configured.
export const IDLE = Object.freeze({
  recording: false,
  busy: null,
  title: null,
  started_ms: null,
  warnings: [],
  mic_denied: false,
  last_error: null,
  hints: [],
  models: { state: "ready", percent: 100, step: "Модели готовы", error: null },
  base_url: "",
  logged_in: false,
  account: null,
  login_pending: false,
  offline: false,
  transcribing: false,
  needs_login: false,
  asr_ready: true,
});

export const SETTINGS = Object.freeze({
  base_url: "",
  account_name: "",
  client_id: null,
  mic_device: "",
  auto_detect: "",
});

// Replies of the scripted bridge by command: {value}, {error} or {hold: true}
// (the call waits until the test releases it).
export function defaultReplies() {
  return {
    get_status: { value: IDLE },
    list_sessions: { value: [] },
    get_settings: { value: SETTINGS },
    list_input_devices: { value: [] },
  };
}

// Runs in the page before its own script: the bridge object with scripted
// replies. Every call is recorded in window.__test.calls.
function installBridge(initial) {
  const replies = Object.assign({}, initial);
  const calls = [];
  const pending = [];
  const listeners = {};
  window.__test = {
    calls,
    pending,
    listeners,
    set(cmd, reply) {
      replies[cmd] = reply;
    },
    emit(event) {
      for (const h of listeners[event] || []) h({ event, payload: null });
    },
    release(cmd, reply) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error("no pending " + cmd);
      const p = pending.splice(i, 1)[0];
      if ("error" in reply) p.reject(reply.error);
      else p.resolve(reply.value);
    },
  };
  window.__TESSARINE__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const r = replies[cmd];
      if (r === undefined) return Promise.reject("unknown command " + cmd);
      if (r.hold) return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
      if ("error" in r) return Promise.reject(r.error);
      return Promise.resolve(JSON.parse(JSON.stringify(r.value)));
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

export const T0 = new Date("2026-03-05T06:07:00Z").getTime(); // 09:07 in Moscow

// Registers the test file's hooks: one browser and, unless `serve` is false,
// one static server for the page, shared by the file's tests and closed
// after them; nothing starts when `skip` is set. The returned object's
// `browser` and `origin` are set once the hooks have run; `open(opts)` is
// openPage on them.
export function useBrowser({ serve = true, skip = false } = {}) {
  const env = {
    browser: null,
    server: null,
    get origin() {
      return this.server.origin;
    },
    open(opts) {
      return openPage(this.browser, this.server.origin, opts);
    },
  };
  before(async () => {
    if (skip) return;
    if (serve) env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.server) env.server.close();
  });
  return env;
}

// Opens `url` in a new 520×720 context (Russian locale, Moscow time) with
// `init(arg)` run before the page's own script and a paused page clock at
// `time`, in a hidden window when `hidden` is set; the Tester collects the
// page's errors.
export async function loadPage(browser, url, { colorScheme = "light", time = T0, init, arg, hidden = false } = {}) {
  const context = await browser.newContext({
    viewport: { width: 520, height: 720 },
    locale: "ru-RU",
    timezoneId: "Europe/Moscow",
    colorScheme,
  });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (init) await page.addInitScript(init, arg);
  // A page in a hidden window, as the program's is at its start.
  if (hidden) {
    await page.addInitScript(() => {
      Object.defineProperty(document, "hidden", { value: true, configurable: true });
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    });
  }
  // The installed clock runs until it is paused; starting it a minute early
  // leaves room for that.
  await page.clock.install({ time: time - 60000 });
  await page.clock.pauseAt(time);
  await page.goto(url);
  return new Tester(page, context, errors);
}

// Opens the page with the scripted bridge and a paused page clock at `time`.
// Resolves once the start has asked for the first status and the settings.
export async function openPage(browser, origin, opts = {}) {
  const replies = Object.assign(defaultReplies(), opts.replies || {});
  const t = await loadPage(browser, origin + "/index.html", {
    colorScheme: opts.colorScheme || "light",
    time: opts.time ?? T0,
    init: installBridge,
    arg: replies,
    hidden: opts.hidden === true,
  });
  if (opts.waitStart !== false) {
    await t.until(() => window.__test.calls.some((c) => c.cmd === "get_settings"), "the start");
  }
  return t;
}

export class Tester {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  close() {
    return this.context.close();
  }

  // Waits (10 s at most) until fn, run in the page, gives a truthy value.
  async until(fn, what, arg) {
    const deadline = Date.now() + 10000;
    let last;
    for (;;) {
      last = await this.page.evaluate(fn, arg);
      if (last) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 15));
    }
  }

  // Waits until probe(page) equals want (deep), or fails showing the last
  // value once `limitMs` has passed.
  async expectEq(probe, want, what, limitMs = 10000) {
    const deadline = Date.now() + limitMs;
    let last;
    for (;;) {
      last = await probe();
      try {
        assert.deepEqual(last, want);
        return;
      } catch (e) {
        if (Date.now() > deadline) {
          assert.deepEqual(last, want, what);
        }
      }
      await new Promise((r) => setTimeout(r, 15));
    }
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  async expectText(id, want) {
    await this.expectEq(() => this.text(id), want, `text of #${id}`);
  }

  hidden(id) {
    return this.page.evaluate((i) => document.getElementById(i).hidden, id);
  }

  async expectHidden(id, want) {
    await this.expectEq(() => this.hidden(id), want, `hidden of #${id}`);
  }

  // The banner as {hidden, cls, text, actions}.
  bannerState() {
    return this.page.evaluate(() => {
      const b = document.getElementById("banner");
      const t = b.querySelector(".banner-text");
      return {
        hidden: b.hidden,
        cls: b.className,
        text: t ? t.textContent : "",
        actions: [...b.querySelectorAll(".banner-actions button")].map((x) => x.textContent),
      };
    });
  }

  async expectBanner(want) {
    await this.expectEq(() => this.bannerState(), want, "the banner");
  }

  // Waits until the banner shows the error `text` without actions.
  async expectErrorBanner(text) {
    await this.expectBanner({ hidden: false, cls: "banner error", text, actions: [] });
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__test.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  count(cmd) {
    return this.page.evaluate((c) => window.__test.calls.filter((x) => x.cmd === c).length, cmd);
  }

  set(cmd, reply) {
    return this.page.evaluate(([c, r]) => window.__test.set(c, r), [cmd, reply]);
  }

  release(cmd, reply) {
    return this.page.evaluate(([c, r]) => window.__test.release(c, r), [cmd, reply]);
  }

  emit(event) {
    return this.page.evaluate((e) => window.__test.emit(e), event);
  }

  // Sets replies, then lets the page refresh through "state-changed" and
  // waits until that refresh has asked for the session list.
  async refreshWith(statusValue, sessions) {
    if (statusValue !== undefined) await this.set("get_status", { value: statusValue });
    if (sessions !== undefined) await this.set("list_sessions", { value: sessions });
    const before = await this.count("list_sessions");
    await this.emit("state-changed");
    await this.until((n) => window.__test.calls.filter((x) => x.cmd === "list_sessions").length > n, "a refresh", before);
    await this.settle();
  }

  // Shows or hides the page as the window's show and hide do in the web
  // view: document.hidden and visibilityState change, then
  // "visibilitychange" fires. Resolves with what `after`, run in the page
  // right after the event, gives.
  setVisible(visible, after = () => null) {
    return this.page.evaluate(
      ([v, fn]) => {
        Object.defineProperty(document, "hidden", { value: !v, configurable: true });
        Object.defineProperty(document, "visibilityState", { value: v ? "visible" : "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
        return (0, eval)("(" + fn + ")")();
      },
      [visible, after.toString()],
    );
  }

  // Lets every promise chain that is already under way finish.
  async settle() {
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
    await this.page.evaluate(() => Promise.resolve());
  }
}
