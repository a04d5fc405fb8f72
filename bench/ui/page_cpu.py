#!/usr/bin/python3
"""Measures what the page costs in a shown WebKitGTK window: the CPU time of
this process (the window's own side, as the program's), every process below
it (the web and network processes) and the X server, over a given number of
seconds, in one of the states the page can be in:

  static       the page's own skeleton and style without its script (the
               baseline)
  clock        the same with only its clock advancing once a second: what
               any state that must change the window once a second costs
               at the least (the reference for recording and downloading)
  idle         the program's page, nothing recording, models ready
  recording    a recording runs: the live dot and the 1-second redraw
  missing      the models are not there: the models card without a value
  downloading  the models download: the bar moves, one "state-changed" a
               second as the core sends them
  error        the download failed: the card with its error line, an error
               in the banner
  transcript   the transcript view of a 60-line recording
  settings     the settings view
  hidden-idle  the idle page in a window that was never shown, as the
               program's is from its start until the user opens it
  hidden-recording
               the same while a recording runs

A scripted bridge answers at once, so only the page's own work (the poll, the
drawing, the animations) lands in the processes measured. Besides CPU time,
which a busy machine inflates, three counts that do not depend on the load:
the bridge calls the page made, the garbage-collector threads the web
process started (threads sampled once a second) and the wake-ups of the web
processes' threads (voluntary context switches).

  page_cpu.py <state> <seconds> <ui dir> <X server pid>
prints one line {"state", "seconds", "own", "web", "x", "shown", "calls",
"gc_threads", "wakeups"} (CPU seconds of this process tree, of the web
processes in it and of the X server, what the window showed, and the
counts); `page_cpu.py summary` reads such lines and prints the comparison.
"""
import json
import os
import re
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

STATES = ("static", "clock", "idle", "recording", "missing", "downloading", "error", "transcript", "settings",
          "hidden-idle", "hidden-recording")
HIDDEN_PREFIX = "hidden-"

BRIDGE = """
(() => {
  const state = %(state)s;
  const started = Date.now();
  let percent = 12;
  const models = () => {
    switch (state) {
      case "missing": return {state: "missing", percent: 0, step: "", error: null};
      case "downloading":
        return {state: "downloading", percent, step: "Загрузка модели распознавания речи…", error: null};
      case "error":
        return {state: "error", percent: 0, step: "Не удалось загрузить модели",
                error: "HTTP 503 от https://models.example.com/releases/asr-ru.tar.bz2"};
      default: return {state: "ready", percent: 100, step: "Модели готовы", error: null};
    }
  };
  const recording = state === "recording";
  const status = () => ({
    recording, busy: null, title: recording ? "Планёрка" : null,
    started_ms: recording ? started - 754000 : null, warnings: [], mic_denied: false,
    last_error: state === "error" ? "Не удалось загрузить модели распознавания: HTTP 503" : null,
    hints: [], base_url: "https://erp.example.com", logged_in: true, account: "anna",
    login_pending: false, offline: false, models: models(),
  });
  const sessions = Array.from({length: 20}, (_, i) => ({
    client_uuid: "s" + i, title: "Встреча " + i, started_at_ms: started - i * 86400000,
    state: i === 0 && recording ? "recording" : "done", last_error: null,
  }));
  const transcript = {
    title: "Встреча 1", started_at_ms: started, parts: 1, state: "done", speakers: {me: "Анна"},
    segments: Array.from({length: 60}, (_, i) => ({
      start: i * 7.5, end: i * 7.5 + 6, speaker: ["me", "remote-1", "remote-2"][i %% 3],
      text: "Обсудили сроки релиза и распределили задачи на следующую неделю, реплика " + i + ".",
    })),
  };
  const replies = {
    get_status: status, list_sessions: () => sessions, get_transcript: () => transcript,
    save_session_labels: () => null,
    get_settings: () => ({base_url: "https://erp.example.com", account_name: "Анна",
                          client_id: null, mic_device: "auto", auto_detect: "ask"}),
    list_input_devices: () => [{name: "Встроенный микрофон", uid: "a", transport: "builtin"}],
  };
  const listeners = [];
  window.__calls = 0;
  window.__TESSARINE__ = {
    invoke(cmd) {
      window.__calls++;
      const r = replies[cmd];
      return r ? Promise.resolve(r()) : Promise.reject("command " + cmd + " not found");
    },
    listen(event, handler) {
      if (event === "state-changed") listeners.push(handler);
      return Promise.resolve(() => {});
    },
  };
  if (state === "downloading") {
    setInterval(() => {
      percent = percent >= 99 ? 12 : percent + 1;
      for (const h of listeners) h({event: "state-changed", payload: null});
    }, 1000);
  }
  // The views the user opens: once, as soon as the page has drawn what the
  // click needs.
  const open = () => {
    const target = state === "settings" ? document.querySelector("nav .tab[data-tab=settings]")
                 : state === "transcript" ? document.querySelector("#sessions li.open") : null;
    if (target) target.click(); else setTimeout(open, 50);
  };
  if (state === "settings" || state === "transcript") window.addEventListener("load", open);
})();
"""


