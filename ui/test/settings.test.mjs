// The settings view: the form fill, the microphone list and its 3 s race,
// the three save buttons, the sign-in line and its buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, IDLE, SETTINGS } from "./harness.mjs";

const ui = useBrowser();

const form = (t) =>
  t.page.evaluate(() => {
    const $ = (i) => document.getElementById(i);
    return {
      base: $("base-url").value,
      name: $("account-name").value,
      detect: $("auto-detect").value,
      detectShown: $("auto-detect").selectedIndex >= 0 ? $("auto-detect").selectedOptions[0].textContent : null,
      mic: $("mic-device").value,
      mics: [...$("mic-device").options].map((o) => o.value + "=" + o.textContent),
    };
  });

const DEVICES = [
  { name: "MacBook Air Microphone", uid: "BuiltIn", transport: "builtin" },
  { name: "AirPods", uid: "", transport: "bluetooth" },
  { name: "USB <Mic>", uid: "usb-1", transport: "other" },
];
const FIXED = ["auto=Как в системе (по умолчанию)", "builtin=Встроенный (рекомендуется)"];

test("form fill", async () => {
  const cases = [
    {
      name: "no settings file",
      settings: SETTINGS,
      devices: DEVICES,
      want: {
        base: "",
        name: "",
        detect: "ask",
        detectShown: "Спрашивать, записывать ли",
        mic: "auto",
        mics: [...FIXED, "MacBook Air Microphone=MacBook Air Microphone", "AirPods=AirPods (Bluetooth)", "USB <Mic>=USB <Mic>"],
      },
    },
    {
      name: "stored values, a device that is gone",
      settings: { ...SETTINGS, base_url: "https://erp.example.com", account_name: "Анна", mic_device: "Jabra", auto_detect: "off" },
      devices: DEVICES.slice(0, 1),
      want: {
        base: "https://erp.example.com",
        name: "Анна",
        detect: "off",
        detectShown: "Не следить",
        mic: "Jabra",
        mics: [...FIXED, "MacBook Air Microphone=MacBook Air Microphone", "Jabra=Jabra"],
      },
    },
    {
      name: "a Bluetooth device stored, unknown detection mode",
      settings: { ...SETTINGS, mic_device: "AirPods", auto_detect: "sometimes" },
      devices: DEVICES,
      want: {
        base: "",
        name: "",
        detect: "",
        detectShown: null,
        mic: "AirPods",
        mics: [...FIXED, "MacBook Air Microphone=MacBook Air Microphone", "AirPods=AirPods (Bluetooth)", "USB <Mic>=USB <Mic>"],
      },
    },
    {
      name: "the device list fails",
      settings: { ...SETTINGS, mic_device: "builtin", auto_detect: "auto" },
      devices: null,
      want: { base: "", name: "", detect: "auto", detectShown: "Записывать автоматически", mic: "builtin", mics: FIXED },
    },
  ];
  for (const c of cases) {
    const t = await ui.open({
      replies: {
        get_settings: { value: c.settings },
        list_input_devices: c.devices === null ? { error: "pulse: refused" } : { value: c.devices },
      },
    });
    try {
      await t.expectEq(() => form(t), c.want, c.name);
      assert.equal((await t.bannerState()).hidden, true, c.name);
    } finally {
      await t.close();
    }
  }
});

test("the device list has 3 s; a list that comes later is ignored", async () => {
  const t = await ui.open({
    replies: {
      get_settings: { value: { ...SETTINGS, mic_device: "Jabra" } },
      list_input_devices: { hold: true },
      save_settings: { value: null },
    },
  });
  try {
    await t.until(() => window.__test.pending.some((p) => p.cmd === "list_input_devices"), "the list call");
    await t.page.clock.runFor(2999);
    await t.settle();
    assert.deepEqual((await form(t)).mics, [], "no choices before the deadline");
    // Saving before the choices exist sends an empty microphone.
    await t.page.click("nav .tab >> text=Настройки");
    await t.page.click("#save-mic");
    await t.until(() => window.__test.calls.some((c) => c.cmd === "save_settings"), "save");
    assert.deepEqual((await t.calls("save_settings"))[0].args, { baseUrl: "", accountName: "", micDevice: "" });
    await t.page.clock.runFor(1);
    await t.expectEq(async () => (await form(t)).mics, [...FIXED, "Jabra=Jabra"]);
    await t.release("list_input_devices", { value: DEVICES });
    await t.settle();
    assert.deepEqual((await form(t)).mics, [...FIXED, "Jabra=Jabra"]);
    assert.equal((await form(t)).mic, "Jabra");
  } finally {
    await t.close();
  }
});

