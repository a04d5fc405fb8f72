// The page's script: keeps a copy of the application status, runs commands
// through the bridge that the shell injects before this script
// (window.__TESSARINE__ with invoke(command, args) and listen(event, handler)),
// and draws the record, transcript and settings views.
//
// Every text that comes from outside (titles, names, device names, errors) is
// set as plain text through textContent or value; elements are shown and
// hidden through the hidden attribute only.
"use strict";

// ---------------------------------------------------------------------------
// Bridge

const bridge = window.__TESSARINE__;

// Runs one command. Resolves with its JSON reply; rejects with the error as
// the bridge gives it (a plain text).
async function invoke(cmd, args) {
  return bridge.invoke(cmd, args === undefined ? {} : args);
}

// The text of a failure: the bridge rejects with a plain text, a drawing
// that throws gives an Error.
function errMsg(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function $(id) {
  return document.getElementById(id);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Sets a text only when it changes, so the 1-second redraw touches nothing
// that stays the same.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setDisabled(node, disabled) {
  if (node.disabled !== disabled) node.disabled = disabled;
}

// Adds or removes a class only when that changes something (adding a class
// that is there still rewrites the attribute).
function setClass(node, name, on) {
  if (node.classList.contains(name) !== on) node.classList.toggle(name, on);
}

// ---------------------------------------------------------------------------
// Module state

let status = {};
let refreshing = false;
let timer = null;
let lastCount = 0;
let sharedError = null;
let wasRecording = false;
let titleTimer = null;

const DEFAULT_TITLE = "Запись встречи";

const STATE_LABEL = new Map([
  ["recording", "Идёт запись"],
  ["transcribing", "Распознаётся"],
  ["queued", "Ждёт отправки"],
  ["sending", "Отправляется"],
  ["done", "Отправлено"],
  ["error", "Ошибка"],
  ["offline", "Ждёт связи"],
]);

const READONLY_TEXT =
  "Система не принимает записи: для вашей учётной записи включён режим " +
  "«только чтение» для внешних подключений. Выключите его в настройках " +
  "профиля в системе или попросите администратора.";

// ---------------------------------------------------------------------------
// Formatting helpers

function SPEAKER_LABEL(id) {
  const s = String(id);
  if (s === "me") return "Вы";
  if (s.startsWith("remote-")) return "Собеседник " + s.slice(7);
  return s;
}

function namedTitle(t) {
  if (t === undefined || t === null || t === "" || t === DEFAULT_TITLE) return "";
  return String(t);
}

const TIME_FORMAT = new Intl.DateTimeFormat("ru-RU", {
  day: "2-digit",
  month: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  hourCycle: "h23",
});

// "05.03, 09:07" in the local time zone; an empty text for a value that is
// no instant (a formatter would throw on it and break the whole list).
function fmtTime(ms) {
  const d = new Date(ms);
  if (typeof ms !== "number" || !Number.isFinite(d.getTime())) return "";
  return TIME_FORMAT.format(d);
}

// "01:02:03"; hours do not wrap. A negative or unknown duration (a start
// time ahead of the page's clock) reads as zero.
function fmtDur(ms) {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const two = (n) => String(n).padStart(2, "0");
  return two(Math.floor(total / 3600)) + ":" + two(Math.floor(total / 60) % 60) + ":" + two(total % 60);
}

function errorText(raw) {
  const s = raw === undefined || raw === null ? "" : String(raw);
  if (s.toLowerCase().includes("readonly mode")) return READONLY_TEXT;
  const nl = s.indexOf("\n");
  return nl < 0 ? s : s.slice(0, nl);
}

// ---------------------------------------------------------------------------
// Banner

// What the banner shows now, so that drawing the same message again (every
// second while recording) keeps its buttons, and with them the focus and
// hover, instead of rebuilding them.
let bannerShown = null;
let bannerOps = [];

// A message that answers the user's own action (a saved file, a command's
// failure) is held for HOLD_MS: status drawings that bring no new message
// leave it on screen, so it can be read. `heldTimer` runs out the hold and
// then draws the status message again; null when nothing is held.
const HOLD_MS = 6000;
let heldTimer = null;
// The status message last worked out, as a key of its text, style and
// buttons: a different one is news and replaces a held message.
let statusShown = null;

function banner(text, error, actions) {
  release();
  const node = $("banner");
  const list = actions === undefined || actions === null ? [] : Array.isArray(actions) ? actions : [actions];
  const shown = text ? String(text) : "";
  const key = JSON.stringify([shown, !!error, list.map((a) => a.label)]);
  bannerOps = list.map((a) => a.run);
  if (key === bannerShown) return;
  bannerShown = key;
  node.replaceChildren();
  node.className = error ? "banner error" : "banner";
  node.hidden = shown === "";
  if (shown === "") return;
  node.append(el("div", "banner-text", shown));
  if (list.length === 0) return;
  const row = el("div", "banner-actions");
  list.forEach((a, i) => {
    const b = el("button", "", a.label);
    b.addEventListener("click", () => {
      Promise.resolve()
        .then(() => bannerOps[i]())
        .catch(() => {});
    });
    row.append(b);
  });
  node.append(row);
}

// Shows the answer to the user's own action and holds it (see HOLD_MS).
function notice(text, error) {
  banner(text, error);
  heldTimer = setTimeout(() => {
    heldTimer = null;
    statusShown = null;
    statusMessage();
  }, HOLD_MS);
}

// The status message: the last step of every status drawing. While a
// message is held, only a status message other than the one before
// replaces it.
function statusMessage() {
  const m = statusMessageOf(status);
  const key = JSON.stringify([m.text, m.error, m.actions.map((a) => a.label)]);
  const news = key !== statusShown;
  statusShown = key;
  if (heldTimer !== null && !news) return;
  banner(m.text, m.error, m.actions);
}

// The status message of a status: {text, error, actions}; an empty text
// hides the banner.
function statusMessageOf(status) {
  const message = (text, error, actions = []) => ({ text, error, actions });
  const busy = status.busy;
  if (busy === "starting") return message("Запуск записи…", false);
  if (busy === "stopping") return message("Остановка записи…", false);
  if (typeof status.last_error === "string" && status.last_error !== "") {
    return message(status.last_error, true);
  }
  const warnings = Array.isArray(status.warnings) ? status.warnings.map(String) : [];
  if (status.recording === true && warnings.length > 0) {
    const connecting = warnings.every((w) => w.startsWith("Микрофон подключается"));
    const actions =
      status.mic_denied === true
        ? [{ label: "Открыть настройки", run: () => invoke("open_mic_settings").catch(() => {}) }]
        : [];
    return message(warnings.join("; "), !connecting, actions);
  }
  const hints = Array.isArray(status.hints) ? status.hints.filter((h) => h && typeof h === "object") : [];
  if (hints.length > 0) {
    const pane = hints[0].pane;
    return message(hints.map((h) => String(h.text ?? "")).join(" "), false, [
      { label: "Открыть настройки", run: () => invoke("open_privacy_settings", { pane }).catch(() => {}) },
      { label: "Скрыть", run: () => call("dismiss_hints") },
    ]);
  }
  return message("", false);
}

// ---------------------------------------------------------------------------
// Refresh and commands

// One pass of status and session list. A pass asked for while one runs is
// dropped. The flag is cleared whatever a drawing or a call does.
async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    try {
      const reply = await invoke("get_status");
      status = reply !== null && typeof reply === "object" ? reply : {};
      liveAnchor();
      renderStatus();
    } catch (e) {
      banner(errMsg(e), true);
    }
    try {
      await renderSessions();
    } catch (e) {
      // The list drawn before stays on the page.
    }
  } finally {
    refreshing = false;
  }
}

