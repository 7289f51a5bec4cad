// Envelopes through the channel over a Unix socket and over loopback TCP:
// what a reply carries, which connection it goes to, how frames are cut out
// of the byte stream, and that a large reply does not hold up the host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using google::protobuf::util::MessageDifferencer;
using tarnRPC::rpc_invoke_ext;
using tdp::DebugCommand;

// Equal as messages, unknown fields included; the difference on failure.
testing::AssertionResult SameEnvelope(const DebugCommand& expected, const DebugCommand& actual) {
  MessageDifferencer differencer;
  std::string differences;
  differencer.ReportDifferencesToString(&differences);
  if (differencer.Compare(expected, actual)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << differences;
}

// A request carrying every kind of content a reply must bring back: routing
// fields, a payload, the RPC call with parameters, and fields this side does
// not know (one below, one inside the extension range).
DebugCommand RichRequest() {
  DebugCommand request = MakeCall(41, "GetXMLData", "frontend-7");
  request.set_receiver_id("com.kelp.provider.codecoverage");
  request.set_pending_update(true);
  request.mutable_self_test_message()->set_cmd(tdp::WAIT);
  request.mutable_self_test_message()->set_payload(std::string("\0\xff\n", 3));
  tarnRPC::InvokeMethod* call = request.MutableExtension(rpc_invoke_ext);
  call->add_parameter()->set_intvalue(-3);
  call->add_parameter()->set_stringvalue("two words");
  request.mutable_unknown_fields()->AddVarint(900, 7);
  request.mutable_unknown_fields()->AddLengthDelimited(5000, "later payload");
  return request;
}

class ServicesChannel : public testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Over, ServicesChannel, testing::Values(Transport::kUnix, Transport::kTcp),
                         TransportName);

TEST_P(ServicesChannel, ReplyBringsTheRequestBackWithTheReplyFields) {
  struct Case {
    const char* name;
    bool failed;
    std::string reason;
    int code;
  };
  const std::vector<Case> cases = {
      {"success", false, "", 0},
      {"failure with a multi-line reason",
       true,
       "RPC Call has failed. DcResult: -1, RPC message: methodName: \"GetXMLData\"\nparameter {\n}\n",
       -1},
      {"failure with an empty reason and a kernel code", true, "", 1234},
  };
  Harness harness(GetParam());
  std::unique_ptr<TssClient> client = harness.Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionListener listener("answering", [&c](const TssCommandOrigin&, DebugCommand& command) {
      command.MutableExtension(rpc_invoke_ext)->set_stringresult("<coverage/>");
      TssCommandChannel& channel = TssFrontendService::GetFrontendService()->CommandChannel();
      if (c.failed) {
        channel.SendFailureReply(command, c.reason, c.code);
      } else {
        channel.SendReply(command);
      }
    });
    harness.service().AddServiceCommandListener(&listener);

    const DebugCommand request = RichRequest();
    ASSERT_TRUE(client->Send(request));
    ASSERT_TRUE(harness.PollDelivered(1));
    ASSERT_EQ(listener.calls, 1);
    // The listener saw the request as it was sent, extension resolved.
    EXPECT_TRUE(SameEnvelope(request, listener.received[0]));
    EXPECT_EQ(listener.received[0].unknown_fields().field_count(), 2);

    DebugCommand reply;
    ASSERT_TRUE(client->Receive(reply, 2000));
    DebugCommand expected = request;
    expected.set_message_type(DebugCommand::REPLY);
    expected.set_reply_to(41);
    expected.MutableExtension(rpc_invoke_ext)->set_stringresult("<coverage/>");
    if (c.failed) {
      expected.set_failed(true);
      expected.set_failure_reason(c.reason);
      expected.set_kernel_result_code(c.code);
    }
    EXPECT_TRUE(SameEnvelope(expected, reply));
    EXPECT_EQ(reply.has_failure_reason(), c.failed);
    EXPECT_EQ(reply.unknown_fields().field_count(), 2);
    harness.service().RemoveServiceCommandListener(&listener);
  }
}

TEST_P(ServicesChannel, EachReplyGoesToTheConnectionItsRequestCameFrom) {
  Harness harness(GetParam());
  std::map<int64_t, uint64_t> origin_of;  // envelope id -> connection
  FunctionListener listener("replying", [&](const TssCommandOrigin& origin, DebugCommand& command) {
    origin_of[command.id()] = origin.connection;
    TssFrontendService::GetFrontendService()->CommandChannel().SendReply(command);
  });
  harness.service().AddServiceCommandListener(&listener);
  std::vector<std::unique_ptr<TssClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(harness.Connect());

  // Interleaved requests, all in flight before the channel reads any.
  const std::vector<std::pair<int, int64_t>> sends = {{0, 1}, {1, 2}, {2, 3}, {0, 4}, {2, 5}, {1, 6}, {0, 7}};
  for (const auto& [client, id] : sends) {
    ASSERT_TRUE(clients[client]->Send(MakeCall(id, "IsEnabled", "client-" + std::to_string(client))));
  }
  ASSERT_TRUE(harness.PollDelivered(static_cast<int>(sends.size())));

  for (int client = 0; client < 3; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    std::vector<int64_t> expected_ids;
    for (const auto& [sender, id] : sends) {
      if (sender == client) expected_ids.push_back(id);
    }
    for (int64_t id : expected_ids) {
      DebugCommand reply;
      ASSERT_TRUE(clients[client]->Receive(reply, 2000));
      EXPECT_EQ(reply.reply_to(), id);
      EXPECT_EQ(reply.sender_id(), "client-" + std::to_string(client));
      EXPECT_EQ(origin_of[id], origin_of[expected_ids[0]]);  // one origin per client
    }
    DebugCommand extra;
    EXPECT_FALSE(clients[client]->Receive(extra, 50)) << extra.ShortDebugString();
  }
  EXPECT_NE(origin_of[1], origin_of[2]);
  EXPECT_NE(origin_of[2], origin_of[3]);
  EXPECT_NE(origin_of[1], origin_of[3]);
}

