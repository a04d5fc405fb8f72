/*
 * Sends queued sessions to the ERP system in repeated passes. run_loop probes the address, keeps a
 * client for it and calls run_once, which takes each due session through creation, its unsent
 * parts and, once it is closed, the finish. Each step that succeeds is stored in the queue before
 * the next one starts, so a later pass goes on from there. A failed request is recorded with the
 * time of its next try and the pass moves on to another session, unless the error requires a
 * login; an error of the queue itself ends the pass.
 */
#include "core/sender/sender.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/http/http.h"
#include "core/oauth/strict_json.h"
#include "core/util/json.h"
#include "core/util/log.h"
#include "core/util/saturating.h"

namespace tessarine::sender {
namespace {

constexpr std::string_view kLogTarget = "sender";

// Measures on the steady clock, so setting the system time neither stretches nor cuts the wait. An
// interval of zero or less returns without sleeping.
void default_sleep(std::chrono::milliseconds interval,
                   const std::atomic<bool>& stop) {
  // In slices, so that a stop is seen within 100 ms.
  auto end = std::chrono::steady_clock::now() + interval;
  while (!stop.load()) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(100)));
  }
}

// Records the failure of one step; true when it ends the pass.
std::expected<bool, std::string> record_failure(queue::Queue& queue,
                                                const std::string& client_uuid,
                                                const api::ApiError& error,
                                                std::int64_t now,
                                                std::int64_t base_delay) {
  auto attempts = queue.attempts(client_uuid);
  if (!attempts) return std::unexpected(attempts.error());
  // The delay follows from the count read before this failure is recorded. The sum saturates, so a
  // very late `now` cannot wrap round into the past.
  std::int64_t next_try =
      saturating::add(now, backoff_delay(*attempts, base_delay));
  auto recorded = queue.record_failure(client_uuid, error.message, next_try,
                                       !error.retryable);
  if (!recorded) return std::unexpected(recorded.error());
  return error.login_required;
}

}  // namespace

// Only whether send returned a value counts, the response is not looked at. A client that cannot
// be created counts as unreachable.
bool probe(const std::string& address) {
  auto client = http::Client::create({.timeout = std::chrono::seconds(5)});
  if (!client) return false;
  return client->send({http::Method::kHead, address, {}, {}}).has_value();
}

// The names are put in only at sending, the stored payload stays as it is. A segment whose speaker
// is "remote-1" gets the name the map holds under that key; segments without an entry, or of
// another shape, pass unchanged. With no names, or a payload that does not parse, the text is
// returned as given.
std::string apply_speaker_names(std::string_view payload,
                                const queue::SpeakerMap& names) {
  if (names.empty()) return std::string(payload);
  auto value = json::parse(payload);
  if (!value) return std::string(payload);
  if (value->is_object()) {
    auto segments = value->find("segments");
    if (segments != value->end() && segments->is_array()) {
      for (auto& segment : *segments) {
        if (!segment.is_object()) continue;
        auto speaker = segment.find("speaker");
        if (speaker == segment.end() || !speaker->is_string()) continue;
        auto name = names.find(speaker->get<std::string>());
        if (name != names.end()) *speaker = name->second;
      }
    }
  }
  return json::dump(*value);
}

// Doubles the delay with each attempt: base 5 after 3 attempts gives 5 * 8 = 40, before the cap.
// Attempts are held to 0..20, which keeps the shift defined and the factor at most 1048576.
std::int64_t backoff_delay(std::int64_t attempts, std::int64_t base_delay) {
  int shift = static_cast<int>(std::clamp<std::int64_t>(attempts, 0, 20));
  const std::int64_t delay =
      saturating::mul(base_delay, std::int64_t{1} << shift);
  // A product at the lower limit takes a negative base; it becomes the longest delay instead of a
  // next try far in the past.
  return delay == saturating::kMin ? kMaxDelaySecs
                                   : std::min(delay, kMaxDelaySecs);
}

// On Linux this call with a thread id changes that thread alone, so it has to run on the sending
// thread itself. 19 is the lowest priority.
void lower_priority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

