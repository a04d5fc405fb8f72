// The transcript view: opening, speaker rows and lines, label saves, the way
// back, the tabs and the export.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, IDLE, T0 } from "./harness.mjs";

const ui = useBrowser();

const SESSION = {
  client_uuid: "uuid-1",
  title: "Планёрка",
  started_at_ms: T0,
  state: "done",
  last_error: null,
};

const TRANSCRIPT = {
  title: "Запись встречи",
  started_at_ms: T0,
  state: "done",
  parts: 1,
  speakers: { "remote-1": "Ольга" },
  segments: [
    { start: 0.4, end: 2, speaker: "remote-1", text: "Добрый день." },
    { start: 3725.9, end: 3727, speaker: "me", text: "<b>Привет</b>" },
    { start: 3800, end: 3801, speaker: "remote-1", text: "Начнём." },
  ],
};

const view = (t) =>
  t.page.evaluate(() => {
    const $ = (i) => document.getElementById(i);
    return {
      shown: ["tab-main", "tab-detail", "tab-settings"].filter((i) => !$(i).hidden),
      active: [...document.querySelectorAll(".tab.active")].map((b) => b.dataset.tab),
      title: $("detail-title").value,
      speakers: [...$("detail-speakers").children].map((r) => ({
        cls: r.className,
        label: r.querySelector("span").textContent,
        id: r.querySelector("input").dataset.speaker,
        value: r.querySelector("input").value,
        placeholder: r.querySelector("input").placeholder,
      })),
      lines: [...$("detail-segments").children].map((li) =>
        li.classList.contains("meta")
          ? "meta:" + li.textContent
          : li.querySelector(".who").textContent + " | " + li.lastElementChild.textContent,
      ),
    };
  });

async function openTranscript(replies = {}) {
  const t = await ui.open({
    replies: {
      list_sessions: { value: [SESSION] },
      get_transcript: { value: TRANSCRIPT },
      save_session_labels: { value: null },
      ...replies,
    },
  });
  await t.page.click("#sessions li.open");
  await t.until(() => !document.getElementById("tab-detail").hidden, "the transcript view");
  return t;
}

test("opening a transcript draws title, speakers and lines", async () => {
  const t = await openTranscript();
  try {
    assert.deepEqual((await t.calls("get_transcript")).map((c) => c.args), [{ clientUuid: "uuid-1" }]);
    assert.deepEqual(await view(t), {
      shown: ["tab-detail"],
      active: [],
      title: "",
      speakers: [
        { cls: "speaker-row", label: "Собеседник 1", id: "remote-1", value: "Ольга", placeholder: "Имя в стенограмме" },
        { cls: "speaker-row", label: "Вы", id: "me", value: "", placeholder: "Имя в стенограмме" },
      ],
      lines: ["00:00:00 · Ольга | Добрый день.", "01:02:05 · Вы | <b>Привет</b>", "01:03:20 · Ольга | Начнём."],
    });
  } finally {
    await t.close();
  }
});

test("transcripts without lines", async () => {
  const t = await ui.open({
    replies: {
      list_sessions: { value: [SESSION] },
      export_transcript: { error: "В записи нет распознанного текста" },
    },
  });
  try {
    for (const [parts, line] of [
      [0, "meta:Для этой записи нет результата распознавания."],
      [1, "meta:Речь в записи не обнаружена."],
    ]) {
      await t.set("get_transcript", { value: { ...TRANSCRIPT, parts, segments: [], speakers: {} } });
      await t.page.click("nav .tab >> text=Запись");
      await t.page.click("#sessions li.open");
      await t.until(() => !document.getElementById("tab-detail").hidden, "the view");
      const v = await view(t);
      assert.deepEqual([v.speakers, v.lines], [[], [line]]);
      await t.page.click("#detail-export");
      await t.expectErrorBanner("В записи нет распознанного текста");
    }
  } finally {
    await t.close();
  }
});

test("a failing get_transcript leaves the record view with the error", async () => {
  const t = await ui.open({
    replies: { list_sessions: { value: [SESSION] }, get_transcript: { error: "встреча не найдена" } },
  });
  try {
    await t.page.click("#sessions li.open");
    await t.expectErrorBanner("встреча не найдена");
    assert.deepEqual((await view(t)).shown, ["tab-main"]);
  } finally {
    await t.close();
  }
});

