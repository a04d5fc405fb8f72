// The sign-in's shared state: whether a sign-in runs, its cancel flag, and
// the uploader's view of the link to the ERP system.
//
// At most one sign-in runs at a time: `begin` hands out a fresh cancel flag
// and marks the sign-in pending; the sign-in's thread gives both back with
// `end`, which drops only its own flag (a sign-in started right after keeps
// its flag). `cancel` sets the running sign-in's flag (a changed address or
// the program's end).
//
// The link state is written only by the uploader (core/sender), through the
// shared atomic `link_state_cell`; everyone else reads `link`.
//
// Locking: the cancel flag has its own lock; the pending mark and the link
// state are atomic. No member holds a lock while it calls out.
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_STATE_SIGN_IN_H_
#define TESSARINE_APP_STATE_SIGN_IN_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/state/guarded.h"

namespace tessarine::state {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What the uploader last found out about the ERP system.
enum class Link { kNotProbed, kOnline, kOffline };

class SignIn {
 public:
  SignIn();

  // A fresh cancel flag for a new sign-in, which is then pending; null while
  // another sign-in is pending.
  CancelFlag begin();
  // The sign-in of `flag` has ended: its flag is dropped (unless a newer one
  // replaced it) and no sign-in is pending.
  void end(const CancelFlag& flag);
  // Sets the running sign-in's cancel flag, if there is one.
  void cancel();
  bool pending() const;
  // The running sign-in's flag, or null (for tests).
  CancelFlag running_flag() const;

  Link link() const;
  // The cell the uploader writes (core/sender's kNotProbed, kOnline,
  // kOffline).
  std::shared_ptr<std::atomic<std::uint8_t>> link_state_cell() const {
    return link_state_;
  }

 private:
  Guarded<CancelFlag> cancel_;
  std::atomic<bool> pending_{false};
  std::shared_ptr<std::atomic<std::uint8_t>> link_state_;
};

}  // namespace tessarine::state

#endif  // TESSARINE_APP_STATE_SIGN_IN_H_