// The poll: a refresh every 5 s while the window shows. A hidden window
// shows nothing and the page drives nothing else (the tray and the
// notifications follow the core), so the poll rests while the window is
// hidden; "state-changed" still refreshes the page then, so it holds what
// the core announced. Showing the window draws the recorder card for the
// current time, refreshes at once and starts the poll again.
const POLL_MS = 5000;
let pollTimer = null;

function pollFollow() {
  if (document.hidden) {
    clearInterval(pollTimer);
    pollTimer = null;
    return;
  }
  if (pollTimer === null) pollTimer = setInterval(refresh, POLL_MS);
}

function onVisibility() {
  pollFollow();
  // The live timer rests or starts with the window; a recording's clock
  // reads the wall clock again and shows the current time at once.
  liveAnchor();
  if (status.recording === true) liveDraw(liveElapsed(status.started_ms));
  liveArm();
  if (!document.hidden) refresh();
}

// Ends the hold of a message: the user has acted again, so the next status
// drawing shows what is current.
function release() {
  clearTimeout(heldTimer);
  heldTimer = null;
}

// Runs a user's command, refreshes, then shows the command's failure.
async function call(cmd, args) {
  release();
  let failure = null;
  try {
    await invoke(cmd, args);
  } catch (e) {
    failure = errMsg(e);
  }
  await refresh();
  if (failure !== null) notice(failure, true);
}

