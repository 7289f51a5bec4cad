// A whole coverage session: the kernel loads the built module, a front end
// connects to the channel's socket and drives the coverage service through
// its remote methods, the kernel unloads the module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "kernel/client_callbacks.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "platform/tarn_services.h"
#include "plugin/binding.h"
#include "tests/support/channel_session.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/program_model.h"

namespace {

using fake::FakeKernel;
using fake::Item;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The module's entry, called through a pointer of its own declared type.
using PluginApiEntry = decltype(&PluginApi_3);

// Each test gets a fake kernel with a program model, a channel on a private socket, the built
// coverage module after Init, and a front end connected to that socket.
class CoverageSession : public ::testing::Test {
 protected:
  // The steps run in a fixed order. The RegisterClient handler is set before Init so the module's
  // registration is caught. The channel exists before Init so the module can register as a
  // listener. The front end connects only after that.
  void SetUp() override {
    IfHostReset();
    IfHostSetProjectFileName("demo.prj");
    kernel_.Install();
    kernel_.On<KernelEntry::RegisterClient>([this](const DkClientCallbacks* table, uint32_t* client) -> DkResult {
      // The tests call this saved table later to list the kernel's services.
      client_table_ = table;
      *client = 0x42;
      return 0;
    });
    Program();

    // mkdtemp rewrites templ in place, and the socket then lives in this private directory.
    char templ[] = "/tmp/sccp-e2e-XXXXXX";
    dir_ = mkdtemp(templ);
    TssServerOptions options;
    options.unix_path = dir_ + "/frontend.sock";
    std::string error;
    channel_ = TssFrontendService::Create(options, error);
    ASSERT_NE(channel_, nullptr) << error;

    module_ = platform::LoadLibrary((std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so").c_str());
    ASSERT_NE(module_, nullptr) << platform::LastErrorText();
    // The entry point is looked up by name and called through its own declared type.
    auto api = reinterpret_cast<PluginApiEntry>(platform::GetProcAddress(module_, "PluginApi_3"));
    ASSERT_NE(api, nullptr);
    plugin_ = api();

    ::testing::internal::CaptureStdout();
    // Stdout capture starts just before Init so the listener line that Init prints can be checked.
    ASSERT_EQ(plugin_->Init(kernel_.Table()), 0) << fake::Describe(kernel_.Calls());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), MatchesRegex("Created RPCMessageListener 0x[0-9a-f]+\n"));

    // The front end connects only after Init, once the module's listener is in place.
    front_end_ = TssClient::ConnectUnix(options.unix_path, error);
    ASSERT_NE(front_end_, nullptr) << error;
  }

  // Teardown roughly reverses setup. The client disconnects first, then the module is freed, then
  // the channel is destroyed. rmdir only removes the directory if it is empty.
  void TearDown() override {
    front_end_.reset();
    if (module_) platform::FreeLibrary(module_);
    channel_.reset();
    rmdir(dir_.c_str());
  }

  // Two modules; "main" has add (two steps), "math" has mul<int> (one step).
  void Program() {
    fake::ModelFunction add;
    add.display_name = "add";
    add.module = "main";
    add.address = 0x100;
    add.blocks = {{Item(1, 0x100, "main.c", 3, 5, 3, 17), Item(1, 0x104, "main.c", 4, 5, 5, 2)}};
    model_.AddFunction(add);
    fake::ModelFunction mul;
    mul.display_name = "mul<int>";
    mul.module = "math";
    mul.address = 0x200;
    // The expected XML shows the line-9 item as mul's source location, not as a step. Only the
    // line-10 item at 0x200 is counted, which gives three steps in total.
    mul.blocks = {{Item(3, 0x200, "math.cpp", 9, 1, 9, 20), Item(1, 0x200, "math.cpp", 10, 3, 10, 9)}};
    model_.AddFunction(mul);
    model_.SetCoverageHandle(0x77);
  }

