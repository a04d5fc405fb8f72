// The controller: formatting helpers, the banner and its status message,
// the single-flight refresh and `call`.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useBrowser, IDLE, T0, UI_DIR } from "./harness.mjs";

const ui = useBrowser();

test("the script never sets markup", () => {
  const src = fs.readFileSync(path.join(UI_DIR, "app.js"), "utf8");
  for (const word of ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"]) {
    assert.equal(src.includes(word), false, `app.js uses ${word}`);
  }
});

test("formatting helpers", async () => {
  const t = await ui.open();
  try {
    const got = await t.page.evaluate(() => ({
      dur: [0, 999, 1000, 59999, 3723000, 86400000, 360000000, 360000000 * 10 + 1000, -5000, NaN].map(fmtDur),
      time: [
        Date.UTC(2026, 2, 5, 6, 7),
        Date.UTC(2026, 11, 31, 20, 59, 59),
        Date.UTC(2026, 0, 1, 21, 0),
        undefined,
        null,
        "x",
      ].map(fmtTime),
      err: [
        "tool call failed: READONLY MODE is on",
        "first line\nsecond mentions readonly mode",
        "network: refused\ndetails here",
        "",
        null,
        "one line",
      ].map(errorText),
      named: [undefined, null, "", "Запись встречи", "Запись встречи 2", " Запись встречи", "Планёрка"].map(namedTitle),
      speaker: ["me", "remote-0", "remote-12", "remote-", "alice", "Me"].map(SPEAKER_LABEL),
    }));
    assert.deepEqual(got.dur, [
      "00:00:00",
      "00:00:00",
      "00:00:01",
      "00:00:59",
      "01:02:03",
      "24:00:00",
      "100:00:00",
      "1000:00:01",
      "00:00:00",
      "00:00:00",
    ]);
    assert.deepEqual(got.time, ["05.03, 09:07", "31.12, 23:59", "02.01, 00:00", "", "", ""]);
    const RO =
      "Система не принимает записи: для вашей учётной записи включён режим «только чтение» для внешних " +
      "подключений. Выключите его в настройках профиля в системе или попросите администратора.";
    assert.deepEqual(got.err, [RO, RO, "network: refused", "", "", "one line"]);
    assert.deepEqual(got.named, ["", "", "", "", "Запись встречи 2", " Запись встречи", "Планёрка"]);
    assert.deepEqual(got.speaker, ["Вы", "Собеседник 0", "Собеседник 12", "Собеседник ", "alice", "Me"]);
  } finally {
    await t.close();
  }
});

const OPEN_MIC = "Открыть настройки";
const bannerCases = [
  {
    name: "before any status",
    status: null,
    want: { hidden: true, cls: "banner", text: "", actions: [] },
  },
  { name: "idle", status: {}, want: { hidden: true, cls: "banner", text: "", actions: [] } },
  {
    name: "starting wins over an error",
    status: { busy: "starting", last_error: "boom" },
    want: { hidden: false, cls: "banner", text: "Запуск записи…", actions: [] },
  },
  {
    name: "stopping wins over an error",
    status: { recording: true, started_ms: T0, busy: "stopping", last_error: "boom" },
    want: { hidden: false, cls: "banner", text: "Остановка записи…", actions: [] },
  },
  {
    name: "last error",
    status: { last_error: "Не удалось войти: refused", hints: [{ text: "h", pane: "mic" }] },
    want: { hidden: false, cls: "banner error", text: "Не удалось войти: refused", actions: [] },
  },
  {
    name: "microphone still connecting",
    status: {
      recording: true,
      started_ms: T0,
      warnings: ["Микрофон подключается: гарнитура", "Микрофон подключается ещё"],
    },
    want: {
      hidden: false,
      cls: "banner",
      text: "Микрофон подключается: гарнитура; Микрофон подключается ещё",
      actions: [],
    },
  },
  {
    name: "one real warning makes an error",
    status: {
      recording: true,
      started_ms: T0,
      warnings: ["Микрофон подключается", "Нет доступа к микрофону"],
      mic_denied: true,
    },
    want: {
      hidden: false,
      cls: "banner error",
      text: "Микрофон подключается; Нет доступа к микрофону",
      actions: [OPEN_MIC],
    },
  },
  {
    name: "warnings without a recording are not shown",
    status: { recording: false, warnings: ["Нет доступа к микрофону"] },
    want: { hidden: true, cls: "banner", text: "", actions: [] },
  },
  {
    name: "hints",
    status: {
      hints: [
        { text: "Первая.", pane: "system_audio" },
        { text: "Вторая.", pane: "mic" },
      ],
    },
    want: { hidden: false, cls: "banner", text: "Первая. Вторая.", actions: [OPEN_MIC, "Скрыть"] },
  },
];

