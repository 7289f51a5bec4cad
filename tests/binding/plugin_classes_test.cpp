// Plug-in classes and service registration: the service provider plug-in's
// Init and Exit, service listing, notification dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/notifications.h"
#include "plugin/binding.h"
#include "plugin/plugin_classes.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/plugin_factory.h"

namespace {

using fake::FakeKernel;

int g_live_services = 0;

// A service whose name is a heap text it releases when destroyed.
class NamedService final : public DkService {
 public:
  explicit NamedService(const char* name) : name_(strdup(name)) { ++g_live_services; }
  ~NamedService() {
    free(name_);
    --g_live_services;
  }
  const char* GetServiceType() override { return "test.type"; }
  const char* GetServiceName() override { return name_; }

 private:
  char* name_;
};

struct Seen {
  std::vector<std::string> events;
  int get_service_calls = 0;
};

class TestServicePlugin : public DpServiceProviderPlugin {
 public:
  explicit TestServicePlugin(Seen& seen) : seen_(seen) { SetServiceDeleter(&DeleteServiceAs<NamedService>); }
  DkService* GetService() override {
    ++seen_.get_service_calls;
    if (!service_) service_ = new NamedService("svc");
    return service_;
  }
  void OnNotification0() override { seen_.events.push_back("0"); }
  void OnNotification1() override { seen_.events.push_back("1"); }
  void OnNotification6() override { seen_.events.push_back("6"); }
  void OnNotification7() override { seen_.events.push_back("7"); }
  void OnOtherNotification(uint32_t code) override { seen_.events.push_back("other " + std::to_string(code)); }

 private:
  Seen& seen_;
  NamedService* service_ = nullptr;
};

// Each case starts without a started plug-in and with an empty subscriber
// list (the delivery purges entries of subscribers destroyed in an earlier
// case), and forgets its plug-in and factory at the end: both are
// process-wide.
class PluginClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeliverNotification(0);
    ASSERT_EQ(NotifySubscriberListSize(), 0u) << "a subscriber outlived its case";
    KernelPluginSlot() = nullptr;
    kernel_.Install();
    SetPluginFactory([this] { return static_cast<DpPlugin*>(new TestServicePlugin(seen_)); });
  }
  void TearDown() override {
    KernelPluginSlot() = nullptr;
    SetPluginFactory(nullptr);
  }
  FakeKernel kernel_;
  Seen seen_;
};

TEST_F(PluginClassesTest, InitRegistersTheServiceAndExitDestroysEverything) {
  ASSERT_EQ(PluginApi_3()->Init(kernel_.Table()), 0);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::PostNotification), 1u);
  EXPECT_EQ(kernel_.CallsTo(KernelEntry::PostNotification)[0].args[0].value, 29u);

  void* services[4] = {};
  ASSERT_EQ(CallClient<ClientEntry::ListServices>(ClientCallbacks(), services, 4u), 1u);
  auto* service = static_cast<DkService*>(services[0]);
  EXPECT_STREQ(service->GetServiceType(), "test.type");
  EXPECT_STREQ(service->GetServiceName(), "svc");
  EXPECT_EQ(g_live_services, 1);

  PluginInfo info{};
  CallClient<ClientEntry::GetPluginInfo>(ClientCallbacks(), &info);
  EXPECT_STREQ(info.name, "DpKernelPlugin");
  EXPECT_STREQ(info.version, "1.0");

  size_t subscribers = NotifySubscriberListSize();
  PluginApi_3()->Exit();
  EXPECT_EQ(g_live_services, 0);  // the service (and its name text) is gone
  EXPECT_EQ(CallClient<ClientEntry::ListServices>(ClientCallbacks(), services, 4u), 0u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::PostNotification), 1u);  // nothing posted at exit
  DeliverNotification(0);  // purges the destroyed plug-in's subscriber
  EXPECT_EQ(NotifySubscriberListSize(), subscribers - 1);
}

TEST_F(PluginClassesTest, SecondInitKeepsTheProviderAndPostsAgain) {
  Seen seen;
  TestServicePlugin* plugin = new TestServicePlugin(seen);
  ASSERT_EQ(plugin->Init(), 0);
  const DkGenericServiceProvider* provider = plugin->Provider();
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(plugin->Init(), 0);
  EXPECT_EQ(plugin->Provider(), provider);
  EXPECT_EQ(seen.get_service_calls, 1);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::PostNotification), 2u);
  void* services[2] = {};
  EXPECT_EQ(ListServices(services, 2), 1u);
  plugin->Exit();
}

