// The command line of tarncov: the command, its inputs and the options.
#pragma once

#include <string>
#include <vector>

namespace fe {

// Exit codes of the command besides the program's own (which `run` passes
// on, or 128 + the signal number that killed it).
constexpr int kExitThresholdNotMet = 124;  // --fail-under missed (the program itself exited 0)
constexpr int kExitToolError = 125;        // bad usage, host or protocol failure, unreadable report, write error
constexpr int kExitCannotRun = 126;        // the program exists but cannot be run or covered
constexpr int kExitNotFound = 127;         // the program was not found

enum class Command { kHelp, kRun, kReport, kMerge };

struct CliOptions {
  Command command = Command::kHelp;
  std::vector<std::string> program;  // run: PROGRAM and its arguments
  std::vector<std::string> inputs;   // report: one XML file; merge: two or more

  // Reports to write (empty: not written).
  std::string xml;  // run: as served; report: a copy; merge: the joined report (-o)
  std::string html;
  std::string lcov;
  std::string cobertura;
  std::string json;
  std::string source_root;

  std::vector<std::string> include, exclude;  // run: path patterns for the kernel
  bool fail_under_given = false;
  double fail_under = 0;  // percent of steps
  std::string language;   // run, private host: ENU or DEU; empty: the host's default
  double live_seconds = 0;  // run: refresh interval while the program runs; 0: off
  std::string connect;      // run: SOCKET or HOST:PORT of a running host
  std::string token_file;   // run with a TCP --connect: where the access token is
  // run: where the program runs. Empty: a Linux process started by the host.
  // Otherwise the HOST:PORT of a GDB remote protocol server (gdbserver, an
  // emulator's stub, a debug probe) that already holds the program; `program`
  // then is the one ELF file it runs (given with --program).
  std::string remote;
  bool quiet = false;
  bool verbose = false;
};

// Reads argv. False + `error` (one line saying what is wrong and what to
// give instead) for a command line it cannot take.
bool ParseCommandLine(int argc, const char* const* argv, CliOptions& options, std::string& error);

// The text of --help.
std::string HelpText();

}  // namespace fe
