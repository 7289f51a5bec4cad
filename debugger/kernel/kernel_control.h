// Host control interface of the debugger kernel library kernel.so.
//
// kernel.so exports two symbols and nothing else:
//   - KernelApi_4: the kernel function table (kernel/kernel_entries.def,
//     version 2.9) that the host-mode loader (kernel/loader.h) binds and hands
//     to plug-ins;
//   - KernelControl_1: this table, for the debugger host program, which looks
//     it up with dlsym on the same library handle it loaded the kernel with.
// Plain C ABI: fixed-size integers, zero-terminated 8-bit texts, function
// pointers; nothing here throws.
//
// Order of use by a host:
//   1. LoadKernel(path) (host-mode loader: binds KernelApi_4, StartKernel);
//   2. dlsym(handle, "KernelControl_1"); SetOption(...) as needed;
//   3. LoadPlugin(...) for the coverage module; LoadProgram(...) before or
//      after it (the zone table is fixed, see "Locations" below, so the order
//      does not matter to the module);
//   4. Go / Stop / Reset while serving; NextEvent whenever EventFd is
//      readable;
//   5. UnloadAll(): asks the kernel to stop the target (answered at once) and
//      shuts it down; ShutdownKernel ends a program that still runs.
//
// Threading: every function here, and every entry of KernelApi_4, is called
// from one host thread (the thread that also polls the front-end channel).
// The kernel keeps two threads of its own: the tracer, which owns every
// ptrace call, and an event pump that turns the target's reports into
// events; neither ever calls back into the host. Events that arise on the
// tracer thread (the program stopped, exited, was killed by a signal, a
// library was loaded) are queued; the queue makes EventFd readable while it
// is not empty. The host takes them with NextEvent on its thread.
//
// Errors: functions returning int32_t answer 0 on success and a nonzero code
// on failure (kDbgControl... below); on failure a text for the user is written
// zero-terminated into `error` (cut to error_size bytes; nothing is written
// when error is null or error_size is 0).
//
// Locations (how the module and the front end see addresses):
//   The kernel has exactly one memory zone, id 0, named "code", covering the
//   whole 64-bit address space; it exists from StartKernel on, so a plug-in
//   that reads the zone table at its start sees it before any program is
//   loaded. An address the kernel hands out is a link-time address of an ELF
//   object (no load bias, so it does not change with address randomisation
//   and matches objdump/addr2line) with the object's index in the top 16 bits:
//       address = (uint64_t(object_index) << 48) | link_time_address
//   The executable is object 0, so its step addresses are exactly objdump's.
//   The program's own shared libraries are objects 1, 2, ... in the order
//   they were found (DT_NEEDED at LoadProgram, then libraries the program
//   opened later, as the target reports them). An index stays with its
//   library's path for the whole session, across Reset.
//   See DbgKernelObjectIndex / DbgKernelLinkAddress below.
//
// What the kernel table answers for the program (the module's tree):
//   functions (symbol kind 10): one per entry address of every object with
//   debug line information, named by the demangled qualified name, filed
//   under the compilation unit's name; one code block per function: first
//   an item of kind 3 at the entry with the declaration's file/line/column,
//   then one item of kind 1 per step (file, line, column group of statement
//   rows) in that order, at the step's canonical address; end = start.
//   GetCodeCoverage: a step location counts executed when any address of
//   the step ran (where several steps share a canonical address, any of
//   theirs). Hits are kept after the program ends, across Reset, until
//   ResetCodeCoverage or the next LoadProgram.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Address layout of the single code zone.
#define DBG_KERNEL_CODE_ZONE 0
#define DBG_KERNEL_OBJECT_SHIFT 48
#define DBG_KERNEL_LINK_ADDRESS_MASK ((((uint64_t)1) << DBG_KERNEL_OBJECT_SHIFT) - 1)

static inline uint32_t DbgKernelObjectIndex(uint64_t address) {
  return (uint32_t)(address >> DBG_KERNEL_OBJECT_SHIFT);
}
static inline uint64_t DbgKernelLinkAddress(uint64_t address) {
  return address & DBG_KERNEL_LINK_ADDRESS_MASK;
}

// Result codes of the int32_t functions.
enum DbgControlResult {
  kDbgControlOk = 0,
  kDbgControlBadArgument = 1,   // unknown option, bad value, null path
  kDbgControlBadState = 2,      // e.g. Go without a program, option after LoadProgram
  kDbgControlLoadFailed = 3,    // program missing, not executable, no debug information
  kDbgControlTargetFailed = 4,  // launching, resuming or interrupting failed
};

// Events the host takes with NextEvent.
enum DbgKernelEventKind {
  kDbgEventNone = 0,
  kDbgEventRunning = 1,   // the program runs (after Go, or after Reset+Go)
  kDbgEventStopped = 2,   // the program is stopped (launch, Stop, Reset); value = 0
  kDbgEventExited = 3,    // the program ended; value = exit code (0..255)
  kDbgEventSignaled = 4,  // the program was ended by a signal; value = signal number
  kDbgEventLog = 5,       // a kernel log line; value = level, text = the line
};

