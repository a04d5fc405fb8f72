// The page against the shell's loopback test bridge: the real command table
// over a real application state in a temporary home, with recording
// stand-ins for the opener, the clipboard and the save dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { promisify } from "node:util";
import { useBrowser, loadPage, T0, UI_DIR, SHOTS_DIR } from "./harness.mjs";

const BRIDGE =
  process.env.TESSARINE_TEST_BRIDGE ||
  path.join(UI_DIR, "..", "build", "test", "testing", "test_bridge", "tessarine_test_bridge");
const skip = !process.env.TESSARINE_TEST_BRIDGE && !fs.existsSync(BRIDGE) ? `no test bridge at ${BRIDGE}` : false;

const ui = useBrowser({ serve: false, skip });

// Starts a bridge in a fresh home with the extra arguments `args`; resolves
// with {origin, home, paths, get(), records(), post(), stop()}.
async function startBridge(args = []) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "tessarine-ui-e2e-"));
  const child = spawn(BRIDGE, ["--home", home, "--exit-with-stdin", ...args], { stdio: ["pipe", "pipe", "pipe"] });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the test bridge printed no address in 20 s")), 20000);
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`the test bridge ended (${code}): ${stderr}`)));
    readline.createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim().replace(/\/$/, ""));
    });
  });
  const get = async (p) => (await fetch(origin + p)).json();
  const post = async (p, body) => {
    const r = await fetch(origin + p, { method: "POST", body: JSON.stringify(body ?? {}) });
    assert.equal(r.status, 200, p);
  };
  return {
    origin,
    home,
    paths: await get("/__test/paths"),
    get,
    records: () => get("/__test/records"),
    post,
    async stop() {
      child.stdin.end();
      const ended = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), 10000))]);
      if (ended === "timeout") {
        child.kill("SIGKILL");
        await exited;
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// Opens the bridge's page with a paused page clock (no 5 s poll unless the
// test moves the clock). Counts the commands the page sends.
async function openPage(bridge) {
  const t = await loadPage(ui.browser, bridge.origin + "/", {
    init: () => {
      window.__sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          window.__sent.push(JSON.parse(data).command);
        } catch (e) {
          // not a call
        }
        return send.call(this, data);
      };
    },
  });
  await t.until(() => window.__sent && window.__sent.includes("list_sessions"), "the first refresh");
  return t;
}

const sent = (t, cmd) => t.page.evaluate((c) => window.__sent.filter((x) => x === c).length, cmd);

// The shell answers commands whose bodies are not wired to the application
// state yet with this text; a test that needs such a command is skipped,
// naming it, until the body is there.
const NOT_WIRED = "команда пока недоступна";

// Skips the test when one of the probes ([command, args], each harmless)
// is not wired yet. Resolves true when the test may go on.
async function wired(tc, t, probes) {
  const missing = await t.page.evaluate(
    async ([list, text]) => {
      const out = [];
      for (const [cmd, args] of list) {
        const got = await window.__TESSARINE__.invoke(cmd, args).then(
          () => null,
          (e) => e,
        );
        if (got === text) out.push(cmd);
      }
      return out;
    },
    [probes, NOT_WIRED],
  );
  if (missing.length === 0) return true;
  tc.skip(`the test bridge does not carry ${missing.join(", ")} yet`);
  return false;
}

