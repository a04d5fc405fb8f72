#include "app/detect/detect.h"

#include <fmt/format.h>

#include <array>
#include <thread>
#include <utility>

#include "core/util/app_info.h"
#include "core/util/log.h"

namespace tessarine::detect {
namespace {

struct NameRow {
  std::string_view prefix;
  std::string_view name;
};

// In this order; the first matching row wins.
constexpr std::array<NameRow, 29> kNames{{
    {"us.zoom", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"ru.keepcoder.Telegram", "Telegram"},
    {"com.hnc.Discord", "Discord"},
    {"com.skype", "Skype"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.google.Chrome", "Chrome"},
    {"com.apple.Safari", "Safari"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Edge"},
    {"com.yandex.desktop.yandex-browser", "Яндекс Браузер"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.brave.Browser", "Brave"},
    {"zoom.exe", "Zoom"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"teams.exe", "Microsoft Teams"},
    {"msteams_", "Microsoft Teams"},
    {"slack.exe", "Slack"},
    {"telegram.exe", "Telegram"},
    {"discord.exe", "Discord"},
    {"skype.exe", "Skype"},
    {"chrome.exe", "Chrome"},
    {"msedge.exe", "Edge"},
    {"firefox.exe", "Firefox"},
    {"browser.exe", "Яндекс Браузер"},
    {"brave.exe", "Brave"},
    {"opera.exe", "Opera"},
    {"vivaldi.exe", "Vivaldi"},
}};

constexpr std::array<std::string_view, 12> kIgnored{{
    app_info::kIdentifier,
    "com.apple.assistant",
    "com.apple.siri",
    "com.apple.speech",
    "com.apple.VoiceMemos",
    "com.apple.QuickTimePlayerX",
    "com.apple.voicememod",
    "com.apple.corespeechd",
    "com.apple.audio",
    "tessarine.exe",
    "microsoft.windows.cortana",
    "microsoft.windowssoundrecorder",
}};

// The lower-case forms of a table's prefixes, made once (every poll tests
// every row, and lowering them anew cost more than the process list itself).
template <std::size_t N, class Row, class Prefix>
std::array<std::string, N> lowered(const std::array<Row, N>& rows,
                                   Prefix prefix) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = lower(prefix(rows[i]));
  return out;
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      out.push_back('k');
      i += 2;
    } else if (text.substr(i).starts_with("\xC4\xB0")) {  // U+0130
      out.append("i\xCC\x87");
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ignored(std::string_view bundle_id) {
  if (bundle_id.empty()) return true;
  static const auto prefixes =
      lowered(kIgnored, [](std::string_view p) { return p; });
  const std::string id = lower(bundle_id);
  for (const std::string& prefix : prefixes) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

std::string app_name(std::string_view bundle_id) {
  static const auto prefixes =
      lowered(kNames, [](const NameRow& row) { return row.prefix; });
  const std::string id = lower(bundle_id);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (bundle_id.starts_with(kNames[i].prefix) ||
        id.starts_with(prefixes[i])) {
      return std::string(kNames[i].name);
    }
  }
  // ".exe" has no letter whose upper-case form is outside ASCII, so a lower
  // case ending in ".exe" means the last four bytes are those characters.
  if (id.ends_with(".exe")) {
    return std::string(bundle_id.substr(0, bundle_id.size() - 4));
  }
  auto dot = bundle_id.rfind('.');
  if (dot == std::string_view::npos) return std::string(bundle_id);
  return std::string(bundle_id.substr(dot + 1));
}

std::optional<std::string> current_call(
    const std::vector<inputs::InputProcess>& processes, std::uint32_t own_pid,
    const std::optional<std::string>& tracked) {
  std::vector<const inputs::InputProcess*> kept;
  kept.reserve(processes.size());
  for (const auto& p : processes) {
    if (static_cast<std::uint32_t>(p.pid) == own_pid) continue;
    if (ignored(p.bundle_id)) continue;
    kept.push_back(&p);
  }
  if (tracked) {
    for (const auto* p : kept) {
      if (app_name(p->bundle_id) == *tracked) return tracked;
    }
  }
  for (const auto* p : kept) {
    if (p->input) return app_name(p->bundle_id);
  }
  return std::nullopt;
}

std::optional<std::string> current_call(
    std::uint32_t own_pid, const std::optional<std::string>& tracked) {
  return current_call(inputs::audio_processes(), own_pid, tracked);
}

Detector::Detector(std::uint32_t own_pid, Env env)
    : own_pid_(own_pid), env_(std::move(env)) {}

void Detector::poll(TimePoint now) {
  std::string mode = env_.mode();
  if (mode == "off") {
    seen_since_.reset();
    asked_ = false;
    return;
  }
  bool recording = env_.recording();
  std::optional<std::string> call =
      current_call(env_.processes(), own_pid_,
                   recording && tracked_ ? tracked_ : std::nullopt);
  if (!recording) {
    tracked_.reset();
    armed_stop_ = false;
  }

  if (call) {
    if (recording && !tracked_) tracked_ = *call;
    if (!seen_since_) seen_since_ = now;
    armed_stop_ = recording;
    if (!recording && !asked_ &&
        whole_seconds(now - *seen_since_) >= kSeenFor.count() && !env_.busy()) {
      log::info(kLogTarget, "detect: call in {}, mode {}", *call, mode);
      bool record = true;
      if (mode != "auto") {
        record =
            env_.ask(fmt::format("Идёт звонок в {}. Записать встречу?", *call));
        asked_ = true;
      }
      if (record) {
        env_.start(fmt::format("Звонок: {}", *call));
        asked_ = false;
      }
    }
    gone_since_.reset();
    return;
  }

  if (!gone_since_) gone_since_ = now;
  if (whole_seconds(now - *gone_since_) < kGoneFor.count()) {
    seen_since_.reset();
    return;
  }
  if (recording && armed_stop_ && !env_.busy()) {
    log::info(kLogTarget, "detect: call ended, stopping the recording");
    env_.stop();
    armed_stop_ = false;
  }
  seen_since_.reset();
  asked_ = false;
}

void run(Detector& detector, const Now& now, const Pause& pause) {
  while (pause(
      std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval))) {
    detector.poll(now());
  }
}

}  // namespace tessarine::detect
