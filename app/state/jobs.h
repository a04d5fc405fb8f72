// The start and stop requests and the two jobs that carry them out.
//
// A request returns at once; its job runs on a thread of the state's `jobs`
// group and reports its outcome through the last error and "state-changed".
// At most one job runs at a time: the request takes the busy label
// (`Recording`, recording.h) and the job frame gives it back, whatever way
// the job ends. The requests find the state through the handle; without a
// registered state they panic.
//
// Thread-safety: any thread. A job holds no lock of the state while it waits
// for the recorder thread or writes the queue.
#ifndef TESSARINE_APP_STATE_JOBS_H_
#define TESSARINE_APP_STATE_JOBS_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "app/state/app_state.h"

namespace tessarine::state {

inline constexpr std::string_view kDefaultTitle = "Запись встречи";
// The source stored with every session.
inline constexpr std::string_view kSource = "macos";
inline constexpr std::string_view kAnnounceTitle = "Идёт запись встречи";
// The status error when a track writer failed (the writer's error goes to
// the log).
inline constexpr std::string_view kTrackFailed =
    "Запись остановлена: не удалось записать звук на диск";
// The start job's failure when the session row cannot be created (the
// queue's error goes to the log).
inline constexpr std::string_view kSessionNotCreated =
    "Не удалось начать запись: её не удалось внести в список записей, "
    "подробности в журнале приложения";
inline constexpr std::string_view kAnnounceBody =
    "Предупредите участников. Фразу для них можно скопировать в окне "
    "приложения.";

// Window command: an empty or missing title becomes "Запись встречи"; no
// announcement.
void start_recording(const Handle& handle,
                     const std::optional<std::string>& title);
// Window command.
void stop_recording(const Handle& handle);
// Tray "toggle": stop when a recording is current, else start with the
// default title and the announcement.
void toggle_recording(const Handle& handle);
// Starts the start job unless the program is closing, a recording is current
// or a job runs; clears the last error and the hints first.
void begin_start(const Handle& handle, std::string title, bool announce);
// Starts the stop job unless a job runs.
void begin_stop(const Handle& handle);

// The common frame of a job: busy guard, "{label}: begin/done/failed/panic"
// log lines, last_error ("Внутренняя ошибка: {}" for a panic), and finally
// busy cleared and "state-changed". Runs on the calling thread.
void run_job(const Handle& handle, const State& state, std::string_view label,
             const std::function<std::expected<void, std::string>()>& body);

// The start job: a new client UUID names the recording directory (a failure
// to make one is kStartFailed, its reason logged), the recorder thread
// starts the capture (the state's start time-out: "Не удалось начать
// запись: устройство не отвечает"), the session is created in the queue (on
// failure kSessionNotCreated, the queue's error logged; the capture is
// discarded and its directory removed), the recording becomes current, the
// tray shows it and, when `announce`, the announcement is shown. While the
// capture runs, a track writer that gives up sets the last error
// kTrackFailed (once, with an Error line that holds the writer's error) and
// asks for the normal stop once the recording is current and no job runs.
// Exposed for tests.
std::expected<void, std::string> start_job(const Handle& handle,
                                           const State& state,
                                           const std::string& title,
                                           bool announce);
// The stop job: the current recording is taken, the tray shows idle, the
// recorder thread stops the capture (the state's stop time-out: "Не удалось
// остановить запись вовремя: звук остался на диске"; the late result still
// goes to the processing, from the recorder thread) and the processing
// starts. Exposed for tests.
std::expected<void, std::string> stop_job(const Handle& handle,
                                          const State& state);

// Shows the recording announcement; an error is logged at Warn
// "notification: {}".
void announce_recording(const State& state);

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_JOBS_H_
