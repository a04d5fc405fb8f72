// The program's entry point. The desktop shell is not assembled yet: this
// entry starts the file log (always first) and says so, so that scripts/run
// has something real to start.
#include <cstdio>

#include "app/logging/logging.h"

int main() {
  tessarine::logging::init();
  std::fputs(
      "tessarine 0.1.0: the desktop application is not assembled yet; "
      "run scripts/test to exercise the libraries.\n",
      stderr);
  return 0;
}
