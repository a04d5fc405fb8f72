/*
 * Takes a call from its name to its one reply. handle() looks up the row, checks the state and the
 * arguments, then runs a main-thread body in place or passes it to run_on_worker() or
 * run_in_order(). Both of these wrap the body with off_main_task(), whose closure owns or shares
 * what it needs and posts the result back through the handle. The in-order rows share one Lane,
 * filled by the calls and emptied by a single drain task. A copy of the Reply travels with each
 * task, and its slot settles which answer counts.
 */
#include "app/commands/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/command_rows.h"
#include "app/logging/logging.h"
#include "core/util/json.h"
#include "core/util/log.h"

namespace tessarine::commands {

struct Reply::Slot {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  // The exchange lets one caller through, so the sink needs no lock. It is moved out and cleared
  // so that whatever it captured is released after this answer, not when the last Reply copy goes.
  void answer(Result r) {
    if (done.exchange(true)) return;
    Sink s = std::move(sink);
    sink = nullptr;
    if (s) s(std::move(r));
  }
  // Runs on whichever thread lets the last copy go, so the sink may be called from there.
  ~Slot() {
    if (!done.load()) {
      answer(std::unexpected(
          fmt::format("command {} ended without a reply", echo(command))));
    }
  }
};

Reply::Reply(std::string command, Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->sink = std::move(sink);
}

void Reply::operator()(Result result) const {
  slot_->answer(std::move(result));
}

// Turns true just before the sink is called, not after it has returned.
bool Reply::answered() const { return slot_->done.load(); }

std::string echo(std::string_view input) {
  // The limit counts input bytes, before escaping. With a four-byte character at bytes 62 to 65,
  // end starts at 64, steps back over two continuation bytes and stops at 62. Three steps are
  // enough for the longest sequence, so a run of stray continuation bytes loses no more than that.
  std::size_t end = std::min(input.size(), kEchoLimit);
  const bool cut = end < input.size();
  // A cut inside a UTF-8 sequence moves back to the sequence's first byte.
  while (cut && end > 0 && kEchoLimit - end < 3 &&
         (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80)
    --end;
  std::string_view kept = input.substr(0, end);
  std::string out;
  out.reserve(kept.size() + 3);
  for (char ch : kept) {
    // As a signed char, a byte from 0x80 up would be negative and be escaped as if below 0x20.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out = json::utf8_lossy(out);
  if (cut) out += "…";
  return out;
}

std::string not_found_text(std::string_view command) {
  return fmt::format("command {} not found", echo(command));
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args for command {}: missing required key {}",
                     echo(command), echo(key));
}

// `message` goes in as it is, so a caller echoes any input it puts there, as read_arg() does with
// a map's key.
std::string wrong_type_text(std::string_view command, std::string_view key,
                            std::string_view message) {
  return fmt::format("invalid args: key {} of command {}: {}", echo(key),
                     echo(command), message);
}

std::string no_state_text(std::string_view command) {
  return fmt::format("state AppState is not registered for command {}",
                     echo(command));
}

namespace {

std::string failed_text(std::string_view command, std::string_view error) {
  return fmt::format("command {} failed: {}", echo(command), error);
}

std::string_view type_name(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return "a boolean";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float:
      return "a number";
    case json::Json::value_t::string:
      return "a string";
    case json::Json::value_t::array:
      return "an array";
    case json::Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

// Reads one argument as its kind says; the error text when it cannot be had.
std::expected<Values::Value, std::string> read_arg(std::string_view command,
                                                   const json::Json& args,
                                                   const Arg& arg) {
  const json::Json* v = nullptr;
  // Arguments that are not an object count as an object without keys: a required key is reported
  // missing, an optional text is none.
  if (args.is_object()) {
    auto it = args.find(std::string(arg.key));
    if (it != args.end()) v = &*it;
  }
  auto wrong = [&](std::string_view expected, const json::Json& found) {
    return std::unexpected(wrong_type_text(
        command, arg.key,
        fmt::format("expected {}, found {}", expected, type_name(found))));
  };
  // Comes before the check for a missing key, because absence is a valid value for this kind
  // alone.
  if (arg.kind == Kind::kOptionalText) {
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong("a string or null", *v);
    // The optional wrapper picks the variant's alternative; a bare string would be stored as kText
    // and make Values::optional_text() throw.
    return std::optional<std::string>(v->get<std::string>());
  }
  if (v == nullptr) return std::unexpected(missing_key_text(command, arg.key));
  if (arg.kind == Kind::kText) {
    if (!v->is_string()) return wrong("a string", *v);
    return v->get<std::string>();
  }
  // Every kind not handled above ends up here, so a new Kind needs its own branch before this
  // line.
  if (!v->is_object()) return wrong("an object of strings", *v);
  NameMap out;
  // The first value that is not a string fails the whole argument: {"a": "x", "b": 5} gives
  // "expected a string for b, found a number". An empty object gives an empty map.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) {
      return wrong(fmt::format("a string for {}", echo(it.key())), it.value());
    }
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Reads the row's arguments in its order; the first failure is the call's.
std::expected<Values, std::string> read_args(const Command& row,
                                             const json::Json& args) {
  Values values;
  for (const Arg& arg : row.args) {
    if (arg.key.empty()) break;
    auto value = read_arg(row.name, args, arg);
    if (!value) return std::unexpected(std::move(value.error()));
    values.items.push_back(std::move(*value));
  }
  return values;
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// "login" and an unknown "foo" belong to the table, while "family:name" does not.
bool is_app_command(std::string_view operation) {
  return is_command(operation) || operation.find(':') == std::string::npos;
}

// `mu` guards both fields. `draining` is true from the moment a drain is requested until it finds
// the queue empty, so at most one drain runs.
struct Table::Lane {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool draining = false;
};

Table::Table(std::shared_ptr<Services> services, state::Handle handle,
             Spawn spawn)
    : services_(std::move(services)),
      handle_(std::move(handle)),
      spawn_(std::move(spawn)),
      lane_(std::make_shared<Lane>()) {
  if (spawn_) return;
  pool_ = std::make_unique<util::WorkerGroup>();
  // The raw pointer holds because the pool lives as long as the table. The stop token is ignored:
  // a body under way is waited for, not interrupted.
  spawn_ = [pool = pool_.get()](std::function<void()> work) -> Status {
    return pool->spawn("command",
                       [work = std::move(work)](std::stop_token) { work(); });
  };
}

void Table::finish() {
  if (pool_) pool_->stop_and_join(util::kDefaultStopLimit);
}

void Table::dispatch(std::string_view name, const json::Json& args,
                     Reply reply) {
  // handle() gets a copy of the reply, so this one can still answer an unknown name.
  if (!handle(name, args, reply)) {
    reply(std::unexpected(not_found_text(name)));
  }
}

// The closure does not capture the table, so it may outlive it. `row` is held by reference, which
// relies on the rows being static constants.
std::function<void()> Table::off_main_task(const Command& row, Values args,
                                           Reply reply) const {
  std::string name(row.name);
  return [&row, name, args = std::move(args), services = services_,
          handle = handle_, reply]() mutable {
    logging::set_thread_name(name);
    // The outer error is a panic, the inner Result the body's own answer. Catching here also keeps
    // a throwing body from ending the drain and the tasks behind it.
    auto done = logging::catch_panic([&] { return row.body(*services, args); });
    Result result =
        done ? std::move(*done)
             : Result(std::unexpected(failed_text(name, done.error())));
    auto posted =
        handle->post_main([reply, result = std::move(result)]() mutable {
          reply(std::move(result));
        });
    if (!posted) {
      log::warn("commands", "reply of {} dropped: {}", name, posted.error());
    }
  };
}

namespace {

Result unstarted_reply(const Command& row, const Status& started) {
  return row.unstarted != nullptr
             ? row.unstarted()
             : Result(std::unexpected(failed_text(row.name, started.error())));
}

}  // namespace

void Table::run_on_worker(const Command& row, Values args, Reply reply) {
  // The reply kept here outlives a task discarded by a failed start, so the slot does not send its
  // own error first.
  Status started = spawn_(off_main_task(row, std::move(args), reply));
  if (started) return;
  reply(unstarted_reply(row, started));
}

void Table::run_in_order(const Command& row, Values args, Reply reply) {
  {
    std::lock_guard lock(lane_->mu);
    lane_->tasks.push_back(off_main_task(row, std::move(args), reply));
    // A running drain takes this task after the earlier ones.
    if (lane_->draining) return;
    // Set before the thread exists, so a call arriving meanwhile only queues its task.
    lane_->draining = true;
  }
  Status started = spawn_([lane = lane_] {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(lane->mu);
        // The empty check and the reset share one lock: a task pushed earlier is taken here, one
        // pushed later sees false and starts a new drain.
        if (lane->tasks.empty()) {
          lane->draining = false;
          return;
        }
        task = std::move(lane->tasks.front());
        lane->tasks.pop_front();
      }
      // Runs without the lock; otherwise the main thread would wait for this body when queueing
      // the next call.
      task();
    }
  });
  if (started) return;
  // No drain ran, so the only task waiting is this call's.
  {
    std::lock_guard lock(lane_->mu);
    lane_->tasks.clear();
    // Lets the next in-order call try to start a thread again.
    lane_->draining = false;
  }
  reply(unstarted_reply(row, started));
}

bool Table::handle(std::string_view name, const json::Json& args, Reply reply) {
  const Command* row = find_command(name);
  if (row == nullptr) return false;
  // Checked here for the off-main rows too, before any thread is requested.
  if (row->needs_state && !services_->has_state()) {
    reply(std::unexpected(no_state_text(name)));
    return true;
  }
  auto values = read_args(*row, args);
  if (!values) {
    reply(std::unexpected(values.error()));
    return true;
  }
  if (row->thread == Thread::kWorker) {
    run_on_worker(*row, std::move(*values), reply);
    return true;
  }
  if (row->thread == Thread::kInOrder) {
    run_in_order(*row, std::move(*values), reply);
    return true;
  }
  // A main-thread row has its answer before handle() returns.
  auto done =
      logging::catch_panic([&] { return row->body(*services_, *values); });
  reply(done ? std::move(*done)
             : Result(std::unexpected(failed_text(name, done.error()))));
  return true;
}

}  // namespace tessarine::commands
