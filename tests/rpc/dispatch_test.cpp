// The coverage plug-in's service creation and its table of remote methods,
// called directly (no front-end channel in this process).
#include <gmock/gmock.h>

#include <sstream>

#include "rpc/coverage_plugin.h"
#include "tests/coverage/coverage_fixture.h"

namespace {

using fake::Item;

// Each test gets a fresh plug-in over a model holding one function with two items and coverage
// handle 9; Init is left to the tests, so until a test calls it no service exists.
class DispatchTest : public CoverageTest {
 protected:
  void SetUp() override {
    CoverageTest::SetUp();
    AddFunction("f", "m", 0x100, {Item(1, 0x100, "a.c", 1, 1, 1, 5), Item(1, 0x104, "a.c", 2, 1, 2, 5)});
    model_.SetCoverageHandle(9);
    plugin_ = new DpCodeCoverageServicePlugin(kCoverageListenerName);
  }
  void TearDown() override {
    // The plug-in is not deleted here because Exit already disposes of it; nulling the pointer
    // keeps a second TearDown from calling Exit on freed memory.
    if (plugin_) {
      plugin_->Exit();  // destroys the provider, the service and the plug-in
      plugin_ = nullptr;
    }
    CoverageTest::TearDown();
  }

  // Runs `method` with `params`; returns the DcResult, leaves the call in
  // `call_`.
  DcResult Call(const std::string& method, std::vector<tarnRPC::Parameter> params = {}) {
    // call_ is reused across calls, so it is cleared first; otherwise a result set by an earlier
    // call would satisfy the has_*result checks of the next one.
    call_.Clear();
    call_.set_methodname(method);
    for (auto& p : params) *call_.add_parameter() = p;
    // Results are written into call_ by the plug-in, so tests read the answer from call_ and the
    // status from the return value.
    return plugin_->HandleInvokeMethod(call_);
  }
  static tarnRPC::Parameter Bool(bool v) {
    tarnRPC::Parameter p;
    p.set_booleanvalue(v);
    return p;
  }

