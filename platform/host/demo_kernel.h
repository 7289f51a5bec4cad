// The stand-in host's kernel: a kernel table that serves a small fixed demo
// program (four functions in two modules, 24 statement steps) and a coverage
// facility whose "target" is driven by the host itself (MarkExecuted), so
// the plug-in can be shown end to end without a program under debug.
//
// Every entry the plug-in needs for the tree build and the coverage control
// answers from the demo program; every other entry answers a neutral value.
// One instance per process; the table stays valid while it lives. Not
// thread-safe: the host calls it from one thread.
#pragma once

#include <cstdint>

#include "kernel/kernel_table.h"

namespace demo {

class DemoKernel {
 public:
  DemoKernel();
  ~DemoKernel();
  DemoKernel(const DemoKernel&) = delete;
  DemoKernel& operator=(const DemoKernel&) = delete;

  DkKernelFunctions_1* Table() { return &table_; }

  // The target executed the step at `address` (recorded only while the
  // plug-in has recording switched on).
  void MarkExecuted(uint64_t address);

 private:
  DkKernelFunctions_1 table_;
};

}  // namespace demo
