// The plug-in entry and kernel binding: Init's order and results, the
// version check with its reports, opening libraries, Exit, the client table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/execution.h"
#include "kernel/zones.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "plugin/binding.h"
#include "plugin/dynamic_lib.h"
#include "plugin/plugin_classes.h"
#include "plugin/startup.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/plugin_factory.h"

namespace {

using fake::FakeKernel;
using ::testing::HasSubstr;

// Every user report, whichever way it went out.
struct Report {
  std::string caption;
  std::string text;
  unsigned style;
};

// Each case starts without a started plug-in, a plug-in factory or a zone
// table, and leaves none behind: the binding keeps them process-wide.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBinding();
    IfHostReset();
    std::string dir = SCCP_BIN_DIR;
    ASSERT_TRUE(startup::LibraryMainAttach(platform::LoadLibrary(nullptr),
                                           dir + "/ServiceCodeCoveragePlugin.so"));
    kernel_.Install();
    // Show every report as a message box, so they can be counted.
    IfHostSetUsingModes(true, true);
    platform::SetMessageBoxPresenter([this](const std::string& text, const std::string& caption,
                                            unsigned style) { reports_.push_back({caption, text, style}); });
  }
  void TearDown() override {
    platform::SetMessageBoxPresenter(nullptr);
    startup::LibraryMainDetach();
    ResetBinding();
  }
  static void ResetBinding() {
    KernelPluginSlot() = nullptr;
    SetPluginFactory(nullptr);
    ClearZones();
  }

  FakeKernel kernel_;
  std::vector<Report> reports_;
};

// A kernel plug-in that records what happens to it.
struct Recorder {
  int inits = 0;
  int exits = 0;
  int destroyed = 0;
  DkResult init_result = 0;
  std::vector<std::string> events;  // "Exit", and whatever the test adds
};

class RecordingPlugin : public DpKernelPlugin {
 public:
  explicit RecordingPlugin(Recorder& r) : r_(r) {}
  ~RecordingPlugin() override { ++r_.destroyed; }
  DkResult Init() override {
    ++r_.inits;
    return r_.init_result;
  }
  void Exit() override {
    ++r_.exits;
    r_.events.push_back("Exit");
    delete static_cast<DpPlugin*>(this);
  }

 private:
  Recorder& r_;
};

// A plug-in without a kernel-plug-in side.
class PlainPlugin : public DpPlugin {};

TEST_F(BindingTest, PluginApiReturnsTheSameTableEveryTime) {
  DkPluginFunctions_1* first = PluginApi_3();
  DkPluginFunctions_1* second = PluginApi_3();
  ASSERT_EQ(first, second);
  EXPECT_EQ(first->GetMajorVersion(), 0u);
  EXPECT_EQ(first->GetMinorVersion(), 0u);
  EXPECT_EQ(first->Init, second->Init);
  EXPECT_EQ(first->Exit, second->Exit);
  EXPECT_TRUE(kernel_.Calls().empty());
}

TEST_F(BindingTest, InitStepsRunInOrder) {
  Recorder r;
  SetPluginFactory([&] { return new RecordingPlugin(r); });
  kernel_.Returns<KernelEntry::GetZoneCount>(1);
  kernel_.SetClientHandle(77);

  ASSERT_EQ(PluginApi_3()->Init(kernel_.Table()), 0);
  EXPECT_EQ(DkKernelTableSlot(), kernel_.Table());
  EXPECT_EQ(DkClientHandle(), 77u);
  EXPECT_EQ(r.inits, 1);

  std::vector<std::string> names;
  for (const fake::Call& c : kernel_.Calls()) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre("GetMajorVersion", "GetMinorVersion", "RegisterClient",
                                            "GetZoneCount", "GetZoneInfo", "GetZoneCount"));
  auto reg = kernel_.CallsTo(KernelEntry::RegisterClient);
  EXPECT_EQ(reg[0].args[0].value, reinterpret_cast<uintptr_t>(&ClientCallbacks()));
  EXPECT_TRUE(reports_.empty());

  // Exit stops the plug-in first, then gives the client up.
  kernel_.On<KernelEntry::UnregisterClient>([&r](uint32_t client) {
    r.events.push_back("UnregisterClient " + std::to_string(client));
    return DkResult(0);
  });
  ASSERT_EQ(PluginApi_3()->Exit(), 0);
  EXPECT_EQ(r.exits, 1);
  EXPECT_EQ(r.destroyed, 1);
  EXPECT_THAT(r.events, ::testing::ElementsAre("Exit", "UnregisterClient 77"));
}

