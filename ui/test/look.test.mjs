// The page's skeleton and its two looks. Screenshots at 520×720 go to
// ui/test/screenshots (not compared, for looking at).
import { test, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useBrowser, IDLE, T0, SHOTS_DIR } from "./harness.mjs";

const ui = useBrowser();
before(() => {
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
});

const IDS = [
  "banner", "welcome", "welcome-ok", "models", "models-bar", "models-step", "models-error", "models-retry",
  "tab-main", "dot", "status", "timer", "toggle", "title", "copy-phrase", "delivery", "delivery-text",
  "delivery-open", "delivery-retry", "sessions", "tab-detail", "detail-back", "detail-title",
  "detail-speakers", "detail-export", "detail-segments", "tab-settings", "base-url", "account-name", "save",
  "auth-state", "login", "logout", "mic-device", "save-mic", "auto-detect", "save-detect", "open-logs",
];

test("the skeleton before the script runs", async () => {
  const ctx = await ui.browser.newContext({ viewport: { width: 520, height: 720 }, javaScriptEnabled: false });
  const page = await ctx.newPage();
  try {
    await page.goto(ui.origin + "/index.html");
    const got = await page.evaluate(() => {
      const ids = [...document.querySelectorAll("[id]")].map((e) => e.id);
      const visible = (e) => e.getClientRects().length > 0;
      return {
        lang: document.documentElement.lang,
        title: document.title,
        head: [...document.head.children].map((e) => e.tagName + (e.getAttribute("charset") || e.getAttribute("name") || e.getAttribute("rel") || "")),
        ids,
        last: document.body.lastElementChild.outerHTML,
        forms: document.querySelectorAll("form").length,
        hidden: ids.filter((i) => !visible(document.getElementById(i))),
        detect: document.getElementById("auto-detect").selectedOptions[0].textContent,
        bar: [document.getElementById("models-bar").value, document.getElementById("models-bar").max],
        recorder: document.querySelector(".recorder").innerText.replace(/\s+/g, " ").trim(),
        tabs: [...document.querySelectorAll(".tab")].map((b) => b.className + ":" + b.dataset.tab + ":" + b.textContent),
        keyring: [...document.querySelectorAll("#tab-settings .hint")].map((p) => p.textContent)[0],
        text: document.body.textContent,
      };
    });
    assert.equal(got.lang, "ru");
    assert.equal(got.title, "Кварцель Помощник");
    assert.deepEqual(got.head, ["METAutf-8", "METAviewport", "TITLE", "LINKstylesheet"]);
    assert.deepEqual([...got.ids].sort(), [...IDS].sort());
    assert.equal(new Set(got.ids).size, 38);
    assert.equal(got.last, '<script src="app.js"></script>');
    assert.equal(got.forms, 0);
    // What the page hides at load, and what the empty lists and selects hide.
    assert.deepEqual(got.hidden.sort(), [
      "account-name", "auth-state", "auto-detect", "banner", "base-url", "delivery", "delivery-open",
      "delivery-retry", "delivery-text", "detail-back", "detail-export", "detail-segments", "detail-speakers",
      "detail-title", "login", "logout", "mic-device", "models", "models-bar", "models-error", "models-retry",
      "models-step", "open-logs", "save", "save-detect", "save-mic", "tab-detail", "tab-settings", "welcome",
      "welcome-ok",
    ].sort());
    assert.equal(got.detect, "Спрашивать, записывать ли");
    assert.deepEqual(got.bar, [0, 100]);
    assert.equal(
      got.recorder,
      "Не записывается 00:00:00 Начать запись Предупредите участников о записи. Например: «Коллеги, я веду запись " +
        "встречи для протокола. Если кто-то возражает, скажите, пожалуйста, сейчас». Скопировать фразу",
    );
    assert.deepEqual(got.tabs, ["tab active:main:Запись", "tab:settings:Настройки"]);
    // The texts send the user to this platform's services, not to macOS or Windows ones.
    assert.doesNotMatch(got.text, /macOS|Windows/);
    assert.equal(
      got.keyring,
      "Вход выполняется в браузере. Пароль приложению не передаётся, доступ хранится в защищённом хранилище " +
        "системы (Secret Service: GNOME Keyring, KWallet).",
    );
  } finally {
    await ctx.close();
  }
});

