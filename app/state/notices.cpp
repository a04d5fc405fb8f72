#include "app/state/notices.h"

namespace tessarine::state {

json::Json to_json(const Hint& hint) {
  return json::Json{{"pane", hint.pane}, {"text", hint.text}};
}

}  // namespace tessarine::state