test("label saves: one per burst of typing, 600 ms after the last key, texts as typed", async () => {
  const t = await openTranscript();
  try {
    await t.page.click("#detail-title");
    for (const ch of "Итоги") {
      await t.page.keyboard.type(ch);
      await t.page.clock.runFor(400);
    }
    await t.page.click('#detail-speakers input[data-speaker="me"]');
    await t.page.keyboard.type("  Иван ");
    await t.page.clock.runFor(599);
    assert.equal(await t.count("save_session_labels"), 0);
    await t.page.clock.runFor(1);
    await t.until(() => window.__test.calls.some((c) => c.cmd === "save_session_labels"), "the save");
    assert.deepEqual((await t.calls("save_session_labels")).map((c) => c.args), [
      { clientUuid: "uuid-1", title: "Итоги", speakers: { "remote-1": "Ольга", me: "  Иван " } },
    ]);
    // Names typed do not change the lines until the transcript is opened again.
    assert.equal((await view(t)).lines[1], "01:02:05 · Вы | <b>Привет</b>");
    // A failing timer save shows its text at once.
    await t.set("save_session_labels", { error: "queue: disk full" });
    await t.page.keyboard.type("!");
    await t.page.clock.runFor(600);
    await t.expectErrorBanner("queue: disk full");
    assert.equal(await t.count("save_session_labels"), 2);
  } finally {
    await t.close();
  }
});

test("leaving: the way back and a tab each send one save at once and none later", async () => {
  for (const how of ["back", "tab"]) {
    const t = await openTranscript();
    try {
      await t.page.fill("#detail-title", "Новое");
      await t.page.clock.runFor(200);
      const refreshes = await t.count("get_status");
      if (how === "back") await t.page.click("#detail-back");
      else await t.page.click("nav .tab >> text=Настройки");
      await t.until(() => window.__test.calls.some((c) => c.cmd === "save_session_labels"), "the save");
      await t.page.clock.runFor(2000);
      await t.settle();
      assert.deepEqual((await t.calls("save_session_labels")).map((c) => c.args), [
        { clientUuid: "uuid-1", title: "Новое", speakers: { "remote-1": "Ольга", me: "" } },
      ], how);
      const v = await view(t);
      assert.deepEqual([v.shown, v.active], how === "back" ? [["tab-main"], ["main"]] : [["tab-settings"], ["settings"]]);
      // The way back refreshes; a tab does not.
      const extra = (await t.count("get_status")) - refreshes;
      if (how === "back") assert.ok(extra >= 1, "the way back refreshes");
      assert.equal(await t.page.evaluate(() => detailId), how === "back" ? null : "uuid-1");
    } finally {
      await t.close();
    }
  }
});

test("the way back without edits still saves; its failure shows after the refresh", async () => {
  const t = await openTranscript({ save_session_labels: { error: "queue: locked" } });
  try {
    await t.page.click("#detail-back");
    await t.expectErrorBanner("queue: locked");
    assert.deepEqual((await t.calls("save_session_labels")).map((c) => c.args), [
      { clientUuid: "uuid-1", title: "", speakers: { "remote-1": "Ольга", me: "" } },
    ]);
    assert.deepEqual((await view(t)).shown, ["tab-main"]);
    // The refresh ran before the message; the next poll leaves it, the end
    // of its hold takes it away.
    await t.page.clock.runFor(5000);
    await t.settle();
    assert.equal((await t.bannerState()).text, "queue: locked");
    await t.page.clock.runFor(1000);
    await t.expectBanner({ hidden: true, cls: "banner", text: "", actions: [] });
  } finally {
    await t.close();
  }
});

test("export: saved path, cancelled dialog, failure", async () => {
  const t = await openTranscript({ export_transcript: { value: "/home/u/Итоги.txt" } });
  try {
    await t.page.click("#detail-export");
    await t.expectBanner({
      hidden: false,
      cls: "banner",
      text: "Стенограмма сохранена: /home/u/Итоги.txt",
      actions: [],
    });
    assert.deepEqual((await t.calls("export_transcript")).map((c) => c.args), [
      { clientUuid: "uuid-1", startedLabel: "05.03, 09:07" },
    ]);
    // The message outlives the next poll.
    const polls = await t.count("get_status");
    await t.page.clock.runFor(5000);
    await t.until((k) => window.__test.calls.filter((c) => c.cmd === "get_status").length > k, "the poll", polls);
    await t.settle();
    assert.equal((await t.bannerState()).text, "Стенограмма сохранена: /home/u/Итоги.txt");
    await t.page.evaluate(() => banner("как было", false));
    await t.set("export_transcript", { value: null });
    await t.page.click("#detail-export");
    await t.until(() => window.__test.calls.filter((c) => c.cmd === "export_transcript").length === 2, "2nd");
    await t.settle();
    assert.equal((await t.bannerState()).text, "как было");
    await t.set("export_transcript", { error: "не удалось сохранить файл: Permission denied" });
    await t.page.click("#detail-export");
    await t.expectErrorBanner("не удалось сохранить файл: Permission denied");
  } finally {
    await t.close();
  }
});