const TOKENS = {
  light: { bg: "rgb(245, 245, 247)", text: "rgb(29, 29, 31)", brand: "rgb(0, 79, 81)", danger: "rgb(217, 45, 32)" },
  dark: { bg: "rgb(28, 28, 30)", text: "rgb(245, 245, 247)", brand: "rgb(0, 174, 148)", danger: "rgb(255, 90, 77)" },
};

const SESSIONS = [
  { client_uuid: "1", title: "Звонок с клиентом", started_at_ms: T0 - 60000, state: "recording", last_error: null },
  { client_uuid: "2", title: "Планёрка отдела продаж, обсуждение квартальных планов", started_at_ms: T0 - 86400000, state: "error", last_error: "tool call failed: server: 500" },
  { client_uuid: "3", title: "Запись встречи", started_at_ms: T0 - 2 * 86400000, state: "done", last_error: null },
  { client_uuid: "4", title: "Разбор задач", started_at_ms: T0 - 3 * 86400000, state: "error", last_error: "распознавание: сбой модели" },
  { client_uuid: "5", title: "Синк", started_at_ms: T0 - 4 * 86400000, state: "sending", last_error: null },
];

// Headless Chromium now and then refuses one capture under load; the
// pictures are for looking at, so a capture is tried up to three times.
async function shoot(page, name, fullPage = false) {
  for (let attempt = 1; ; attempt++) {
    try {
      await page.screenshot({ path: path.join(SHOTS_DIR, name), fullPage });
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

for (const scheme of ["light", "dark"]) {
  test(`the ${scheme} look`, async () => {
    const t = await ui.open({
      colorScheme: scheme,
      replies: {
        get_status: {
          value: {
            ...IDLE,
            recording: true,
            started_ms: T0 - 754000,
            title: "Звонок с клиентом",
            warnings: ["Микрофон подключается: AirPods"],
            base_url: "https://erp.example.com",
            logged_in: true,
            account: "anna@corp",
            models: { state: "downloading", percent: 37, step: "Загрузка модели распознавания речи…", error: null },
          },
        },
        list_sessions: { value: SESSIONS },
        get_settings: { value: { base_url: "https://erp.example.com", account_name: "Анна", mic_device: "", auto_detect: "ask" } },
        list_input_devices: { value: [{ name: "AirPods", uid: "", transport: "bluetooth" }] },
        get_transcript: {
          value: {
            title: "Разбор задач",
            started_at_ms: T0,
            parts: 1,
            state: "done",
            speakers: { me: "Анна" },
            segments: [
              { start: 1.2, end: 3, speaker: "me", text: "Давайте начнём с задач на неделю." },
              { start: 4.5, end: 9, speaker: "remote-1", text: "Согласен, сначала про релиз." },
              { start: 12, end: 15, speaker: "remote-2", text: "У меня вопрос по срокам." },
            ],
          },
        },
      },
    });
    try {
      await t.expectText("timer", "00:12:34");
      await t.expectEq(async () => (await t.page.$$("#sessions li")).length, 5);
      const colors = await t.page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          bg: cs("body").backgroundColor,
          text: cs("body").color,
          brand: cs("#models-bar").accentColor,
          danger: cs("#toggle").backgroundColor,
          warn: cs("#banner").borderLeftColor,
          badge: cs(".badge.sending").backgroundColor,
          timerDigits: cs("#timer").fontVariantNumeric,
        };
      });
      assert.deepEqual(colors, {
        ...TOKENS[scheme],
        warn: "rgb(245, 179, 1)",
        badge: "rgb(52, 120, 246)",
        timerDigits: "tabular-nums",
      });
      await shoot(t.page, `${scheme}-record.png`);
      await t.page.click("nav .tab >> text=Настройки");
      await t.expectEq(async () => (await t.page.$$("#mic-device option")).length, 3);
      await t.page.evaluate(() => window.scrollTo(0, 0));
      await shoot(t.page, `${scheme}-settings.png`);
      await t.page.click("nav .tab >> text=Запись");
      await t.page.click("#sessions li.open >> nth=2");
      await t.until(() => !document.getElementById("tab-detail").hidden, "transcript");
      await t.page.evaluate(() => window.scrollTo(0, 0));
      await shoot(t.page, `${scheme}-transcript.png`);
      assert.deepEqual(t.errors, []);
    } finally {
      await t.close();
    }
  });
}

