// The target over the GDB remote serial protocol: a program a server holds
// (gdbserver started as "gdbserver HOST:PORT ./prog args", or an emulator
// such as qemu-system-arm started with "-S -gdb tcp::PORT") is covered with
// the same one-shot breakpoints as a local one.
//
// Launch connects, negotiates (acknowledgements off where the server
// allows), asks why the program is stopped and reports the executable named
// by LaunchOptions::path as object 0, its architecture taken from its ELF
// header and its load bias from the server's auxiliary vector (AT_ENTRY
// minus e_entry: a PIE under gdbserver), else 0. The server already has the
// program's arguments, environment and folder; those of LaunchOptions are
// not used.
//
// Shared libraries (x86-64 under a server on this machine, such as
// gdbserver): the dynamic loader named by the program's PT_INTERP is found
// at the auxiliary vector's AT_BASE and reported, and an internal
// breakpoint on the ret of its _dl_debug_state (performed by the target)
// reads the loader's list of objects at every change, as the Linux target
// does: every library is reported loaded before its constructors run, and
// unloaded when it goes. The files are read on this machine; where they
// cannot be (another machine, a static program, no auxiliary vector), only
// the executable is covered.
//
// Breakpoints: by default the target writes the breakpoint instructions
// into the program's memory itself, whole spans at a time (originals read
// first, pipelined), and checks once by reading back that code memory takes
// writes; where it does not (flash behind a probe) or a write is refused,
// it uses the server's software breakpoints (Z0) for each address instead,
// which on some servers are a few hardware breakpoints: the ones the server
// refuses are reported through the log and stay unarmed. For Thumb
// (Cortex-M) programs the default is Z0 from the start: a BKPT in the code
// stops such a core only when a probe has enabled halting debug, and an
// emulator's core (qemu) takes it as a fault instead.
//
// Hits are handled on the target's own thread: the original bytes go back
// (or the Z0 is removed), the PC is put back on the breakpoint where the
// server left it after the instruction, the listener hears of the hit and
// the program goes on. A trap that is not ours and every other signal go
// back to the program. Console output the server sends goes to the output
// sink.
//
// Processes: the server is asked for fork, vfork and exec events. A forked
// child gets the original bytes back and is let go (its run is not
// recorded); around a vfork, whose child shares the parent's memory, the
// breakpoints are out of memory until the child has left it. When the
// program replaces itself (exec) its objects are unloaded and the new image
// is not covered.
//
// Threads run all-stop: every thread goes on with vCont;c. A thread's run
// since its last hit is cut where a signal reaches it (at the instruction
// for a fault) and, at Kill, where it stands; the server tells nothing of
// thread ends, and where a signal ends the process only the thread that got
// it is cut. A job-control stop (SIGSTOP and friends) does not hold the
// program under gdbserver, which traces without PTRACE_SEIZE: the server
// lets it go on at once (told once a run through the log).
//
// A connection that breaks or a server that answers what the protocol does
// not allow ends the run: kExited with the status "killed by SIGKILL" and
// the reason through the log; the hits so far stay with the listener. No
// wait lasts longer than the timeout. When the program has ended the
// connection goes; a later Launch connects again (a server started with
// --once is gone by then, which Launch reports).
#ifndef SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_TARGET_H_
#define SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_TARGET_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "debugger/target/remote/rsp_connection.h"
#include "debugger/target/target.h"

namespace dbg {

enum class RemoteBreakpoints {
  kAuto,   // written into memory; Z0 where memory does not take writes (Thumb: Z0)
  kWrite,  // written into memory only
  kZ0,     // the server's software breakpoints only
};

// "auto", "write", "z0"; false for anything else.
bool ParseRemoteBreakpoints(std::string_view text, RemoteBreakpoints& out);

struct RemoteTargetOptions {
  std::string address;  // "HOST:PORT" (a host name, an IPv4 address, or [IPv6])
  RemoteBreakpoints breakpoints = RemoteBreakpoints::kAuto;
  // The program's console output as the server forwards it, and what it
  // writes to its standard error where the server tells the two apart
  // (semihosting); without `error_output` that goes to `output` too.
  std::function<void(std::string_view)> output;
  std::function<void(std::string_view)> error_output;
  // Messages worth a user's attention (a lost connection, breakpoints the
  // server refused), one line each without a newline.
  std::function<void(const std::string&)> log;
  // Longest wait for one answer of the server.
  std::chrono::milliseconds timeout{5000};
  std::size_t pipeline_window = 64;
  // Instead of connecting to address: a connection the caller made (tests).
  std::function<std::unique_ptr<rsp::Connection>(std::string& error)> connect;
};

std::unique_ptr<Target> CreateRemoteTarget(const RemoteTargetOptions& options);

}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_TARGET_H_
