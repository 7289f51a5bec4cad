// The channel's lifetime and its command listeners: the process's channel
// from Create to destruction, delivery order, listeners that leave (or are
// destroyed, or add others) in the middle of a delivery, Done(), no listener
// at all, and replies outside a delivery.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using tdp::DebugCommand;

TEST(ServicesLifetime, TheProcessChannelLivesFromCreateToDestruction) {
  EXPECT_EQ(TssFrontendService::GetFrontendService(), nullptr);
  TempDir dir;
  TssServerOptions options;
  options.unix_path = dir.path() + "/a.sock";
  std::string error;
  std::unique_ptr<TssFrontendService> service = TssFrontendService::Create(options, error);
  ASSERT_NE(service, nullptr) << error;
  EXPECT_EQ(TssFrontendService::GetFrontendService(), service.get());

  // One channel at a time; the refused one does not displace it.
  TssServerOptions tcp;
  tcp.use_tcp = true;
  EXPECT_EQ(TssFrontendService::Create(tcp, error), nullptr);
  EXPECT_NE(error, "");
  EXPECT_EQ(TssFrontendService::GetFrontendService(), service.get());

  // Destruction closes the connections.
  std::unique_ptr<TssClient> client = TssClient::ConnectUnix(options.unix_path, error);
  ASSERT_NE(client, nullptr) << error;
  for (int i = 0; i < 100 && service->ConnectionCount() == 0; ++i) service->Poll(10);
  ASSERT_EQ(service->ConnectionCount(), 1u);
  service.reset();
  EXPECT_EQ(TssFrontendService::GetFrontendService(), nullptr);
  EXPECT_TRUE(client->WaitClosed(2000));

  // The same path serves again.
  service = TssFrontendService::Create(options, error);
  ASSERT_NE(service, nullptr) << error;
  EXPECT_EQ(TssFrontendService::GetFrontendService(), service.get());
}

TEST(ServicesLifetime, CreateRefusesOptionsThatNameNoSingleServer) {
  struct Case {
    const char* name;
    std::string path;
    bool tcp;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"neither", "", false, "either"},
      {"both", "/tmp/tss_both.sock", true, "either"},
      {"path longer than a socket address holds", "/tmp/" + std::string(200, 'p'), false, "too long"},
      {"directory that does not exist", "/tmp/tss_no_such_dir_7f3a/x.sock", false, "cannot bind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TssServerOptions options;
    options.unix_path = c.path;
    options.use_tcp = c.tcp;
    std::string error;
    EXPECT_EQ(TssFrontendService::Create(options, error), nullptr);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(TssFrontendService::GetFrontendService(), nullptr);
  }
}

// Listeners that write their name into one shared record, with a hook that
// runs inside their delivery.
class ServicesListeners : public testing::Test {
 public:
  using Hook = std::function<void()>;

  FunctionListener* Make(const char* name, Hook hook = nullptr) {
    auto listener = std::make_unique<FunctionListener>(
        name, [this, name, hook](const TssCommandOrigin&, DebugCommand&) {
          record_ += name;
          if (hook) hook();
        });
    FunctionListener* raw = listener.get();
    owned_.push_back(std::move(listener));
    return raw;
  }
  void Add(FunctionListener* listener) { service().AddServiceCommandListener(listener); }
  // Destroys a listener made by Make.
  void Destroy(FunctionListener* listener) {
    for (auto& owned : owned_) {
      if (owned.get() == listener) owned.reset();
    }
  }
  // Sends one envelope and returns the listeners' record of its delivery.
  std::string DeliverOne(int64_t id) {
    record_.clear();
    EXPECT_TRUE(client_->Send(MakeCall(id, "IsEnabled")));
    EXPECT_TRUE(harness_.PollDelivered(1));
    return record_;
  }
  TssFrontendService& service() { return harness_.service(); }

  Harness harness_{Transport::kUnix};
  std::unique_ptr<TssClient> client_ = harness_.Connect();
  std::string record_;
  std::vector<std::unique_ptr<FunctionListener>> owned_;
};

TEST_F(ServicesListeners, DeliveryFollowsRegistrationOrderAndRemoval) {
  FunctionListener* a = Make("a");
  FunctionListener* b = Make("b");
  FunctionListener* c = Make("c");
  Add(a);
  Add(b);
  Add(c);
  Add(a);  // already registered: still called once
  EXPECT_EQ(DeliverOne(1), "abc");
  service().RemoveServiceCommandListener(b);
  service().RemoveServiceCommandListener(b);  // not registered: no effect
  EXPECT_EQ(DeliverOne(2), "ac");
  Add(b);
  EXPECT_EQ(DeliverOne(3), "acb");
}