// Long texts without blanks and long speaker labels at the window's width:
// every text stays inside its card and nothing scrolls sideways.
const LONG_TITLE = "https://erp.example.com/meetings/" + "planerka-otdela-prodazh-".repeat(9);
const LONG_BODY = "server:" + "<html><body>Service_Temporarily_Unavailable</body></html>".repeat(5).slice(0, 293);
const LONG_ERROR = "Не удалось отправить на https://erp.example.com/jsonrpc/" + "x".repeat(160);
const LONG_WORD = "Сверхдлинноесловобезпробелов".repeat(8);

// What reaches past the page or past its own box, as readable lines.
function overflows() {
  const out = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth) out.push(`page scrolls: ${root.scrollWidth} > ${root.clientWidth}`);
  const name = (e) => e.id || e.className || e.tagName;
  const right = document.body.getBoundingClientRect().right;
  for (const e of document.querySelectorAll("body *")) {
    if (e.getClientRects().length === 0 || e.tagName === "INPUT" || e.tagName === "SELECT") continue;
    const r = e.getBoundingClientRect();
    if (r.right > right + 0.5) out.push(`${name(e)} reaches past the page (${r.right} > ${right})`);
    if (e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0) out.push(`${name(e)} is cut (${e.scrollWidth} > ${e.clientWidth})`);
    const li = e.closest("li");
    if (e.classList.contains("badge") && r.right > li.getBoundingClientRect().right - 11) {
      out.push(`badge "${e.textContent}" leaves its row`);
    }
  }
  return out;
}

test("long texts wrap inside their cards and speaker labels show whole", async () => {
  const t = await ui.open({
    replies: {
      get_status: {
        value: {
          ...IDLE,
          base_url: "https://erp.example.com",
          logged_in: true,
          last_error: LONG_ERROR,
          models: { state: "error", percent: 0, step: "Не удалось загрузить модели", error: LONG_ERROR },
        },
      },
      list_sessions: {
        value: [
          { client_uuid: "1", title: LONG_TITLE, started_at_ms: T0, state: "error", last_error: LONG_BODY },
          { client_uuid: "2", title: "Синк", started_at_ms: T0, state: "error", last_error: LONG_BODY },
          { client_uuid: "3", title: LONG_WORD, started_at_ms: T0, state: "error", last_error: "распознавание: " + LONG_WORD },
          { client_uuid: "4", title: LONG_TITLE, started_at_ms: T0, state: "sending", last_error: null },
        ],
      },
      get_transcript: {
        value: {
          title: LONG_TITLE,
          started_at_ms: T0,
          parts: 1,
          state: "done",
          speakers: {},
          segments: ["remote-10", "remote-12", "remote-100", "me"].map((speaker, i) => ({
            start: i * 5,
            end: i * 5 + 4,
            speaker,
            text: i === 1 ? LONG_WORD : "Добрый день.",
          })),
        },
      },
    },
  });
  try {
    await t.expectEq(() => t.text("delivery-text"), LONG_BODY, "the server's body in the delivery card");
    await t.expectEq(async () => (await t.page.$$("#sessions li.open")).length, 4);
    assert.equal((await t.bannerState()).text, LONG_ERROR);
    assert.deepEqual(await t.page.evaluate(overflows), [], "the record view");
    await shoot(t.page, "long-text-record.png", true);
    // The window can be made narrower; the texts still wrap.
    await t.page.setViewportSize({ width: 360, height: 720 });
    assert.deepEqual(await t.page.evaluate(overflows), [], "the record view at 360 px");
    await shoot(t.page, "long-text-record-360.png", true);
    await t.page.setViewportSize({ width: 520, height: 720 });

    await t.page.click("#sessions li.open >> nth=0");
    await t.until(() => !document.getElementById("tab-detail").hidden, "transcript");
    const labels = await t.page.evaluate(() =>
      [...document.querySelectorAll(".speaker-row")].map((row) => {
        const span = row.querySelector("span").getBoundingClientRect();
        const input = row.querySelector("input").getBoundingClientRect();
        return {
          text: row.querySelector("span").innerText,
          wide: span.width >= 90,
          oneLine: span.height < 20,
          beforeField: span.right <= input.left,
          fieldLeft: input.left,
        };
      }),
    );
    // The name fields line up.
    const fieldLeft = labels[0].fieldLeft;
    assert.deepEqual(
      labels,
      ["Собеседник 10", "Собеседник 12", "Собеседник 100", "Вы"].map((text) => ({
        text,
        wide: true,
        oneLine: true,
        beforeField: true,
        fieldLeft,
      })),
    );
    assert.deepEqual(await t.page.evaluate(overflows), [], "the transcript view");
    await t.page.evaluate(() => window.scrollTo(0, 0));
    await shoot(t.page, "long-text-transcript.png", true);
    assert.deepEqual(t.errors, []);
  } finally {
    await t.close();
  }
});

