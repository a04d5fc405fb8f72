#include "app/store/keychain_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util/json.h"

namespace tessarine::store {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// One lock for every store: libsecret's synchronous calls run a private main
// loop each, and the item is one per application.
std::timed_mutex& call_mu() {
  static std::timed_mutex mu;
  return mu;
}

// Cancels `cancellable` when `timeout` passes before the object goes away.
// It holds its own reference, so the owner may release the cancellable
// before the watchdog's thread has ended.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))),
        thread_([this, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    g_object_unref(cancellable_);
  }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct Call {
  explicit Call(std::chrono::milliseconds timeout)
      : lock(call_mu()),
        cancellable(g_cancellable_new()),
        watchdog(cancellable, timeout) {}
  // Waits at most `wait` for the lock of the other calls; `lock` tells
  // whether it was taken (when not, nothing else may be done).
  Call(std::chrono::milliseconds timeout, std::chrono::milliseconds wait)
      : lock(call_mu(), wait),
        cancellable(g_cancellable_new()),
        watchdog(cancellable, timeout) {}
  ~Call() {
    if (error) g_error_free(error);
    g_object_unref(cancellable);
  }
  std::unique_lock<std::timed_mutex> lock;
  GCancellable* cancellable;
  Watchdog watchdog;
  GError* error = nullptr;
};

// The storage cannot be reached at all: no bus, no Secret Service, a locked
// or missing keyring, or no answer in time.
bool is_access_error(const GError* e) {
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) {
    return e->code == SECRET_ERROR_IS_LOCKED ||
           e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  }
  return false;
}

std::string error_text(const GError* e) {
  std::string detail = e->message && *e->message
                           ? json::utf8_lossy(e->message)
                           : "error code " + std::to_string(e->code);
  return (is_access_error(e) ? "Couldn't access platform secure storage: "
                             : "Platform secure storage failure: ") +
         detail;
}

}  // namespace

KeychainStore::KeychainStore(std::string service,
                             std::chrono::milliseconds timeout, SteadyClock now)
    : service_(std::move(service)),
      timeout_(timeout),
      now_(now ? std::move(now)
               : [] { return std::chrono::steady_clock::now(); }) {}

void KeychainStore::keep(std::optional<oauth::Tokens> tokens,
                         std::optional<std::uint64_t> seen) {
  std::lock_guard lock(kept_mu_);
  if (seen && *seen != kept_generation_) return;
  kept_ = std::move(tokens);
  kept_at_ = now_();
  ++kept_generation_;
}

void KeychainStore::forget() {
  std::lock_guard lock(kept_mu_);
  kept_at_.reset();
  ++kept_generation_;
}

std::optional<oauth::Tokens> KeychainStore::peek() {
  std::lock_guard lock(kept_mu_);
  const bool fresh = kept_at_ && now_() - *kept_at_ < kPeekAge;
  if (fresh || reading_) return kept_;
  // The reader of an earlier peek has given its answer; it has ended or
  // is about to.
  if (reader_.joinable()) reader_.join();
  const std::uint64_t seen = kept_generation_;
  try {
    reader_ = std::jthread([this, seen] {
      auto tokens = load_if_unlocked();
      keep(std::move(tokens), seen);
      std::lock_guard done(kept_mu_);
      reading_ = false;
    });
    reading_ = true;
  } catch (const std::system_error&) {
    // No thread now: the next peek tries again.
  }
  return kept_;
}

void KeychainStore::end_reads() {
  std::jthread reader;
  {
    std::lock_guard lock(kept_mu_);
    reader = std::move(reader_);
  }
  // Joined outside the lock: the read takes it to give its answer.
  if (reader.joinable()) reader.join();
}

bool KeychainStore::peek_reading() {
  std::lock_guard lock(kept_mu_);
  return reading_;
}

std::optional<oauth::Tokens> KeychainStore::load() {
  Call call(timeout_);
  gchar* secret = secret_password_lookup_sync(
      schema(), call.cancellable, &call.error, "service", service_.c_str(),
      "account", kAccount, nullptr);
  if (!secret) return std::nullopt;
  std::string text(secret);
  secret_password_free(secret);
  if (!json::utf8_valid(text)) return std::nullopt;
  auto tokens = oauth::tokens_from_json(text);
  if (!tokens) return std::nullopt;
  keep(*tokens);
  return *tokens;
}

std::optional<oauth::Tokens> KeychainStore::load_if_unlocked(
    std::chrono::milliseconds limit) {
  Call call(limit, limit);
  if (!call.lock.owns_lock()) return std::nullopt;
  GHashTable* attributes = secret_attributes_build(
      schema(), "service", service_.c_str(), "account", kAccount, nullptr);
  if (!attributes) return std::nullopt;
  // Without SECRET_SEARCH_UNLOCK nothing is unlocked (no prompt); secrets
  // are loaded only for items that are unlocked already.
  GList* items = secret_service_search_sync(nullptr, schema(), attributes,
                                            SECRET_SEARCH_LOAD_SECRETS,
                                            call.cancellable, &call.error);
  g_hash_table_unref(attributes);
  std::optional<std::string> text;
  for (GList* l = items; l && !text; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    if (bytes) text.emplace(bytes, size);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!text || !json::utf8_valid(*text)) return std::nullopt;
  auto tokens = oauth::tokens_from_json(*text);
  if (!tokens) return std::nullopt;
  return *tokens;
}

std::expected<void, std::string> KeychainStore::save(
    const oauth::Tokens& tokens) {
  std::string text = oauth::to_json(tokens);
  Call call(timeout_);
  // The item replaces one with the same attributes, so there stays one.
  gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, service_.c_str(), text.c_str(),
      call.cancellable, &call.error, "service", service_.c_str(), "account",
      kAccount, nullptr);
  if (!ok) {
    forget();
    if (!call.error)
      return std::unexpected("Platform secure storage failure: unknown");
    return std::unexpected(error_text(call.error));
  }
  keep(tokens);
  return {};
}

std::expected<void, std::string> KeychainStore::clear() {
  Call call(timeout_);
  secret_password_clear_sync(schema(), call.cancellable, &call.error, "service",
                             service_.c_str(), "account", kAccount, nullptr);
  if (call.error) {
    forget();  // whether anything is left is not known
    return std::unexpected(error_text(call.error));
  }
  keep(std::nullopt);
  return {};
}

}  // namespace tessarine::store