TEST_F(ServicesListeners, ChangesDuringADeliveryApplyAtOnceAndNeverReachARemovedListener) {
  struct Case {
    const char* name;
    // Makes and registers the case's listeners.
    std::function<void(ServicesListeners&)> setup;
    std::string first;   // record of the first delivery
    std::string second;  // record of the next one
  };
  const std::vector<Case> cases = {
      {"earlier removes a later one",
       [](ServicesListeners& t) {
         FunctionListener* b = t.Make("b");
         t.Add(t.Make("a", [&t, b] { t.service().RemoveServiceCommandListener(b); }));
         t.Add(b);
         t.Add(t.Make("c"));
       },
       "ac", "ac"},
      {"a listener removes itself",
       [](ServicesListeners& t) {
         t.Add(t.Make("a"));
         auto self = std::make_shared<FunctionListener*>();
         *self = t.Make("b", [&t, self] { t.service().RemoveServiceCommandListener(*self); });
         t.Add(*self);
         t.Add(t.Make("c"));
       },
       "abc", "ac"},
      // Destroying a registered listener unregisters it: an use after free
      // would be reported by the address sanitizer.
      {"earlier destroys a later one",
       [](ServicesListeners& t) {
         FunctionListener* b = t.Make("b");
         t.Add(t.Make("a", [&t, b] { t.Destroy(b); }));
         t.Add(b);
         t.Add(t.Make("c"));
       },
       "ac", "ac"},
      {"a listener destroys itself",
       [](ServicesListeners& t) {
         auto self = std::make_shared<FunctionListener*>();
         *self = t.Make("a", [&t, self] { t.Destroy(*self); });
         t.Add(*self);
         t.Add(t.Make("b"));
       },
       "ab", "b"},
      {"a listener added during a delivery waits for the next envelope",
       [](ServicesListeners& t) {
         FunctionListener* late = t.Make("z");
         t.Add(t.Make("a", [&t, late] { t.Add(late); }));
       },
       "a", "az"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no listener registered.
    for (auto& owned : owned_) {
      if (owned) service().RemoveServiceCommandListener(owned.get());
    }
    c.setup(*this);
    EXPECT_EQ(DeliverOne(1), c.first);
    EXPECT_EQ(DeliverOne(2), c.second);
  }
}

TEST_F(ServicesListeners, ADoneListenerIsDroppedAndNotAskedAgain) {
  FunctionListener* finished = Make("f");
  finished->done = true;
  FunctionListener* finishing = Make("g");
  FunctionListener* keeps = Make("k");
  Add(finished);
  Add(finishing);
  Add(keeps);

  EXPECT_EQ(DeliverOne(1), "gk");
  EXPECT_EQ(finished->calls, 0);
  finishing->done = true;  // after its first command
  EXPECT_EQ(DeliverOne(2), "k");
  EXPECT_EQ(DeliverOne(3), "k");
  EXPECT_EQ(finished->done_queries, 1);
  EXPECT_EQ(finishing->done_queries, 2);
}

TEST_F(ServicesListeners, WithoutListenersEnvelopesAreDroppedAndTheConnectionStays) {
  LogCapture log;
  EXPECT_EQ(DeliverOne(5), "");
  DebugCommand reply;
  EXPECT_FALSE(client_->Receive(reply, 100));
  EXPECT_NE(log.Find({"no command listener", "id 5"}), "") << log.All();
  EXPECT_EQ(service().ConnectionCount(), 1u);

  FunctionListener replying("replying", ReplyToAll());
  Add(&replying);
  DeliverOne(6);
  ASSERT_TRUE(client_->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 6);
}

TEST_F(ServicesListeners, ARepliedEnvelopeMustBeTheOneBeingDelivered) {
  LogCapture log;
  TssCommandChannel& channel = service().CommandChannel();
  DebugCommand copy;
  FunctionListener copying("copying", [&](const TssCommandOrigin&, DebugCommand& command) {
    // A copy is not the envelope the channel handed over.
    copy = command;
    channel.SendReply(copy);
  });
  Add(&copying);
  DeliverOne(8);
  // And after the delivery the envelope is gone.
  channel.SendFailureReply(copying.received[0], "late", -1);
  DebugCommand reply;
  EXPECT_FALSE(client_->Receive(reply, 100)) << reply.ShortDebugString();
  EXPECT_NE(log.Find({"SendReply", "id 8", "not being delivered"}), "") << log.All();
  EXPECT_NE(log.Find({"SendFailureReply", "id 8", "not being delivered"}), "") << log.All();
  EXPECT_EQ(service().ConnectionCount(), 1u);
}

TEST_F(ServicesListeners, AListenerThatThrowsDoesNotStopTheOthers) {
  LogCapture log;
  Add(Make("a", [] { throw std::runtime_error("broken listener"); }));
  FunctionListener replying("replying", ReplyToAll());
  Add(&replying);
  EXPECT_EQ(DeliverOne(3), "a");
  EXPECT_EQ(replying.calls, 1);
  DebugCommand reply;
  ASSERT_TRUE(client_->Receive(reply, 2000));
  EXPECT_EQ(reply.reply_to(), 3);
  EXPECT_NE(log.Find({"broken listener"}), "") << log.All();
}

}  // namespace
}  // namespace services_test