test("the three save buttons send the address and name as typed", async () => {
  const t = await ui.open({
    replies: {
      get_settings: { value: { ...SETTINGS, base_url: "https://erp.example.com", auto_detect: "ask" } },
      list_input_devices: { value: DEVICES },
      save_settings: { value: null },
      open_logs: { value: null },
    },
  });
  try {
    await t.expectEq(async () => (await form(t)).mics.length, 5);
    await t.page.click("nav .tab >> text=Настройки");
    await t.page.fill("#base-url", " https://erp.example.com/ ");
    await t.page.fill("#account-name", " Анна ");
    await t.page.selectOption("#mic-device", "AirPods");
    await t.page.selectOption("#auto-detect", "off");
    for (const id of ["save", "save-mic", "save-detect", "open-logs"]) {
      const n = await t.count("get_status");
      await t.page.click("#" + id);
      await t.until((k) => window.__test.calls.filter((c) => c.cmd === "get_status").length > k, id, n);
    }
    const conn = { baseUrl: " https://erp.example.com/ ", accountName: " Анна " };
    assert.deepEqual((await t.calls("save_settings")).map((c) => c.args), [
      conn,
      { ...conn, micDevice: "AirPods" },
      { ...conn, autoDetect: "off" },
    ]);
    assert.equal(await t.count("open_logs"), 1);
    // A refused address shows the core's text.
    await t.set("save_settings", { error: "Адрес системы должен начинаться с https://" });
    await t.page.click("#save-detect");
    await t.expectErrorBanner("Адрес системы должен начинаться с https://");
    // The form is not filled again after a save.
    assert.equal((await form(t)).base, " https://erp.example.com/ ");
    assert.equal(await t.count("get_settings"), 1);
  } finally {
    await t.close();
  }
});

test("a failing get_settings leaves the form empty with the error", async () => {
  const t = await ui.open({
    replies: { get_settings: { error: "settings: broken" }, get_status: { hold: true } },
  });
  try {
    await t.expectErrorBanner("settings: broken");
    const f = await form(t);
    assert.deepEqual([f.base, f.name, f.detect, f.mics], ["", "", "ask", []]);
    assert.equal(await t.count("list_input_devices"), 0);
  } finally {
    await t.close();
  }
});

test("sign-in line and buttons", async () => {
  const auth = (t) =>
    t.page.evaluate(() => {
      const $ = (i) => document.getElementById(i);
      return [$("auth-state").textContent, $("login").textContent, $("login").disabled, $("logout").disabled];
    });
  const cases = [
    [{}, ["Вход не выполнен", "Войти в Кварцель", false, true]],
    [{ login_pending: true }, ["Ожидаем подтверждение в браузере…", "Ожидаем вход…", true, true]],
    [{ logged_in: true, account: "anna@corp" }, ["Вы вошли как anna@corp", "Войти в Кварцель", false, false]],
    [{ logged_in: true, account: null }, ["Вы вошли как пользователь", "Войти в Кварцель", false, false]],
    [{ logged_in: true, account: "" }, ["Вы вошли как пользователь", "Войти в Кварцель", false, false]],
    [{ logged_in: true, login_pending: true, account: "a" }, ["Вы вошли как a", "Ожидаем вход…", true, false]],
  ];
  const t = await ui.open({
    replies: { logout: { value: null }, login: { error: "Вход уже выполняется" } },
  });
  try {
    for (const [st, want] of cases) {
      await t.refreshWith({ ...IDLE, ...st });
      assert.deepEqual(await auth(t), want, JSON.stringify(st));
    }
    await t.page.click("nav .tab >> text=Настройки");
    await t.set("get_status", { value: IDLE });
    await t.page.click("#logout");
    await t.expectEq(() => auth(t), ["Вход не выполнен", "Войти в Кварцель", false, true]);
    await t.page.click("#login");
    await t.expectErrorBanner("Вход уже выполняется");
  } finally {
    await t.close();
  }
});