// ---------------------------------------------------------------------------
// Record view

function redrawTick() {
  try {
    renderStatus();
  } catch (e) {
    banner(errMsg(e), true);
  }
}

function renderStatus() {
  try {
    const recording = status.recording === true;
    const busy = status.busy;

    const toggle = $("toggle");
    setDisabled(toggle, !!busy);
    setText(
      toggle,
      busy === "starting"
        ? "Запуск записи…"
        : busy === "stopping"
          ? "Остановка…"
          : recording
            ? "Остановить"
            : "Начать запись",
    );
    setClass(toggle, "recording", recording);

    const title = $("title");
    if (
      recording &&
      document.activeElement !== title &&
      namedTitle(status.title) !== "" &&
      title.value !== status.title
    ) {
      title.value = status.title;
    }
    if (wasRecording && !recording) title.value = "";
    wasRecording = recording;

    setText($("status"), recording ? "Идёт запись" : "Не записывается");
    setClass($("dot"), "on", recording);
    if (!recording) liveDraw(null);
    else liveDraw(liveElapsed(status.started_ms));

    renderModels();
    renderWelcome();
    renderAuth();
    statusMessage();
  } finally {
    liveArm();
  }
}

// The live view of a running recording: the clock and the dot. The clock
// changes exactly at each whole second of the recording's time; the dot
// fades from full opacity to 0.35 and back every 1.2 s, in four steps of
// 300 ms. The page moves the dot itself rather than through a CSS animation:
// the web view would work out such an animation on every frame for as long
// as a recording runs.
//
// Both follow one schedule of the recording's time, a round of 6 s (1.2 s
// and 1 s both divide it). The dot's step nearest to each whole second, at
// most 100 ms away, is taken at that second, so every tick of the clock
// falls on a step of the dot and the window changes no more often than the
// dot alone makes it change: 20 times a round.
const PULSE_LEVELS = ["", "0.675", "0.35", "0.675"];
const PULSE_STEP_MS = 300;
const LIVE_ROUND_MS = 6000;
const LIVE_MOMENTS = [];
for (let at = 0; at < LIVE_ROUND_MS; at += PULSE_STEP_MS) {
  const second = Math.round(at / 1000) * 1000;
  LIVE_MOMENTS.push(Math.abs(at - second) <= 100 ? second : at);
}

// The recording's time in ms, read from a monotonic clock between two
// readings of the wall clock: one when a recording is first drawn, then one
// with each status from the core and when the window shows. The ticks in
// between stay evenly spaced whatever the system's time does meanwhile.
// `liveDue` is the moment the redraw timer last fired for: a timer may fire
// a trifle early by the page's clock, and the drawing takes that moment, so
// the clock never goes back within a recording.
let liveStarted = null;
let liveWall = 0;
let liveMono = 0;
let liveDue = -Infinity;

function liveElapsed(startedMs) {
  if (startedMs !== liveStarted) {
    liveStarted = startedMs;
    liveDue = -Infinity;
    liveAnchor();
  }
  return Math.max(liveWall + (performance.now() - liveMono), liveDue);
}

