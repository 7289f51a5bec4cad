// What one peer may cost the host: replies it leaves unread, the size and
// parsed memory of one frame, the number of connections, incomplete frames
// (their total and how long they may sit), its share of one Poll, and the
// replies still queued when the channel closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using Clock = std::chrono::steady_clock;
using tarnRPC::rpc_invoke_ext;
using tdp::DebugCommand;

class ServicesLimits : public testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Over, ServicesLimits, testing::Values(Transport::kUnix, Transport::kTcp), TransportName);

// Replies of `size` bytes of result to every call.
FunctionListener::Handler ReplyWithResultOf(size_t size) {
  return [size](const TssCommandOrigin&, DebugCommand& command) {
    command.MutableExtension(rpc_invoke_ext)->set_stringresult(std::string(size, 'r'));
    TssFrontendService::GetFrontendService()->CommandChannel().SendReply(command);
  };
}

TEST_P(ServicesLimits, APeerThatDoesNotReadItsRepliesIsNotReadUntilItDoes) {
  constexpr size_t kBudget = 256u << 10;
  constexpr size_t kReply = 64u << 10;
  constexpr int kCalls = 2000;
  Harness harness(GetParam(), [](TssServerOptions& options) { options.max_queued_reply_bytes = kBudget; });
  FunctionListener listener("replying", ReplyWithResultOf(kReply));
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> silent = harness.Connect();
  std::unique_ptr<TssClient> other = harness.Connect();

  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += Frame(MakeCall(id, "IsEnabled"));
  ASSERT_TRUE(silent->SendRaw(calls));
  harness.PollFor(500);
  // Replies beyond the budget are not produced: the budget, one reply that
  // crossed it, and what the socket buffers took.
  EXPECT_LE(harness.service().Stats().queued_reply_bytes, kBudget + kReply + 1024);
  EXPECT_LT(listener.calls, kCalls / 4);

  // Another front end is served at once.
  const int before = listener.calls;
  ASSERT_TRUE(other->Send(MakeCall(99999, "IsEnabled")));
  ASSERT_TRUE(harness.PollUntil([&] { return listener.calls > before; }, 1000));
  DebugCommand reply;
  ASSERT_TRUE(harness.PollUntil([&] { return other->Receive(reply, 0); }, 1000));
  EXPECT_EQ(reply.reply_to(), 99999);

  // Once the silent peer reads, it gets every reply, in order.
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    DebugCommand answer;
    for (int id = 1; id <= kCalls; ++id) {
      if (!silent->Receive(answer, 10000)) return;
      if (answer.reply_to() != id) in_order = false;
      ++received;
    }
  });
  harness.PollUntil([&] { return received.load() == kCalls; }, 60000);
  reader.join();
  EXPECT_EQ(received.load(), kCalls);
  EXPECT_TRUE(in_order.load());
}

TEST_P(ServicesLimits, ConnectionsBeyondTheLimitAreRefusedWithOneLine) {
  LogCapture log;
  Harness harness(GetParam(), [](TssServerOptions& options) { options.max_connections = 3; });
  FunctionListener listener("replying", ReplyToAll());
  harness.service().AddServiceCommandListener(&listener);
  std::vector<std::unique_ptr<TssClient>> admitted;
  for (int i = 0; i < 3; ++i) admitted.push_back(harness.Connect());
  std::vector<std::unique_ptr<TssClient>> extra;
  for (int i = 0; i < 2; ++i) extra.push_back(harness.ConnectOnly());
  harness.PollFor(200);
  EXPECT_EQ(harness.service().ConnectionCount(), 3u);
  for (auto& client : extra) EXPECT_TRUE(client->WaitClosed(2000));
  size_t limit_lines = 0;
  for (const std::string& line : log.lines()) limit_lines += line.find("connection limit of 3") != std::string::npos;
  EXPECT_EQ(limit_lines, 1u) << log.All();

  // The admitted ones keep working; a place that frees is taken again.
  DebugCommand reply;
  ASSERT_TRUE(admitted[2]->Send(MakeCall(7, "IsEnabled")));
  ASSERT_TRUE(harness.PollDelivered(1));
  ASSERT_TRUE(admitted[2]->Receive(reply, 2000));
  admitted[0]->Close();
  ASSERT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 2; }));
  std::unique_ptr<TssClient> later = harness.Connect();
  EXPECT_EQ(harness.service().ConnectionCount(), 3u);
  EXPECT_NE(log.Find({"2 connections were refused"}), "") << log.All();
}

