// The rows of the command table, one per command: its name, whether it needs
// the application state, the thread its body runs on, the arguments it takes
// from the call's object and its body over the Services. The name lookup
// (also behind the page's permission check, is_app_command), the state
// check, the argument check and the dispatch in commands.cpp all read these
// rows; nothing else lists the commands.
//
// Thread-safety: the rows are constant; any thread.
#ifndef TESSARINE_APP_COMMANDS_COMMAND_ROWS_H_
#define TESSARINE_APP_COMMANDS_COMMAND_ROWS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/commands.h"

namespace tessarine::commands {

// Where a command's body runs.
enum class Thread {
  // The main thread, within the call, in call order.
  kMain,
  // A thread of its own (the table's, or the injected Spawn's); the reply is
  // handed back to the main thread through the handle's post_main. For
  // bodies that may wait long and whose calls need no order among
  // themselves (a dialog, a device scan).
  kWorker,
  // Off the main thread like kWorker, but one call at a time, in call order,
  // across all the rows of this kind: the bodies that change stored state
  // and wait for the disk, the keyring or the network. A call that waits
  // holds up only the later calls of this kind, never the main thread.
  kInOrder,
};

// How an argument is read and checked.
enum class Kind {
  kText,          // a string; absent or any other type is rejected
  kOptionalText,  // a string, or null or absent (both mean none)
  kNameMap,       // an object whose every value is a string
};

struct Arg {
  std::string_view key;  // the page's camelCase key
  Kind kind = Kind::kText;
};

// The arguments of one call, in the order of its row's list; a body takes
// each by its place in that list.
struct Values {
  using Value = std::variant<std::string, std::optional<std::string>, NameMap>;
  std::vector<Value> items;

  const std::string& text(std::size_t i) const {
    return std::get<std::string>(items.at(i));
  }
  const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(items.at(i));
  }
  const NameMap& name_map(std::size_t i) const {
    return std::get<NameMap>(items.at(i));
  }
};

struct Command {
  std::string_view name;
  bool needs_state = false;
  Thread thread = Thread::kMain;
  // Read and checked in this order, before the body runs; the list ends at
  // the first empty key.
  std::array<Arg, 4> args{};
  Result (*body)(Services& services, const Values& args) = nullptr;
  // kWorker and kInOrder rows: the reply when no thread can be started;
  // without it the reply is the command's failure text.
  Result (*unstarted)() = nullptr;
};

// The row named exactly `name` (case and blanks count); nullptr for none.
const Command* find_command(std::string_view name);

}  // namespace tessarine::commands

#endif  // TESSARINE_APP_COMMANDS_COMMAND_ROWS_H_