function liveAnchor() {
  liveWall = Date.now() - liveStarted;
  liveMono = performance.now();
}

// The step of the schedule at the recording time `elapsed` (ms): the index
// of the latest moment at or before it, and the time of the next one.
function liveStep(elapsed) {
  if (!(elapsed >= 0)) return { index: 0, next: Number.isFinite(elapsed) ? 0 : null };
  const round = Math.floor(elapsed / LIVE_ROUND_MS) * LIVE_ROUND_MS;
  const within = elapsed - round;
  let i = LIVE_MOMENTS.length - 1;
  while (LIVE_MOMENTS[i] > within) i--;
  const next = i + 1 < LIVE_MOMENTS.length ? LIVE_MOMENTS[i + 1] : LIVE_ROUND_MS;
  return { index: i, next: round + next };
}

// Draws the clock (unless `clock` is false: between two whole seconds it
// cannot change) and the dot for the recording time `elapsed`, or the idle
// look for null. A hidden window shows nothing: the dot rests there.
function liveDraw(elapsed, clock = true) {
  const dot = $("dot");
  if (elapsed === null) {
    setText($("timer"), "00:00:00");
    dot.style.opacity = "";
    return;
  }
  if (clock) setText($("timer"), fmtDur(elapsed));
  const level = document.hidden ? "" : PULSE_LEVELS[liveStep(elapsed).index % PULSE_LEVELS.length];
  if (dot.style.opacity !== level) dot.style.opacity = level;
}

// (Re)starts the redraw timer for the next moment of the schedule: at a
// whole second it runs the whole status drawing again from the last status
// (which starts the timer again); between them it moves the dot. No timer
// without a recording, or while the window is hidden.
function liveArm() {
  clearTimeout(timer);
  timer = null;
  if (status.recording !== true || document.hidden) return;
  const started = status.started_ms;
  const { next } = liveStep(liveElapsed(started));
  if (next === null) return;
  timer = setTimeout(() => {
    timer = null;
    if (started === liveStarted) liveDue = next;
    if (next % 1000 === 0) {
      redrawTick();
      return;
    }
    liveDraw(liveElapsed(started), false);
    liveArm();
  }, next - liveElapsed(started));
}

function renderModels() {
  const m = status.models;
  const card = $("models");
  if (!m || typeof m !== "object" || !m.state || m.state === "ready") {
    setHidden(card, true);
    return;
  }
  setHidden(card, false);
  const bar = $("models-bar");
  if (m.state === "downloading") {
    const percent = Number(m.percent) || 0;
    if (!bar.hasAttribute("value") || bar.value !== percent) bar.value = percent;
  } else {
    bar.removeAttribute("value");
  }
  setText($("models-step"), m.state === "missing" ? "Модели ещё не загружены." : String(m.step ?? ""));
  const err = m.error === undefined || m.error === null ? "" : String(m.error);
  setText($("models-error"), err);
  setHidden($("models-error"), !(m.state === "error" && err !== ""));
  setHidden($("models-retry"), m.state === "downloading");
}

// The acknowledgement is also kept in memory, so the card stays away even
// when the storage refuses to keep it.
let welcomeAcknowledged = false;

function welcomeDone() {
  if (welcomeAcknowledged) return true;
  try {
    return window.localStorage.getItem("welcome-done") !== null;
  } catch (e) {
    return false;
  }
}

function renderWelcome() {
  setHidden($("welcome"), !(!status.base_url && lastCount === 0 && !welcomeDone()));
}

function isSendError(s) {
  const err = s.last_error;
  return (
    s.state === "error" &&
    typeof err === "string" &&
    err !== "" &&
    !err.startsWith("распознавание") &&
    !err.startsWith("модели распознавания")
  );
}

function badgeLabel(s) {
  if (isSendError(s)) return "Не отправлено";
  const st = s.state;
  if (st !== "queued" && st !== "offline" && st !== "login") return STATE_LABEL.get(st) ?? "";
  if (!status.base_url || status.logged_in !== true || st === "login") return "";
  return status.offline === true || st === "offline" ? "Ждёт связи" : "Ждёт отправки";
}

