// Host mode: loading the kernel again after it was shut down, in one process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kernel/client_callbacks.h"
#include "kernel/loader.h"
#include "platform/os.h"
#include "plugin/dynamic_lib.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

const std::string kKernelPath = std::string(SCCP_BIN_DIR) + "/sccp_test_kernel.so";

struct LibraryCloser {
  void operator()(void* library) const { platform::FreeLibrary(library); }
};

TEST(KernelReload, LoadingAgainBindsToTheTableTheLibraryHandsOutNow) {
  // The test holds the kernel library too, so it stays loaded throughout and
  // its KernelApi_4 answers whatever table the test sets.
  std::unique_ptr<void, LibraryCloser> library(platform::LoadLibrary(kKernelPath.c_str()));
  ASSERT_NE(library, nullptr) << platform::LastErrorText();
  auto set_table =
      reinterpret_cast<void (*)(void*)>(platform::GetProcAddress(library.get(), "TestKernelSetTable"));
  ASSERT_NE(set_table, nullptr);

  auto first = std::make_unique<FakeKernel>();
  first->Install();
  first->Returns<KernelEntry::RequestStop>(DkResult(-1));  // stops at once
  set_table(first->Table());
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  ASSERT_EQ(UnloadAll(), 0);
  ASSERT_NE(TheKernel().Record().module, nullptr) << "the kernel library stays loaded";

  // The kernel freed its table at the shutdown; started again it hands out
  // a new one.
  first.reset();
  FakeKernel second;
  second.Install();
  set_table(second.Table());
  EXPECT_EQ(LoadKernel(kKernelPath), 0);
  EXPECT_EQ(DkKernelTableSlot(), second.Table());
  EXPECT_EQ(second.CountOf(KernelEntry::StartKernel), 1u);
  EXPECT_EQ(second.CountOf(KernelEntry::RegisterClient), 1u);

  TheKernel().Unload();
  EXPECT_EQ(TheKernel().Record().table, nullptr) << "nothing points into the freed library";
}

}  // namespace
