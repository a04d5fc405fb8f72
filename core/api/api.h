// The client of the ERP system's tool endpoint: JSON-RPC 2.0 "tools/call"
// requests POSTed to "<address>/mcp/desktop" with the user's bearer token.
//
// The bearer token goes only to that one URL: the client follows no redirect
// (a 3xx answer is a failed call), so the token never reaches another
// address. Nothing here logs.
//
// Thread-safety: an `ApiClient` is used by one thread at a time; the `Auth`
// it holds is shared and safe.
#ifndef TESSARINE_CORE_API_API_H_
#define TESSARINE_CORE_API_API_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.h"
#include "core/oauth/auth.h"
#include "core/util/app_info.h"
#include "core/util/json.h"

namespace tessarine::api {

struct ApiError {
  std::string message;  // stored as the session's last error
  bool retryable = false;
  bool login_required = false;

  bool operator==(const ApiError&) const = default;
};

// The result of "meeting_open".
struct SessionCreated {
  std::string session_id;
  std::vector<json::Json> candidates;
};

// Reads "meeting_open"'s result: "session_id" a required string,
// "candidates" absent or an array.
std::expected<SessionCreated, std::string> session_created_from_json(
    const json::Json& value);

class ApiClient {
 public:
  // Keeps one HTTP client (60 s per exchange, 10 s to connect, User-Agent
  // `app_info::kUserAgent`) for `address` with every trailing "/" removed. Fails with the
  // HTTP layer's text when the client cannot be made.
  static std::expected<ApiClient, std::string> create(
      const std::string& address, std::shared_ptr<oauth::Auth> auth);

  const std::string& base() const { return base_; }

  // Calls tool `name` with `arguments`: the tool's result (the JSON in the
  // first content item's text; null when that is not JSON), or the failure.
  // After a 401 the token is refreshed once and the call sent once more.
  // An answer body above `http::kMaxBody` is "network: …" (retryable); an
  // answer or tool text nested deeper than `json::kMaxDepth` is
  // "bad response: …" (not retryable), never a null result.
  std::expected<json::Json, ApiError> call_tool(const std::string& name,
                                                const json::Json& arguments);

  std::expected<SessionCreated, ApiError> create_session(
      const std::string& client_uuid, const std::string& title,
      std::int64_t started_at_ms);

  // Sends the "segments" of the part payload text (an empty array when it
  // has none); a payload that is not JSON fails before anything is sent.
  std::expected<void, ApiError> put_part(const std::string& session_id,
                                         std::int64_t part,
                                         std::string_view payload);

  std::expected<void, ApiError> finish(const std::string& session_id);

 private:
  ApiClient(std::string base, http::Client client,
            std::shared_ptr<oauth::Auth> auth)
      : base_(std::move(base)),
        client_(std::move(client)),
        auth_(std::move(auth)) {}

  std::expected<http::Response, std::string> post(const std::string& token,
                                                  const std::string& body);

  std::string base_;
  http::Client client_;
  std::shared_ptr<oauth::Auth> auth_;
};

}  // namespace tessarine::api

#endif  // TESSARINE_CORE_API_API_H_