function renderDelivery(list) {
  const failed = list.filter(isSendError);
  setHidden($("delivery"), failed.length === 0);
  sharedError = null;
  if (failed.length === 0) return;
  const reasons = [...new Set(failed.map((s) => errorText(s.last_error)))];
  if (reasons.length === 1) {
    sharedError = reasons[0];
    setText($("delivery-text"), reasons[0]);
  } else {
    setText($("delivery-text"), "Часть записей не отправлена. Причина указана в строке записи.");
  }
}

function sessionRow(s) {
  const li = el("li");
  const block = el("div");
  block.append(el("div", "", s.title === undefined || s.title === null ? "" : String(s.title)));
  let meta = fmtTime(s.started_at_ms);
  const err = s.last_error;
  if (s.state === "error" && typeof err === "string" && err !== "" && !(isSendError(s) && sharedError !== null)) {
    meta += " · " + errorText(err);
  }
  block.append(el("div", "meta", meta));
  li.append(block);
  const label = badgeLabel(s);
  if (label !== "") {
    const badge = el("span", "badge", label);
    badge.classList.add(isSendError(s) ? "queued" : s.state);
    li.append(badge);
  }
  if (s.state !== "recording" && s.state !== "transcribing") {
    li.classList.add("open");
    // Reached with Tab and opened with Enter or Space, as a button is.
    li.tabIndex = 0;
    li.setAttribute("role", "button");
    const uuid = s.client_uuid;
    rowUuid.set(li, uuid);
    li.addEventListener("click", () => {
      openDetail(uuid);
    });
    li.addEventListener("keydown", (ev) => {
      if (ev.target !== li || (ev.key !== "Enter" && ev.key !== " ")) return;
      ev.preventDefault();
      openDetail(uuid);
    });
  }
  return li;
}

// The session each openable row opens.
const rowUuid = new WeakMap();

// What the rows were last drawn from: the list and the status keys that the
// badges read. A refresh that brings the same draws nothing again, so the
// 5-second poll costs next to nothing and the row under the pointer stays.
let rowsDrawnFrom = null;

async function renderSessions() {
  const reply = await invoke("list_sessions");
  if (!Array.isArray(reply)) throw new Error("list_sessions: not a list");
  const list = reply.filter((s) => s !== null && typeof s === "object");
  lastCount = list.length;
  renderDelivery(list);
  renderWelcome();
  const key = JSON.stringify([list, sharedError, !!status.base_url, status.logged_in === true, status.offline === true]);
  if (key === rowsDrawnFrom) return;
  const rows = list.length === 0 ? [el("li", "meta", "Записей пока нет")] : list.map(sessionRow);
  // A row that has the keyboard focus keeps it across the rebuild.
  const focused = rowUuid.get(document.activeElement);
  $("sessions").replaceChildren(...rows);
  rowsDrawnFrom = key;
  if (focused !== undefined) rows.find((r) => rowUuid.get(r) === focused)?.focus();
}

async function onToggle() {
  const field = $("title");
  if (status.recording !== true) {
    const t = field.value.trim();
    await call("start_recording", { title: t === "" ? null : t });
    return;
  }
  clearTimeout(titleTimer);
  titleTimer = null;
  try {
    await invoke("set_current_title", { title: field.value });
  } catch (e) {
    // The stop goes ahead.
  }
  await call("stop_recording");
}

function onTitleInput() {
  if (status.recording !== true) return;
  clearTimeout(titleTimer);
  titleTimer = setTimeout(async () => {
    titleTimer = null;
    try {
      await invoke("set_current_title", { title: $("title").value });
    } catch (e) {
      notice(errMsg(e), true);
    }
  }, 600);
}

// ---------------------------------------------------------------------------
// Transcript view

let detailId = null;
let detailStarted = 0;
let saveTimer = null;

function fmtOffset(seconds) {
  return fmtDur(Number(seconds) * 1000);
}