TEST_P(ServicesLimits, AnIncompleteFrameThatGetsNoMoreBytesIsClosedAnIdlePeerIsNot) {
  LogCapture log;
  Harness harness(GetParam(), [](TssServerOptions& options) { options.partial_frame_timeout_ms = 200; });
  FunctionListener listener("replying", ReplyToAll());
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> stuck = harness.Connect();
  std::unique_ptr<TssClient> idle = harness.Connect();
  std::unique_ptr<TssClient> working = harness.Connect();

  const std::string frame = Frame(MakeCall(5, "IsEnabled"));
  ASSERT_TRUE(stuck->SendRaw(frame.substr(0, 1)));
  const auto started = Clock::now();
  ASSERT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 2; }, 3000));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_TRUE(stuck->WaitClosed(1000));
  EXPECT_NE(log.Find({"incomplete frame (1 bytes)", "200 ms"}), "") << log.All();

  // The idle peer and a peer that sends whole frames slowly stay.
  for (size_t i = 0; i < frame.size(); ++i) {
    ASSERT_TRUE(working->SendRaw(frame.substr(i, 1)));
    harness.PollFor(50);
  }
  DebugCommand reply;
  ASSERT_TRUE(harness.PollUntil([&] { return working->Receive(reply, 0); }));
  EXPECT_EQ(reply.reply_to(), 5);
  harness.PollFor(300);
  EXPECT_EQ(harness.service().ConnectionCount(), 2u);
  EXPECT_FALSE(idle->WaitClosed(0));
}

TEST_P(ServicesLimits, AFrameOfManyFaultsGetsAnAnswerOfBoundedSize) {
  LogCapture log;
  Harness harness(GetParam());
  std::unique_ptr<TssClient> client = harness.Connect();
  DebugCommand command = MakeCall(61, "IsEnabled");
  // Each location lacks its required address.
  for (int i = 0; i < 20000; ++i) command.mutable_get_locations()->add_locations();
  ASSERT_TRUE(client->Send(command));
  DebugCommand reply;
  ASSERT_TRUE(harness.PollUntil([&] { return client->Receive(reply, 0); }));
  EXPECT_TRUE(reply.failed());
  EXPECT_EQ(reply.reply_to(), 61);
  EXPECT_LT(reply.failure_reason().size(), 2048u);
  EXPECT_NE(reply.failure_reason().find("get_locations.locations[0].address"), std::string::npos)
      << reply.failure_reason().substr(0, 300);
  EXPECT_NE(reply.failure_reason().find("and more"), std::string::npos);
  const std::string line = log.Find({"id 61", "lacks required fields"});
  ASSERT_NE(line, "") << log.All().substr(0, 2000);
  EXPECT_LT(line.size(), 2200u);
  EXPECT_EQ(harness.service().ConnectionCount(), 1u);
}

