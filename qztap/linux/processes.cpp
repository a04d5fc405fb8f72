#include "qztap/linux/processes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "qztap/linux/module.h"
#include "qztap/qztap.h"

namespace tessarine::qztap {
namespace {

struct CallApp {
  std::string_view binary;
  std::string_view id;
};

constexpr CallApp kCallApps[] = {
    {"zoom", "us.zoom.xos"},
    {"ZoomWebviewHost", "us.zoom.xos"},
    {"teams", "com.microsoft.teams2"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"telegram-desktop", "ru.keepcoder.Telegram"},
    {"Telegram", "ru.keepcoder.Telegram"},
    {"Discord", "com.hnc.Discord"},
    {"discord", "com.hnc.Discord"},
    {"skypeforlinux", "com.skype.skype"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"google-chrome-stable", "com.google.Chrome"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"yandex_browser", "com.yandex.desktop.yandex-browser"},
    {"yandex-browser", "com.yandex.desktop.yandex-browser"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
};

std::string_view prop(const Props& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

struct Process {
  long pid;
  std::string id;
  bool input = false;
  bool output = false;
};

}  // namespace

std::string call_app_id(std::string_view binary) {
  for (const auto& app : kCallApps) {
    if (app.binary == binary) return std::string(app.id);
  }
  return std::string(binary);
}

std::string sanitize_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

std::string stream_app_id(const Props& props) {
  for (const char* key : {"pipewire.access.portal.app_id", "application.id"}) {
    std::string id = sanitize_field(prop(props, key));
    if (!id.empty()) return id;
  }
  return sanitize_field(call_app_id(prop(props, "application.process.binary")));
}

std::string process_list_text(const std::vector<StreamInfo>& streams,
                              long self_pid) {
  std::vector<Process> procs;
  for (const auto& s : streams) {
    if (!s.has_client || s.corked) continue;
    // A mixer's volume meter or a stream recording what is played is not
    // the input of a call.
    if (s.is_input && (s.on_monitor || s.level_meter)) continue;
    Props props = s.props;
    if (!props.contains("application.process.id")) {
      for (const char* key :
           {"application.process.id", "application.process.binary"}) {
        auto it = s.client_props.find(key);
        if (it != s.client_props.end()) props.try_emplace(key, it->second);
      }
    }
    std::string_view pid_text = prop(props, "application.process.id");
    int32_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(),
                                     pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || ec != std::errc() ||
        end != pid_text.data() + pid_text.size() || pid <= 0 ||
        pid == self_pid) {
      continue;
    }
    auto it = std::find_if(procs.begin(), procs.end(),
                           [&](const Process& p) { return p.pid == pid; });
    if (it == procs.end()) {
      procs.push_back(Process{pid, {}});
      it = procs.end() - 1;
    }
    if (it->id.empty()) it->id = stream_app_id(props);
    (s.is_input ? it->input : it->output) = true;
  }
  std::string text;
  for (const auto& p : procs) {
    text += std::to_string(p.pid) + '\t' + p.id + '\t' + (p.input ? "1" : "0") +
            '\t' + (p.output ? "1" : "0") + '\n';
  }
  return text;
}

namespace {

// The kept connection of process_list_now() and what it last read. The
// server tells the connection of every change to its playing and recording
// streams, their clients and its sources; until one comes, the list read
// last is still the list, and a poll costs no round trip to the server.
struct Watch {
  std::string text;       // the list read last
  bool changed = true;    // a change since `text` was read; loop lock held
  bool answered = false;  // the subscription was answered; loop lock held
  bool subscribed = false;
  // Declared last: its loop thread, which writes the fields above, is
  // joined before they go.
  std::unique_ptr<Pulse> pulse;
};

void on_change(pa_context*, pa_subscription_event_type_t, uint32_t,
               void* userdata) {
  static_cast<Watch*>(userdata)->changed = true;
}

void on_subscribed(pa_context*, int success, void* userdata) {
  auto* w = static_cast<Watch*>(userdata);
  w->subscribed = success != 0;
  w->answered = true;
  pa_threaded_mainloop_signal(w->pulse->loop(), 0);
}

// Connects `w` and asks the server for its change events; why not on error.
std::string connect_watch(Watch& w) {
  auto fresh = Pulse::connect(kClientName);
  if (!fresh) return fresh.error();
  w.pulse = std::move(*fresh);
  Pulse& p = *w.pulse;
  pa_threaded_mainloop_lock(p.loop());
  w.changed = true;
  w.answered = w.subscribed = false;
  pa_context_set_subscribe_callback(p.context(), on_change, &w);
  std::string why;
  pa_operation* op = pa_context_subscribe(
      p.context(),
      static_cast<pa_subscription_mask_t>(
          PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
          PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE),
      on_subscribed, &w);
  if (!op) {
    why = p.context_error();
  } else {
    why = p.wait_locked([&] { return w.answered; });
    if (!why.empty()) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (why.empty() && !w.subscribed) why = p.context_error();
  }
  pa_threaded_mainloop_unlock(p.loop());
  if (!why.empty()) w.pulse.reset();
  return why;
}

// Whether `w` is connected and nothing changed since its list was read;
// clears the change mark otherwise, so that a change during the reading
// that follows marks the list once more.
bool list_is_current(Watch& w) {
  pa_threaded_mainloop_lock(w.pulse->loop());
  const bool ready =
      pa_context_get_state(w.pulse->context()) == PA_CONTEXT_READY;
  const bool current = ready && !w.changed;
  if (ready) w.changed = false;
  pa_threaded_mainloop_unlock(w.pulse->loop());
  if (!ready) w.pulse.reset();
  return current;
}

}  // namespace

std::expected<std::string, std::string> process_list_now() {
  // Destroyed at exit like any static: the loop thread is joined then.
  static std::mutex mu;
  static Watch watch;
  std::lock_guard lock(mu);
  if (watch.pulse) {
    if (list_is_current(watch)) return watch.text;
    if (watch.pulse) {
      auto streams = watch.pulse->streams();
      if (streams) return watch.text = process_list_text(*streams, getpid());
      // The connection failed (the server restarted, a query timed out):
      // one more try on a new one.
      watch.pulse.reset();
    }
  }
  if (std::string why = connect_watch(watch); !why.empty())
    return std::unexpected(why);
  (void)list_is_current(watch);  // takes the new connection's mark
  auto streams = watch.pulse->streams();
  if (!streams) {
    watch.pulse.reset();
    return std::unexpected(streams.error());
  }
  return watch.text = process_list_text(*streams, getpid());
}

}  // namespace tessarine::qztap

using namespace tessarine::qztap;

extern "C" int32_t qz_input_processes(char* out, int32_t out_len) {
  if (!out || out_len < 1) return 0;
  auto text = process_list_now();
  if (!text) return 0;
  std::size_t n = std::min(text->size(), static_cast<std::size_t>(out_len) - 1);
  std::memcpy(out, text->data(), n);
  out[n] = 0;
  return static_cast<int32_t>(n);
}