test("status message table", async () => {
  const t = await ui.open({ replies: { get_status: { error: "no status yet" } } });
  try {
    // A failed first status shows its text; nothing of a recording shows.
    await t.expectErrorBanner("no status yet");
    await t.expectText("status", "Не записывается");
    for (const c of bannerCases) {
      if (c.status === null) continue;
      await t.refreshWith({ ...IDLE, ...c.status });
      assert.deepEqual(await t.bannerState(), c.want, c.name);
    }
  } finally {
    await t.close();
  }
  const fresh = await ui.open({ replies: { get_status: { hold: true } } });
  try {
    assert.deepEqual(await fresh.bannerState(), bannerCases[0].want, "before any status");
    assert.equal(await fresh.text("timer"), "00:00:00");
    assert.equal(await fresh.hidden("welcome"), true);
  } finally {
    await fresh.close();
  }
});

test("banner actions: settings panes, hide hints, microphone settings", async () => {
  const t = await ui.open({
    replies: {
      get_status: {
        value: { ...IDLE, hints: [{ text: "a", pane: "system_audio" }, { text: "b", pane: "mic" }] },
      },
      open_privacy_settings: { error: "cannot open" },
      dismiss_hints: { value: null },
      open_mic_settings: { value: null },
    },
  });
  try {
    await t.expectBanner({ hidden: false, cls: "banner", text: "a b", actions: [OPEN_MIC, "Скрыть"] });
    const statusCalls = await t.count("get_status");
    await t.page.click("#banner .banner-actions button >> nth=0");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "open_privacy_settings"), "the pane");
    assert.deepEqual((await t.calls("open_privacy_settings")).map((c) => c.args), [{ pane: "system_audio" }]);
    await t.settle();
    // A direct invoke: no refresh, and its failure is not shown.
    assert.equal(await t.count("get_status"), statusCalls);
    assert.equal((await t.bannerState()).text, "a b");

    await t.set("get_status", { value: IDLE });
    await t.page.click("#banner .banner-actions button >> nth=1");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "dismiss_hints"), "dismiss");
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
    assert.equal(await t.count("get_status"), statusCalls + 1);

    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0, warnings: ["Нет звука"], mic_denied: true });
    await t.page.click("#banner .banner-actions button");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "open_mic_settings"), "mic settings");
  } finally {
    await t.close();
  }
});

test("the banner shows outside texts as text", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const t = await ui.open({
    replies: {
      get_status: { value: { ...IDLE, last_error: evil } },
      list_sessions: {
        value: [{ client_uuid: "u1", title: evil, started_at_ms: T0, state: "error", last_error: evil }],
      },
    },
  });
  try {
    await t.expectErrorBanner(evil);
    await t.expectEq(() => t.page.evaluate(() => document.querySelector("#sessions li div div").textContent), evil);
    assert.equal(await t.page.evaluate(() => document.querySelectorAll("img").length), 1);
    assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await t.close();
  }
});

test("one refresh at a time: events and polls during a refresh are dropped", async () => {
  const t = await ui.open({ replies: { get_status: { hold: true } } });
  try {
    assert.equal(await t.count("get_status"), 1);
    await t.emit("state-changed");
    await t.page.clock.runFor(5000); // the poll
    await t.emit("state-changed");
    await t.settle();
    assert.equal(await t.count("get_status"), 1);
    await t.release("get_status", { value: { ...IDLE, base_url: "https://erp.example.com" } });
    await t.until(() => window.__test.calls.some((c) => c.cmd === "list_sessions"), "the list");
    await t.settle();
    // Nothing was queued: the dropped requests are not repeated.
    assert.equal(await t.count("get_status"), 1);
    await t.emit("state-changed");
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 2, "next refresh");
    // The poll goes on while the window shows.
    await t.release("get_status", { value: IDLE });
    await t.settle();
    await t.page.clock.runFor(5000);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 3, "the poll");
  } finally {
    await t.close();
  }
});

