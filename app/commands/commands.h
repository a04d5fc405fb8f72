// The table of the page's commands: the name lookup, the arguments taken
// from the call's JSON object (camelCase keys), the body, and the one reply.
// Each command is one row (command_rows.h): its name, whether it needs the
// application state, its arguments and the thread its body runs on.
//
// A call carries one JSON object; keys a command does not take are ignored,
// an optional text may be absent or null (both mean none). The reply is one
// JSON value (null for commands without a result) or an error text: the
// body's own, or the table's for an unknown name, a missing or mistyped
// argument, or the application state not yet registered, checked in this
// order: name, state, arguments. Every call is answered exactly once, also
// when a body throws (its panic is logged and answered with an error) or when
// a task is lost (see Reply).
//
// Threads: `dispatch` runs on the main thread; every body of a main-thread
// row runs there, in call order. The body of a worker row runs on a thread of
// its own for each call; the bodies of the in-order rows run off the main
// thread one after another in call order. Either reply is handed back to the
// main thread through the application handle's post_main.
//
// Texts that repeat the caller's input (a command name, an argument key) show
// at most `kEchoLimit` bytes of it, control characters escaped (`echo`).
#ifndef TESSARINE_APP_COMMANDS_COMMANDS_H_
#define TESSARINE_APP_COMMANDS_COMMANDS_H_

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"
#include "core/util/json.h"
#include "core/util/workers.h"

namespace tessarine::commands {

using Result = std::expected<json::OrderedJson, std::string>;
using Status = std::expected<void, std::string>;
using NameMap = std::map<std::string, std::string>;

// The phrase that copy_phrase_command puts on the clipboard.
inline constexpr std::string_view kRecordingPhrase =
    "Коллеги, я веду запись встречи для протокола. Если кто-то возражает, "
    "скажите, пожалуйста, сейчас.";

// The bodies behind the table. The shell implements them over the
// application state; tests use fakes. The blocking ones are marked; all
// others are called on the main thread.
class Services {
 public:
  virtual ~Services() = default;

  // True once the application state is registered. Main thread.
  virtual bool has_state() const = 0;

  virtual void cancel_login() = 0;
  virtual void dismiss_hints() = 0;
  virtual void download_models() = 0;
  // Blocking (a worker thread): the saved path, none when cancelled.
  virtual std::expected<std::optional<std::string>, std::string>
  export_transcript(const std::string& client_uuid,
                    const std::string& started_label) = 0;
  virtual json::OrderedJson get_settings() = 0;
  virtual json::Json get_status() = 0;
  virtual std::expected<json::Json, std::string> get_transcript(
      const std::string& client_uuid) = 0;
  // Blocking (a worker thread): the input devices as an array.
  virtual json::OrderedJson list_input_devices() = 0;
  virtual std::expected<json::OrderedJson, std::string> list_sessions() = 0;
  virtual Status login() = 0;
  virtual Status logout() = 0;
  virtual Status open_logs() = 0;
  virtual Status open_privacy_settings(const std::string& pane) = 0;
  virtual Status open_system() = 0;
  virtual Status retry_all() = 0;
  virtual Status save_session_labels(const std::string& client_uuid,
                                     const std::string& title,
                                     const NameMap& speakers) = 0;
  virtual Status save_settings(
      const std::string& base_url, const std::string& account_name,
      const std::optional<std::string>& mic_device,
      const std::optional<std::string>& auto_detect) = 0;
  virtual Status set_current_title(const std::string& title) = 0;
  virtual void start_recording(const std::optional<std::string>& title) = 0;
  virtual void stop_recording() = 0;
  // The desktop's opener and clipboard (the shell's own three bodies).
  virtual Status open(std::string_view target) = 0;
  virtual Status copy_text(std::string_view text) = 0;
};

// The one answer of a call. Copies share one slot: the first answer goes to
// the sink, later ones are dropped. When the last copy goes away unanswered
// (a lost task), the sink gets the error "command <name> ended without a
// reply". The sink runs on the thread that answers. Thread-safe.
class Reply {
 public:
  using Sink = std::function<void(Result)>;
  Reply(std::string command, Sink sink);
  void operator()(Result result) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// Starts `work` on a new thread. Error text when no thread can be started.
using Spawn = std::function<Status(std::function<void()> work)>;

// The most bytes of the caller's input that a text repeats.
inline constexpr std::size_t kEchoLimit = 64;

// `input` as a text repeats it: cut to kEchoLimit bytes (never inside a UTF-8
// sequence) with "…" after a cut, every control character (0x00-0x1f, 0x7f)
// written as "\xNN", invalid UTF-8 replaced by U+FFFD.
std::string echo(std::string_view input);

// The table's own texts; the command name (and a key) are echoed.
std::string not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string wrong_type_text(std::string_view command, std::string_view key,
                            std::string_view message);
std::string no_state_text(std::string_view command);

// The command names, alphabetically.
std::span<const std::string_view> command_names();
bool is_command(std::string_view name);

// Whether the page's call `operation` goes to this table rather than to the
// shell: a command's name, or any other name that is not a shell operation
// ("family:name"), which the table then answers as not found. The permission
// check admits these for the application's own page (context::check).
bool is_app_command(std::string_view operation);

// A row of the table and the arguments of one call (command_rows.h).
struct Command;
struct Values;

class Table {
 public:
  // Without `spawn`, the worker rows run on threads the table owns:
  // its destructor waits for them (each within util::kDefaultStopLimit, an
  // overrun logged by name).
  Table(std::shared_ptr<Services> services, state::Handle handle,
        Spawn spawn = {});

  // Handles one call (main thread). Returns false, without replying, for a
  // name that is not a command (compared exactly); otherwise true, having
  // replied (synchronous commands) or started the task that will.
  bool handle(std::string_view name, const json::Json& args, Reply reply);

  // handle(), answering an unknown name with not_found_text.
  void dispatch(std::string_view name, const json::Json& args, Reply reply);

  // For the program's end, once no call can come any more (the main loop
  // has ended): waits for the bodies under way and queued off the main
  // thread, each thread within util::kDefaultStopLimit (an overrun is logged
  // by name and left). Their replies are dropped, as the main loop no
  // longer takes them. Without the table's own threads (an injected Spawn)
  // it does nothing.
  void finish();

 private:
  // The body of an off-main row as a task that posts its reply.
  std::function<void()> off_main_task(const Command& row, Values args,
                                      Reply reply) const;
  // Starts the body of a worker row; replies at once when no thread starts.
  void run_on_worker(const Command& row, Values args, Reply reply);
  // Queues the body of an in-order row behind the earlier ones; replies at
  // once when no thread starts.
  void run_in_order(const Command& row, Values args, Reply reply);

  // The in-order rows' pending tasks; a drain thread runs while any wait.
  struct Lane;

  std::shared_ptr<Services> services_;
  state::Handle handle_;
  Spawn spawn_;
  std::shared_ptr<Lane> lane_;
  // Last: its threads are joined before the rest goes.
  std::unique_ptr<util::WorkerGroup> pool_;
};

}  // namespace tessarine::commands

#endif  // TESSARINE_APP_COMMANDS_COMMANDS_H_
