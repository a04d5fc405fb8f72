/*
 * Hands the group's spawn a wrapper that owns the body, so it outlives this call, and discards the
 * message catch_panic returns after logging it.
 */
#include "app/logging/owned_thread.h"

#include <utility>

#include "app/logging/logging.h"

namespace tessarine::logging {

std::expected<void, std::string> spawn_owned(
    util::WorkerGroup& group, std::string name,
    std::function<void(std::stop_token)> body) {
  return group.spawn(std::move(name),
                     [body = std::move(body)](std::stop_token token) {
                       (void)catch_panic([&] { body(token); });
                     });
}

}  // namespace tessarine::logging
