#include "app/commands/command_rows.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "app/platform/platform.h"

namespace tessarine::commands {
namespace {

constexpr bool kState = true;
constexpr bool kNoState = false;
constexpr Thread kMain = Thread::kMain;
constexpr Thread kWorker = Thread::kWorker;
constexpr Thread kInOrder = Thread::kInOrder;
constexpr Kind kMaybe = Kind::kOptionalText;
constexpr Kind kMap = Kind::kNameMap;

Result nothing() { return json::OrderedJson(nullptr); }

Result to_result(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return nothing();
}

template <typename T>
Result to_result(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::OrderedJson(std::move(*r));
}

// One row per command; a body's arguments come in the order of its list.
// Nothing on the main thread waits for the keyring, the network, a dialog or
// a flush to disk: such bodies are kWorker or kInOrder rows (a database
// write flushes its log, a token clear may wait for the keyring, a sign-out
// revokes over the network).
// clang-format off
constexpr Command kRows[] = {
    {"cancel_login", kState, kMain, {},
     [](Services& s, const Values&) { s.cancel_login(); return nothing(); }},
    // Waits for the clipboard tool.
    {"copy_phrase_command", kNoState, kWorker, {},
     [](Services& s, const Values&) {
       return to_result(s.copy_text(kRecordingPhrase));
     }},
    {"dismiss_hints", kState, kMain, {},
     [](Services& s, const Values&) { s.dismiss_hints(); return nothing(); }},
    {"download_models", kNoState, kMain, {},
     [](Services& s, const Values&) { s.download_models(); return nothing(); }},
    {"export_transcript", kNoState, kWorker,
     {{{"clientUuid"}, {"startedLabel"}}},
     [](Services& s, const Values& a) -> Result {
       auto r = s.export_transcript(a.text(0), a.text(1));
       if (!r) return std::unexpected(r.error());
       if (!r->has_value()) return nothing();
       return json::OrderedJson(**r);
     }},
    {"get_settings", kState, kMain, {},
     [](Services& s, const Values&) { return Result(s.get_settings()); }},
    {"get_status", kState, kMain, {},
     [](Services& s, const Values&) {
       return Result(json::OrderedJson(s.get_status()));
     }},
    {"get_transcript", kState, kMain, {{{"clientUuid"}}},
     [](Services& s, const Values& a) {
       return to_result(s.get_transcript(a.text(0)));
     }},
    {"list_input_devices", kNoState, kWorker, {},
     [](Services& s, const Values&) { return Result(s.list_input_devices()); },
     // No thread, no devices: the page shows an empty list.
     [] { return Result(json::OrderedJson::array()); }},
    {"list_sessions", kState, kMain, {},
     [](Services& s, const Values&) { return to_result(s.list_sessions()); }},
    // Only starts the sign-in's thread, but in order after a save of the
    // address or a sign-out asked for before it: a sign-in begun while those
    // still write the file or clear the keyring would be taken for one to
    // the old address (cancelled, or its tokens refused or cleared) without
    // a word.
    {"login", kState, kInOrder, {},
     [](Services& s, const Values&) { return to_result(s.login()); }},
    {"logout", kState, kInOrder, {},
     [](Services& s, const Values&) { return to_result(s.logout()); }},
    {"open_logs", kNoState, kMain, {},
     [](Services& s, const Values&) { return to_result(s.open_logs()); }},
    {"open_mic_settings", kNoState, kMain, {},
     [](Services& s, const Values&) {
       return to_result(s.open(platform::kMicrophonePane));
     }},
    {"open_privacy_settings", kNoState, kMain, {{{"pane"}}},
     [](Services& s, const Values& a) {
       return to_result(s.open_privacy_settings(a.text(0)));
     }},
    {"open_system", kState, kMain, {},
     [](Services& s, const Values&) { return to_result(s.open_system()); }},
    {"retry_all", kState, kInOrder, {},
     [](Services& s, const Values&) { return to_result(s.retry_all()); }},
    {"save_session_labels", kState, kInOrder,
     {{{"clientUuid"}, {"title"}, {"speakers", kMap}}},
     [](Services& s, const Values& a) {
       return to_result(
           s.save_session_labels(a.text(0), a.text(1), a.name_map(2)));
     }},
    {"save_settings", kState, kInOrder,
     {{{"baseUrl"}, {"accountName"}, {"micDevice", kMaybe},
       {"autoDetect", kMaybe}}},
     [](Services& s, const Values& a) {
       return to_result(s.save_settings(
           a.text(0), a.text(1), a.optional_text(2), a.optional_text(3)));
     }},
    {"set_current_title", kState, kInOrder, {{{"title"}}},
     [](Services& s, const Values& a) {
       return to_result(s.set_current_title(a.text(0)));
     }},
    {"start_recording", kNoState, kMain, {{{"title", kMaybe}}},
     [](Services& s, const Values& a) {
       s.start_recording(a.optional_text(0));
       return nothing();
     }},
    {"stop_recording", kNoState, kMain, {},
     [](Services& s, const Values&) { s.stop_recording(); return nothing(); }},
};
// clang-format on

// Sorted for the lookup; a second row of one name would never be reached.
static_assert(std::ranges::adjacent_find(kRows, std::ranges::greater_equal{},
                                         &Command::name) == std::end(kRows),
              "command rows must be sorted by name, each name once");

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kRows)> names{};
  std::ranges::transform(kRows, names.begin(), &Command::name);
  return names;
}();

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

const Command* find_command(std::string_view name) {
  auto it = std::ranges::lower_bound(kRows, name, {}, &Command::name);
  if (it == std::end(kRows) || it->name != name) return nullptr;
  return &*it;
}

}  // namespace tessarine::commands
