// Makes thread creation fail in a test process, to test the paths that handle
// it (std::thread throwing std::system_error).
//
// Thread-safety: call it while the process runs one thread. It cannot be
// undone: meant for the child process of a death test.
#ifndef TESSARINE_TESTING_NO_THREADS_NO_THREADS_H_
#define TESSARINE_TESTING_NO_THREADS_NO_THREADS_H_

namespace tessarine::testing {

// From now on every new thread of this process fails to start (its stack
// cannot be mapped), while ordinary allocations of up to a few hundred MiB
// still succeed: the default thread stack becomes 1 GiB and the address space
// may grow by 256 MiB only. False when the limits could not be set.
bool refuse_new_threads();

}  // namespace tessarine::testing

#endif  // TESSARINE_TESTING_NO_THREADS_NO_THREADS_H_
