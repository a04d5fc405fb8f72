/*
 * Starves thread creation by raising the default stack size above the address space the process
 * may still gain.
 */
#include "testing/no_threads/no_threads.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tessarine::testing {

bool refuse_new_threads() {
  constexpr std::size_t kStack = std::size_t(1) << 30;
  constexpr rlim_t kRoom = rlim_t(256) << 20;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kStack) == 0 &&
            pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  // The address space in use now: "VmSize:   123456 kB".
  std::ifstream status("/proc/self/status");
  std::string key;
  rlim_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kb;
      break;
    }
  }
  if (kb == 0) return false;
  // The limit counts what is already mapped, hence the sum: 123456 kB in use gives 126418944 +
  // 268435456 = 394854400 bytes. The hard limit drops too.
  rlimit limit{kb * 1024 + kRoom, kb * 1024 + kRoom};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace tessarine::testing
