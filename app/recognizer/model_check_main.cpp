// tessarine-model-check: loads a speech model set in a process of its own
// (see model_check.h).
#include <span>

#include "app/recognizer/model_check.h"

int main(int argc, char** argv) {
  return tessarine::recognizer::run_model_check(
      std::span<char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}
