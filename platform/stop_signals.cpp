/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking self-pipe whose write end the handler
 * finds in a file-scope descriptor; Pending drains the read end, and the destructor restores the
 * saved dispositions before closing both ends.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int g_signal_write_fd = -1;

// Only async-signal-safe work: one byte into the pipe.
extern "C" void OnStopSignal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t ignored = ::write(g_signal_write_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // Set before the handler is installed, so an early signal already has a pipe.
  g_signal_write_fd = fds_[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns early
  ::sigaction(SIGTERM, &action, &old_term_);
  ::sigaction(SIGINT, &action, &old_int_);
}

StopSignals::~StopSignals() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  g_signal_write_fd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int StopSignals::Pending() {
  unsigned char byte = 0;
  int received = 0;
  // Reads until the empty pipe fails the read; bytes 2 then 15 return 2.
  while (::read(fds_[0], &byte, 1) == 1)
    if (received == 0) received = byte;
  return received;
}

}  // namespace platform
