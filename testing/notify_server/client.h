// Test-side access to testing/notify_server/server.py on the session bus.
//
// Thread-safety: every function may be called from any thread.
#ifndef TESSARINE_TESTING_NOTIFY_SERVER_CLIENT_H_
#define TESSARINE_TESTING_NOTIFY_SERVER_CLIENT_H_

#include <cstdint>
#include <expected>
#include <string>

#include "core/util/json.h"

namespace tessarine::testing::notify_server {

// Every notification the server recorded, oldest first: objects with "id",
// "app_name", "summary", "body", "actions", "hints" (string hints only) and
// "timeout".
std::expected<json::Json, std::string> list();
// Forgets the recorded notifications.
std::expected<void, std::string> clear();
// Clicks: emits ActionInvoked(id, action) and then NotificationClosed.
std::expected<void, std::string> invoke(uint32_t id, const std::string& action);
// A silent server records calls but answers them only once it is made
// talkative again.
std::expected<void, std::string> set_silent(bool silent);

}  // namespace tessarine::testing::notify_server

#endif  // TESSARINE_TESTING_NOTIFY_SERVER_CLIENT_H_