// Levels of kDbgEventLog. A plug-in's LogMessage keeps its level 0 to 3
// (anything else reads as 0); the kernel's own lines use 1 to 3.
enum DbgKernelLogLevel {
  kDbgLogPlain = 0,
  kDbgLogInfo = 1,
  kDbgLogWarning = 2,
  kDbgLogError = 3,
};

// What the kernel handed out through its table and what came back, for
// leak checks by the host and by tests. "bad" counts releases of handles or
// arrays the kernel did not hand out or that were released already.
struct DbgKernelCounters {
  uint64_t texts_out, texts_freed;
  uint64_t blocks_out, blocks_released;
  uint64_t items_out, items_released;
  uint64_t arrays_out, arrays_freed;
  uint64_t bad_releases;
};

struct DbgKernelEvent {
  int32_t kind;      // DbgKernelEventKind
  int32_t value;     // exit code, signal number or log level; else 0
  const char* text;  // kDbgEventLog: the line; else null. Valid until the next NextEvent.
};

struct DbgKernelControl_1 {
  uint32_t size;  // sizeof(DbgKernelControl_1); fields are only ever added at the end

  // Session options, before LoadProgram (later: kDbgControlBadState).
  //   "include"        path pattern (fnmatch, may repeat): source files to cover
  //   "exclude"        path pattern (may repeat): source files left out
  //   "system-headers" "exclude" (default) | "include"
  //   "breakpoints"    "leaders" (default: a one-shot breakpoint at the
  //                    first instruction of each basic block holding steps; a
  //                    hit records the whole block, see
  //                    debugger/model/code_blocks.h) | "statements" (one at
  //                    every step address)
  //   "coverage"       "on" (default: recording from the first instruction) | "off"
  //   "stdout", "stderr" a file that receives the program's stream (created
  //                    or truncated at every launch); default: the host's
  //   "ignored-signals" signal numbers separated by commas (may be empty):
  //                    the signals the program starts with ignored, as a
  //                    shell would pass them on; every other signal starts
  //                    with its default action. Default: none ignored.
  //   "driver"         "linux" (default: the program runs here, traced) |
  //                    "remote" (a GDB remote protocol server holds it:
  //                    gdbserver, qemu; LoadProgram then reads the file,
  //                    connects, and argv, envp and cwd are the server's)
  //   "remote"         HOST:PORT of that server
  //   "remote-breakpoints" "auto" (default: written into the program's code,
  //                    the server's Z0 where code memory takes no writes;
  //                    Thumb programs start with Z0) | "write" | "z0"
  int32_t (*SetOption)(const char* key, const char* value, char* error, uint32_t error_size);

  // Events of an earlier session still queued are the host's to drain;
  // ShutdownKernel empties the queue.
  //
  // Reads the program and its own shared libraries (DT_NEEDED found through
  // RUNPATH/RPATH, LD_LIBRARY_PATH of envp, and the standard directories;
  // libraries without line information are skipped with a log event) and
  // starts it stopped before its first instruction (event kDbgEventStopped).
  // argv: null-terminated; argv[0] is skipped (the program sees `path` as
  // its name), argv[1..] are its arguments; null argv: no arguments. envp: null-terminated, null = the host's
  // environment. cwd: null = the host's. The program's standard streams are
  // the host's. A program already loaded is killed first. Fails with
  // kDbgControlLoadFailed when the program is missing, not an executable, or
  // has no debug line information.
  int32_t (*LoadProgram)(const char* path, const char* const* argv, const char* const* envp,
                         const char* cwd, char* error, uint32_t error_size);

  // Resumes the stopped program (event kDbgEventRunning). BadState when no
  // program is loaded or it has ended.
  int32_t (*Go)(char* error, uint32_t error_size);
  // Interrupts every thread of the running program (event kDbgEventStopped);
  // 0 also when it is stopped already.
  int32_t (*Stop)(char* error, uint32_t error_size);
  // Ends the program (if it still runs) and starts it again with the same
  // path, arguments, environment and directory, stopped at its start: the
  // end of the old process (kDbgEventSignaled, when it still ran) comes
  // before the kDbgEventStopped of the new one. Coverage recorded so far is kept; the module
  // resets it through its own request when the user asks.
  int32_t (*Reset)(char* error, uint32_t error_size);
  // Ends the program now, if there is one, and returns when it has ended.
  // No event is queued for that end. Used when the front end has gone.
  void (*Kill)(void);

  // A descriptor that is readable while events are pending, for poll(). It
  // stays the same for the library's lifetime; the host never closes it.
  int32_t (*EventFd)(void);
  // Takes the next event into *event: 1 when one was taken, 0 when none is
  // pending (event->kind is then kDbgEventNone).
  int32_t (*NextEvent)(struct DbgKernelEvent* event);

  // What the program is doing now: 0 none loaded, 1 stopped, 2 running,
  // 3 ended (exited or signaled).
  int32_t (*State)(void);

  // Copies the hand-out counters into *counters.
  void (*GetCounters)(struct DbgKernelCounters* counters);
};

// The one control table of the library; the same pointer on every call.
const struct DbgKernelControl_1* KernelControl_1(void);

#ifdef __cplusplus
}  // extern "C"
#endif