TEST_P(ServicesLimits, AFrameThatWouldTakeTooMuchMemoryParsedIsRefusedBeforeParsing) {
  constexpr size_t kBudget = 1u << 20;
  struct Case {
    const char* name;
    std::function<void(DebugCommand&)> fill;
    bool refused;
  };
  const std::vector<Case> cases = {
      // Two bytes on the wire, an object and a slot in memory each.
      {"many empty entries",
       [](DebugCommand& c) {
         for (int i = 0; i < 150000; ++i) c.mutable_get_locations()->add_locations()->set_address(0);
       },
       true},
      {"many unknown fields",
       [](DebugCommand& c) {
         for (int i = 0; i < 150000; ++i) c.mutable_unknown_fields()->AddVarint(900, 1);
       },
       true},
      {"one string of more bytes", [](DebugCommand& c) {
         c.MutableExtension(rpc_invoke_ext)->add_parameter()->set_stringvalue(std::string(600u << 10, 's'));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness harness(GetParam(), [](TssServerOptions& options) { options.max_frame_memory_bytes = kBudget; });
    FunctionListener listener("replying", ReplyToAll());
    harness.service().AddServiceCommandListener(&listener);
    std::unique_ptr<TssClient> client = harness.Connect();
    DebugCommand command = MakeCall(62, "IsEnabled");
    c.fill(command);
    // The oracle: what the envelope takes once parsed.
    DebugCommand parsed;
    ASSERT_TRUE(parsed.ParseFromString(command.SerializeAsString()));
    EXPECT_EQ(parsed.SpaceUsedLong() > kBudget, c.refused) << parsed.SpaceUsedLong();
    // Sent while the channel reads: the frame is larger than a socket buffer.
    std::thread sender([&] { client->Send(command); });
    if (c.refused) {
      EXPECT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 0; }));
      EXPECT_EQ(listener.calls, 0);
      EXPECT_NE(log.Find({"would take more than 1048576 bytes"}), "") << log.All();
    } else {
      EXPECT_TRUE(harness.PollDelivered(1));
      DebugCommand reply;
      EXPECT_TRUE(harness.PollUntil([&] { return client->Receive(reply, 0); }));
      EXPECT_EQ(reply.reply_to(), 62);
    }
    sender.join();
  }
}

// A Unix or TCP socket of the test's own, non-blocking, with no token sent
// yet (it is sent by the caller for TCP).
int RawSocket(Harness& harness, Transport transport) {
  int fd = -1;
  if (transport == Transport::kUnix) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, harness.service().UnixPath().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(harness.service().Port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

TEST_P(ServicesLimits, IncompleteFramesOfAllConnectionsTogetherStayWithinTheBudget) {
  constexpr size_t kBudget = 256u << 10;
  constexpr size_t kHogs = 4;
  Harness harness(GetParam(), [](TssServerOptions& options) {
    options.max_buffered_input_bytes = kBudget;
    options.max_frame_bytes = 1u << 20;
    options.partial_frame_timeout_ms = 1500;
  });
  FunctionListener listener("replying", ReplyToAll());
  harness.service().AddServiceCommandListener(&listener);

  // Each hog announces a frame of 1 MiB and sends 600 KiB of it, as fast as
  // the channel takes it.
  std::string token;
  if (GetParam() == Transport::kTcp) std::ifstream(harness.service().TokenPath()) >> token;
  std::vector<int> hogs;
  std::vector<std::string> pending;
  for (size_t i = 0; i < kHogs; ++i) {
    hogs.push_back(RawSocket(harness, GetParam()));
    pending.push_back(token + Varint(1u << 20) + std::string(600u << 10, '\x08'));
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(800);
  while (Clock::now() < deadline) {
    for (size_t i = 0; i < kHogs; ++i) {
      const ssize_t sent = ::send(hogs[i], pending[i].data(), pending[i].size(), MSG_NOSIGNAL);
      if (sent > 0) pending[i].erase(0, static_cast<size_t>(sent));
    }
    harness.service().Poll(5);
  }
  const TssChannelStats stats = harness.service().Stats();
  EXPECT_EQ(stats.connections, kHogs);
  // The budget, crossed by at most one read of 64 KiB per connection.
  EXPECT_LE(stats.buffered_input_bytes, kBudget + (kHogs + 1) * (64u << 10));

  // A front end with a small call is still served.
  std::unique_ptr<TssClient> caller = harness.Connect();
  ASSERT_TRUE(caller->Send(MakeCall(3, "IsEnabled")));
  DebugCommand reply;
  ASSERT_TRUE(harness.PollUntil([&] { return caller->Receive(reply, 0); }, 2000));
  EXPECT_EQ(reply.reply_to(), 3);

  // Held back, the hogs' partial frames age like any other and are dropped.
  EXPECT_TRUE(harness.PollUntil([&] { return harness.service().ConnectionCount() == 1; }, 3000));
  EXPECT_EQ(harness.service().Stats().buffered_input_bytes, 0u);
  for (int fd : hogs) ::close(fd);
}

TEST_P(ServicesLimits, OneConnectionsBurstGetsItsTurnLikeTheOthers) {
  Harness harness(GetParam(), [](TssServerOptions& options) { options.frames_per_poll = 16; });
  std::vector<uint64_t> origins;  // the connection of each delivery, in order
  std::vector<int64_t> ids;
  FunctionListener listener("recording", [&](const TssCommandOrigin& origin, DebugCommand& command) {
    origins.push_back(origin.connection);
    ids.push_back(command.id());
  });
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> burst = harness.Connect();
  std::unique_ptr<TssClient> single = harness.Connect();

  constexpr int kBurst = 20000;
  std::string calls;
  for (int id = 1; id <= kBurst; ++id) calls += Frame(MakeCall(id, "IsEnabled"));
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = burst->SendRaw(calls); });
  // The burst fills the socket first; then the single call is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(single->Send(MakeCall(-1, "IsEnabled")));
  ASSERT_TRUE(harness.PollDelivered(kBurst + 1, 60000));
  sender.join();
  EXPECT_TRUE(sent.load());

  size_t burst_before_single = 0;
  while (burst_before_single < ids.size() && ids[burst_before_single] != -1) ++burst_before_single;
  // One Poll's share of the burst, at most two when the round started with
  // the burst's connection.
  EXPECT_LE(burst_before_single, 32u);
  // The burst itself arrives whole and in order.
  int64_t expected = 1;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == -1) continue;
    ASSERT_EQ(ids[i], expected) << "delivery " << i;
    ++expected;
  }
}

