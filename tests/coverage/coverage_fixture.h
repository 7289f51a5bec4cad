// A coverage test bench: the fake kernel with a program model, the English
// language library attached, and write access to the coverage tree. The
// coverage data is one process-wide instance; every case starts from and
// leaves behind a freshly constructed one (no tree, no coverage handle).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "coverage/coverage_data.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/startup.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/program_model.h"

class CoverageTestAccess {
 public:
  static CpProgram& Program() { return CpCodeCoverageData::Instance().program; }
  static DkHandle& Handle() { return CpCodeCoverageData::Instance().coverageHandle; }
  // Puts the instance back into its state after construction.
  static void Reset() { CpCodeCoverageData::Instance() = CpCodeCoverageData(); }
};

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoverageTestAccess::Reset();
    IfHostReset();
    IfHostSetProjectFileName("demo.prj");
    ASSERT_TRUE(startup::LibraryMainAttach(platform::LoadLibrary(nullptr),
                                           std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so"));
    kernel_.Install();
  }
  void TearDown() override {
    startup::LibraryMainDetach();
    CoverageTestAccess::Reset();
  }

  CpCodeCoverageData& Data() { return CpCodeCoverageData::Instance(); }
  const CpProgram& Tree() { return Data().Program(); }

  // A function `name` in `module` at `address` with one block of items.
  void AddFunction(const std::string& name, const std::string& module, uint64_t address,
                   std::vector<fake::ModelItem> items) {
    fake::ModelFunction f;
    f.display_name = name;
    f.module = module;
    f.address = address;
    f.blocks = {std::move(items)};
    model_.AddFunction(std::move(f));
  }

  fake::FakeKernel kernel_;
  fake::ProgramModel model_{kernel_};
};
