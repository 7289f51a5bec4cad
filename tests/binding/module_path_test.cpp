// The module's own path in its reports, when it was loaded by a relative path
// and the host changed its working directory afterwards.
#include <unistd.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kernel/kernel_table.h"
#include "platform/os.h"
#include "plugin/binding.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

// The module's entry, called through a pointer of its own declared type.
using PluginApiEntry = decltype(&PluginApi_3);

// The text after "Plug-in: " up to the end of its line.
std::string PluginLine(const std::string& report) {
  const std::string key = "Plug-in: ";
  std::string::size_type at = report.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return report.substr(at, report.find('\n', at) - at);
}

TEST(ModulePath, VersionReportNamesTheModuleFileAfterTheWorkingDirectoryChanged) {
  char start_dir[PATH_MAX];
  ASSERT_NE(::getcwd(start_dir, sizeof start_dir), nullptr);
  ASSERT_EQ(::chdir(SCCP_BIN_DIR), 0);
  platform::LibraryHandle module = platform::LoadLibrary("./ServiceCodeCoveragePlugin.so");
  ASSERT_NE(module, nullptr) << platform::LastErrorText();
  ASSERT_EQ(::chdir("/"), 0);

  auto api = reinterpret_cast<PluginApiEntry>(platform::GetProcAddress(module, "PluginApi_3"));
  ASSERT_NE(api, nullptr);
  FakeKernel kernel;
  kernel.Install();
  kernel.SetVersion(2, 8);  // refused: the module reports the mismatch
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api()->Init(kernel.Table()), -13);
  const std::string report = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(PluginLine(report), std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so") << report;
  EXPECT_TRUE(platform::FreeLibrary(module));
  ASSERT_EQ(::chdir(start_dir), 0);
}

}  // namespace
