// The RPC listener on a real front-end channel (a Unix socket in a temporary
// directory): registration, what it answers, what it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc_listener.h"
#include "tests/support/channel_session.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A listener whose handler answers `result` and sets a string result.
class ScriptedListener : public RPCMessageListener {
 public:
  // The name "test.listener" is what the stdout, stderr and log texts below expect.
  explicit ScriptedListener(DcResult result) : RPCMessageListener("test.listener"), result_(result) {}
  DcResult HandleInvokeMethod(tarnRPC::InvokeMethod& call) override {
    // The call count lets a test prove that a message never reached the handler.
    ++calls;
    // Only a zero result writes "done:<method>", so a reply carrying that string proves the
    // handler ran; nonzero answers leave the call untouched.
    if (result_ == 0) call.set_stringresult("done:" + call.methodname());
    return result_;
  }
  int calls = 0;

 private:
  DcResult result_;
};

// Each test gets a real front-end channel on a Unix socket in a fresh temporary directory and one
// connected client; the fake kernel is installed first so log calls are recorded.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_.Install();
    // mkdtemp rewrites the trailing XXXXXX of a writable array in place, so the template must be a
    // local array and not a string literal.
    char templ[] = "/tmp/sccp-rpc-XXXXXX";
    dir_ = mkdtemp(templ);
    TssServerOptions options;
    options.unix_path = dir_ + "/channel.sock";
    std::string error;
    channel_ = TssFrontendService::Create(options, error);
    ASSERT_NE(channel_, nullptr) << error;
    client_ = TssClient::ConnectUnix(options.unix_path, error);
    ASSERT_NE(client_, nullptr) << error;
  }
  void TearDown() override {
    client_.reset();
    channel_.reset();
    rmdir(dir_.c_str());
  }

  // Sends `command`, lets the host deliver it, and reads the reply (false
  // when none came).
  bool RoundTrip(const tdp::DebugCommand& command, tdp::DebugCommand& reply) {
    // A test that expects no reply waits at most 50 polls with a 200 ms reply timeout before
    // RoundTrip gives up and returns false.
    fake::RoundTripLimits limits;
    limits.max_polls = 50;
    limits.reply_timeout_ms = 200;
    return fake::RoundTrip(*channel_, *client_, command, reply, limits);
  }

  // The sender id "front end" lets the reply tests check that the envelope's routing fields come
  // back unchanged.
  static tdp::DebugCommand Call(const std::string& method, int64_t id) {
    tdp::DebugCommand command = fake::MakeCall(id, method);
    command.set_sender_id("front end");
    return command;
  }

  FakeKernel kernel_;
  std::string dir_;
  std::unique_ptr<TssFrontendService> channel_;
  std::unique_ptr<TssClient> client_;
};