test("the poll rests while the window is hidden; showing it refreshes at once and polls again", async () => {
  const t = await ui.open();
  const asked = () => t.count("get_status");
  try {
    await t.until(() => window.__test.calls.some((c) => c.cmd === "list_sessions"), "the first refresh");
    await t.page.clock.runFor(5000);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 2, "the poll");
    await t.settle();

    await t.setVisible(false);
    await t.page.clock.runFor(60000);
    await t.settle();
    assert.equal(await asked(), 2, "no poll while hidden");
    assert.deepEqual(await t.page.evaluate(() => [pollTimer, timer]), [null, null], "no timer left running");
    // What the core announces still reaches the hidden page.
    await t.refreshWith({ ...IDLE, base_url: "https://erp.example.com" });
    assert.equal(await asked(), 3);
    await t.page.clock.runFor(60000);
    await t.settle();
    assert.equal(await asked(), 3);

    // Shown: a refresh at once, without waiting for a timer, then every 5 s.
    await t.set("get_status", { value: { ...IDLE, last_error: "сбой" } });
    await t.setVisible(true);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 4, "the refresh on show");
    await t.expectErrorBanner("сбой");
    await t.page.clock.runFor(4999);
    await t.settle();
    assert.equal(await asked(), 4);
    await t.page.clock.runFor(1);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 5, "the poll again");

    // Hidden and shown again quickly: one poll timer, not two.
    await t.setVisible(false);
    await t.setVisible(true);
    await t.settle();
    const shown = await asked();
    await t.page.clock.runFor(5000);
    await t.settle();
    await t.until((n) => window.__test.calls.filter((c) => c.cmd === "get_status").length === n + 1, "one poll", shown);
    await t.page.clock.runFor(100);
    await t.settle();
    assert.equal(await asked(), shown + 1);
  } finally {
    await t.close();
  }
});

test("a page that starts hidden refreshes once and waits for the window to show", async () => {
  const t = await ui.open({ hidden: true });
  try {
    await t.until(() => window.__test.calls.some((c) => c.cmd === "list_sessions"), "the first refresh");
    await t.page.clock.runFor(30000);
    await t.settle();
    assert.equal(await t.count("get_status"), 1);
    await t.setVisible(true);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 2, "the refresh on show");
    await t.page.clock.runFor(5000);
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "get_status").length === 3, "the poll");
  } finally {
    await t.close();
  }
});