  DpCodeCoverageServicePlugin* plugin_ = nullptr;
  tarnRPC::InvokeMethod call_;
};

// Init must create the service only once: repeated GetService returns the same pointer, and
// ListServices shows exactly one entry even with room for two.
TEST_F(DispatchTest, ServiceIsCreatedOnceAndRegistrationFailureIsLogged) {
  ASSERT_EQ(plugin_->Init(), 0);  // asks for the service
  DkService* service = plugin_->GetService();
  EXPECT_EQ(plugin_->GetService(), service);
  std::ostringstream expected;
  // The expected name is the provider prefix followed by the plug-in's address exactly as an
  // ostream prints a void pointer.
  expected << "com.kelp.provider.codeCoverage." << static_cast<const void*>(plugin_);
  EXPECT_EQ(service->GetServiceName(), expected.str());
  EXPECT_STREQ(service->GetServiceType(), "com.kelp.tarn.services.codeCoverage");
  auto logs = kernel_.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(logs.size(), 1u);  // no channel in this process: logged once
  // The failed listener registration is logged once, with 2 as the first argument of the log
  // entry.
  EXPECT_EQ(logs[0].args[0].value, 2u);
  EXPECT_EQ(*logs[0].args[1].text, "Could not register ServiceCodeCoveragePlugin as an RPCListener");
  void* listed[2] = {};
  EXPECT_EQ(ListServices(listed, 2), 1u);
  EXPECT_EQ(listed[0], service);
}

// Before Init every call returns -1, sets no result and reaches no kernel entry at all.
TEST_F(DispatchTest, CallsBeforeTheServiceExistsAreRefused) {
  EXPECT_EQ(Call("IsEnabled"), -1);
  EXPECT_FALSE(call_.has_booleanresult());
  EXPECT_TRUE(kernel_.Calls().empty());
}

TEST_F(DispatchTest, MethodTable) {
  ASSERT_EQ(plugin_->Init(), 0);
  struct Case {
    const char* method;
    enum { kNone, kBool, kString } result;
    bool expected_bool;
  };
  // Each row names the one result field the method must set; for example IsEnabled answers false
  // here, while ReinitMetaData answers true.
  const Case cases[] = {
      {"HasMetaDataSupport", Case::kBool, true}, {"InitializeMetaData", Case::kNone, false},
      {"IsEnabled", Case::kBool, false},         {"RefreshMetaData", Case::kNone, false},
      {"ClearCachedData", Case::kNone, false},   {"ReinitMetaData", Case::kBool, true},
      {"GetXMLData", Case::kString, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Every known method returns 0, even though each is handed two boolean parameters.
    EXPECT_EQ(Call(c.method, {Bool(true), Bool(false)}), 0);  // parameters are not looked at
    EXPECT_EQ(call_.has_booleanresult(), c.result == Case::kBool);
    EXPECT_EQ(call_.has_stringresult(), c.result == Case::kString);
    // Only the field named in the row may be set; no other result field is written.
    EXPECT_FALSE(call_.has_intresult() || call_.has_longresult() || call_.has_doubleresult() ||
                 call_.has_floatresult() || call_.has_bytesresult());
    if (c.result == Case::kBool) {
      EXPECT_EQ(call_.booleanresult(), c.expected_bool);
    }
  }
  // After the loop call_ still holds the last case, GetXMLData, so its XML string is checked here.
  EXPECT_THAT(call_.stringresult(), ::testing::StartsWith("<?xml version = \"1.0\"?><cpMetaDataInfo><program><name>demo"));
  EXPECT_EQ(call_.parameter_size(), 2);  // the call's own fields stay
}

// Enable answers with the coverage state after the attempted change, not the state that was asked
// for.
TEST_F(DispatchTest, EnableAnswersTheStateAfterTheChange) {
  ASSERT_EQ(plugin_->Init(), 0);
  ASSERT_EQ(Call("HasMetaDataSupport"), 0);
  EXPECT_EQ(Call("Enable", {Bool(true)}), 0);
  EXPECT_TRUE(call_.booleanresult());
  EXPECT_TRUE(model_.CoverageEnabled());

  // Switching off refused: the answer says coverage is still on.
  model_.SetEnableStatus(3);
  EXPECT_EQ(Call("Enable", {Bool(false)}), 0);
  EXPECT_TRUE(call_.booleanresult());
  // With status 0 the switch-off succeeds and the answer turns false.
  model_.SetEnableStatus(0);
  EXPECT_EQ(Call("Enable", {Bool(false)}), 0);
  EXPECT_FALSE(call_.booleanresult());
}

// Wrong parameter count, a non-boolean parameter, or a name that differs in any way (case,
// trailing blank, empty, unknown) returns -1, sets no result, makes no kernel call and leaves
// coverage off.
TEST_F(DispatchTest, MalformedCallsAreRefusedUntouched) {
  ASSERT_EQ(plugin_->Init(), 0);
  ASSERT_EQ(Call("HasMetaDataSupport"), 0);
  tarnRPC::Parameter int_only;
  int_only.set_intvalue(1);
  struct Case {
    const char* what;
    std::string method;
    std::vector<tarnRPC::Parameter> params;
  };
  const std::vector<Case> cases = {
      {"Enable, two parameters", "Enable", {Bool(true), Bool(true)}},
      {"Enable, none", "Enable", {}},
      {"Enable, intValue only", "Enable", {int_only}},
      {"lower case", "enable", {Bool(true)}},
      {"trailing blank", "Enable ", {Bool(true)}},
      {"empty name", "", {}},
      {"unknown", "Frobnicate", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing per case makes Calls() show only this case, not the kernel calls left by
    // HasMetaDataSupport or an earlier row.
    kernel_.ClearCalls();
    EXPECT_EQ(Call(c.method, c.params), -1);
    EXPECT_FALSE(call_.has_booleanresult());
    EXPECT_FALSE(call_.has_stringresult());
    EXPECT_TRUE(kernel_.Calls().empty()) << fake::Describe(kernel_.Calls());
    EXPECT_FALSE(model_.CoverageEnabled());
  }
}

}  // namespace
