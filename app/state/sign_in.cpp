/*
 * Admits one sign-in at a time and shares a cancel flag with it. The flag from begin must come
 * back through end, or pending_ stays set and later calls to begin get null.
 */
#include "app/state/sign_in.h"

#include "core/sender/sender.h"

namespace tessarine::state {

SignIn::SignIn()
    : link_state_(
          std::make_shared<std::atomic<std::uint8_t>>(sender::kNotProbed)) {}

CancelFlag SignIn::begin() {
  // Tests and sets in one step, so two simultaneous callers cannot both pass.
  if (pending_.exchange(true)) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cancel_.set(flag);
  return flag;
}

void SignIn::end(const CancelFlag& flag) {
  cancel_.with([&](CancelFlag& current) {
    if (current == flag) current.reset();
  });
  pending_.store(false);
}

void SignIn::cancel() {
  cancel_.with([](CancelFlag& flag) {
    if (flag) flag->store(true);
  });
}

bool SignIn::pending() const { return pending_.load(); }

CancelFlag SignIn::running_flag() const { return cancel_.get(); }

Link SignIn::link() const {
  switch (link_state_->load()) {
    case sender::kOnline:
      return Link::kOnline;
    case sender::kOffline:
      return Link::kOffline;
    default:
      return Link::kNotProbed;
  }
}

}  // namespace tessarine::state
