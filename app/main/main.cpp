// The program's entry point. The file log starts first, before the command
// line is looked at. "--diagnose-audio" runs the audio self test and ends the
// process with its result. The desktop shell is not assembled yet: without
// that option the entry says so.
#include <cstdio>
#include <string_view>

#include "app/logging/logging.h"
#include "capture/diag/diag.h"
#include "core/util/app_info.h"

int main(int argc, char** argv) {
  tessarine::logging::init();
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--diagnose-audio") {
      return tessarine::diag::run();
    }
  }
  std::fprintf(
      stderr,
      "tessarine %.*s: the desktop application is not assembled yet; "
      "scripts/run --diagnose-audio runs the audio self test, scripts/test "
      "exercises the libraries.\n",
      static_cast<int>(tessarine::app_info::kVersion.size()),
      tessarine::app_info::kVersion.data());
  return 0;
}
