// Captures the log records written while it lives, for tests: it replaces
// the logging facade's sink when made and restores the default when
// destroyed. Only one may live at a time (the sink is process-wide).
//
// Thread-safety: records may arrive on any thread; every member may be
// called from any thread.
#ifndef TESSARINE_TESTING_LOG_CAPTURE_LOG_CAPTURE_H_
#define TESSARINE_TESTING_LOG_CAPTURE_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/log.h"

namespace tessarine::testing {

class LogCapture {
 public:
  // How each record is kept as one line.
  enum class Format {
    kLevelTargetMessage,  // "WARN tessarine::models message"
    kLevelMessage,        // "WARN message"
    kMessage,             // "message"
  };

  explicit LogCapture(Format format = Format::kLevelTargetMessage) {
    log::set_sink([this, format](const log::Record& r) {
      std::string line;
      if (format != Format::kMessage) {
        line += log::level_name(r.level);
        line += ' ';
      }
      if (format == Format::kLevelTargetMessage) {
        line += r.target;
        line += ' ';
      }
      line += r.message;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::set_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, in the order written.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines that start with `prefix` (a level name, for example).
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  // True when some line is exactly `line`.
  bool contains(std::string_view line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

  // Waits at most `timeout` for a line that holds `text`.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_LOG_CAPTURE_LOG_CAPTURE_H_
