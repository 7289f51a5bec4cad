// Bad input from one front end: each case gets its clear answer (a closed
// connection with a diagnostic naming it, or a failed reply on a connection
// that stays usable), and another front end, with half a frame in flight
// meanwhile, keeps working.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using tarnRPC::rpc_invoke_ext;
using tdp::DebugCommand;

constexpr uint32_t kLimit = 1024;

enum class Outcome {
  kClosed,       // the channel closes the connection
  kFailedReply,  // a failed reply; the connection stays
  kPeerGone,     // the front end left; its connection is dropped
};

struct BadInput {
  const char* name;
  // What the bad front end does. `close_during_delivery` makes the listener
  // close that client while it handles the next envelope, before replying.
  std::function<void(TssClient& client, bool& close_during_delivery)> act;
  Outcome outcome;
  // Parts of the diagnostic besides the connection's name.
  std::vector<std::string> log_parts;
  // For kFailedReply: what the failure reason must name.
  std::string missing = "";
};
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

DebugCommand CallWithoutMethodName(int64_t id) {
  DebugCommand command = MakeCall(id, "x");
  command.MutableExtension(rpc_invoke_ext)->clear_methodname();
  command.MutableExtension(rpc_invoke_ext)->add_parameter()->set_intvalue(3);
  return command;
}

const BadInput kBadInputs[] = {
    {"FrameAboveTheLimit", [](TssClient& c, bool&) { c.SendRaw(Varint(kLimit + 1)); }, Outcome::kClosed,
     {"frame size 1025", "limit of 1024"}},
    {"SizeOfAllOnes", [](TssClient& c, bool&) { c.SendRaw(Varint(UINT64_MAX)); }, Outcome::kClosed,
     {"frame size 18446744073709551615", "limit"}},
    {"SizePrefixOfElevenBytes", [](TssClient& c, bool&) { c.SendRaw(std::string(11, '\xff')); },
     Outcome::kClosed, {"malformed frame size"}},
    {"SizePrefixBeyond64Bits",
     [](TssClient& c, bool&) { c.SendRaw(std::string(9, '\xff') + "\x02"); }, Outcome::kClosed,
     {"malformed frame size"}},
    {"BytesThatAreNoEnvelope", [](TssClient& c, bool&) { c.SendRaw(Varint(3) + "\xff\xff\xff"); },
     Outcome::kClosed, {"frame of 3 bytes", "not a debug command envelope"}},
    {"FieldLongerThanItsFrame",
     // sender_id announces 5 bytes, the frame holds 1.
     [](TssClient& c, bool&) { c.SendRaw(Varint(3) + "\x4a\x05" "a"); }, Outcome::kClosed,
     {"not a debug command envelope"}},
    {"RpcCallWithoutMethodName", [](TssClient& c, bool&) { c.Send(CallWithoutMethodName(77)); },
     Outcome::kFailedReply, {"id 77", "methodName"}, "(tarnRPC.rpc_invoke_ext).methodName"},
    {"PayloadWithoutItsRequiredField",
     [](TssClient& c, bool&) {
       DebugCommand command = MakeCall(78, "x");
       command.mutable_log_output()->set_message("text only");
       c.Send(command);
     },
     Outcome::kFailedReply, {"id 78", "log_output.level"}, "log_output.level"},
    {"DisconnectInsideAFrame",
     [](TssClient& c, bool&) {
       c.SendRaw(Varint(50) + std::string(10, '\x08'));
       c.Close();
     },
     Outcome::kPeerGone, {"10 of 50 bytes", "cut"}},
    {"DisconnectInsideTheSizePrefix",
     [](TssClient& c, bool&) {
       c.SendRaw("\x80");
       c.Close();
     },
     Outcome::kPeerGone, {"size prefix", "cut"}},
    {"DisconnectRightAfterARequest",
     [](TssClient& c, bool&) {
       c.Send(MakeCall(79, "IsEnabled"));
       c.Close();
     },
     Outcome::kPeerGone, {}},
    {"DisconnectWhileTheRequestIsHandled",
     [](TssClient& c, bool& close_during_delivery) {
       close_during_delivery = true;
       c.Send(MakeCall(80, "IsEnabled"));
     },
     Outcome::kPeerGone, {}},
};