// Returns the number of completed steps, not of sessions: a new, closed session with two parts
// counts 1 + 2 + 1 = 4.
std::expected<std::int64_t, std::string> run_once(
    queue::Queue& queue, api::ApiClient& client, std::int64_t now,
    std::int64_t base_delay, const std::function<bool()>& address_current) {
  auto due = queue.due(now);
  if (!due) return std::unexpected(due.error());
  // Asked before each request, so that nothing more goes to an address that was replaced during
  // the pass. Without a callback the address counts as unchanged.
  const auto address_changed = [&] {
    return address_current && !address_current();
  };
  std::int64_t count = 0;
  for (const queue::Pending& listed : *due) {
    const std::string& uuid = listed.client_uuid;
    // Each session is read again before anything is opened or finished at
    // the ERP system for it: a row that is no longer in the queue (the file
    // was replaced meanwhile), or no longer to be sent, is left alone.
    auto current = queue.pending(uuid);
    if (!current) return std::unexpected(current.error());
    if (!*current) continue;
    const queue::Pending& session = **current;
    bool end_of_pass = false;
    // An error returned from here means that the queue could not record the failure; a recorded
    // failure returns success and may set end_of_pass.
    auto fail =
        [&](const api::ApiError& e) -> std::expected<void, std::string> {
      auto ends = record_failure(queue, uuid, e, now, base_delay);
      if (!ends) return std::unexpected(ends.error());
      end_of_pass = end_of_pass || *ends;
      return {};
    };

    std::string server_id;
    if (session.server_id) {
      server_id = *session.server_id;
    } else {
      if (address_changed()) return count;
      auto created =
          client.create_session(uuid, session.title, session.started_at_ms);
      if (!created) {
        if (auto f = fail(created.error()); !f)
          return std::unexpected(f.error());
        if (end_of_pass) return count;
        continue;
      }
      // Stored before any part goes out, so that a pass broken off later finds the id and does not
      // create the session again.
      if (auto s = queue.store_server_id(uuid, created->session_id); !s) {
        return std::unexpected(s.error());
      }
      server_id = created->session_id;
      ++count;
    }

    auto names = queue.speakers(uuid);
    if (!names) return std::unexpected(names.error());
    auto parts = queue.unsent_parts(uuid);
    if (!parts) return std::unexpected(parts.error());
    bool all_sent = true;
    for (const queue::UnsentPart& part : *parts) {
      std::string text = apply_speaker_names(part.payload, *names);
      if (address_changed()) return count;
      auto put = client.put_part(server_id, part.n, text);
      if (!put) {
        if (auto f = fail(put.error()); !f) return std::unexpected(f.error());
        // Keeps the session from being finished with a part missing. The parts after the failed
        // one stay unsent for a later pass.
        all_sent = false;
        break;
      }
      if (auto m = queue.mark_part_sent(uuid, part.n); !m) {
        return std::unexpected(m.error());
      }
      ++count;
    }

    if (all_sent && session.closed) {
      // Sending the parts can take long, so the row is looked up once more before the finish.
      // `closed` is still the value read before the parts were sent.
      auto still = queue.pending(uuid);
      if (!still) return std::unexpected(still.error());
      if (!*still) continue;
      if (address_changed()) return count;
      auto finished = client.finish(server_id);
      if (!finished) {
        if (auto f = fail(finished.error()); !f) {
          return std::unexpected(f.error());
        }
      } else {
        if (auto m = queue.mark_finished(uuid); !m) {
          return std::unexpected(m.error());
        }
        ++count;
      }
    }
    if (end_of_pass) return count;
  }
  return count;
}

void run_loop(const std::filesystem::path& queue_path, UrlSource url_source,
              std::shared_ptr<oauth::Auth> auth,
              std::shared_ptr<std::atomic<bool>> stop,
              std::shared_ptr<std::atomic<std::uint8_t>> link_state,
              std::chrono::milliseconds interval, LoopEnv env) {
  if (!env.sleep) env.sleep = default_sleep;
  lower_priority();
  auto opened = queue::Queue::open(queue_path);
  if (!opened) {
    log::error(kLogTarget, "queue open failed: {}", opened.error());
    return;
  }
  queue::Queue queue = *std::move(opened);
  std::int64_t last_probe = 0;
  std::optional<api::ApiClient> client;

  while (!stop->load()) {
    std::optional<std::string> address = url_source();
    if (address && !address->empty()) {
      std::int64_t now = env.now();
      // While online the address is probed only every kProbeEverySecs; in any other state it is
      // probed each round, so a restored connection is noticed after one interval.
      if (saturating::sub(now, last_probe) >= kProbeEverySecs ||
          link_state->load() != kOnline) {
        std::uint8_t before = link_state->load();
        if (env.probe(*address)) {
          link_state->store(kOnline);
          if (before != kOnline) (void)queue.wake();
        } else {
          link_state->store(kOffline);
        }
        last_probe = now;
      }

      std::string base = http::trim_trailing_slashes(*address);
      if (!client || client->base() != base) {
        // The old client goes first: when the new one cannot be created, nothing is sent this
        // round and creation is tried again in the next.
        client.reset();
        if (auto made = api::ApiClient::create(*address, auth)) {
          client.emplace(*std::move(made));
        }
      }

      if (client && link_state->load() == kOnline) {
        // The time is read again because the probe may have taken seconds.
        auto pass = run_once(queue, *client, env.now(), 5,
                             [&] { return url_source() == address; });
        if (!pass)
          log::warn(kLogTarget, "sender round failed: {}", pass.error());
      }
    }
    // Outside the address check, so that a missing address waits too instead of spinning.
    env.sleep(interval, *stop);
  }
}

}  // namespace tessarine::sender
