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

std::expected<std::string, std::string> process_list_now() {
  // Destroyed at exit like any static: the loop thread is joined then.
  static std::mutex mu;
  static std::unique_ptr<Pulse> pulse;
  std::lock_guard lock(mu);
  if (pulse) {
    auto streams = pulse->streams();
    if (streams) return process_list_text(*streams, getpid());
    // The connection failed (the server restarted, a query timed out): one
    // more try on a new one.
    pulse.reset();
  }
  auto fresh = Pulse::connect(kClientName);
  if (!fresh) return std::unexpected(fresh.error());
  auto streams = (*fresh)->streams();
  if (!streams) return std::unexpected(streams.error());
  pulse = std::move(*fresh);
  return process_list_text(*streams, getpid());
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
