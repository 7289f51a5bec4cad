// Target access: the small interface between the coverage engine and the
// thing that runs the program (a traced Linux process, or later a remote
// stub speaking the GDB serial protocol).
//
// Addresses handed to breakpoint calls and reported by hits are link-time
// addresses of one object (an ELF file identified by its real path); the
// target adds the object's load bias. Objects get a small ObjectId that stays
// the same for the target's whole life, across processes and forks.
//
// Breakpoints are one-shot: a hit reports (thread, object, link-time
// address) to the listener and the breakpoint is gone in that address space.
// An address whose original byte already is a breakpoint instruction (the
// program's own int3) is never armed, but when the program runs it, it is
// reported as a hit too (and the program still gets its SIGTRAP). The target
// handles hits itself (on Linux inside the tracer loop), so a hit costs one
// stop of the thread that met it and nothing else.
//
// Threading: every public call may come from any thread and blocks until the
// target's own thread has done it. Listener callbacks run on the target's own
// thread while the reporting process is stopped; from inside a callback the
// target's calls run at once (no posting), which is how an object is armed
// before its first instruction runs.
#ifndef SCCP_DEBUGGER_TARGET_TARGET_H_
#define SCCP_DEBUGGER_TARGET_TARGET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dbg {

using ObjectId = std::uint32_t;

struct LaunchOptions {
  std::string path;                      // program to run
  std::vector<std::string> args;         // argv[1..]; argv[0] is path
  std::string working_directory;         // empty: the caller's
  bool replace_environment = false;      // false: the caller's environment
  std::vector<std::string> environment;  // "NAME=VALUE" when replaced
  // Empty: inherited from the caller. Otherwise the file is created (or
  // truncated) and receives the stream.
  std::string stdout_path;
  std::string stderr_path;
  // Signals the program starts with ignored (what the user's shell passed
  // on); every other signal starts with its default action, whatever the
  // tracer's own process has set.
  std::vector<int> ignored_signals;
};

// How the (main) process ended.
struct ExitStatus {
  enum class Kind { kRunning, kExited, kSignaled };
  Kind kind = Kind::kRunning;
  int code = 0;    // exit code when kExited
  int signal = 0;  // terminating signal when kSignaled
};

struct LoadedObject {
  ObjectId id = 0;
  std::string path;        // real path
  std::uint64_t bias = 0;  // runtime address = link-time address + bias
};

enum class TargetEventKind {
  kStopped,         // every thread stopped after Interrupt()
  kExited,          // the main process ended; see ExitStatus
  kObjectLoaded,    // an object appeared in the main process
  kObjectUnloaded,  // an object left the main process
};

struct TargetEvent {
  TargetEventKind kind = TargetEventKind::kStopped;
  LoadedObject object;  // kObjectLoaded, kObjectUnloaded
  ExitStatus exit;      // kExited
};

// Outcome of arming one address, in the main address space.
enum class ArmOutcome : std::uint8_t {
  kArmed,         // an int3 is there now (placed now or earlier)
  kSkippedTrap,   // the original byte already is a breakpoint instruction
  kNotLoaded,     // the object is not loaded (yet): nothing written
  kFailed,        // memory could not be read or written
};

struct ArmRequest {
  ObjectId object = 0;
  std::vector<std::uint64_t> link_addresses;
  std::vector<ArmOutcome> outcomes;  // filled: one per address, same order
};

// A thread of a traced process (on Linux its tid), unique among the
// target's live threads.
using ThreadId = std::int32_t;

// Where a thread's straight run of instructions was broken off, told in
// terms of the object of the thread's last breakpoint hit.
enum class CutKind : std::uint8_t {
  kBefore,   // the instruction at pc has not run (an asynchronous signal, an
             // interrupt, the thread's end there)
  kAt,       // the instruction at pc began and faulted: a breakpoint at pc
             // would have been hit
  kUnknown,  // the thread is gone and its pc could not be read
};

struct ThreadCut {
  ThreadId thread = 0;
  ObjectId object = 0;        // the object of the thread's last hit
  std::uint64_t link_pc = 0;  // pc as a link-time address of that object
  CutKind kind = CutKind::kBefore;
  bool ended = false;  // the thread is gone (else a signal handler runs next)
};

class Target;

// Receives what happens in the target. Every callback runs on the target's
// own thread with the reporting process stopped; it must not block on the
// caller side of the target (no waiting for events).
class TargetListener {
 public:
  virtual ~TargetListener() = default;
  // An object was mapped into a traced process (the executable and the
  // dynamic loader at start, every shared library when the loader has
  // finished mapping it, before its constructors run). Arm here.
  virtual void OnObjectLoaded(Target& target, const LoadedObject& object) {}
  virtual void OnObjectUnloaded(Target& target, const LoadedObject& object) {}
  // A one-shot breakpoint was hit (in any traced process or thread). Hot
  // path: keep it short.
  virtual void OnBreakpointHit(ThreadId thread, ObjectId object, std::uint64_t link_address) = 0;
  // A thread that hit a breakpoint before stops running straight on: a
  // signal is delivered to it, or it ends (its own exit, the end of its
  // process, a kill). Told before the signal's handler runs and before the
  // process is gone; the calling thread is stopped, so Arm may be called.
  virtual void OnThreadCut(Target& target, const ThreadCut& cut) {}
};

class Target {
 public:
  virtual ~Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Set before Launch/Attach; the listener must outlive the target's process.
  virtual void SetListener(TargetListener* listener) = 0;

  // Starts the program and stops it before its first instruction (the
  // executable and the dynamic loader reported as loaded). Fails with a text
  // (missing program, not executable, exec failure) and leaves no process.
  [[nodiscard]] virtual bool Launch(const LaunchOptions& options, std::string& error) = 0;
  // Takes a running process under control and stops it.
  [[nodiscard]] virtual bool Attach(int pid, std::string& error) = 0;

  // Lets every stopped thread go on.
  [[nodiscard]] virtual bool Resume(std::string& error) = 0;
  // Stops every thread; a kStopped event follows.
  [[nodiscard]] virtual bool Interrupt(std::string& error) = 0;
  // Waits up to timeout for the next event; false on timeout or when
  // WakeWaiter ended the wait.
  virtual bool WaitEvent(TargetEvent& event, std::chrono::milliseconds timeout) = 0;
  // Makes the WaitEvent in progress, or the next one, return false at once
  // (once per call), so a thread that waits for events can be ended without
  // waiting out its timeout.
  virtual void WakeWaiter() = 0;

  // Memory of the main process at runtime addresses. Breakpoints the target
  // placed are invisible: reads show the original bytes.
  [[nodiscard]] virtual bool ReadMemory(std::uint64_t address, void* out, std::size_t size) = 0;
  [[nodiscard]] virtual bool WriteCode(std::uint64_t address, const void* data, std::size_t size) = 0;

  // Objects loaded in the main process.
  virtual std::vector<LoadedObject> Objects() = 0;

  // Arms one-shot breakpoints in every traced process that has the object
  // loaded (all threads stopped around the writes when running). An address
  // whose byte already is a breakpoint instruction is never armed. Addresses
  // already armed stay armed.
  virtual void Arm(std::vector<ArmRequest>& requests) = 0;
  // Takes every armed breakpoint out (all objects, all processes); returns
  // how many were removed in the main process.
  virtual std::size_t DisarmAll() = 0;

  // Ends every traced process at once; safe at any time and more than once.
  virtual void Kill() = 0;
  // True while any traced process lives.
  virtual bool IsAlive() = 0;
  virtual ExitStatus GetExitStatus() = 0;

 protected:
  Target() = default;
};

}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_TARGET_H_
