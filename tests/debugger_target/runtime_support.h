// Helpers for the target tests: function entries read with nm (an oracle
// independent of the target), native runs of a fixture, and runs under the
// coverage engine.
#ifndef SCCP_TESTS_DEBUGGER_TARGET_RUNTIME_SUPPORT_H_
#define SCCP_TESTS_DEBUGGER_TARGET_RUNTIME_SUPPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "debugger/engine/coverage_engine.h"
#include "debugger/target/linux/linux_target.h"

namespace dbg_test {

std::string FixturePath(const std::string& name);

// Text symbols (nm types T and t) of an ELF file: name -> link-time address.
std::map<std::string, std::uint64_t> FunctionSymbols(const std::string& path);

struct RunResult {
  dbg::ExitStatus exit;
  std::string output;  // standard output
};

// Runs a program without any tracing; standard output goes to a file.
RunResult RunNative(const std::string& path, const std::vector<std::string>& args);

std::string ReadFile(const std::string& path);
std::string TempPath(const std::string& stem);

// A program under the coverage engine that arms every function entry of
// each object whose path lies in the fixture folder.
class CoveredRun {
 public:
  explicit CoveredRun(dbg::WakePolicy policy = dbg::WakePolicy::kPin, bool enabled = true);
  ~CoveredRun();

  bool Launch(const std::string& path, const std::vector<std::string>& args, std::string& error);
  bool Resume();
  // Waits for the main process to end (up to timeout_ms); false on timeout.
  bool WaitExit(int timeout_ms);
  RunResult Result() const;
  // Events seen by WaitExit, in order.
  const std::vector<dbg::TargetEvent>& events() const { return events_; }

  // Whether the named function of the named object (file name, e.g.
  // "libs_O0") was recorded.
  bool Hit(const std::string& object_file, const std::string& function) const;
  dbg::Target& target() { return *target_; }
  dbg::CoverageEngine& engine() { return *engine_; }

 private:
  std::unique_ptr<dbg::Target> target_;
  std::unique_ptr<dbg::CoverageEngine> engine_;
  std::string output_path_;
  dbg::ExitStatus exit_;
  std::vector<dbg::TargetEvent> events_;
  std::map<std::string, std::map<std::string, std::uint64_t>> symbols_;  // by real path
};

}  // namespace dbg_test

#endif  // SCCP_TESTS_DEBUGGER_TARGET_RUNTIME_SUPPORT_H_
