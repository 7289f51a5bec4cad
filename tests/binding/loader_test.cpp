// Host mode: loading the kernel and plug-in libraries by path and shutting
// everything down, with real shared libraries built for the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/loader.h"
#include "kernel/zones.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/dynamic_lib.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;
using ::testing::ElementsAre;

// The directory the test kernel and plug-in libraries are built into, fixed at compile time
// through SCCP_BIN_DIR.
const std::string kDir = SCCP_BIN_DIR;
const std::string kKernelPath = kDir + "/sccp_test_kernel.so";

// Builds a library path from a bare name, e.g. "sccp_test_plugin_a" becomes kDir +
// "/sccp_test_plugin_a.so".
std::string PluginPath(const std::string& name) { return kDir + "/" + name + ".so"; }

// The plug-in libraries the tests load.
const char* const kTestPlugins[] = {"sccp_test_plugin_a", "sccp_test_plugin_b", "sccp_test_plugin_init5",
                                    "sccp_test_plugin_00", "sccp_test_plugin_10"};

// Events the prepared plug-ins report through Record, in the order they happen; SetUp clears it
// for each case.
std::vector<std::string> g_events;
void Record(const char* event, const char* plugin, void* kernel_table) {
  std::string e = std::string(event) + " " + plugin;
  // A non-null table gets a suffix saying whether it is the kernel table now bound, which is how
  // "Init sccp_test_plugin_a (kernel table)" arises; Exit events carry no table and so no suffix.
  if (kernel_table) e += kernel_table == DkKernelTableSlot() ? " (kernel table)" : " (other table)";
  g_events.push_back(e);
}

// A library the test opened itself, freed when the test ends.
struct LibraryCloser {
  // unique_ptr calls this only for a non-null handle, so a failed LoadLibrary is never freed.
  void operator()(void* library) const { platform::FreeLibrary(library); }
};
using OwnedLibrary = std::unique_ptr<void, LibraryCloser>;

// Every case starts with no kernel library and no plug-in loaded, and leaves
// none behind: the loader's plug-in map and the kernel object are
// process-wide.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host state is reset before any check, so a case never sees modes or state that an
    // earlier case set.
    IfHostReset();
    g_events.clear();
    // Message boxes are captured as text in reports_, so a case can count the reports a failure
    // produced.
    platform::SetMessageBoxPresenter([this](const std::string& text, const std::string&, unsigned) {
      reports_.push_back(text);
    });
    IfHostSetUsingModes(true, true);
    // These checks catch a case that left the kernel library or a plug-in loaded, because both
    // live in process-wide state.
    ASSERT_EQ(TheKernel().Record().module, nullptr) << "a kernel library is still loaded";
    ASSERT_EQ(LoadedPluginCount(), 0u);
    // The test kernel library hands out this fake kernel's table.
    kernel_lib_.reset(platform::LoadLibrary(kKernelPath.c_str()));
    ASSERT_NE(kernel_lib_, nullptr) << platform::LastErrorText();
    auto set_table =
        reinterpret_cast<void (*)(void*)>(platform::GetProcAddress(kernel_lib_.get(), "TestKernelSetTable"));
    set_table(kernel_.Table());
    kernel_.Install();
    kernel_.Returns<KernelEntry::RequestStop>(DkResult(-1));  // stops at once
  }
  void TearDown() override {
    // Every test plug-in is unloaded by path, whether loaded or not; a path that is not loaded
    // only returns -1. Plug-ins go before the kernel, and zones and the presenter are cleared so
    // nothing points into this fixture.
    for (const char* name : kTestPlugins) UnloadPlugin(PluginPath(name));
    TheKernel().Unload();
    ClearZones();
    platform::SetMessageBoxPresenter(nullptr);
  }

  // Loads `name` once here too, to install the event recorder.
  void Prepare(const std::string& name) {
    // The handle moves into prepared_ and is kept until the fixture goes away, so the library and
    // the recorder set in it stay in place when LoadPlugin later loads the same path.
    OwnedLibrary lib(platform::LoadLibrary(PluginPath(name).c_str()));
    ASSERT_NE(lib, nullptr) << platform::LastErrorText();
    auto set = reinterpret_cast<void (*)(void (*)(const char*, const char*, void*))>(
        platform::GetProcAddress(lib.get(), "TestPluginSetRecorder"));
    set(&Record);
    prepared_.push_back(std::move(lib));
  }
  std::vector<uint64_t> Posted() {
    std::vector<uint64_t> codes;
    // The first argument of each PostNotification, in call order, e.g. {25, 26} after one
    // successful plug-in load.
    for (const fake::Call& c : kernel_.CallsTo(KernelEntry::PostNotification)) codes.push_back(c.args[0].value);
    return codes;
  }

  // The kernel whose table the test kernel library hands out, set in SetUp before any LoadKernel.
  FakeKernel kernel_;
  FakeKernel previous_;  // never installed: only its table's address is used
  OwnedLibrary kernel_lib_;
  std::vector<OwnedLibrary> prepared_;
  // Texts of the message boxes shown during the case, filled by the presenter set in SetUp.
  std::vector<std::string> reports_;
};