class ServicesBadInput : public testing::TestWithParam<std::tuple<Transport, BadInput>> {};

TEST_P(ServicesBadInput, OnlyTheOffendingConnectionIsAffected) {
  const auto& [transport, input] = GetParam();
  LogCapture log;
  Harness harness(transport, kLimit);

  TssClient* bad_client = nullptr;
  bool close_during_delivery = false;
  std::vector<int64_t> handled;
  uint64_t bad_connection = 0;
  FunctionListener listener("replying", [&](const TssCommandOrigin& origin, DebugCommand& command) {
    handled.push_back(command.id());
    if (command.id() == 100) bad_connection = origin.connection;
    if (close_during_delivery && bad_client != nullptr) bad_client->Close();
    TssFrontendService::GetFrontendService()->CommandChannel().SendReply(command);
  });
  harness.service().AddServiceCommandListener(&listener);

  std::unique_ptr<TssClient> bystander = harness.Connect();
  std::unique_ptr<TssClient> bad = harness.Connect();
  bad_client = bad.get();
  // The bad front end first works normally, which names its connection.
  DebugCommand reply;
  ASSERT_TRUE(bad->Send(MakeCall(100, "IsEnabled")));
  ASSERT_TRUE(harness.PollDelivered(1));
  ASSERT_TRUE(bad->Receive(reply, 2000));
  ASSERT_NE(bad_connection, 0u);
  const std::string connection_name = "connection " + std::to_string(bad_connection);

  // The bystander's next request is half sent while the bad input arrives.
  const std::string bystander_frame = Frame(MakeCall(200, "GetXMLData", "bystander"));
  ASSERT_TRUE(bystander->SendRaw(bystander_frame.substr(0, 5)));
  harness.PollFor(20);

  handled.clear();
  input.act(*bad, close_during_delivery);
  switch (input.outcome) {
    case Outcome::kClosed:
      ASSERT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 1; }));
      EXPECT_TRUE(bad->WaitClosed(2000));
      EXPECT_TRUE(handled.empty());
      break;
    case Outcome::kFailedReply: {
      ASSERT_TRUE(harness.PollUntil([&] { return bad->Receive(reply, 0); }));
      EXPECT_TRUE(handled.empty());  // answered by the channel, not delivered
      EXPECT_EQ(reply.message_type(), DebugCommand::REPLY);
      EXPECT_EQ(reply.reply_to(), reply.id());
      EXPECT_NE(reply.id(), 0);
      EXPECT_TRUE(reply.failed());
      EXPECT_NE(reply.failure_reason().find(input.missing), std::string::npos) << reply.failure_reason();
      EXPECT_EQ(reply.kernel_result_code(), -1);
      // The connection still serves.
      ASSERT_TRUE(bad->Send(MakeCall(101, "IsEnabled")));
      ASSERT_TRUE(harness.PollDelivered(1));
      ASSERT_TRUE(bad->Receive(reply, 2000));
      EXPECT_EQ(reply.reply_to(), 101);
      EXPECT_FALSE(reply.failed());
      EXPECT_EQ(harness.service().ConnectionCount(), 2u);
      break;
    }
    case Outcome::kPeerGone:
      ASSERT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 1; }));
      break;
  }
  if (!input.log_parts.empty()) {
    std::vector<std::string> parts = input.log_parts;
    parts.push_back(connection_name);
    EXPECT_NE(log.Find(parts), "") << log.All();
  }

  // The bystander finishes its frame and gets its answer.
  handled.clear();
  ASSERT_TRUE(bystander->SendRaw(bystander_frame.substr(5)));
  ASSERT_TRUE(harness.PollUntil([&] { return !handled.empty(); }));
  EXPECT_EQ(handled, std::vector<int64_t>{200});
  ASSERT_TRUE(bystander->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 200);
  EXPECT_EQ(reply.sender_id(), "bystander");
}

INSTANTIATE_TEST_SUITE_P(Over, ServicesBadInput,
                         testing::Combine(testing::Values(Transport::kUnix, Transport::kTcp),
                                          testing::ValuesIn(kBadInputs)),
                         [](const testing::TestParamInfo<ServicesBadInput::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Transport::kUnix ? "Unix" : "Tcp") +
                                  "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace services_test
