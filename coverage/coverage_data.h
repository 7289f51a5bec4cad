// The coverage tree of the program under debug.
//
// One program node holds modules, modules hold functions, functions hold
// steps; each node is held by value by its parent. A step is one
// source-level code item of a function. Every node carries the number of
// steps beneath it (totalCount) and how many of them have been executed
// (execCount); a step counts 1 for itself.
//
// Invariants once the tree is built: every function has at least one step;
// modules are sorted by name, and functions by name within their module;
// steps keep the kernel's order; execCount never exceeds totalCount.
//
// There is one CpCodeCoverageData per loaded module (Instance()). It is not
// synchronised: operations run one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/code_items.h"
#include "kernel/kernel_types.h"
#include "kernel/locations.h"

enum CpNodeKind : int32_t {
  kCpProgram = 0,
  kCpModule = 1,
  kCpFunction = 2,
  kCpStep = 3,
};

struct CpNode {
  int32_t kind = kCpProgram;
  std::string name;
  uint32_t execCount = 0;
  uint32_t totalCount = 0;
};

struct CpStep : CpNode {
  CpStep() { kind = kCpStep; }
  CpStep(const DkLocation& location_, const DkSourceRange& range_) : location(location_), range(range_) {
    kind = kCpStep;
    totalCount = 1;
  }
  // Where the step's code is; the kernel is asked about this location.
  DkLocation location;
  DkSourceRange range;
};

struct CpFunction : CpNode {
  CpFunction() { kind = kCpFunction; }
  std::vector<CpStep> steps;
  // The start of the function's first code item.
  DkSourcePosition position;
};

struct CpModule : CpNode {
  CpModule() { kind = kCpModule; }
  std::vector<CpFunction> functions;
};

struct CpProgram : CpNode {
  std::vector<CpModule> modules;
};

// The name the kernel's coverage facility is found under.
constexpr const char* kCoverageFacilityName = "kelp_code_coverage";

class CpCodeCoverageData {
 public:
  // The one instance, built on the first call.
  static CpCodeCoverageData& Instance();

  virtual ~CpCodeCoverageData() = default;

  // Rebuilds the tree from the kernel's function symbols and code items;
  // every execCount is 0 afterwards.
  void InitializeMetaData();
  // Brings execCount up to date, asking the kernel only about steps not yet
  // known to be executed and skipping complete subtrees. Needs a coverage
  // handle; a step once executed stays so.
  void RefreshMetaData();
  // Sets every execCount to 0; no kernel call.
  void ClearCachedData();
  // Resets the kernel's coverage recording and asks the kernel to update.
  // False without a handle or when the reset failed.
  bool ReinitMetaData();

  // Switches recording on or off; true when the facility is (now) in the
  // requested state, false when the kernel refused.
  static bool Enable(bool on);
  static bool IsEnabled();
  // Looks the coverage facility up and keeps its handle; true when found.
  static bool HasMetaDataSupport();

  const CpProgram& Program() const { return program; }
  DkHandle CoverageHandle() const { return coverageHandle; }

  // Approximate heap bytes the tree holds (for measurements).
  size_t TreeBytes() const;

 private:
  friend class CoverageTestAccess;
  CpCodeCoverageData();

  CpProgram program;
  DkHandle coverageHandle = 0;
};
