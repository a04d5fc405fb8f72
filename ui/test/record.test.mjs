// The record view: toggle, title, clock, models card, welcome card,
// delivery card, badges and session rows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, IDLE, T0 } from "./harness.mjs";

const ui = useBrowser();

const toggleState = (t) =>
  t.page.evaluate(() => {
    const b = document.getElementById("toggle");
    return {
      text: b.textContent,
      disabled: b.disabled,
      recording: b.classList.contains("recording"),
      status: document.getElementById("status").textContent,
      dot: document.getElementById("dot").classList.contains("on"),
    };
  });

test("toggle, state text and dot follow the status", async () => {
  const cases = [
    [{}, { text: "Начать запись", disabled: false, recording: false, status: "Не записывается", dot: false }],
    [{ busy: "starting" }, { text: "Запуск записи…", disabled: true, recording: false, status: "Не записывается", dot: false }],
    [
      { recording: true, started_ms: T0 },
      { text: "Остановить", disabled: false, recording: true, status: "Идёт запись", dot: true },
    ],
    [
      { recording: true, started_ms: T0, busy: "stopping" },
      { text: "Остановка…", disabled: true, recording: true, status: "Идёт запись", dot: true },
    ],
    [{}, { text: "Начать запись", disabled: false, recording: false, status: "Не записывается", dot: false }],
  ];
  const t = await ui.open();
  try {
    for (const [st, want] of cases) {
      await t.refreshWith({ ...IDLE, ...st });
      assert.deepEqual(await toggleState(t), want, JSON.stringify(st));
    }
  } finally {
    await t.close();
  }
});

test("the clock is redrawn every second from the last status while recording", async () => {
  const rec = { ...IDLE, recording: true, started_ms: T0 - 3723000 };
  const t = await ui.open({ replies: { get_status: { value: rec } } });
  try {
    await t.expectText("timer", "01:02:03");
    const asked = await t.count("get_status");
    await t.page.clock.runFor(1200);
    await t.expectText("timer", "01:02:04");
    await t.page.clock.runFor(1800);
    await t.expectText("timer", "01:02:06");
    assert.equal(await t.count("get_status"), asked, "the redraw does not ask the core");
    // The redraw also draws the status message again over another message.
    await t.page.evaluate(() => banner("другое", true));
    await t.page.clock.runFor(1000);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
    // The end of the recording stops the redraw.
    await t.refreshWith(IDLE);
    await t.expectText("timer", "00:00:00");
    await t.page.evaluate(() => banner("остаётся", false));
    await t.page.clock.runFor(900); // short of the next 5 s poll
    assert.equal((await t.bannerState()).text, "остаётся");
    assert.equal(await t.page.evaluate(() => timer), null);
  } finally {
    await t.close();
  }
});

test("the clock ticks evenly at each whole second of the recording, and is current when the window shows", async () => {
  // 754.3 s into the recording at T0: the seconds turn at 700 ms, 1700 ms...
  const rec = { ...IDLE, recording: true, started_ms: T0 - 754300 };
  const t = await ui.open({ replies: { get_status: { value: rec } } });
  try {
    await t.expectText("timer", "00:12:34");
    const seen = [];
    for (let ms = 0; ms <= 4000; ms += 50) {
      seen.push([ms, await t.text("timer")]);
      await t.page.clock.runFor(50);
    }
    const ticks = seen.filter(([, text], i) => i > 0 && text !== seen[i - 1][1]);
    assert.deepEqual(ticks, [
      [700, "00:12:35"],
      [1700, "00:12:36"],
      [2700, "00:12:37"],
      [3700, "00:12:38"],
    ]);
    // A refresh in between keeps the beat.
    await t.refreshWith(rec);
    await t.page.clock.runFor(649); // 4699 ms in
    assert.equal(await t.text("timer"), "00:12:38");
    await t.page.clock.runFor(1);
    assert.equal(await t.text("timer"), "00:12:39");

    // Hidden, the clock rests; shown, it reads the time at once.
    await t.setVisible(false);
    await t.page.clock.runFor(65000);
    assert.equal(await t.text("timer"), "00:12:39");
    assert.equal(await t.setVisible(true, () => document.getElementById("timer").textContent), "00:13:44");
    await t.page.clock.runFor(999);
    assert.equal(await t.text("timer"), "00:13:44");
    await t.page.clock.runFor(1);
    assert.equal(await t.text("timer"), "00:13:45");

    // A change of the system's time does not move the ticks in between;
    // the next status from the core brings it.
    await t.page.clock.setSystemTime(T0 + 4700 + 66000 + 3600000);
    await t.page.clock.runFor(1000);
    assert.equal(await t.text("timer"), "00:13:46");
    await t.refreshWith(rec);
    assert.equal(await t.text("timer"), "01:13:46");
  } finally {
    await t.close();
  }
});