TEST_F(PluginClassesTest, ListServicesHonoursTheCapacity) {
  NamedService* a = new NamedService("a");
  NamedService* b = new NamedService("b");
  DkGenericServiceProvider first(a, &DeleteServiceAs<NamedService>);
  DkGenericServiceProvider second(b, &DeleteServiceAs<NamedService>);
  void* services[4] = {nullptr, nullptr, nullptr, reinterpret_cast<void*>(0x1)};
  EXPECT_EQ(ListServices(services, 0), 0u);
  EXPECT_EQ(services[0], nullptr);
  EXPECT_EQ(ListServices(services, 1), 1u);
  EXPECT_EQ(services[0], static_cast<DkService*>(a));
  EXPECT_EQ(services[1], nullptr);
  EXPECT_EQ(ListServices(services, 4), 2u);
  EXPECT_EQ(services[1], static_cast<DkService*>(b));
  EXPECT_EQ(services[3], reinterpret_cast<void*>(0x1));
}

TEST_F(PluginClassesTest, NotificationsReachTheKernelPlugin) {
  // No kernel plug-in yet: a plug-in's subscriber hears nothing.
  Seen orphan_seen;
  TestServicePlugin orphan(orphan_seen);
  DeliverNotification(0);
  EXPECT_TRUE(orphan_seen.events.empty());

  ASSERT_EQ(PluginApi_3()->Init(kernel_.Table()), 0);
  for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 30u, 31u}) DeliverNotification(code);
  // Both subscribers (the orphan's and the started plug-in's) dispatch to
  // the one started plug-in.
  std::vector<std::string> once = {"0", "1", "other 2", "other 3", "other 4", "other 5",
                                   "6", "7", "other 8", "other 30"};
  std::vector<std::string> expected;
  for (const std::string& e : once) {
    expected.push_back(e);
    expected.push_back(e);
  }
  EXPECT_EQ(seen_.events, expected);
  EXPECT_TRUE(orphan_seen.events.empty());
  PluginApi_3()->Exit();
}

// ---- destroying the service ---------------------------------------------------

// A plug-in that never sets a service deleter; `deleter` is set only when
// the test asks for one.
class PlainServicePlugin : public DpServiceProviderPlugin {
 public:
  explicit PlainServicePlugin(DkServiceDeleter deleter = nullptr) {
    if (deleter) SetServiceDeleter(deleter);
  }
  DkService* GetService() override {
    if (!service_) service_ = new NamedService("plain");
    return service_;
  }

 private:
  NamedService* service_ = nullptr;
};

int g_deleter_calls = 0;
void CountingDeleter(DkService* service) {
  ++g_deleter_calls;
  DeleteServiceAs<NamedService>(service);
}

TEST(ServiceDestruction, ExitDestroysTheServiceCompletelyWithOrWithoutADeleter) {
  FakeKernel kernel;
  kernel.Install();
  struct Case {
    const char* what;
    DkServiceDeleter deleter;
    int deleter_calls;
  };
  const Case cases[] = {
      {"no deleter set", nullptr, 0},
      {"a deleter set", &CountingDeleter, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_deleter_calls = 0;
    auto* plugin = new PlainServicePlugin(c.deleter);
    ASSERT_EQ(plugin->Init(), 0);
    EXPECT_EQ(g_live_services, 1);
    plugin->Exit();  // destroys the plug-in too
    EXPECT_EQ(g_live_services, 0) << "the service's own destructor ran";
    EXPECT_EQ(g_deleter_calls, c.deleter_calls);
  }
}

TEST(ServiceDestruction, TheKernelStillFindsBothOperationsFirstInTheTable) {
  // The kernel calls a service through the first two entries of its table,
  // with the object as the only argument.
  NamedService* service = new NamedService("layout");
  DkGenericServiceProvider provider(service, nullptr);
  void* listed[1] = {};
  ASSERT_EQ(ListServices(listed, 1), 1u);
  using Operation = const char* (*)(void*);
  Operation* table = *static_cast<Operation**>(listed[0]);
  EXPECT_STREQ(table[0](listed[0]), "test.type");
  EXPECT_STREQ(table[1](listed[0]), "layout");
}

TEST(DpPluginInterface, QueriesAnswerNull) {
  DpKernelPlugin plugin;
  DpPlugin& root = plugin;
  EXPECT_EQ(root.QueryInterface1(), nullptr);
  EXPECT_EQ(root.QueryInterface2(), nullptr);
  EXPECT_EQ(root.GetKernelPlugin(), &plugin);
  static_assert(sizeof(DkService) == sizeof(void*), "a service object is one table pointer");
}

}  // namespace