TEST_P(ServicesLimits, ClosingTheChannelSendsQueuedRepliesToAPeerThatReadsLate) {
  constexpr int kCalls = 300;
  LogCapture log;
  Harness harness(GetParam(), [](TssServerOptions& options) { options.max_queued_reply_bytes = 64u << 20; });
  FunctionListener listener("replying", ReplyWithResultOf(32u << 10));
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> slow = harness.Connect();
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += Frame(MakeCall(id, "IsEnabled"));
  ASSERT_TRUE(slow->SendRaw(calls));
  ASSERT_TRUE(harness.PollDelivered(kCalls));
  ASSERT_GT(harness.service().Stats().queued_reply_bytes, 1u << 20);

  std::atomic<int> received{0};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DebugCommand reply;
    while (slow->Receive(reply, 3000)) ++received;
  });
  harness.Destroy();
  reader.join();
  EXPECT_EQ(received.load(), kCalls);
  EXPECT_EQ(log.Find({"dropped"}), "") << log.All();
}

TEST_P(ServicesLimits, ClosingTheChannelWaitsBoundedForAPeerThatNeverReadsAndSaysWhatIsDropped) {
  constexpr int kCalls = 300;
  LogCapture log;
  Harness harness(GetParam(), [](TssServerOptions& options) {
    options.max_queued_reply_bytes = 64u << 20;
    options.shutdown_flush_ms = 300;
  });
  FunctionListener listener("replying", ReplyWithResultOf(32u << 10));
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> silent = harness.Connect();
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += Frame(MakeCall(id, "IsEnabled"));
  ASSERT_TRUE(silent->SendRaw(calls));
  ASSERT_TRUE(harness.PollDelivered(kCalls));

  const auto started = Clock::now();
  harness.Destroy();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(2));
  const std::string line = log.Find({"connection 1", "bytes of replies unsent", "replies not sent whole", "dropped"});
  ASSERT_NE(line, "") << log.All();
  // What the line counts is what the peer did not get.
  int received = 0;
  DebugCommand reply;
  while (silent->Receive(reply, 500)) ++received;
  EXPECT_LT(received, kCalls);
  EXPECT_NE(line.find("(" + std::to_string(kCalls - received) + " replies"), std::string::npos)
      << line << "; received " << received;
}

}  // namespace
}  // namespace services_test