test("the title field: shown titles, focus, cleared at the end", async () => {
  const t = await ui.open();
  const value = () => t.page.inputValue("#title");
  try {
    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0, title: "Запись встречи" });
    assert.equal(await value(), "", "the default title is not shown");
    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0, title: "Звонок Zoom" });
    assert.equal(await value(), "Звонок Zoom");
    await t.page.fill("#title", "Мой ввод");
    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0, title: "Другое" });
    assert.equal(await value(), "Мой ввод", "typing is not overwritten while focused");
    await t.refreshWith(IDLE);
    assert.equal(await value(), "", "the end of a recording clears the title, focus or not");
    // Typing while idle keeps the text for the next start and saves nothing.
    await t.page.clock.runFor(1000); // the save typed during the recording
    const saves = await t.count("set_current_title");
    await t.page.fill("#title", "Следующая");
    await t.refreshWith(IDLE);
    assert.equal(await value(), "Следующая");
    await t.page.clock.runFor(1000);
    assert.equal(await t.count("set_current_title"), saves);
  } finally {
    await t.close();
  }
});

test("start trims the title or sends null; stop saves the title first", async () => {
  const t = await ui.open({
    replies: {
      start_recording: { value: null },
      stop_recording: { value: null },
      set_current_title: { error: "queue locked" },
    },
  });
  try {
    for (const [typed, sent] of [
      ["  Планёрка  ", "Планёрка"],
      ["   ", null],
      ["", null],
    ]) {
      await t.page.fill("#title", typed);
      const n = await t.count("get_status");
      await t.page.click("#toggle");
      await t.until((k) => window.__test.calls.filter((c) => c.cmd === "get_status").length > k, "refresh", n);
      const starts = await t.calls("start_recording");
      assert.deepEqual(starts.at(-1).args, { title: sent });
    }
    await t.refreshWith({ ...IDLE, recording: true, started_ms: T0, title: "Запись встречи" });
    await t.page.fill("#title", " набираю");
    await t.page.clock.runFor(200);
    await t.page.click("#toggle");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "stop_recording"), "the stop");
    const seq = (await t.calls()).filter((c) => ["set_current_title", "stop_recording"].includes(c.cmd));
    assert.deepEqual(seq, [
      { cmd: "set_current_title", args: { title: " набираю" } },
      { cmd: "stop_recording", args: {} },
    ]);
    // The stop cancelled the pending save: none fires later.
    await t.page.clock.runFor(2000);
    assert.equal(await t.count("set_current_title"), 1);
  } finally {
    await t.close();
  }
});

test("title saves while recording: one per burst of typing, 600 ms after the last key", async () => {
  const rec = { ...IDLE, recording: true, started_ms: T0 };
  const t = await ui.open({
    replies: { get_status: { value: rec }, set_current_title: { value: null } },
  });
  try {
    await t.expectText("status", "Идёт запись");
    await t.page.click("#title");
    for (const ch of "План") {
      await t.page.keyboard.type(ch);
      await t.page.clock.runFor(300);
    }
    assert.equal(await t.count("set_current_title"), 0);
    await t.page.clock.runFor(299);
    assert.equal(await t.count("set_current_title"), 0);
    await t.page.clock.runFor(1);
    await t.until(() => window.__test.calls.some((c) => c.cmd === "set_current_title"), "the save");
    assert.deepEqual((await t.calls("set_current_title")).map((c) => c.args), [{ title: "План" }]);
    const refreshes = await t.count("get_status");
    // A second burst, failing: the error shows.
    await t.set("set_current_title", { error: "не удалось сохранить" });
    await t.page.keyboard.type("ёрка");
    await t.page.clock.runFor(600);
    await t.expectErrorBanner("не удалось сохранить");
    assert.deepEqual((await t.calls("set_current_title")).map((c) => c.args.title), ["План", "Планёрка"]);
    assert.equal(await t.count("get_status"), refreshes, "a title save starts no refresh");
    // The redraw every second brings no new message: the error stays long
    // enough to be read, then goes.
    await t.page.clock.runFor(5000);
    await t.settle();
    assert.equal((await t.bannerState()).text, "не удалось сохранить");
    await t.page.clock.runFor(1000);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
  } finally {
    await t.close();
  }
});