test("the live dot fades from full opacity to 0.35 and back in 1.2 s, in a few steps, with the clock", async () => {
  const t = await ui.open({ replies: { get_status: { value: { ...IDLE, recording: true, started_ms: T0 } } } });
  try {
    await t.until(() => document.getElementById("dot").classList.contains("on"), "the live dot");
    // The dot and the clock every 100 ms for 3.6 s.
    const seen = [];
    for (let ms = 0; ms <= 3600; ms += 100) {
      seen.push({
        ms,
        ...(await t.page.evaluate(() => ({
          opacity: Number(getComputedStyle(document.getElementById("dot")).opacity),
          clock: document.getElementById("timer").textContent,
          animations: document.getElementById("dot").getAnimations().length,
        }))),
      });
      await t.page.clock.runFor(100);
    }
    const changes = (key) => seen.filter((s, i) => i > 0 && s[key] !== seen[i - 1][key]).map((s) => s.ms);
    const levels = [...new Set(seen.map((s) => s.opacity))].sort();
    assert.deepEqual(levels, [0.35, 0.675, 1], "from full opacity down to 0.35 through one step");
    // Back at full opacity once a cycle, 1.2 s apart.
    const full = changes("opacity").filter((ms) => seen.find((s) => s.ms === ms).opacity === 1);
    assert.ok(full.length >= 2, `cycles: ${JSON.stringify(seen)}`);
    for (let i = 1; i < full.length; i++) assert.equal(full[i] - full[i - 1], 1200, `cycles: ${full}`);
    // A few steps a second, and the clock moves only together with the dot,
    // so the window changes no more often than the dot alone makes it.
    const dot = changes("opacity");
    assert.ok(dot.length >= 10 && dot.length <= 12, `steps in 3.6 s: ${dot}`);
    const clock = changes("clock");
    assert.deepEqual(clock, [1000, 2000, 3000], "the clock ticks at each whole second");
    for (const ms of clock) assert.ok(dot.includes(ms), `the clock moved without the dot at ${ms}: ${dot}`);
    assert.ok(seen.every((s) => s.animations === 0), "no animation for the web view to work out every frame");

    // A hidden window: the dot rests at full opacity; shown again, it pulses.
    const look = () => t.page.evaluate(() => document.getElementById("dot").style.opacity);
    await t.setVisible(false);
    const rest = [];
    for (let i = 0; i < 6; i++) {
      await t.page.clock.runFor(200);
      rest.push(await look());
    }
    assert.deepEqual(new Set(rest), new Set([""]), "no steps while hidden");
    await t.setVisible(true);
    await t.page.clock.runFor(300);
    assert.equal(await look(), "0.675", "the pulse goes on once shown");
  } finally {
    await t.close();
  }
});