TEST_F(LoaderTest, LoadKernelBindsStartsAndRegisters) {
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  EXPECT_EQ(DkKernelTableSlot(), kernel_.Table());
  std::vector<std::string> names;
  for (const fake::Call& c : kernel_.Calls()) names.push_back(c.name);
  // LoadKernel checks both version numbers before it starts the kernel, and registers the client
  // only after the start.
  EXPECT_THAT(names, ElementsAre("GetMajorVersion", "GetMinorVersion", "StartKernel", "RegisterClient"));
  EXPECT_NE(TheKernel().Record().module, nullptr);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LoaderTest, LoadKernelFailures) {
  struct Case {
    const char* what;
    uint32_t major, minor;
    DkResult start;
    DkResult register_client;
    DkResult result;
    size_t reports;
  };
  // Version 2.9 is accepted. 3.0 and 2.10 are refused with -13 and one report. After an accepted
  // version, a failing StartKernel or RegisterClient result is passed back unchanged and shows no
  // report.
  const Case cases[] = {
      {"newer major", 3, 0, 0, 0, -13, 1},
      {"newer minor", 2, 10, 0, 0, -13, 1},
      {"start fails", 2, 9, 4, 0, 4, 0},
      {"client refused", 2, 9, 0, 6, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    kernel_.ClearCalls();
    // Whatever table was in place before the attempt (a stand-in here).
    DkKernelTableSlot() = previous_.Table();
    kernel_.SetVersion(c.major, c.minor);
    kernel_.Returns<KernelEntry::StartKernel>(c.start);
    kernel_.Returns<KernelEntry::RegisterClient>(c.register_client);
    EXPECT_EQ(LoadKernel(kKernelPath), c.result);
    EXPECT_EQ(reports_.size(), c.reports);
    EXPECT_EQ(TheKernel().Record().module, nullptr);  // freed again
    // The kernel table pointer does not keep pointing into the freed library.
    EXPECT_EQ(DkKernelTableSlot(), previous_.Table());
    // StartKernel is reached only when the version check passes, which here means exactly 2.9.
    EXPECT_EQ(kernel_.CountOf(KernelEntry::StartKernel), c.major == 2 && c.minor == 9 ? 1u : 0u);
    EXPECT_EQ(kernel_.CountOf(KernelEntry::ShutdownKernel), 0u);  // a started kernel is not shut down
  }
  // A path that does not load gives -10, and an empty path gives -1.
  EXPECT_EQ(LoadKernel(kDir + "/no-such-kernel.so"), -10);
  EXPECT_EQ(LoadKernel(""), -1);
}

TEST_F(LoaderTest, LoadAndUnloadPlugins) {
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  Prepare("sccp_test_plugin_a");
  kernel_.ClearCalls();
  ASSERT_EQ(LoadPlugin(PluginPath("sccp_test_plugin_a")), 0);
  // Loading posts 25 before the plug-in's Init and 26 after it succeeds; unloading posts 27 and 28
  // around its Exit.
  EXPECT_THAT(Posted(), ElementsAre(25u, 26u));
  EXPECT_THAT(g_events, ElementsAre("Init sccp_test_plugin_a (kernel table)"));
  EXPECT_EQ(LoadedPluginCount(), 1u);

  // Unknown path: nothing posted.
  kernel_.ClearCalls();
  // A path that is not in the plug-in map is refused with -1 before anything is posted.
  EXPECT_EQ(UnloadPlugin(PluginPath("sccp_test_plugin_b")), -1);
  EXPECT_TRUE(Posted().empty());

  ASSERT_EQ(UnloadPlugin(PluginPath("sccp_test_plugin_a")), 0);
  EXPECT_THAT(Posted(), ElementsAre(27u, 28u));
  EXPECT_THAT(g_events, ElementsAre("Init sccp_test_plugin_a (kernel table)", "Exit sccp_test_plugin_a"));
  EXPECT_EQ(LoadedPluginCount(), 0u);
}

TEST_F(LoaderTest, LoadPluginFailuresLeaveTheMapAlone) {
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  struct Case {
    std::string path;
    DkResult result;
  };
  // An Init that fails with 5 passes its result back. The module's language library loaded as a
  // plug-in gives -11, and a missing file gives -10.
  const Case cases[] = {
      {PluginPath("sccp_test_plugin_init5"), 5},
      {PluginPath("sccp_test_plugin_10"), -13},
      {PluginPath("no-such-plugin"), -10},
      {kDir + "/ServiceCodeCoveragePlugin.ENU.so", -11},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    kernel_.ClearCalls();
    EXPECT_EQ(LoadPlugin(c.path), c.result);
    // 25 is posted for every attempt, the empty path included, so it comes before any check that
    // can fail.
    EXPECT_THAT(Posted(), ElementsAre(25u));  // 26 only after a successful load
    EXPECT_EQ(LoadedPluginCount(), 0u);
  }
}

TEST_F(LoaderTest, LoadingALoadedPathIsRefused) {
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  Prepare("sccp_test_plugin_a");
  ASSERT_EQ(LoadPlugin(PluginPath("sccp_test_plugin_a")), 0);
  kernel_.ClearCalls();
  g_events.clear();
  // The map is keyed by path, and a second load of the same path is refused with -1 before
  // anything is posted.
  EXPECT_EQ(LoadPlugin(PluginPath("sccp_test_plugin_a")), -1);
  EXPECT_TRUE(Posted().empty());
  EXPECT_TRUE(g_events.empty());  // the loaded plug-in was neither re-initialised nor exited
  EXPECT_EQ(LoadedPluginCount(), 1u);
  ASSERT_EQ(UnloadPlugin(PluginPath("sccp_test_plugin_a")), 0);
  EXPECT_THAT(g_events, ElementsAre("Exit sccp_test_plugin_a"));
}

TEST_F(LoaderTest, UnloadAllShutsDownInPathOrder) {
  ASSERT_EQ(LoadKernel(kKernelPath), 0);
  // One zone with id 3, loaded here so the check after UnloadAll shows that shutdown clears the
  // zone table.
  kernel_.On<KernelEntry::GetZoneCount>([] { return uint16_t(1); });
  kernel_.On<KernelEntry::GetZoneInfo>([](uint16_t, DkZoneRecord* z) {
    *z = DkZoneRecord{};
    z->id = 3;
    z->name = "code";
  });
  LoadZones();
  Prepare("sccp_test_plugin_a");
  Prepare("sccp_test_plugin_b");
  ASSERT_EQ(LoadPlugin(PluginPath("sccp_test_plugin_b")), 0);
  // Loaded in the order b, then a, so the Exit order below shows that shutdown follows path order
  // and not load order.
  ASSERT_EQ(LoadPlugin(PluginPath("sccp_test_plugin_a")), 0);
  // The handle 0x55 returned here is expected again as QueryContextB's argument, and no
  // ReleaseContext call is expected.
  kernel_.Returns<KernelEntry::GetSpecialContextB>(DkHandle(0x55));
  kernel_.ClearCalls();
  g_events.clear();

  EXPECT_EQ(UnloadAll(), 0);
  EXPECT_THAT(g_events, ElementsAre("Exit sccp_test_plugin_a", "Exit sccp_test_plugin_b"));
  EXPECT_THAT(Posted(), ElementsAre(12u));
  std::vector<std::string> names;
  for (const fake::Call& c : kernel_.Calls()) names.push_back(c.name);
  // After RequestStop, which the fixture makes stop at once, come the context query, notification
  // 12 and ShutdownKernel; the plug-ins' Exit calls reach the kernel without any call of their
  // own.
  EXPECT_THAT(names, ElementsAre("RequestStop", "GetSpecialContextB", "QueryContextB", "PostNotification",
                                 "ShutdownKernel"));
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::QueryContextB)[0].args[0].value, 0x55u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::ReleaseContext), 0u);
  int32_t zone = 0;
  EXPECT_FALSE(FindZone(3, zone));
  EXPECT_EQ(LoadedPluginCount(), 0u);
  EXPECT_NE(TheKernel().Record().module, nullptr);  // the kernel library stays loaded
}

}  // namespace