  // Calls `method` over the socket and returns the reply's call.
  tarnRPC::InvokeMethod Invoke(const std::string& method, const std::vector<tarnRPC::Parameter>& params = {},
                               bool expect_failure = false) {
    tdp::DebugCommand reply;
    // Pre-incrementing gives each call a fresh id, starting at 101, and the reply must echo that
    // id in reply_to.
    EXPECT_TRUE(fake::RoundTrip(*channel_, *front_end_, fake::MakeCall(++next_id_, method, params), reply)) << method;
    EXPECT_EQ(reply.reply_to(), next_id_);
    EXPECT_EQ(reply.message_type(), tdp::DebugCommand::REPLY);
    EXPECT_EQ(reply.failed(), expect_failure) << method << ": " << reply.failure_reason();
    return reply.GetExtension(tarnRPC::rpc_invoke_ext);
  }
  static tarnRPC::Parameter Bool(bool v) {
    tarnRPC::Parameter p;
    p.set_booleanvalue(v);
    return p;
  }

  FakeKernel kernel_;
  fake::ProgramModel model_{kernel_};
  const DkClientCallbacks* client_table_ = nullptr;
  std::string dir_;
  std::unique_ptr<TssFrontendService> channel_;
  platform::LibraryHandle module_ = nullptr;
  DkPluginFunctions_1* plugin_ = nullptr;
  std::unique_ptr<TssClient> front_end_;
  int64_t next_id_ = 100;
};

TEST_F(CoverageSession, WholeSession) {
  // The kernel sees the service.
  ASSERT_NE(client_table_, nullptr);
  void* services[4] = {};
  using ListServices = uint32_t (*)(void**, uint32_t);
  ASSERT_EQ(reinterpret_cast<ListServices>(client_table_->entries[40])(services, 4), 1u);
  // The kernel sees a service as a pointer to a table of two operations:
  // the service type, then the instance name.
  using Operation = const char* (*)(void*);
  auto table = *static_cast<Operation**>(services[0]);
  EXPECT_STREQ(table[0](services[0]), "com.kelp.tarn.services.codeCoverage");
  EXPECT_THAT(table[1](services[0]), MatchesRegex("com\\.kelp\\.provider\\.codeCoverage\\.0x[0-9a-f]+"));

  tarnRPC::InvokeMethod r = Invoke("InitializeMetaData");
  EXPECT_FALSE(r.has_booleanresult() || r.has_stringresult());
  EXPECT_TRUE(Invoke("HasMetaDataSupport").booleanresult());
  kernel_.ClearCalls();
  // Calls are cleared first so the log counted next comes from Enable alone.
  EXPECT_TRUE(Invoke("Enable", {Bool(true)}).booleanresult());
  auto logs = kernel_.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(*logs[0].args[1].text, "Code coverage recording switched on.");

  // The target runs: two step locations are executed.
  model_.MarkExecuted(1, 0x100);
  // One step of add (0x100) and mul's only step (0x200) ran. That gives a program count of 2 of 3,
  // with main at 1 of 2 and math at 1 of 1.
  model_.MarkExecuted(1, 0x200);
  Invoke("RefreshMetaData");
  const std::string expected =
      "<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>demo</name><execCount>2</execCount>"
      "<totalCount>3</totalCount></program>"
      "<module><name>main</name><execCount>1</execCount><totalCount>2</totalCount>"
      "<function><name>add</name><execCount>1</execCount><totalCount>2</totalCount>"
      "<sourceLoc file='main.c' startLine='3' startCol='5'/>"
      "<step><name>Line 3, columns 5-17 (0x100)</name><execCount>1</execCount><totalCount>1</totalCount>"
      "<sourceLoc file='main.c' startLine='3' startCol='5'/></step>"
      "<step><name>Line 4 column 5 to line 5 column 2 (0x104)</name><execCount>0</execCount>"
      "<totalCount>1</totalCount><sourceLoc file='main.c' startLine='4' startCol='5'/></step>"
      "</function></module>"
      "<module><name>math</name><execCount>1</execCount><totalCount>1</totalCount>"
      "<function><name>mul&lt;int&gt;</name><execCount>1</execCount><totalCount>1</totalCount>"
      "<sourceLoc file='math.cpp' startLine='9' startCol='1'/>"
      "<step><name>Line 10, columns 3-9 (0x200)</name><execCount>1</execCount><totalCount>1</totalCount>"
      "<sourceLoc file='math.cpp' startLine='10' startCol='3'/></step>"
      "</function></module></cpMetaDataInfo>";
  tarnRPC::InvokeMethod xml = Invoke("GetXMLData");
  EXPECT_EQ(xml.stringresult(), expected);
  EXPECT_FALSE(xml.has_booleanresult());

  // Clearing resets the executed counts, but the totalCount of 3 stays.
  Invoke("ClearCachedData");
  EXPECT_THAT(Invoke("GetXMLData").stringresult(),
              HasSubstr("<program><name>demo</name><execCount>0</execCount><totalCount>3</totalCount>"));
  EXPECT_TRUE(Invoke("ReinitMetaData").booleanresult());
  Invoke("RefreshMetaData");  // the target's record was reset: nothing executed
  EXPECT_THAT(Invoke("GetXMLData").stringresult(), HasSubstr("<execCount>0</execCount><totalCount>3</totalCount>"));
  EXPECT_TRUE(Invoke("IsEnabled").booleanresult());
  // Here the boolean result follows the requested state, as IsEnabled confirms on the next call.
  EXPECT_FALSE(Invoke("Enable", {Bool(false)}).booleanresult());
  EXPECT_FALSE(Invoke("IsEnabled").booleanresult());

  // A malformed call fails and says why.
  tdp::DebugCommand reply;
  // Enable is sent without its boolean parameter, so the call is malformed.
  ASSERT_TRUE(fake::RoundTrip(*channel_, *front_end_, fake::MakeCall(++next_id_, "Enable"), reply));
  EXPECT_TRUE(reply.failed());
  EXPECT_EQ(reply.kernel_result_code(), -1);
  EXPECT_THAT(reply.failure_reason(), ::testing::StartsWith("RPC Call has failed. DcResult: -1, RPC message: "));

  ::testing::internal::CaptureStdout();
  // The destroy line names the listener differently from the hex-suffixed instance name that was
  // reported earlier.
  EXPECT_EQ(plugin_->Exit(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Destroying RPCMessageListener com.kelp.provider.codecoverage\n");
  EXPECT_EQ(kernel_.CountOf(KernelEntry::UnregisterClient), 1u);
  // Zero outstanding texts and items means the module released every text and item the model
  // handed it.
  EXPECT_EQ(model_.OutstandingTexts(), 0);
  EXPECT_EQ(model_.OutstandingItems(), 0);
}

TEST_F(CoverageSession, NoChannelAtStartStillProvidesTheService) {
  // Start over without a channel: the module logs once and offers the service.
  ASSERT_EQ(plugin_->Exit(), 0);
  front_end_.reset();
  platform::FreeLibrary(module_);
  // The channel is destroyed before the reload, so Init finds no listener channel.
  channel_.reset();
  module_ = platform::LoadLibrary((std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so").c_str());
  ASSERT_NE(module_, nullptr);
  auto api = reinterpret_cast<PluginApiEntry>(platform::GetProcAddress(module_, "PluginApi_3"));
  kernel_.ClearCalls();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(api()->Init(kernel_.Table()), 0);
  // Without a channel, Init prints no listener line and instead logs the failure once.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto logs = kernel_.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].args[0].value, 2u);
  EXPECT_EQ(*logs[0].args[1].text, "Could not register ServiceCodeCoveragePlugin as an RPCListener");
  void* services[1] = {};
  using ListServices = uint32_t (*)(void**, uint32_t);
  // The service is listed even though the RPC listener could not be registered.
  EXPECT_EQ(reinterpret_cast<ListServices>(client_table_->entries[40])(services, 1), 1u);
  ::testing::internal::CaptureStdout();
  // Output is captured only to keep Exit's text off the test log. TearDown then frees module_,
  // while front_end_ and channel_ are already null.
  EXPECT_EQ(api()->Exit(), 0);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