SHOWN = """
[...document.querySelectorAll("main, #models, #banner")].filter((e) => !e.hidden)
  .map((e) => e.id + (e.id === "models" ? ":" + (document.getElementById("models-bar")
    .hasAttribute("value") ? "value" : "no value") : "")
    + (e.id === "tab-main" && document.getElementById("dot").classList.contains("on") ? ":live" : ""))
  .join(" ")
"""


def tree_pids(root):
    """`root` and every process below it."""
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        children.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def ticks(pids):
    """utime + stime of the processes in clock ticks, by process name."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        out[comm] = out.get(comm, 0) + int(fields[11]) + int(fields[12])
    return out


def tasks(pids):
    """{tid: (thread name, context switches)} of the threads of the web
    processes among `pids`."""
    out = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKit"):
                    continue
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    # Voluntary only: a thread that sleeps and is woken; the
                    # involuntary ones count preemptions, which the load makes.
                    switches = sum(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
            except (OSError, ValueError, IndexError):
                continue
            out[int(tid)] = (name, switches)
    return out


def is_gc_thread(name):
    return name.startswith("HeapHelper") or name.startswith("Collector")


def summary():
    runs = {r["state"]: r for r in map(json.loads, sys.stdin)}
    base = runs["static"]
    secs = base["seconds"]

    def share(run, key=None):
        if key is None:
            cpu = run["own"] + run["x"]
        elif key == "window":
            cpu = run["own"] - run["web"]
        else:
            cpu = run[key]
        return 100.0 * cpu / run["seconds"]

    print(f"page CPU in a shown 520x720 window under Xvfb, software rendering, {secs:.0f} s a state;")
    print("all processes together (the window's process, its web processes, the X server), % of a core:")
    print(f"  {'state':<12} {'total':>7} {'window':>7} {'web':>7} {'X server':>9} {'above static':>13}"
          f" {'above hidden':>13}")
    within = True
    for state in (s for s in STATES if s in runs):
        run = runs[state]
        total = share(run)
        above = total - share(base)
        line = f"  {state:<12} {total:7.3f} {share(run, 'window'):7.3f} {share(run, 'web'):7.3f} {share(run, 'x'):9.3f}"
        line += f" {above:+13.3f}" if state != "static" else " " * 14
        # What showing the window adds to the same page hidden: a recording
        # against the hidden recording, every other view against the hidden
        # idle page.
        hidden = runs.get(HIDDEN_PREFIX + ("recording" if state == "recording" else "idle"))
        shown_state = state not in ("static", "clock") and not state.startswith(HIDDEN_PREFIX)
        if shown_state and hidden:
            over_hidden = total - share(hidden)
            line += f" {over_hidden:+13.3f}"
            within = within and over_hidden <= 2.0
        else:
            line += " " * 14
        line += f"   shows: {run.get('shown', '?')}"
        if state == "idle":
            within = within and above <= 0.5
        print(line)
    print("targets: every shown state at most 2 % of a core above the same page hidden (a recording above the"
          " hidden recording); idle at most 0.5 % above the static page")
    print("counts that do not depend on the machine's load, a minute each:")
    print(f"  {'state':<17} {'bridge calls':>13} {'GC threads':>11} {'wake-ups':>9}")
    for state in (s for s in STATES if s in runs):
        run = runs[state]
        per_min = 60.0 / run["seconds"]
        print(f"  {state:<17} {run.get('calls', 0) * per_min:13.1f} {run.get('gc_threads', 0) * per_min:11.1f}"
              f" {run.get('wakeups', 0) * per_min:9.0f}")
    if "clock" in runs:
        print(f"  (a window that changes once a second costs {share(runs['clock']):.3f} % here: the clock alone)")
    print("  within the targets" if within else "  ABOVE THE TARGETS")


CLOCK = """<script>
const started = Date.now();
setInterval(() => {
  const s = Math.floor((Date.now() - started) / 1000);
  document.getElementById("timer").textContent = "00:" + String(Math.floor(s / 60) % 60).padStart(2, "0") +
    ":" + String(s % 60).padStart(2, "0");
}, 1000);
</script>"""


def static_page(ui_dir, clock):
    """The page's skeleton without its script, so the same document and style
    cost what a page costs that never changes; with `clock`, only the
    skeleton's clock advances once a second."""
    with open(os.path.join(ui_dir, "index.html"), encoding="utf-8") as f:
        html = f.read()
    return re.sub(r"<script[^>]*></script>", CLOCK if clock else "", html)


