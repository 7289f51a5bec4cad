// The Linux implementation of the target: ptrace on one tracer thread.
//
// The tracer thread owns every ptrace call and every write into the traced
// processes; public calls post their work to it. Threads and fork/vfork
// children of the program are traced too (children with their own set of
// armed breakpoints, a vfork child sharing its parent's until it execs); a
// child that execs a new image is let go. Shared libraries are followed
// through a persistent internal breakpoint in the dynamic loader's
// _dl_debug_state. Every traced process is killed when the target is
// destroyed (and by the kernel when the tracer thread ends).
#ifndef SCCP_DEBUGGER_TARGET_LINUX_LINUX_TARGET_H_
#define SCCP_DEBUGGER_TARGET_LINUX_LINUX_TARGET_H_

#include <memory>

#include "debugger/target/target.h"

namespace dbg {

// How the tracer waits for the next stop. Each stop wakes the tracer; on
// virtual machines an idle CPU takes long to wake, which dominates the cost
// of a breakpoint hit.
enum class WakePolicy {
  kBlock,  // plain blocking wait
  kPoll,   // poll without blocking for a short while, then block
  kPin,    // tracer and program on one CPU while the program has one thread
           // (and one process); polling otherwise
};

struct LinuxTargetOptions {
  WakePolicy wake_policy = WakePolicy::kPin;
  int poll_microseconds = 50;  // kPoll and kPin's polling phase
};

std::unique_ptr<Target> CreateLinuxTarget(const LinuxTargetOptions& options = {});

}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_LINUX_LINUX_TARGET_H_
