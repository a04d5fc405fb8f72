/*
 * Runs an HTTP or HTTPS server on a thread of its own, with one catch-all GET handler that records
 * the request and then answers from the queued replies, the stored files or with 404. The test's
 * thread and the handlers share the files, scripts, request log and stopping flag, all under mu_.
 * Destruction first wakes stalled replies, then stops the server and joins its thread.
 */
#include "testing/release_server/release_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace tessarine::release_server {

ReleaseServer::ReleaseServer(std::optional<Tls> tls) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(),
                                                   tls->key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("release server: bad TLS");
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) {
                 // httplib would apply the range on its own (and wrongly for a
                 // 206 that is already cut); the server decides here instead.
                 const_cast<httplib::Request&>(req).ranges.clear();
                 std::string range = req.get_header_value("Range");
                 {
                   // This lock must end before answer(), which takes the same non-recursive mutex.
                   // has_header() tells a missing Range from an empty one in the record, since
                   // `range` is empty in both cases.
                   std::lock_guard lock(mu_);
                   requests_.push_back({req.path, req.has_header("Range")
                                                      ? std::optional(range)
                                                      : std::nullopt});
                 }
                 answer(req.path, range, &res);
               });
  // Binding before the thread starts makes the port known for base_url_ and lets the constructor
  // report a failure.
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("release server: cannot bind");
  base_url_ = std::string(tls ? "https" : "http") +
              "://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens; wait until the accept loop runs, so that a
  // stop() right away cannot miss it.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReleaseServer::~ReleaseServer() {
  {
    // Set under the lock so that a stalled reply cannot check the flag, miss the notification and
    // then sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Must come before the join: a stalled reply would otherwise occupy its handler for up to 30 s.
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string ReleaseServer::base_url() const { return base_url_; }

void ReleaseServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(body);
}

void ReleaseServer::script(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<Request> ReleaseServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The lock covers only the choice of a reply; sending works on a copy, so a slow client does not
// block put() or script().
void ReleaseServer::answer(const std::string& path,
                           const std::string& range_header, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mu_);
    auto script = scripts_.find(path);
    // A used-up queue stays in the map, so the check for emptiness is what lets the stored file
    // take over.
    if (script != scripts_.end() && !script->second.empty()) {
      reply = std::move(script->second.front());
      script->second.pop_front();
    } else if (auto file = files_.find(path); file != files_.end()) {
      const std::string& body = file->second;
      reply.emplace();
      const std::string prefix = "bytes=";
      if (range_header.starts_with(prefix) && range_header.ends_with("-")) {
        size_t from = std::stoull(range_header.substr(prefix.size()));
        if (from >= body.size()) {
          reply->status = 416;
          reply->content_range = "bytes */" + std::to_string(body.size());
        } else {
          reply->status = 206;
          reply->body = body.substr(from);
          res.set_header("Content-Range",
                         "bytes " + std::to_string(from) + "-" +
                             std::to_string(body.size() - 1) + "/" +
                             std::to_string(body.size()));
        }
      } else {
        reply->body = body;
      }
    }
  }
  if (!reply) {
    res.status = 404;
    return;
  }
  res.status = reply->status;
  if (!reply->location.empty()) res.set_header("Location", reply->location);
  if (!reply->content_range.empty()) {
    res.set_header("Content-Range", reply->content_range);
  }
  // The content providers run after this method has returned, so they share ownership of the body.
  auto body = std::make_shared<std::string>(std::move(reply->body));
  if (!reply->announce_length) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [body](size_t offset, httplib::DataSink& sink) {
          // The first call sends everything; the next one finds offset at the end and finishes the
          // chunked body. An empty body finishes on the first call.
          if (offset < body->size()) {
            sink.write(body->data() + offset, body->size() - offset);
          } else {
            sink.done();
          }
          return true;
        });
    return;
  }
  if (!reply->send_only) {
    if (!body->empty()) res.set_content(*body, "application/octet-stream");
    return;
  }
  const size_t send_only = *reply->send_only;
  const bool stall = reply->stall;
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [this, body, send_only, stall](size_t offset, size_t,
                                     httplib::DataSink& sink) {
        // With a body of 100 bytes and send_only 40, the header announces 100, the first call
        // writes 40 and the next, at offset 40, goes on to stall or drop.
        if (offset < send_only) {
          sink.write(body->data() + offset, send_only - offset);
          return true;
        }
        if (stall) {
          std::unique_lock lock(mu_);
          // The wait releases mu_, so other requests are still answered meanwhile.
          stopping_cv_.wait_for(lock, std::chrono::seconds(30),
                                [this] { return stopping_; });
        }
        return false;  // drops the connection short of the announced length
      });
}

}  // namespace tessarine::release_server