TEST_F(BindingTest, KernelVersionTable) {
  struct Case {
    uint32_t major, minor;
    DkResult result;
    uint32_t mismatch_text;  // 0: accepted
    const char* numbers;     // "expected" / "found" as they must appear
  };
  const Case cases[] = {
      {2, 9, 0, 0, ""},
      {3, 0, 0, 0, ""},
      {2, 8, -13, 21574, "9 8"},
      {2, 10, -13, 21574, "9 10"},
      {1, 9, -13, 21575, "2 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    FakeKernel k;
    k.Install();
    k.SetVersion(c.major, c.minor);
    reports_.clear();
    Recorder r;
    SetPluginFactory([&] { return new RecordingPlugin(r); });
    EXPECT_EQ(binding::Init(k.Table()), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(reports_.empty());
      EXPECT_EQ(k.CountOf(KernelEntry::RegisterClient), 1u);
      binding::Exit();
      continue;
    }
    EXPECT_EQ(k.CountOf(KernelEntry::RegisterClient), 0u);
    EXPECT_EQ(r.inits, 0);
    ASSERT_EQ(reports_.size(), 1u);
    const Report& rep = reports_[0];
    EXPECT_EQ(rep.caption, "Version mismatch");
    EXPECT_EQ(rep.style, platform::kMbOk);  // GUI form: no icon
    const std::string mismatch = c.mismatch_text == 21574 ? "minor" : "major";
    EXPECT_THAT(rep.text, HasSubstr("the " + mismatch + " version of its function table differs"));
    std::string expected_num = std::string(c.numbers).substr(0, std::string(c.numbers).find(' '));
    std::string found_num = std::string(c.numbers).substr(std::string(c.numbers).find(' ') + 1);
    EXPECT_THAT(rep.text, HasSubstr("Expected version: " + expected_num + "\n"));
    EXPECT_THAT(rep.text, HasSubstr("Version of the library: " + found_num + "\n"));
    EXPECT_THAT(rep.text, HasSubstr("\"kernel.so\""));
    EXPECT_THAT(rep.text, HasSubstr("Entry point: KernelApi_4"));
    // The sixth argument names the file that holds the reporting code.
    EXPECT_THAT(rep.text, HasSubstr("Plug-in: " + platform::ModuleFileNameFromAddress(
                                                        reinterpret_cast<const void*>(&startup::OwnModulePath))));
  }
}

TEST_F(BindingTest, EachReportFollowsItsOwnModeSwitch) {
  // A library that cannot be loaded is reported by the desk-mode switch (a
  // box with the error icon), a version mismatch by the GUI-mode switch (a
  // plain box); with its switch off a report is one "caption: text" line on
  // standard error.
  const std::string missing = std::string(SCCP_BIN_DIR) + "/no-such-library.so";
  struct Case {
    const char* what;
    bool desk, gui;
    bool load_failure;  // else a version mismatch
    bool boxed;
  };
  const Case cases[] = {
      {"load failure, desk mode only", true, false, true, true},
      {"load failure, GUI mode only", false, true, true, false},
      {"version mismatch, desk mode only", true, false, false, false},
      {"version mismatch, GUI mode only", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IfHostSetUsingModes(c.desk, c.gui);
    reports_.clear();
    ::testing::internal::CaptureStderr();
    if (c.load_failure) {
      DkPlugin lib;
      EXPECT_EQ(lib.Open(missing.c_str(), "PluginApi_3"), -10);
    } else {
      kernel_.SetVersion(2, 8);
      EXPECT_EQ(binding::Init(kernel_.Table()), -13);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line_start = c.load_failure ? "Cannot load library: \"" + missing + "\": "
                                                  : "Version mismatch: The library \"kernel.so\"";
    if (c.boxed) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(reports_.size(), 1u);
      const Report& rep = reports_[0];
      EXPECT_EQ((rep.caption + ": " + rep.text).rfind(line_start, 0), 0u) << rep.text;
      EXPECT_EQ(rep.style, c.load_failure ? platform::kMbOk | platform::kMbIconError : platform::kMbOk);
    } else {
      EXPECT_TRUE(reports_.empty());
      EXPECT_EQ(err.rfind(line_start, 0), 0u) << err;
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back(), '\n');
    }
  }
}

// The version check alone, with the expected and library versions set.
class FixedVersions : public DcDynamicLibHelper {
 public:
  FixedVersions(uint32_t expected_major, uint32_t library_major)
      : DcDynamicLibHelper("fixed.so"), e_(expected_major), l_(library_major) {}
  const char* ApiName() const override { return "FixedApi"; }
  uint32_t ExpectedMajorVersion() const override { return e_; }
  uint32_t ExpectedMinorVersion() const override { return 0; }
  uint32_t LibraryMajorVersion() const override { return l_; }
  uint32_t LibraryMinorVersion() const override { return 0; }

 private:
  uint32_t e_, l_;
};

TEST_F(BindingTest, CheckVersionModes) {
  struct Case {
    uint32_t expected, library;
    int mode;
    DkResult result;
  };
  const Case cases[] = {
      {2, 1, 0, -13}, {2, 3, 0, -13}, {2, 1, 1, 0}, {2, 3, 1, -13},
      {2, 1, 2, -13}, {2, 3, 2, 0},   {2, 2, 0, 0}, {2, 2, 1, 0}, {2, 2, 2, 0},
  };
  for (const Case& c : cases) {
    reports_.clear();
    FixedVersions lib(c.expected, c.library);
    EXPECT_EQ(lib.CheckVersion(c.mode), c.result) << c.expected << " vs " << c.library << " mode " << c.mode;
    EXPECT_EQ(reports_.size(), c.result == 0 ? 0u : 1u);
    if (c.result != 0) {
      EXPECT_THAT(reports_[0].text, HasSubstr("major version"));
    }
  }
}

TEST_F(BindingTest, OpenCases) {
  const std::string dir = SCCP_BIN_DIR;
  {
    DkPlugin lib;
    EXPECT_EQ(lib.Open("", "PluginApi_3"), -1);
    EXPECT_EQ(lib.Open(nullptr, "PluginApi_3"), -1);
    EXPECT_TRUE(reports_.empty());
  }
  {
    DkPlugin lib;
    const std::string missing = dir + "/no-such-library.so";
    EXPECT_EQ(lib.Open(missing.c_str(), "PluginApi_3"), -10);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].caption, "Cannot load library");
    EXPECT_EQ(reports_[0].text.rfind("\"" + missing + "\": ", 0), 0u) << reports_[0].text;
    EXPECT_EQ(reports_[0].style, platform::kMbOk | platform::kMbIconError);
    EXPECT_EQ(lib.Record().module, nullptr);
  }
  reports_.clear();
  {
    DkPlugin lib;
    const std::string no_entry = dir + "/ServiceCodeCoveragePlugin.DEU.so";
    EXPECT_EQ(lib.Open(no_entry.c_str(), "PluginApi_3"), -11);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].caption, "Entry point not found");
    EXPECT_EQ(reports_[0].text,
              "The entry point PluginApi_3 was not found in the library " + no_entry + ".");
    EXPECT_NE(lib.Record().module, nullptr);  // the library stays loaded
    EXPECT_NE(platform::LoadedLibraryHandle(no_entry), nullptr);
  }
  reports_.clear();
  {
    // No entry name: the entry is missing, nothing is looked up.
    DkPlugin lib;
    const std::string good = dir + "/sccp_test_plugin_00.so";
    EXPECT_EQ(lib.Open(good.c_str(), nullptr), -11);
    EXPECT_EQ(reports_.size(), 1u);
    EXPECT_EQ(lib.Record().table, nullptr);
  }
  reports_.clear();
  {
    DkPlugin lib;
    const std::string good = dir + "/sccp_test_plugin_00.so";
    ASSERT_EQ(lib.Open(good.c_str(), "PluginApi_3"), 0);
    void* table = lib.Record().table;
    ASSERT_NE(table, nullptr);
    // Opening again (even by another path) keeps the library and its table.
    EXPECT_EQ(lib.Open("/elsewhere/other.so", "Nothing"), 0);
    EXPECT_EQ(lib.Record().table, table);
    EXPECT_EQ(lib.Record().path, "/elsewhere/other.so");
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(BindingTest, LoadChecksThePluginTableVersion) {
  const std::string dir = SCCP_BIN_DIR;
  DkPlugin good;
  EXPECT_EQ(good.Load((dir + "/sccp_test_plugin_00.so").c_str(), 0), 0);
  ASSERT_NE(good.GetTable(), nullptr);
  EXPECT_EQ(good.GetTable()->GetMajorVersion(), 0u);

  DkPlugin newer;
  EXPECT_EQ(newer.Load((dir + "/sccp_test_plugin_10.so").c_str(), 0), -13);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_THAT(reports_[0].text, HasSubstr("sccp_test_plugin_10.so"));
  EXPECT_THAT(reports_[0].text, HasSubstr("Entry point: PluginApi_3"));
  newer.Unload();
  EXPECT_EQ(newer.Record().module, nullptr);
  EXPECT_NE(newer.GetTable(), nullptr);  // the table pointer is left as it was
}

TEST_F(BindingTest, InitFailuresUndoNothing) {
  // A failing step's code comes back and the steps after it do not run; what
  // the steps before it did stays: the client registered, the zone table
  // loaded, the created plug-in in memory.
  struct Case {
    const char* what;
    DkResult register_result;
    bool kernel_side;  // the created plug-in has a kernel-plug-in side
    DkResult plugin_init;
    DkResult result;
  };
  const Case cases[] = {
      {"client refused", 7, true, 0, 7},
      {"no kernel-plug-in side", 0, false, 0, -2},
      {"the plug-in's own Init fails", 0, true, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKernel k;
    k.Install();
    if (c.register_result != 0) k.Returns<KernelEntry::RegisterClient>(c.register_result);
    k.Returns<KernelEntry::GetZoneCount>(uint16_t(1));
    k.On<KernelEntry::GetZoneInfo>([](uint16_t, DkZoneRecord* z) {
      *z = DkZoneRecord{};
      z->id = 3;
      z->name = "code";
    });
    ClearZones();
    Recorder r;
    r.init_result = c.plugin_init;
    DpPlugin* made = nullptr;
    SetPluginFactory([&]() -> DpPlugin* {
      if (c.kernel_side)
        made = new RecordingPlugin(r);
      else
        made = new PlainPlugin();
      return made;
    });
    const int factory_calls = PluginFactoryCalls();

    EXPECT_EQ(binding::Init(k.Table()), c.result);
    EXPECT_EQ(k.CountOf(KernelEntry::UnregisterClient), 0u);
    int32_t zone = 0;
    if (c.register_result != 0) {
      EXPECT_EQ(k.CountOf(KernelEntry::GetZoneCount), 0u);
      EXPECT_EQ(PluginFactoryCalls(), factory_calls);
      continue;
    }
    EXPECT_TRUE(FindZone(3, zone));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(r.inits, c.kernel_side ? 1 : 0);
    EXPECT_EQ(r.exits, 0);
    EXPECT_EQ(r.destroyed, 0);
    if (c.kernel_side) {
      EXPECT_NE(KernelPluginSlot(), nullptr);
      binding::Exit();  // the kernel's Exit would stop and free it
      EXPECT_EQ(r.destroyed, 1);
    } else {
      delete made;
    }
  }
}

TEST_F(BindingTest, ExitWithoutInitOnlyUnregisters) {
  kernel_.Returns<KernelEntry::UnregisterClient>(DkResult(3));
  EXPECT_EQ(PluginApi_3()->Exit(), 3);
  ASSERT_EQ(kernel_.Calls().size(), 1u) << fake::Describe(kernel_.Calls());
  EXPECT_STREQ(kernel_.Calls()[0].name, "UnregisterClient");
}

TEST(ClientTable, PositionsAndVersions) {
  const DkClientCallbacks& t = ClientCallbacks();
  for (int i = 0; i < kDkClientEntryCount; ++i) EXPECT_NE(t.entries[i], nullptr) << i;
  EXPECT_EQ(CallClient<ClientEntry::GetMajorVersion>(t), 1u);
  EXPECT_EQ(CallClient<ClientEntry::GetMinorVersion>(t), 2u);
  EXPECT_EQ(t.entries[40], reinterpret_cast<void (*)()>(&client::ListServices));
  EXPECT_EQ(t.entries[16], reinterpret_cast<void (*)()>(&client::DeliverLogMessage));
  EXPECT_EQ(t.entries[7], reinterpret_cast<void (*)()>(&client::DeliverNotification));
}

// An executor whose three notifications answer chosen replies.
class FixedExecutor : public DkExecutor {
 public:
  FixedExecutor(DkExecutorReply stop, DkExecutorReply notify_a, DkExecutorReply notify_b)
      : stop_(stop), a_(notify_a), b_(notify_b) {}
  DkExecutorReply OnStop() override { return stop_; }
  DkExecutorReply OnNotifyA() override { return a_; }
  DkExecutorReply OnNotifyB() override { return b_; }

 private:
  DkExecutorReply stop_, a_, b_;
};

// Calls the executor entry at `index` of the client table, as the kernel
// does: by position, with the executor object it was handed.
uint32_t CallExecutorEntry(int index, DkExecutor& executor) {
  using Fn = uint32_t (*)(void*);
  return reinterpret_cast<Fn>(ClientCallbacks().entries[index])(static_cast<void*>(&executor));
}

TEST(ClientTable, ExecutorRepliesAreTranslated) {
  // Entry 8 reaches OnNotifyB, 9 OnStop, 10 OnNotifyA. Each reply goes
  // through each entry while the other two notifications answer a reply that
  // translates differently, so an entry reaching the wrong one shows.
  const uint32_t expected[] = {0, 1, 3, 4, 5, 6, 7, 8, 1, 1};
  enum Operation { kStop, kNotifyA, kNotifyB };
  const std::pair<int, Operation> entries[] = {{8, kNotifyB}, {9, kStop}, {10, kNotifyA}};
  for (const auto& [index, operation] : entries) {
    for (uint32_t reply = 0; reply < 10; ++reply) {
      const DkExecutorReply other = reply == 2 ? 3 : 2;
      FixedExecutor e(operation == kStop ? reply : other, operation == kNotifyA ? reply : other,
                      operation == kNotifyB ? reply : other);
      EXPECT_EQ(CallExecutorEntry(index, e), expected[reply]) << "entry " << index << ", reply " << reply;
    }
  }
  DkExecutor plain;
  for (int index : {8, 9, 10}) EXPECT_EQ(CallExecutorEntry(index, plain), 1u) << index;
}

TEST_F(BindingTest, PluginInfoWithoutAPluginLeavesTheRecord) {
  PluginInfo info{"kernel's", "own"};
  CallClient<ClientEntry::GetPluginInfo>(ClientCallbacks(), &info);
  EXPECT_STREQ(info.name, "kernel's");
  EXPECT_STREQ(info.version, "own");

  Recorder r;
  SetPluginFactory([&] { return new RecordingPlugin(r); });
  ASSERT_EQ(binding::Init(kernel_.Table()), 0);
  CallClient<ClientEntry::GetPluginInfo>(ClientCallbacks(), &info);
  EXPECT_STREQ(info.name, "DpKernelPlugin");
  EXPECT_STREQ(info.version, "1.0");
  binding::Exit();
  // The plug-in is gone: the record is no longer filled from it.
  PluginInfo after{"x", "y"};
  CallClient<ClientEntry::GetPluginInfo>(ClientCallbacks(), &after);
  EXPECT_STREQ(after.name, "x");
}

}  // namespace