const modelsState = (t) =>
  t.page.evaluate(() => {
    const $ = (i) => document.getElementById(i);
    return {
      card: !$("models").hidden,
      bar: $("models-bar").hasAttribute("value") ? $("models-bar").value : "indeterminate",
      step: $("models-step").textContent,
      error: $("models-error").hidden ? null : $("models-error").textContent,
      retry: !$("models-retry").hidden,
    };
  });

test("models card", async () => {
  const cases = [
    [
      { state: "missing", percent: 0, step: "Модели распознавания не загружены", error: null },
      { card: true, bar: "indeterminate", step: "Модели ещё не загружены.", error: null, retry: true },
    ],
    [
      { state: "downloading", percent: 37, step: "Загрузка модели распознавания речи…", error: null },
      { card: true, bar: 37, step: "Загрузка модели распознавания речи…", error: null, retry: false },
    ],
    [
      { state: "downloading", step: null, error: null },
      { card: true, bar: 0, step: "", error: null, retry: false },
    ],
    [
      { state: "error", percent: 12, step: "Загрузка прервана", error: "network: timeout" },
      { card: true, bar: "indeterminate", step: "Загрузка прервана", error: "network: timeout", retry: true },
    ],
    [
      { state: "error", percent: 0, step: "Ошибка", error: "" },
      { card: true, bar: "indeterminate", step: "Ошибка", error: null, retry: true },
    ],
  ];
  const t = await ui.open({ replies: { download_models: { value: null } } });
  try {
    for (const [models, want] of cases) {
      await t.refreshWith({ ...IDLE, models });
      assert.deepEqual(await modelsState(t), want, JSON.stringify(models));
    }
    await t.page.click("#models-retry");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "download_models"), "the retry");
    for (const models of [{ state: "ready", percent: 100 }, null, { state: "" }]) {
      await t.refreshWith({ ...IDLE, models });
      assert.equal(await t.hidden("models"), true, JSON.stringify(models));
    }
  } finally {
    await t.close();
  }
});

test("welcome card: shown on a fresh unconfigured page, gone after Понятно across a reload", async () => {
  const t = await ui.open();
  try {
    await t.expectHidden("welcome", false);
    await t.refreshWith({ ...IDLE, base_url: "https://erp.example.com" });
    assert.equal(await t.hidden("welcome"), true, "an address hides it");
    await t.refreshWith(IDLE, [{ client_uuid: "u", title: "a", started_at_ms: T0, state: "done", last_error: null }]);
    assert.equal(await t.hidden("welcome"), true, "a session hides it");
    await t.refreshWith(IDLE, []);
    assert.equal(await t.hidden("welcome"), false);
    const n = (await t.calls()).length;
    await t.page.click("#welcome-ok");
    await t.expectHidden("welcome", true);
    assert.equal((await t.calls()).length, n, "no command is sent");
    assert.equal(await t.page.evaluate(() => localStorage.getItem("welcome-done")), "1");
    await t.page.reload();
    await t.until(() => window.__test && window.__test.calls.some((c) => c.cmd === "list_sessions"), "reload");
    await t.settle();
    assert.equal(await t.hidden("welcome"), true);
    assert.equal(await t.text("status"), "Не записывается");
  } finally {
    await t.close();
  }
});

