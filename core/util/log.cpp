/*
 * Passes each log record to one process-wide sink, or to standard error when none is set. Writers
 * copy a shared pointer to the sink under a mutex and call it after unlocking, so a replaced sink
 * stays alive until calls in progress return.
 */
#include "core/util/log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace tessarine::log {
namespace {

void default_sink(const Record& r) {
  std::string line = fmt::format("{} {}: {}\n", level_name(r.level), r.target,
                                 r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A function-local static is built on first use, so logging also works while other globals are
// being initialised.
std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(sink_mu());
  sink_slot() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mu());
    sink = sink_slot();
  }
  Record r{level, target, message};
  if (sink) {
    (*sink)(r);
  } else {
    default_sink(r);
  }
}

}  // namespace tessarine::log