test("failures never leave the refresh flag set", async () => {
  const t = await ui.open();
  try {
    const cases = [
      { name: "get_status fails", setup: () => t.set("get_status", { error: "status down" }) },
      { name: "list_sessions fails", setup: () => t.set("list_sessions", { error: "queue down" }) },
      {
        name: "the drawing throws",
        setup: () =>
          t.page.evaluate(() => {
            window.__test.set("get_status", { value: { recording: false } });
            document.getElementById("models").remove();
          }),
      },
    ];
    for (const c of cases) {
      await c.setup();
      const n = await t.count("get_status");
      await t.emit("state-changed");
      await t.until((k) => window.__test.calls.filter((x) => x.cmd === "get_status").length > k, c.name, n);
      await t.settle();
      await t.emit("state-changed");
      await t.until((k) => window.__test.calls.filter((x) => x.cmd === "get_status").length > k + 1, c.name, n);
    }
    const b = await t.bannerState();
    assert.equal(b.cls, "banner error");
    assert.match(b.text, /null|Cannot/);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test("a failed command shows its text after the refresh and holds it about 6 s, unless a new message comes", async () => {
  const t = await ui.open({
    replies: { login: { error: "Сначала укажите адрес системы в настройках" } },
  });
  try {
    const n = await t.count("get_status");
    await t.page.click("nav .tab >> text=Настройки");
    await t.page.click("#login");
    await t.expectErrorBanner("Сначала укажите адрес системы в настройках");
    assert.equal(await t.count("get_status"), n + 1);
    assert.deepEqual((await t.calls("login")).map((c) => c.cmd), ["login"]);
    // The poll draws the same status message (none): the text stays.
    await t.page.clock.runFor(5000);
    await t.until((k) => window.__test.calls.filter((c) => c.cmd === "get_status").length > k, "the poll", n + 1);
    await t.settle();
    assert.equal((await t.bannerState()).text, "Сначала укажите адрес системы в настройках");
    await t.page.clock.runFor(1000);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });

    // A status message that is new replaces a held text at once.
    await t.page.click("#login");
    await t.expectErrorBanner("Сначала укажите адрес системы в настройках");
    await t.refreshWith({ ...IDLE, busy: "starting" });
    await t.expectBanner({ hidden: false, cls: "banner", text: "Запуск записи…", actions: [] });
    // So does a newer message of the user's own.
    await t.page.click("#login");
    await t.expectErrorBanner("Сначала укажите адрес системы в настройках");
    await t.set("logout", { error: "keyring: locked" });
    await t.page.evaluate(() => document.getElementById("logout").removeAttribute("disabled"));
    await t.page.click("#logout");
    await t.expectErrorBanner("keyring: locked");
    // Once the hold runs out, the status message is drawn again.
    await t.page.clock.runFor(6000);
    await t.expectBanner({ hidden: false, cls: "banner", text: "Запуск записи…", actions: [] });
    // A command of the user's that goes through ends the hold: its refresh
    // shows what is current.
    await t.refreshWith(IDLE);
    await t.page.click("#login");
    await t.expectErrorBanner("Сначала укажите адрес системы в настройках");
    await t.set("save_settings", { value: null });
    await t.page.click("#save");
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
  } finally {
    await t.close();
  }
});

test("the start survives a bridge whose subscription fails", async () => {
  const ctx = await ui.browser.newContext();
  const page = await ctx.newPage();
  try {
    await page.addInitScript(() => {
      window.__n = 0;
      window.__TESSARINE__ = {
        invoke(cmd) {
          if (cmd === "get_status") window.__n++;
          return Promise.reject("nope");
        },
        listen() {
          return Promise.reject("no events");
        },
      };
    });
    await page.clock.install({ time: T0 - 60000 });
    await page.clock.pauseAt(T0);
    await page.goto(ui.origin + "/");
    await page.clock.runFor(10000);
    const deadline = Date.now() + 5000;
    while ((await page.evaluate(() => window.__n)) < 3) {
      assert.ok(Date.now() < deadline, "the poll runs without the subscription");
      await new Promise((r) => setTimeout(r, 15));
    }
  } finally {
    await ctx.close();
  }
});

test("a drawing that throws keeps the second redraw going", async () => {
  const t = await ui.open();
  try {
    await t.page.evaluate(() => document.getElementById("models").remove());
    // The first drawing of a recording throws before its end.
    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0 });
    await t.expectText("timer", "00:00:00");
    // The clock still ticks at each whole second.
    for (const [ms, want] of [[999, "00:00:00"], [1, "00:00:01"], [1000, "00:00:02"]]) {
      await t.page.clock.runFor(ms);
      await t.expectText("timer", want);
    }
    assert.equal((await t.bannerState()).cls, "banner error");
  } finally {
    await t.close();
  }
});

test("replies of the wrong shape", async () => {
  const t = await ui.open({
    replies: {
      list_sessions: {
        value: [{ client_uuid: "a", title: "Встреча", started_at_ms: T0, state: "done", last_error: null }],
      },
    },
  });
  try {
    await t.expectEq(() => t.page.evaluate(() => document.querySelectorAll("#sessions li.open").length), 1);
    // A list that is no list keeps the rows drawn before.
    await t.refreshWith(IDLE, { not: "a list" });
    assert.equal(await t.page.evaluate(() => document.querySelectorAll("#sessions li.open").length), 1);
    // A status that is no object reads as an empty one.
    await t.refreshWith(null);
    assert.equal(await t.text("status"), "Не записывается");
    assert.equal((await t.bannerState()).hidden, true);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});