async function openDetail(uuid) {
  let rec;
  try {
    rec = await invoke("get_transcript", { clientUuid: uuid });
  } catch (e) {
    notice(errMsg(e), true);
    return;
  }
  if (rec === null || typeof rec !== "object") rec = {};
  const segments = Array.isArray(rec.segments) ? rec.segments.filter((g) => g && typeof g === "object") : [];
  const names = rec.speakers !== null && typeof rec.speakers === "object" ? rec.speakers : {};
  const nameOf = (id) => (Object.prototype.hasOwnProperty.call(names, id) ? String(names[id] ?? "") : "");

  detailId = uuid;
  detailStarted = typeof rec.started_at_ms === "number" ? rec.started_at_ms : 0;
  $("detail-title").value = namedTitle(rec.title);

  const ids = [...new Set(segments.map((g) => String(g.speaker)))];
  $("detail-speakers").replaceChildren(
    ...ids.map((id) => {
      const row = el("div", "speaker-row");
      row.append(el("span", "", SPEAKER_LABEL(id)));
      const input = el("input");
      input.type = "text";
      input.dataset.speaker = id;
      input.placeholder = "Имя в стенограмме";
      input.value = nameOf(id);
      row.append(input);
      return row;
    }),
  );

  let lines;
  if (segments.length === 0) {
    const none = rec.parts ? "Речь в записи не обнаружена." : "Для этой записи нет результата распознавания.";
    lines = [el("li", "meta", none)];
  } else {
    lines = segments.map((g) => {
      const id = String(g.speaker);
      const li = el("li");
      li.append(el("div", "who", fmtOffset(g.start) + " · " + (nameOf(id) || SPEAKER_LABEL(id))));
      li.append(el("div", "", g.text === undefined || g.text === null ? "" : String(g.text)));
      return li;
    });
  }
  $("detail-segments").replaceChildren(...lines);
  showTab("detail");
  // The row that opened the view is hidden now: the keyboard goes on from
  // the view's first control.
  $("detail-back").focus();
}

// Sends the title and names on screen; rejects with the command's error.
async function saveLabels() {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (detailId === null) return;
  const speakers = {};
  for (const input of $("detail-speakers").querySelectorAll("input")) {
    speakers[input.dataset.speaker] = input.value;
  }
  await invoke("save_session_labels", { clientUuid: detailId, title: $("detail-title").value, speakers });
}

function scheduleSave() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveLabels().catch((e) => notice(errMsg(e), true));
  }, 600);
}

function showTab(name) {
  if (name !== "detail" && saveTimer !== null) {
    saveLabels().catch((e) => notice(errMsg(e), true));
  }
  for (const b of document.querySelectorAll(".tab")) {
    b.classList.toggle("active", b.dataset.tab === name);
  }
  $("tab-main").hidden = name !== "main";
  $("tab-settings").hidden = name !== "settings";
  $("tab-detail").hidden = name !== "detail";
}

async function onBack() {
  release();
  let failure = null;
  try {
    await saveLabels();
  } catch (e) {
    failure = errMsg(e);
  }
  const opened = detailId;
  detailId = null;
  showTab("main");
  focusRow(opened);
  await refresh();
  // The refresh may have taken that row away with the focus.
  if (document.activeElement === document.body && !$("tab-main").hidden) focusRow(opened);
  if (failure !== null) notice(failure, true);
}

// Puts the keyboard focus on the row of session `uuid`; when the list has no
// such row (any more), on its first row that opens, else on the record
// view's first control.
function focusRow(uuid) {
  const rows = [...$("sessions").children].filter((r) => rowUuid.has(r));
  (rows.find((r) => rowUuid.get(r) === uuid) ?? rows[0] ?? $("toggle")).focus();
}

async function onExport() {
  try {
    const path = await invoke("export_transcript", {
      clientUuid: detailId,
      startedLabel: fmtTime(detailStarted),
    });
    if (typeof path === "string" && path !== "") notice("Стенограмма сохранена: " + path, false);
  } catch (e) {
    notice(errMsg(e), true);
  }
}

// ---------------------------------------------------------------------------
// Settings view

