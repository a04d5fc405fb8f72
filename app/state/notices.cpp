/*
 * Holds the last error and the hints for the window; error text is repaired before it is stored,
 * so readers need no check of their own.
 */
#include "app/state/notices.h"

#include <utility>

namespace tessarine::state {

json::Json to_json(const Hint& hint) {
  return json::Json{{"pane", hint.pane}, {"text", hint.text}};
}

std::optional<std::string> Notices::last_error() const {
  return last_error_.get();
}

void Notices::set_error(std::optional<std::string> text) {
  if (text && !json::utf8_valid(*text)) text = json::utf8_lossy(*text);
  last_error_.set(std::move(text));
}

void Notices::clear_error_if(std::string_view text) {
  // Comparing and clearing inside one `with` call keeps a newer error, set in between, from being
  // wiped. An empty optional equals no text, not even "".
  last_error_.with([&](std::optional<std::string>& e) {
    if (e == text) e.reset();
  });
}

std::vector<Hint> Notices::hints() const { return hints_.get(); }

void Notices::set_hints(std::vector<Hint> hints) {
  hints_.set(std::move(hints));
}

}  // namespace tessarine::state
