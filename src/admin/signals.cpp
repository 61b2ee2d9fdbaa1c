// Holding the signals that end a command for the length of one step.
#include "admin/command.hpp"

namespace admin::internal {

HeldSignals::HeldSignals() {
  sigset_t held;
  ::sigemptyset(&held);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaddset(&held, sig);
  ::sigprocmask(SIG_BLOCK, &held, &saved_);
}

HeldSignals::~HeldSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace admin::internal
