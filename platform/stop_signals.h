// SIGTERM and SIGINT delivered to a host's main loop as readable bytes.
//
// While a StopSignals lives, both signals write their number into a
// non-blocking self-pipe instead of ending the process; the previous
// dispositions come back at destruction. A host adds ReadFd() to what its
// loop waits on (the front-end channel's wake descriptors) and calls
// Pending() after each wake. The handlers are installed without SA_RESTART,
// so a blocking wait also returns early with EINTR.
//
// One instance per process at a time; create and destroy it on the main
// thread.
#pragma once

#include <signal.h>

namespace platform {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False when the pipe could not be made (errno tells why); the signals
  // then keep their previous dispositions.
  bool Ok() const { return fds_[0] >= 0; }
  int ReadFd() const { return fds_[0]; }
  // The first stop signal received since the last call, or 0; drains the
  // pipe.
  int Pending();

 private:
  int fds_[2];
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace platform