// How the bytes of two frames are cut into writes.
struct Split {
  const char* name;
  // Write boundaries (offsets into the two frames' bytes); a negative value
  // means "every byte on its own".
  std::vector<int> cuts;
};
void PrintTo(const Split& split, std::ostream* out) { *out << split.name; }

class ServicesFraming : public testing::TestWithParam<std::tuple<Transport, Split>> {};

// The first frame's body is above 127 bytes, so its size prefix takes two
// bytes and a cut at offset 1 falls inside it.
TEST_P(ServicesFraming, FramesAreDeliveredWholeAndInOrderHoweverTheBytesArrive) {
  const auto& [transport, split] = GetParam();
  Harness harness(transport);
  FunctionListener listener("replying", ReplyToAll());
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> client = harness.Connect();

  DebugCommand first = MakeCall(10, "GetXMLData");
  first.MutableExtension(rpc_invoke_ext)->add_parameter()->set_stringvalue(std::string(300, 'x'));
  const DebugCommand second = MakeCall(11, "IsEnabled");
  const std::string first_frame = Frame(first);
  ASSERT_GT(first_frame.size(), 130u);
  ASSERT_NE(static_cast<uint8_t>(first_frame[0]) & 0x80, 0);
  const std::string bytes = first_frame + Frame(second);

  std::vector<int> cuts = split.cuts;
  if (!cuts.empty() && cuts[0] < 0) {
    cuts.clear();
    for (size_t i = 1; i < bytes.size(); ++i) cuts.push_back(static_cast<int>(i));
  }
  cuts.push_back(static_cast<int>(bytes.size()));
  size_t start = 0;
  for (int cut : cuts) {
    ASSERT_TRUE(client->SendRaw(bytes.substr(start, cut - start)));
    start = cut;
    harness.service().Poll(0);
    // Never a delivery before the frame's last byte was sent.
    const int complete = (start >= first_frame.size()) + (start >= bytes.size());
    ASSERT_LE(listener.calls, complete) << "after " << start << " bytes";
  }
  ASSERT_TRUE(harness.PollUntil([&] { return listener.calls == 2; }));
  EXPECT_TRUE(SameEnvelope(first, listener.received[0]));
  EXPECT_TRUE(SameEnvelope(second, listener.received[1]));

  DebugCommand reply;
  ASSERT_TRUE(client->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 10);
  EXPECT_EQ(reply.GetExtension(rpc_invoke_ext).parameter(0).stringvalue().size(), 300u);
  ASSERT_TRUE(client->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 11);
  EXPECT_EQ(harness.service().ConnectionCount(), 1u);
}

const Split kSplits[] = {
    {"TwoFramesInOneWrite", {}},
    {"ByteByByte", {-1}},
    {"InsideTheSizePrefix", {1}},
    {"AfterThePrefixThenMidBodyThenAcrossFrames", {2, 100, 310}},
};

INSTANTIATE_TEST_SUITE_P(Over, ServicesFraming,
                         testing::Combine(testing::Values(Transport::kUnix, Transport::kTcp),
                                          testing::ValuesIn(kSplits)),
                         [](const testing::TestParamInfo<ServicesFraming::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Transport::kUnix ? "Unix" : "Tcp") +
                                  "_" + std::get<1>(info.param).name;
                         });

// A reply far larger than the socket buffers is queued: the listener's
// SendReply returns while the front end is not reading, other connections
// are served meanwhile, and the reply arrives whole once it reads.
TEST_P(ServicesChannel, LargeReplyIsQueuedWithoutHoldingUpTheHost) {
  Harness harness(GetParam());
  const std::string big(8u << 20, 'c');
  FunctionListener listener("replying", [&](const TssCommandOrigin&, DebugCommand& command) {
    if (command.GetExtension(rpc_invoke_ext).methodname() == "GetXMLData")
      command.MutableExtension(rpc_invoke_ext)->set_stringresult(big);
    TssFrontendService::GetFrontendService()->CommandChannel().SendReply(command);
  });
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> slow = harness.Connect();
  std::unique_ptr<TssClient> other = harness.Connect();

  ASSERT_TRUE(slow->Send(MakeCall(1, "GetXMLData")));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.PollDelivered(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  ASSERT_TRUE(other->Send(MakeCall(2, "IsEnabled")));
  ASSERT_TRUE(harness.PollDelivered(1));
  DebugCommand reply;
  ASSERT_TRUE(other->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 2);

  std::atomic<bool> received{false};
  std::atomic<bool> reader_done{false};
  DebugCommand big_reply;
  std::thread reader([&] {
    received = slow->Receive(big_reply, 10000);
    reader_done = true;
  });
  // The channel sends the rest as the socket drains.
  harness.PollUntil([&] { return reader_done.load(); }, 12000);
  reader.join();
  ASSERT_TRUE(received.load());
  EXPECT_EQ(big_reply.reply_to(), 1);
  EXPECT_EQ(big_reply.GetExtension(rpc_invoke_ext).stringresult().size(), big.size());
}

}  // namespace
}  // namespace services_test