test("settings: a refused address, a save that persists, sign-in without an address", { skip }, async (tc) => {
  const bridge = await startBridge();
  let t;
  try {
    t = await openPage(bridge);
    const probes = [
      ["save_settings", { baseUrl: "no-scheme", accountName: "" }],
      ["login", {}],
    ];
    if (!(await wired(tc, t, probes))) return;
    await t.page.click("nav .tab >> text=Настройки");
    await t.expectText("auth-state", "Вход не выполнен");
    await t.page.click("#login");
    await t.expectErrorBanner("Сначала укажите адрес системы в настройках");
    await t.page.fill("#base-url", "erp.example.com");
    await t.page.click("#save");
    await t.expectErrorBanner("Адрес системы должен начинаться с https://");
    await t.page.fill("#base-url", " https://erp.example.com/ ");
    await t.page.fill("#account-name", " Анна ");
    await t.page.selectOption("#auto-detect", "off");
    await t.page.click("#save-detect");
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
    const stored = JSON.parse(fs.readFileSync(path.join(bridge.paths.data_dir, "settings.json"), "utf8"));
    assert.deepEqual([stored.base_url, stored.account_name, stored.auto_detect], ["https://erp.example.com", "Анна", "off"]);
    await t.page.reload();
    await t.until(() => window.__sent && window.__sent.includes("get_settings"), "reload");
    await t.expectEq(
      () => t.page.evaluate(() => ["base-url", "account-name", "auto-detect"].map((i) => document.getElementById(i).value)),
      ["https://erp.example.com", "Анна", "off"],
    );
    // An address set: the welcome card stays away.
    assert.equal(await t.hidden("welcome"), true);
    assert.deepEqual(t.errors, []);
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

// Writes sessions and their parts into the bridge's queue file.
function seed(dataDir) {
  const day = 86400000;
  const q = (s) => "'" + String(s).replaceAll("'", "''") + "'";
  const payload = JSON.stringify({
    segments: [
      { start: 1.5, end: 3, speaker: "me", text: "Начнём с релиза." },
      { start: 4, end: 6, speaker: "remote-1", text: "Согласен." },
    ],
  });
  const sql = `
    CREATE TABLE IF NOT EXISTS sessions (client_uuid TEXT PRIMARY KEY, title TEXT NOT NULL, source TEXT NOT NULL,
      started_at_ms INTEGER NOT NULL, server_id TEXT, closed INTEGER NOT NULL DEFAULT 0,
      finished INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0,
      next_try INTEGER NOT NULL DEFAULT 0, last_error TEXT, speakers TEXT NOT NULL DEFAULT '{}');
    CREATE TABLE IF NOT EXISTS parts (client_uuid TEXT NOT NULL, n INTEGER NOT NULL, payload TEXT NOT NULL,
      sent INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (client_uuid, n));
    INSERT INTO sessions (client_uuid, title, source, started_at_ms, closed, finished, failed, last_error) VALUES
      ('s-done', 'Запись встречи', 'manual', ${T0 - day}, 1, 1, 0, NULL),
      ('s-send', 'Планёрка', 'manual', ${T0 - 2 * day}, 1, 0, 1, ${q("tool call failed: server: 500\ndetails")}),
      ('s-asr', 'Звонок', 'manual', ${T0 - 3 * day}, 1, 0, 1, ${q("распознавание: модель не ответила")}),
      ('s-queued', 'Разбор', 'manual', ${T0 - 4 * day}, 1, 0, 0, NULL);
    INSERT INTO parts (client_uuid, n, payload, sent) VALUES ('s-done', 0, ${q(payload)}, 1);
  `;
  // The bridge's uploader opens the same file as it starts: wait for its
  // lock as every writer of the queue does.
  execFileSync("sqlite3", ["-cmd", ".timeout 20000", path.join(dataDir, "queue.sqlite")], { input: sql });
}

const rowsOf = (t) =>
  t.page.evaluate(() =>
    [...document.querySelectorAll("#sessions li")].map((li) => {
      const b = li.querySelector(".badge");
      return [li.querySelector("div div").textContent, li.querySelector(".meta").textContent, b ? b.className + "|" + b.textContent : null];
    }),
  );

test("seeded sessions: badges, a transcript renamed and persisted, export", { skip }, async (tc) => {
  const bridge = await startBridge();
  let t;
  try {
    seed(bridge.paths.data_dir);
    t = await openPage(bridge);
    const probes = [
      ["list_sessions", {}],
      ["get_transcript", { clientUuid: "none" }],
      ["save_session_labels", { clientUuid: "none", title: "", speakers: {} }],
      ["export_transcript", { clientUuid: "none", startedLabel: "" }],
    ];
    if (!(await wired(tc, t, probes))) return;
    await t.expectEq(() => rowsOf(t), [
      ["Запись встречи", "04.03, 09:07", "badge done|Отправлено"],
      ["Планёрка", "03.03, 09:07", "badge queued|Не отправлено"],
      ["Звонок", "02.03, 09:07 · распознавание: модель не ответила", "badge error|Ошибка"],
      ["Разбор", "01.03, 09:07", null],
    ]);
    assert.equal(await t.hidden("delivery"), false);
    assert.equal(await t.text("delivery-text"), "tool call failed: server: 500");

    await t.page.click("#sessions li >> nth=0");
    await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript");
    assert.equal(await t.page.inputValue("#detail-title"), "");
    await t.page.fill("#detail-title", "Итоги недели");
    await t.page.fill('#detail-speakers input[data-speaker="remote-1"]', "  Ольга ");
    await t.page.click("#detail-back");
    await t.expectEq(async () => (await rowsOf(t))[0][0], "Итоги недели");

    await t.page.click("#sessions li >> nth=0");
    await t.until(() => document.getElementById("detail-title").value === "Итоги недели", "the stored title");
    // The fields keep the typed texts until the transcript is read again.
    await t.expectEq(() => t.page.inputValue('#detail-speakers input[data-speaker="remote-1"]'), "Ольга");
    assert.deepEqual(
      await t.page.evaluate(() => [...document.querySelectorAll("#detail-segments .who")].map((e) => e.textContent)),
      ["00:00:01 · Вы", "00:00:04 · Ольга"],
    );

    const out = path.join(bridge.home, "стенограмма.txt");
    await bridge.post("/__test/save-answer", { path: out });
    await t.page.click("#detail-export");
    await t.expectBanner({ hidden: false, cls: "banner", text: "Стенограмма сохранена: " + out, actions: [] });
    assert.deepEqual(fs.readFileSync(out, "utf8").split("\n").slice(0, 5), [
      "Итоги недели",
      "04.03, 09:07",
      "",
      "[00:00:01] Вы: Начнём с релиза.",
      "[00:00:04] Ольга: Согласен.",
    ]);
    assert.deepEqual((await bridge.records()).save_dialogs, ["Итоги недели.txt"]);
    // A cancelled dialog changes nothing on the page.
    await bridge.post("/__test/save-answer", { path: null });
    await t.page.click("#detail-export");
    await t.expectEq(async () => (await bridge.records()).save_dialogs.length, 2);
    await t.settle();
    assert.equal((await t.bannerState()).text, "Стенограмма сохранена: " + out);
    assert.deepEqual(t.errors, []);
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

test("real status, settings and devices; events; an unknown command; the clipboard", { skip }, async () => {
  const bridge = await startBridge();
  let t;
  try {
    t = await openPage(bridge);
    // No speech models in the bridge's folder.
    await t.expectHidden("models", false);
    assert.equal(await t.text("models-step"), "Модели ещё не загружены.");
    assert.equal(await t.hidden("models-retry"), false);
    // A fresh state: no address, so the welcome card shows.
    await t.expectHidden("welcome", false);
    await t.expectText("auth-state", "Вход не выполнен");
    // The settings as a fresh state reads them, and the microphone list
    // from the real device listing.
    await t.expectEq(
      () =>
        t.page.evaluate(() => {
          const $ = (i) => document.getElementById(i);
          return [$("base-url").value, $("account-name").value, $("auto-detect").value, $("mic-device").value];
        }),
      ["", "", "ask", "auto"],
    );
    const mics = await t.page.evaluate(() => [...document.getElementById("mic-device").options].map((o) => o.value));
    assert.deepEqual(mics.slice(0, 2), ["auto", "builtin"]);

    await t.settle();
    const before = await sent(t, "get_status");
    await bridge.post("/__test/emit");
    await t.until((n) => window.__sent.filter((c) => c === "get_status").length > n, "a refresh after the event", before);

    await t.page.evaluate(() => call("no_such_command"));
    await t.expectErrorBanner("command no_such_command not found");

    await t.page.click("#copy-phrase");
    await t.expectEq(async () => (await bridge.records()).copied, [
      "Коллеги, я веду запись встречи для протокола. Если кто-то возражает, скажите, пожалуйста, сейчас.",
    ]);
    assert.deepEqual(t.errors, []);
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

// The real capture starts and stops on the private sound server; on a busy
// machine that may take most of the core's own start (15 s) and stop limits.
const kCaptureLimitMs = 60000;

test("a recording started and stopped from the page", { skip }, async () => {
  const bridge = await startBridge();
  let t;
  try {
    t = await openPage(bridge);
    // The core's jobs end on their own time: a job's "state-changed" that
    // lands during a refresh is dropped by the page, which then relies on its
    // 5 s poll, so the page clock runs here.
    await t.page.clock.resume();
    await t.page.fill("#title", "  Проверка  ");
    await t.page.click("#toggle");
    await t.expectEq(
      () => t.page.evaluate(() => [document.getElementById("status").textContent, document.getElementById("toggle").textContent]),
      ["Идёт запись", "Остановить"],
      "the recording view",
      kCaptureLimitMs,
    );
    // The core got the title trimmed, and the field shows the core's title.
    assert.equal(await t.page.inputValue("#title"), "Проверка");
    assert.equal(await t.page.evaluate(() => document.getElementById("dot").classList.contains("on")), true);
    await t.page.click("#toggle");
    await t.expectEq(
      () => t.page.evaluate(() => [document.getElementById("status").textContent, document.getElementById("toggle").textContent]),
      ["Не записывается", "Начать запись"],
      "the idle view",
      kCaptureLimitMs,
    );
    assert.equal(await t.page.inputValue("#title"), "", "the end of the recording clears the title");
    // Without speech models the core keeps the audio and says so as its
    // last error, which the banner shows.
    await t.expectEq(async () => (await t.bannerState()).cls, "banner error", "the banner", kCaptureLimitMs);
    assert.match((await t.bannerState()).text, /\S/);
    assert.deepEqual(t.errors, []);
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

test("the log folder opens through the stand-in opener", { skip }, async (tc) => {
  const bridge = await startBridge();
  let t;
  try {
    t = await openPage(bridge);
    await t.page.click("nav .tab >> text=Настройки");
    const n = await sent(t, "get_status");
    await t.page.click("#open-logs");
    await t.until((k) => window.__sent.filter((c) => c === "get_status").length > k, "the refresh", n);
    await t.settle();
    if ((await t.bannerState()).text === NOT_WIRED) {
      tc.skip("the test bridge does not carry open_logs yet");
      return;
    }
    await t.expectEq(async () => (await bridge.records()).opened.length, 1);
    const folder = (await bridge.records()).opened[0];
    assert.ok(folder.startsWith(bridge.home), folder);
    assert.ok(fs.statSync(folder).isDirectory(), folder);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

// The sign-in line against the fake ERP server that the bridge runs over
// https; the bridge's stand-in opener is the user's browser and follows the
// authorization page back to the sign-in's loopback callback.
test("sign-in against the fake ERP server, then sign-out", { skip }, async (tc) => {
  const bridge = await startBridge();
  let t;
  try {
    const started = await fetch(bridge.origin + "/__test/fake-erp", { method: "POST" });
    const startedText = await started.text();
    assert.equal(started.status, 200, startedText);
    const erp = JSON.parse(startedText).base_url;
    assert.match(erp, /^https:\/\/127\.0\.0\.1:\d+$/);
    t = await openPage(bridge);
    if (!(await wired(tc, t, [["login", {}]]))) return;
    const line = () =>
      t.page.evaluate(() => {
        const login = document.getElementById("login");
        return [
          document.getElementById("auth-state").textContent,
          login.textContent,
          login.disabled,
          document.getElementById("logout").disabled,
        ];
      });
    await t.page.click("nav .tab >> text=Настройки");
    await t.expectEq(line, ["Вход не выполнен", "Войти в Кварцель", false, true]);
    await t.page.fill("#base-url", erp);
    await t.page.fill("#account-name", "Иван");
    await t.page.click("#save");
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });

    // The line names the account the tokens carry rather than the saved name.
    await t.page.click("#login");
    await t.expectEq(line, ["Вы вошли как user@example.test", "Войти в Кварцель", false, false]);
    const records = await bridge.records();
    assert.equal(records.opened.length, 1);
    assert.ok(records.opened[0].startsWith(erp + "/authorize?"), records.opened[0]);
    assert.equal(records.browsed.length, 1);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });

    await t.page.click("#logout");
    await t.expectEq(line, ["Вход не выполнен", "Войти в Кварцель", false, true]);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
    assert.deepEqual(t.errors, []);
  } finally {
    if (t) await t.close();
    await bridge.stop();
  }
});

// The whole road of one recording on the private sound server: signed in to
// the fake ERP server, a recording started from the page with a voice in
// each track, transcribed by the stand-in models, delivered by the uploader,
// and its transcript opened. The badges the row shows are collected as the
// page draws them.
const ROAD = ["Идёт запись", "Распознаётся", "Ждёт отправки", "Отправляется", "Отправлено"];
// Transcription (the model check in its own process, then both tracks) and
// delivery (the uploader's 5 s cycle, then the page's 5 s poll) on a loaded
// 2-core machine: with the test and eight busy loops sharing two cores the
// road took two to three minutes, and once more than four.
const kRoadLimitMs = 480000;
// A helper program run to its end, killed after a minute.
const run = (cmd, args) => promisify(execFile)(cmd, args, { timeout: 60000 });

test("one recording from the button to the ERP system, and its transcript", { skip }, async () => {
  const bridge = await startBridge(["--standin-models", "--fake-erp"]);
  let t;
  try {
    const erp = (await bridge.get("/__test/fake-erp")).base_url;
    const remote = path.join(bridge.home, "remote.wav");
    const mine = path.join(bridge.home, "mine.wav");
    const say = (voice, file, text) => run("espeak-ng", ["-v", voice, "-s", "150", "-w", file, text]);
    await say("ru+m3", remote, "Добрый день, меня слышно? Давайте начнём совещание.");
    await say("ru+f3", mine, "Да, слышно хорошо. Сегодня обсудим план на неделю.");

    // The page clock at the core's time, running: the recording's clock
    // reads true and the 5 s poll picks up what the uploader did.
    t = await loadPage(ui.browser, bridge.origin + "/", { time: Date.now() });
    await t.page.clock.resume();
    // The stand-in models are ready and the recognizer is installed.
    const first = await t.page.evaluate(() => window.__TESSARINE__.invoke("get_status"));
    assert.deepEqual([first.models.state, first.asr_ready], ["ready", true]);
    await t.expectHidden("models", true);

    await t.page.click("nav .tab >> text=Настройки");
    await t.page.fill("#base-url", erp);
    await t.page.fill("#account-name", "Иван");
    await t.page.click("#save");
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
    await t.page.click("#login");
    await t.expectEq(() => t.text("auth-state"), "Вы вошли как user@example.test", "the sign-in", 30000);
    await t.page.click("nav .tab >> text=Запись");

    const title = "Созвон с подрядчиком";
    await t.page.evaluate((name) => {
      window.__badges = [];
      const note = () => {
        for (const li of document.querySelectorAll("#sessions li")) {
          const first = li.querySelector("div div");
          if (!first || first.textContent !== name) continue;
          const badge = li.querySelector(".badge");
          const text = badge ? badge.textContent : null;
          if (window.__badges.at(-1) !== text) window.__badges.push(text);
        }
      };
      new MutationObserver(note).observe(document.getElementById("sessions"), { childList: true, subtree: true });
    }, title);
    const lastBadge = () => t.page.evaluate(() => window.__badges.at(-1));
    const view = () =>
      t.page.evaluate(() => [document.getElementById("status").textContent, document.getElementById("toggle").textContent]);

    await t.page.fill("#title", title);
    await t.page.click("#toggle");
    await t.expectEq(view, ["Идёт запись", "Остановить"], "the recording view", kCaptureLimitMs);
    await t.expectEq(lastBadge, "Идёт запись", "the recording's row", kCaptureLimitMs);
    // The other side speaks first, then the user.
    await run("paplay", ["-d", "speakers", remote]);
    await run("paplay", ["-d", "micfeed", mine]);
    await t.page.screenshot({ path: path.join(SHOTS_DIR, "e2e-recording.png") });
    // The bridge holds the transcription until the page has shown it: with
    // the stand-in models it may otherwise end between two refreshes.
    await bridge.post("/__test/transcription", { held: true });
    await t.page.click("#toggle");
    await t.expectEq(view, ["Не записывается", "Начать запись"], "the idle view", kCaptureLimitMs);
    await t.expectEq(lastBadge, "Распознаётся", "the row being transcribed", kCaptureLimitMs);
    await t.page.screenshot({ path: path.join(SHOTS_DIR, "e2e-transcribing.png") });
    await bridge.post("/__test/transcription", { held: false });

    // Waits while the row is on its way; any other badge ends the wait. A
    // row still on its way is shown by its badge.
    const offRoad = async () => {
      const badge = await lastBadge();
      return ROAD.slice(0, -1).includes(badge) ? badge : "off the way";
    };
    await t.expectEq(offRoad, "off the way", "the row's last stop", kRoadLimitMs);
    await t.page.screenshot({ path: path.join(SHOTS_DIR, "e2e-delivered.png") });
    const badges = await t.page.evaluate(() => window.__badges);
    assert.equal(badges.at(-1), "Отправлено", `badges ${JSON.stringify(badges)}, banner ${(await t.bannerState()).text}`);
    const steps = badges.map((b) => ROAD.indexOf(b));
    assert.ok(
      steps.every((k, i) => k >= 0 && (i === 0 || k > steps[i - 1])),
      `the row's badges go along the road: ${JSON.stringify(badges)}`,
    );
    assert.equal(badges[0], "Идёт запись", JSON.stringify(badges));
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });

    // What reached the ERP system: the meeting opened under the recording's
    // own id and title, its one part with both sides, then closed.
    const session = (await t.page.evaluate(() => window.__TESSARINE__.invoke("list_sessions"))).find((s) => s.title === title);
    const calls = (await bridge.get("/__test/fake-erp")).tool_calls;
    assert.deepEqual(
      calls.map((c) => c.name),
      ["meeting_open", "meeting_put_part", "meeting_finish"],
      JSON.stringify(calls),
    );
    const [open, part, finish] = calls;
    assert.equal(open.arguments.client_uuid, session.client_uuid);
    assert.equal(open.arguments.title, title);
    assert.equal(part.arguments.session_id, "srv-" + session.client_uuid);
    assert.equal(finish.arguments.session_id, "srv-" + session.client_uuid);
    const speakers = new Set(part.arguments.segments.map((s) => s.speaker));
    assert.ok(speakers.has("me") && [...speakers].some((s) => /^remote-\d+$/.test(s)), JSON.stringify([...speakers]));

    // The transcript: the remote speaker's rows before the user's, who
    // spoke last, and a line for each.
    await t.page.click(`#sessions li >> text=${title}`);
    await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript");
    const labels = await t.page.evaluate(() =>
      [...document.querySelectorAll("#detail-speakers .speaker-row")].map((r) => r.firstElementChild.textContent),
    );
    assert.equal(labels.at(-1), "Вы", JSON.stringify(labels));
    assert.ok(labels.length > 1 && labels.slice(0, -1).every((l) => /^Собеседник \d+$/.test(l)), JSON.stringify(labels));
    const who = await t.page.evaluate(() => [...document.querySelectorAll("#detail-segments .who")].map((e) => e.textContent));
    for (const label of labels) {
      assert.ok(
        who.some((w) => w.endsWith(" · " + label)),
        `a line of ${label}: ${JSON.stringify(who)}`,
      );
    }
    await t.page.screenshot({ path: path.join(SHOTS_DIR, "e2e-transcript.png") });
    assert.deepEqual(t.errors, []);
  } finally {
    // The tokens live in the shared keyring: leave it signed out.
    if (t) {
      await t.page.evaluate(() => window.__TESSARINE__.invoke("logout")).catch(() => {});
      await t.close();
    }
    await bridge.stop();
  }
});
