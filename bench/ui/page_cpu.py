#!/usr/bin/python3
"""Measures the CPU time that a hidden WebKitGTK view's web process spends in
a given number of seconds, for one of three pages:

  static     a static page (the baseline)
  idle       the program's page with a scripted bridge: nothing recording
  recording  the same page while a recording runs (the 1-second redraw)

The scripted bridge answers at once, so only the page's own work (the 5 s
poll, the drawing, the redraw) lands in the web process. The window is
never shown, as the program's window while it sits in the tray.
Prints one line: {"mode": ..., "seconds": ..., "cpu_seconds": ...}.
`page_cpu.py summary` reads such lines and prints the comparison.
"""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

BRIDGE = """
(() => {
  const recording = %(recording)s;
  const started = Date.now();
  const status = () => ({
    recording, busy: null, title: recording ? "Планёрка" : null,
    started_ms: recording ? started : null, warnings: [], mic_denied: false,
    last_error: null, hints: [], base_url: "https://erp.example.com",
    logged_in: true, account: "anna", login_pending: false, offline: false,
    models: {state: "ready", percent: 100, step: "Модели готовы", error: null},
  });
  const sessions = Array.from({length: 20}, (_, i) => ({
    client_uuid: "s" + i, title: "Встреча " + i, started_at_ms: started - i * 86400000,
    state: i === 0 && recording ? "recording" : "done", last_error: null,
  }));
  const replies = {
    get_status: status, list_sessions: () => sessions,
    get_settings: () => ({base_url: "https://erp.example.com", account_name: "Анна",
                          client_id: null, mic_device: "auto", auto_detect: "ask"}),
    list_input_devices: () => [],
  };
  window.__TESSARINE__ = {
    invoke(cmd) {
      const r = replies[cmd];
      return r ? Promise.resolve(r()) : Promise.reject("command " + cmd + " not found");
    },
    listen() { return Promise.resolve(() => {}); },
  };
})();
"""


def web_process_ticks():
    """utime + stime, in clock ticks, of this process's web processes."""
    total = 0
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == me and comm.startswith("WebKitWebProces"):
            total += int(fields[11]) + int(fields[12])
    return total


def summary():
    runs = {r["mode"]: r for r in map(json.loads, sys.stdin)}
    base = runs["static"]

    def share(run):
        return 100.0 * run["cpu_seconds"] / run["seconds"]

    print(f"page CPU in the web process over {base['seconds']:.0f} s, hidden window:")
    print(f"  static page (baseline)  {share(base):6.3f} % of a core")
    within = True
    for mode in ("idle", "recording"):
        above = share(runs[mode]) - share(base)
        within = within and above < 0.2
        print(f"  {mode:<22}  {share(runs[mode]):6.3f} % of a core, "
              f"{above:+.3f} % above the baseline (target < 0.2)")
    print("  within the target" if within else "  ABOVE THE TARGET")


def main():
    if sys.argv[1] == "summary":
        summary()
        return
    mode, seconds, ui_dir = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    window = Gtk.Window()
    window.set_default_size(520, 720)
    view = WebKit2.WebView()
    window.add(view)
    if mode != "static":
        script = BRIDGE % {"recording": "true" if mode == "recording" else "false"}
        view.get_user_content_manager().add_script(
            WebKit2.UserScript(
                script,
                WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START,
                None,
                None,
            )
        )
    result = {}

    def finish(start):
        result["cpu_seconds"] = (web_process_ticks() - start) / os.sysconf("SC_CLK_TCK")
        Gtk.main_quit()
        return False

    def measure():
        GLib.timeout_add(int(seconds * 1000), finish, web_process_ticks())
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(3000, measure)  # past the start and the first timers

    view.connect("load-changed", on_load)
    if mode == "static":
        view.load_html("<!DOCTYPE html><html lang=ru><body><h1>Кварцель Помощник</h1>"
                       "<p>Статичная страница.</p></body></html>", "file:///")
    else:
        view.load_uri("file://" + os.path.abspath(os.path.join(ui_dir, "index.html")))
    GLib.timeout_add(int((seconds + 60) * 1000), Gtk.main_quit)
    Gtk.main()
    if "cpu_seconds" not in result:
        sys.exit(f"page_cpu: the {mode} page did not finish loading")
    print(json.dumps({"mode": mode, "seconds": seconds, "cpu_seconds": result["cpu_seconds"]}))


if __name__ == "__main__":
    main()