// With no channel in the process Register returns -1 and prints nothing, so the only stdout line
// is the one from the destructor.
TEST(ListenerRegistration, WithoutAChannel) {
  FakeKernel kernel;
  kernel.Install();
  ASSERT_EQ(TssFrontendService::GetFrontendService(), nullptr);
  ::testing::internal::CaptureStdout();
  {
    ScriptedListener listener(0);
    EXPECT_EQ(listener.Register(), -1);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Destroying RPCMessageListener test.listener\n");
}

TEST_F(ListenerTest, RegisterAnnouncesItselfOnce) {
  ::testing::internal::CaptureStdout();
  auto listener = std::make_unique<ScriptedListener>(0);
  EXPECT_EQ(listener->Register(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, MatchesRegex("Created RPCMessageListener 0x[0-9a-f]+\n"));
  // find equal to rfind means "0x" occurs once, so the creation message was printed a single time.
  EXPECT_EQ(out.find("0x"), out.rfind("0x"));
  ::testing::internal::CaptureStdout();
  listener.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Destroying RPCMessageListener test.listener\n");
}

// A successful call is answered on the received envelope itself: type REPLY, reply_to and id both
// 41, sender kept, unknown fields at both levels kept, and the handler's result added.
TEST_F(ListenerTest, SuccessfulCallAnswersWithTheReceivedEnvelope) {
  ScriptedListener listener(0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(listener.Register(), 0);
  ::testing::internal::GetCapturedStdout();

  tdp::DebugCommand command = Call("GetXMLData", 41);
  // Unknown field 999 on the envelope and 77 inside the extension are added so the reply can show
  // that both survive.
  command.mutable_unknown_fields()->AddVarint(999, 5);
  command.MutableExtension(tarnRPC::rpc_invoke_ext)->mutable_unknown_fields()->AddVarint(77, 1);
  tdp::DebugCommand reply;
  ASSERT_TRUE(RoundTrip(command, reply));
  EXPECT_EQ(reply.message_type(), tdp::DebugCommand::REPLY);
  EXPECT_EQ(reply.reply_to(), 41);
  EXPECT_EQ(reply.id(), 41);
  EXPECT_EQ(reply.sender_id(), "front end");
  EXPECT_FALSE(reply.failed());
  ASSERT_EQ(reply.unknown_fields().field_count(), 1);
  EXPECT_EQ(reply.unknown_fields().field(0).number(), 999);
  const tarnRPC::InvokeMethod& call = reply.GetExtension(tarnRPC::rpc_invoke_ext);
  EXPECT_EQ(call.stringresult(), "done:GetXMLData");
  EXPECT_EQ(call.unknown_fields().field_count(), 1);
  // The listener is not verbose, so it writes no log entry.
  EXPECT_TRUE(kernel_.CallsTo(KernelEntry::LogMessage).empty());  // not verbose
}

TEST_F(ListenerTest, FailedCallGivesTheReasonAndCodeMinusOne) {
  ScriptedListener listener(-1);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(listener.Register(), 0);
  ::testing::internal::GetCapturedStdout();
  tdp::DebugCommand command = Call("Frobnicate", 7);
  tdp::DebugCommand reply;
  ASSERT_TRUE(RoundTrip(command, reply));
  EXPECT_TRUE(reply.failed());
  EXPECT_EQ(reply.kernel_result_code(), -1);
  EXPECT_EQ(reply.reply_to(), 7);
  // The reason embeds the result code and the request's call, printed with DebugString.
  EXPECT_EQ(reply.failure_reason(),
            "RPC Call has failed. DcResult: -1, RPC message: " +
                command.GetExtension(tarnRPC::rpc_invoke_ext).DebugString());
}

// A nonzero code other than -1 shows up only in the reason text; kernel_result_code is still -1.
TEST_F(ListenerTest, OtherFailureCodesAreNamedInTheTextOnly) {
  ScriptedListener listener(5);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(listener.Register(), 0);
  ::testing::internal::GetCapturedStdout();
  tdp::DebugCommand reply;
  ASSERT_TRUE(RoundTrip(Call("X", 1), reply));
  EXPECT_THAT(reply.failure_reason(), ::testing::StartsWith("RPC Call has failed. DcResult: 5, RPC message: "));
  EXPECT_EQ(reply.kernel_result_code(), -1);
}

// An envelope carrying a payload but no RPC extension never reaches the handler and gets no reply,
// only a stderr note quoting it in short form.
TEST_F(ListenerTest, EnvelopeWithoutACallIsLoggedAndNotAnswered) {
  ScriptedListener listener(0);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(listener.Register(), 0);
  ::testing::internal::GetCapturedStdout();
  tdp::DebugCommand command;
  command.set_id(3);
  command.mutable_open_session();
  ::testing::internal::CaptureStderr();
  tdp::DebugCommand reply;
  EXPECT_FALSE(RoundTrip(command, reply));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("No RPC extension set in message, RPCMessageListener test.listener ignoring message " +
                             command.ShortDebugString() + "\n"));
  EXPECT_EQ(listener.calls, 0);
}

TEST_F(ListenerTest, ChannelGoneDuringTheCallGetsNoReply) {
  // The handler's work ends the channel (the host shuts the front end down);
  // the listener must not touch it afterwards, whatever the handler answered.
  class ClosingListener : public RPCMessageListener {
   public:
    ClosingListener(DcResult result, std::unique_ptr<TssFrontendService>& channel)
        : RPCMessageListener("test.closing"), result_(result), channel_(channel) {}
    DcResult HandleInvokeMethod(tarnRPC::InvokeMethod&) override {
      channel_.reset();
      return result_;
    }

   private:
    DcResult result_;
    // This is a reference to the fixture's pointer, so the handler's reset destroys the channel
    // the listener registered with.
    std::unique_ptr<TssFrontendService>& channel_;
  };
  // Both a success and a failure answer are tried, since neither may lead to a reply.
  for (DcResult result : {DcResult(0), DcResult(-1)}) {
    SCOPED_TRACE(result);
    // The first iteration's handler destroyed the channel, so it is rebuilt on the same path
    // before the second.
    if (!channel_) {
      TssServerOptions options;
      options.unix_path = dir_ + "/channel.sock";
      std::string error;
      channel_ = TssFrontendService::Create(options, error);
      ASSERT_NE(channel_, nullptr) << error;
    }
    ::testing::internal::CaptureStdout();
    {
      ClosingListener listener(result, channel_);
      ASSERT_EQ(listener.Register(), 0);
      tdp::DebugCommand command = Call("GetXMLData", 5);
      // HandleServiceCommand is called directly because no channel survives to carry a reply to
      // the client.
      listener.HandleServiceCommand(TssCommandOrigin{}, command);
      EXPECT_EQ(channel_, nullptr);
      EXPECT_EQ(TssFrontendService::GetFrontendService(), nullptr);
      // An unset message_type shows that no reply fields were written into the envelope.
      EXPECT_FALSE(command.has_message_type());  // not answered
    }
    ::testing::internal::GetCapturedStdout();
  }
}

// In verbose mode each received call is logged with 1 as the first argument; the text shows the
// method name, and any parameters follow, each after a newline and tab.
TEST_F(ListenerTest, VerboseCallLog) {
  ScriptedListener listener(0);
  listener.SetVerbose(true);
  EXPECT_TRUE(listener.IsVerbose());
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(listener.Register(), 0);
  ::testing::internal::GetCapturedStdout();

  tdp::DebugCommand reply;
  ASSERT_TRUE(RoundTrip(Call("IsEnabled", 1), reply));
  tdp::DebugCommand with_params = Call("Enable", 2);
  tarnRPC::Parameter* p = with_params.MutableExtension(tarnRPC::rpc_invoke_ext)->add_parameter();
  p->set_booleanvalue(true);
  ASSERT_TRUE(RoundTrip(with_params, reply));

  auto logs = kernel_.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].args[0].value, 1u);
  // A call without parameters is logged with empty parentheses.
  EXPECT_EQ(*logs[0].args[1].text, "RPCMessageListener test.listener has received an RPC message: \nIsEnabled()");
  EXPECT_EQ(*logs[1].args[1].text, "RPCMessageListener test.listener has received an RPC message: \nEnable(\n\t" +
                                        p->DebugString() + ")");
}

}  // namespace