function renderAuth() {
  const pending = status.login_pending === true;
  let line;
  if (status.logged_in === true) {
    line = "Вы вошли как " + (status.account ? String(status.account) : "пользователь");
  } else if (pending) {
    line = "Ожидаем подтверждение в браузере…";
  } else {
    line = "Вход не выполнен";
  }
  setText($("auth-state"), line);
  const login = $("login");
  setDisabled(login, pending);
  setText(login, pending ? "Ожидаем вход…" : "Войти в Кварцель");
  setDisabled($("logout"), status.logged_in !== true);
}

// Builds the microphone choices and selects `current`. The device list has
// 3 s to arrive; a list that comes later is ignored.
async function fillMicList(current) {
  const choices = [
    ["auto", "Как в системе (по умолчанию)"],
    ["builtin", "Встроенный (рекомендуется)"],
  ];
  let devices = [];
  let deadline = null;
  try {
    devices = await Promise.race([
      invoke("list_input_devices"),
      new Promise((resolve, reject) => {
        deadline = setTimeout(() => reject("timeout"), 3000);
      }),
    ]);
  } catch (e) {
    devices = [];
  } finally {
    clearTimeout(deadline);
  }
  if (Array.isArray(devices)) {
    for (const d of devices) {
      if (!d || typeof d !== "object" || typeof d.name !== "string") continue;
      choices.push([d.name, d.transport === "bluetooth" ? d.name + " (Bluetooth)" : d.name]);
    }
  }
  if (!choices.some((c) => c[0] === current)) choices.push([current, current]);
  const select = $("mic-device");
  select.replaceChildren(
    ...choices.map(([value, text]) => {
      const o = el("option", "", text);
      o.value = value;
      return o;
    }),
  );
  select.value = current;
}

function connection() {
  return { baseUrl: $("base-url").value, accountName: $("account-name").value };
}

async function fillSettings() {
  let s;
  try {
    s = await invoke("get_settings");
  } catch (e) {
    banner(errMsg(e), true);
    return;
  }
  if (s === null || typeof s !== "object") s = {};
  const text = (v) => (typeof v === "string" ? v : "");
  $("base-url").value = text(s.base_url);
  $("account-name").value = text(s.account_name);
  $("auto-detect").value = text(s.auto_detect) || "ask";
  fillMicList(text(s.mic_device) || "auto");
}

// ---------------------------------------------------------------------------
// Start

function bind(id, event, handler) {
  $(id).addEventListener(event, handler);
}

bind("toggle", "click", onToggle);
bind("title", "input", onTitleInput);
bind("delivery-open", "click", () => call("open_system"));
bind("delivery-retry", "click", () => call("retry_all"));
bind("models-retry", "click", () => call("download_models"));
bind("copy-phrase", "click", () => call("copy_phrase_command"));
bind("welcome-ok", "click", () => {
  welcomeAcknowledged = true;
  try {
    window.localStorage.setItem("welcome-done", "1");
  } catch (e) {
    // Kept in memory for this run.
  }
  renderWelcome();
});

for (const b of document.querySelectorAll(".tab")) {
  b.addEventListener("click", () => showTab(b.dataset.tab));
}
bind("detail-back", "click", onBack);
bind("detail-export", "click", onExport);
bind("detail-title", "input", scheduleSave);
bind("detail-speakers", "input", (ev) => {
  if (ev.target instanceof HTMLInputElement) scheduleSave();
});

bind("save", "click", () => call("save_settings", connection()));
bind("save-mic", "click", () => call("save_settings", { ...connection(), micDevice: $("mic-device").value }));
bind("save-detect", "click", () =>
  call("save_settings", { ...connection(), autoDetect: $("auto-detect").value }),
);
bind("open-logs", "click", () => call("open_logs"));
bind("login", "click", () => call("login"));
bind("logout", "click", () => call("logout"));

(async function start() {
  try {
    await bridge.listen("state-changed", () => {
      refresh();
    });
  } catch (e) {
    // The poll and the refresh when the window shows keep the page current.
  }
  document.addEventListener("visibilitychange", onVisibility);
  pollFollow();
  refresh();
  await fillSettings();
})();