def main():
    if sys.argv[1] == "summary":
        summary()
        return
    state, seconds, ui_dir, x_pid = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    if state not in STATES:
        sys.exit(f"page_cpu: unknown state {state}")
    window = Gtk.Window()
    window.set_default_size(520, 720)
    # The web process checks its memory every 5 minutes and the view is
    # painted without the compositor, as in the program's window.
    memory = WebKit2.MemoryPressureSettings.new()
    memory.set_poll_interval(300)
    view = WebKit2.WebView(web_context=WebKit2.WebContext(memory_pressure_settings=memory))
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window.add(view)
    hidden = state.startswith(HIDDEN_PREFIX)
    page_state = state[len(HIDDEN_PREFIX) :] if hidden else state
    if state not in ("static", "clock"):
        view.get_user_content_manager().add_script(
            WebKit2.UserScript(
                BRIDGE % {"state": json.dumps(page_state)},
                WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START,
                None,
                None,
            )
        )
    result = {}
    me = os.getpid()

    gc_seen = set()
    start_tasks = {}
    web_pids = []

    def sample():
        # Only the web processes' threads, found once: a scan of every
        # process each second would cost the window's side more than the
        # page does.
        gc_seen.update(tid for tid, (name, _) in tasks(web_pids).items() if is_gc_thread(name))
        return "own" not in result

    def counted(_view, res):
        try:
            result["calls"] = int(view.evaluate_javascript_finish(res).to_double()) - result.get("calls0", 0)
        except GLib.Error:
            result["calls"] = -1
        Gtk.main_quit()

    def finish(start_own, start_x):
        hz = os.sysconf("SC_CLK_TCK")
        end_tasks = tasks(tree_pids(me))
        result["gc_threads"] = len({tid for tid in gc_seen if tid not in start_tasks})
        result["wakeups"] = sum(n - start_tasks.get(tid, ("", 0))[1] for tid, (_, n) in end_tasks.items())
        own, x = ticks(tree_pids(me)), ticks([x_pid])
        result["own"] = (sum(own.values()) - sum(start_own.values())) / hz
        result["x"] = (sum(x.values()) - sum(start_x.values())) / hz
        result["web"] = sum(v - start_own.get(k, 0) for k, v in own.items() if k.startswith("WebKit")) / hz
        if state in ("static", "clock"):
            Gtk.main_quit()
        else:
            view.evaluate_javascript("window.__calls", -1, None, None, None, counted)
        return False

    def calls0(_view, res):
        try:
            result["calls0"] = int(view.evaluate_javascript_finish(res).to_double())
        except GLib.Error:
            result["calls0"] = 0

    def shown(_view, res):
        try:
            result["shown"] = view.evaluate_javascript_finish(res).to_string()
        except GLib.Error as e:
            result["shown"] = "?" + e.message

    def measure():
        # What the window shows, as a check that the state is the one named.
        view.evaluate_javascript(SHOWN, -1, None, None, None, shown)
        if state not in ("static", "clock"):
            view.evaluate_javascript("window.__calls", -1, None, None, None, calls0)
        web_pids.extend(tree_pids(me))
        start_tasks.update(tasks(web_pids))
        GLib.timeout_add(1000, sample)
        GLib.timeout_add(int(seconds * 1000), finish, ticks(tree_pids(me)), ticks([x_pid]))
        return False

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(3000, measure)  # past the start, the first timers and the view's opening

    view.connect("load-changed", on_load)
    base = "file://" + os.path.abspath(ui_dir) + "/"
    if state in ("static", "clock"):
        view.load_html(static_page(ui_dir, state == "clock"), base + "index.html")
    else:
        view.load_uri(base + "index.html")
    if hidden:
        # As the program's window: realized with its view, never shown.
        view.show()
        window.realize()
    else:
        window.show_all()
    GLib.timeout_add(int((seconds + 60) * 1000), Gtk.main_quit)
    Gtk.main()
    if "own" not in result:
        sys.exit(f"page_cpu: the {state} page did not finish loading")
    print(json.dumps({"state": state, "seconds": seconds, "own": result["own"], "web": result["web"],
                      "x": result["x"], "shown": result.get("shown", "?"), "calls": result.get("calls", 0),
                      "gc_threads": result["gc_threads"], "wakeups": result["wakeups"]}))


if __name__ == "__main__":
    main()
