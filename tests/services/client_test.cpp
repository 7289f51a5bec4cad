// The blocking front-end client: failures and timeouts come back as false
// within the time asked for, never as a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ServicesClient, ConnectingToNoServerFailsWithAReason) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(TssClient::ConnectUnix(dir.path() + "/nobody.sock", error), nullptr);
  EXPECT_NE(error.find("nobody.sock"), std::string::npos) << error;
}

TEST(ServicesClient, WaitsAreBoundedByTheirTimeout) {
  Harness harness(Transport::kUnix);
  std::unique_ptr<TssClient> client = harness.Connect();
  tdp::DebugCommand reply;

  auto start = Clock::now();
  EXPECT_FALSE(client->Receive(reply, 100));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(2));

  start = Clock::now();
  EXPECT_FALSE(client->WaitClosed(100));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  client->Close();
  EXPECT_FALSE(client->Send(MakeCall(1, "IsEnabled")));
  EXPECT_FALSE(client->Receive(reply, 0));
}

}  // namespace
}  // namespace services_test