test("the welcome card stays away when the storage refuses the flag", async () => {
  const t = await ui.open();
  try {
    await t.expectHidden("welcome", false);
    await t.page.evaluate(() => {
      Storage.prototype.setItem = () => {
        throw new Error("QuotaExceededError");
      };
    });
    await t.page.click("#welcome-ok");
    await t.expectHidden("welcome", true);
    await t.refreshWith(IDLE, []);
    assert.equal(await t.hidden("welcome"), true);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

const session = (id, state, lastError = null, title = "Встреча " + id) => ({
  client_uuid: id,
  title,
  started_at_ms: T0,
  state,
  last_error: lastError,
  source: "manual",
  server_id: null,
  parts_total: 1,
  parts_sent: 0,
});

const rows = (t) =>
  t.page.evaluate(() =>
    [...document.querySelectorAll("#sessions li")].map((li) => {
      const badge = li.querySelector(".badge");
      return {
        cls: li.className,
        title: li.querySelector("div div")?.textContent ?? null,
        meta: li.classList.contains("meta") ? li.textContent : (li.querySelector(".meta")?.textContent ?? null),
        badge: badge ? badge.className + "|" + badge.textContent : null,
      };
    }),
  );

test("badge table", async () => {
  const signedIn = { ...IDLE, base_url: "https://erp.example.com", logged_in: true };
  const sessions = [
    session("a", "recording"),
    session("b", "transcribing"),
    session("c", "queued"),
    session("d", "sending"),
    session("e", "done"),
    session("f", "error", "распознавание: модель не ответила"),
    session("g", "offline", "network: timeout"),
    session("h", "login", "login required"),
    session("i", "error", "server: 500"),
    session("j", "weird"),
  ];
  // Badges of a..j; the sessions that do not wait get the same badge in
  // every case.
  const others = (waiting) => [
    "badge recording|Идёт запись",
    "badge transcribing|Распознаётся",
    waiting[0],
    "badge sending|Отправляется",
    "badge done|Отправлено",
    "badge error|Ошибка",
    waiting[1],
    null, // "login" never has a badge
    "badge queued|Не отправлено",
    null, // a state the page does not know
  ];
  const cases = [
    { name: "no address", status: { ...IDLE, logged_in: true }, want: others([null, null]) },
    { name: "address, not signed in", status: { ...signedIn, logged_in: false }, want: others([null, null]) },
    {
      name: "signed in, online",
      status: signedIn,
      want: others(["badge queued|Ждёт отправки", "badge offline|Ждёт связи"]),
    },
    {
      name: "signed in, offline",
      status: { ...signedIn, offline: true },
      want: others(["badge queued|Ждёт связи", "badge offline|Ждёт связи"]),
    },
  ];
  const t = await ui.open();
  try {
    for (const c of cases) {
      await t.refreshWith(c.status, sessions);
      assert.deepEqual((await rows(t)).map((r) => r.badge), c.want, c.name);
    }
    const openable = (await rows(t)).map((r) => r.cls.includes("open"));
    assert.deepEqual(openable, [false, false, true, true, true, true, true, true, true, true]);
  } finally {
    await t.close();
  }
});

test("delivery card and row reasons", async () => {
  const same1 = "tool call failed: server: 500\nstack one";
  const same2 = "tool call failed: server: 500\nstack two";
  const cases = [
    {
      name: "no failures",
      list: [session("a", "done"), session("b", "error", "модели распознавания не загружены")],
      card: null,
      metas: ["05.03, 09:07", "05.03, 09:07 · модели распознавания не загружены"],
    },
    {
      name: "one reason (differing after the first line)",
      list: [session("a", "error", same1), session("b", "error", same2), session("c", "error", "распознавание: сбой")],
      card: "tool call failed: server: 500",
      metas: ["05.03, 09:07", "05.03, 09:07", "05.03, 09:07 · распознавание: сбой"],
    },
    {
      name: "several reasons",
      list: [session("a", "error", same1), session("b", "error", "token: invalid_grant")],
      card: "Часть записей не отправлена. Причина указана в строке записи.",
      metas: ["05.03, 09:07 · tool call failed: server: 500", "05.03, 09:07 · token: invalid_grant"],
    },
    {
      name: "readonly refusals share the explained reason",
      list: [session("a", "error", "tool: Readonly Mode enabled"), session("b", "error", "x\nreadonly mode")],
      card:
        "Система не принимает записи: для вашей учётной записи включён режим «только чтение» для внешних " +
        "подключений. Выключите его в настройках профиля в системе или попросите администратора.",
      metas: ["05.03, 09:07", "05.03, 09:07"],
    },
  ];
  const t = await ui.open({
    replies: { open_system: { error: "Адрес системы не задан" }, retry_all: { value: null } },
  });
  try {
    for (const c of cases) {
      await t.refreshWith(IDLE, c.list);
      assert.equal(await t.hidden("delivery"), c.card === null, c.name);
      if (c.card !== null) assert.equal(await t.text("delivery-text"), c.card, c.name);
      assert.deepEqual((await rows(t)).map((r) => r.meta), c.metas, c.name);
      assert.equal(await t.page.evaluate(() => sharedError), c.card && !c.card.startsWith("Часть") ? c.card : null);
    }
    await t.page.click("#delivery-retry");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "retry_all"), "retry");
    await t.page.click("#delivery-open");
    await t.expectErrorBanner("Адрес системы не задан");
    // A failing list keeps what was drawn.
    await t.set("list_sessions", { error: "queue: locked" });
    await t.refreshWith(undefined, undefined);
    assert.equal(await t.hidden("delivery"), false);
    assert.equal((await rows(t)).length, 2);
  } finally {
    await t.close();
  }
});

test("empty list and row texts", async () => {
  const t = await ui.open();
  try {
    await t.expectEq(() => rows(t), [{ cls: "meta", title: null, meta: "Записей пока нет", badge: null }]);
    await t.refreshWith(IDLE, [session("a", "done", null, "Запись встречи")]);
    assert.deepEqual(await rows(t), [
      { cls: "open", title: "Запись встречи", meta: "05.03, 09:07", badge: "badge done|Отправлено" },
    ]);
  } finally {
    await t.close();
  }
});

test("rows are drawn again only when what they show changes", async () => {
  const list = [session("a", "queued"), session("b", "done")];
  const signedIn = { ...IDLE, base_url: "https://erp.example.com", logged_in: true };
  const t = await ui.open();
  const mark = () => t.page.evaluate(() => (document.querySelector("#sessions li").dataset.mark = "1"));
  const marked = () => t.page.evaluate(() => document.querySelector("#sessions li").dataset.mark === "1");
  try {
    await t.refreshWith(IDLE, list);
    await mark();
    await t.refreshWith(IDLE, list);
    assert.equal(await marked(), true, "the same list and status keep the rows");
    await t.refreshWith(signedIn, list);
    assert.equal(await marked(), false, "signing in changes the badges");
    assert.equal((await rows(t))[0].badge, "badge queued|Ждёт отправки");
    await mark();
    await t.refreshWith({ ...signedIn, offline: true }, list);
    assert.equal((await rows(t))[0].badge, "badge queued|Ждёт связи");
    await mark();
    await t.refreshWith({ ...signedIn, offline: true }, [session("a", "queued", null, "Новое имя"), list[1]]);
    assert.equal(await marked(), false);
    assert.equal((await rows(t))[0].title, "Новое имя");
  } finally {
    await t.close();
  }
});

test("rows that open are reached with Tab and opened with Enter or Space; the focus outlives a redraw", async () => {
  const t = await ui.open({
    replies: {
      list_sessions: { value: [session("r", "recording"), session("a", "done"), session("b", "error", "распознавание: сбой")] },
      get_transcript: { value: { title: "Встреча", started_at_ms: T0, parts: 1, speakers: {}, segments: [] } },
    },
  });
  const focused = () =>
    t.page.evaluate(() => {
      const e = document.activeElement;
      return e.tagName === "LI" ? e.querySelector("div div").textContent : e.id || e.tagName;
    });
  try {
    await t.expectEq(async () => (await rows(t)).length, 3);
    await t.page.focus("#copy-phrase");
    // The row still recording does not open, so Tab passes it by.
    await t.page.keyboard.press("Tab");
    assert.equal(await focused(), "Встреча a");
    await t.page.keyboard.press("Tab");
    assert.equal(await focused(), "Встреча b");
    await t.page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "Встреча a");
    // A new session on top rebuilds the rows; the focus stays on the same one.
    await t.refreshWith(IDLE, [session("c", "done"), session("r", "recording"), session("a", "done"), session("b", "error", "распознавание: сбой")]);
    assert.equal(await focused(), "Встреча a");
    await t.page.keyboard.press("Enter");
    await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript view");
    assert.deepEqual((await t.calls("get_transcript")).map((c) => c.args), [{ clientUuid: "a" }]);
    // The keyboard goes on from the view's first control, and back on the
    // row that was opened.
    assert.equal(await focused(), "detail-back");
    await t.page.keyboard.press("Enter");
    await t.until(() => !document.getElementById("tab-main").hidden, "the record view");
    assert.equal(await focused(), "Встреча a");
    await t.page.focus("#sessions li >> nth=0");
    await t.page.keyboard.press("Space");
    await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript view");
    assert.deepEqual((await t.calls("get_transcript")).map((c) => c.args.clientUuid), ["a", "c"]);
    assert.equal(await focused(), "detail-back");
    // A row that is gone by the way back leaves the focus on the first row
    // that opens, or on the view's first control when none does.
    await t.set("list_sessions", { value: [session("r", "recording"), session("b", "done")] });
    await t.page.click("#detail-back");
    await t.until(() => !document.getElementById("tab-main").hidden, "the record view");
    await t.expectEq(focused, "Встреча b", "the focus after the way back");
    await t.page.keyboard.press("Enter");
    await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript view");
    await t.set("list_sessions", { value: [session("r", "recording")] });
    await t.page.keyboard.press("Enter");
    await t.until(() => !document.getElementById("tab-main").hidden, "the record view");
    await t.expectEq(focused, "toggle", "the focus after the way back");
  } finally {
    await t.close();
  }
});

test("copy phrase goes through call", async () => {
  const t = await ui.open({
    replies: { copy_phrase_command: { error: "pbcopy: нет входа" } },
  });
  try {
    await t.page.click("#copy-phrase");
    await t.expectErrorBanner("pbcopy: нет входа");
  } finally {
    await t.close();
  }
});
