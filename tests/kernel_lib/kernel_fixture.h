// A fake kernel that hands out real heap texts and handle arrays.
//
// FreeString and FreeHandleArray delete what NewText and NewArray made, so a
// text or array the library fails to give back shows up as a leak, and one
// given back twice as a double free. Handles of other kinds are plain
// numbers; tests count their release calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "tests/support/fake_kernel.h"

namespace kernel_lib_test {

constexpr uint32_t kClient = 0x77;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k.Install();
    DkClientHandleSlot() = kClient;
    k.On<KernelEntry::FreeString>([](char* text) { delete[] text; });
    k.On<KernelEntry::FreeHandleArray>([](DkHandle* handles) { delete[] handles; });
  }

  static char* NewText(const std::string& text) { return fake::NewKernelText(text); }
  static DkHandle* NewArray(const std::vector<DkHandle>& handles) { return fake::NewKernelArray(handles); }

  // Argument `i` of every call to `e`, in call order.
  std::vector<uint64_t> Args(KernelEntry e, size_t i = 0) const { return k.ArgsOf(e, i); }

  // Every call made, for failure messages.
  std::string Trace() const { return fake::Describe(k.Calls()); }

  fake::FakeKernel k;
};

using Handles = std::vector<uint64_t>;

}  // namespace kernel_lib_test
