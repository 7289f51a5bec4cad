// What a host needs beyond answering requests: envelopes of its own pushed to
// one connection (target events), whether that connection is still open, and
// its own descriptors ending Poll's wait.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using Clock = std::chrono::steady_clock;

tdp::DebugCommand Event(int64_t id, bool running) {
  tdp::DebugCommand event;
  event.set_message_type(tdp::DebugCommand::TARGET_IS_RUNNING);
  event.set_id(id);
  event.mutable_target_is_running()->set_is_running(running);
  return event;
}

class HostEventsTest : public ::testing::TestWithParam<Transport> {};

// Events go to the connection named, and only to it, unchanged (not marked
// as a reply); a connection that has gone gets nothing and is reported gone.
TEST_P(HostEventsTest, SendToReachesOnlyThatConnection) {
  Harness harness(GetParam());
  uint64_t first_origin = 0;
  FunctionListener listener("origins", [&](const TssCommandOrigin& origin, tdp::DebugCommand&) {
    if (first_origin == 0) first_origin = origin.connection;
  });
  harness.service().AddServiceCommandListener(&listener);
  std::unique_ptr<TssClient> first = harness.Connect();
  std::unique_ptr<TssClient> second = harness.Connect();
  ASSERT_TRUE(first->Send(MakeCall(1, "Hello")));
  ASSERT_TRUE(harness.PollDelivered(1));
  ASSERT_NE(first_origin, 0u);
  EXPECT_TRUE(harness.service().IsConnected(first_origin));

  ASSERT_TRUE(harness.service().SendTo(first_origin, Event(7, true)));
  tdp::DebugCommand got;
  ASSERT_TRUE(first->Receive(got, 2000));
  EXPECT_EQ(got.message_type(), tdp::DebugCommand::TARGET_IS_RUNNING);
  EXPECT_EQ(got.id(), 7);
  EXPECT_FALSE(got.has_reply_to());
  EXPECT_TRUE(got.target_is_running().is_running());
  EXPECT_FALSE(second->Receive(got, 200));

  first->Close();
  ASSERT_TRUE(harness.PollUntil([&] { return !harness.service().IsConnected(first_origin); }));
  LogCapture log;
  EXPECT_FALSE(harness.service().SendTo(first_origin, Event(8, false)));
  EXPECT_NE(log.Find({"is gone", "8"}), "") << log.All();
  EXPECT_FALSE(harness.service().IsConnected(0));
  harness.service().RemoveServiceCommandListener(&listener);
}

// A readable wake descriptor ends Poll's wait at once; once drained, Poll
// waits its full time again; a removed one no longer wakes it.
TEST_P(HostEventsTest, WakeDescriptorEndsTheWait) {
  Harness harness(GetParam());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  harness.service().AddWakeDescriptor(fds[0]);
  harness.service().AddWakeDescriptor(fds[0]);
  auto timed_poll = [&](int timeout_ms) {
    const Clock::time_point start = Clock::now();
    harness.service().Poll(timeout_ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_LT(timed_poll(5000), 1000);
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  EXPECT_GE(timed_poll(150), 140);

  harness.service().RemoveWakeDescriptor(fds[0]);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_GE(timed_poll(150), 140);
  ::close(fds[0]);
  ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostEventsTest, ::testing::Values(Transport::kUnix, Transport::kTcp),
                         TransportName);

}  // namespace
}  // namespace services_test
