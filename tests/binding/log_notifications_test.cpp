// The kernel log in both directions, and kernel notifications, aliases and
// path expansion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/notifications.h"
#include "plugin/log.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

// ---- log -------------------------------------------------------------------

struct LogLine {
  int subscriber;
  uint8_t level;
  std::string text;
};

class RecordingLogSubscriber : public DkLoggingSubscriber {
 public:
  RecordingLogSubscriber(int id, std::vector<LogLine>& lines) : id_(id), lines_(lines) {}
  void OnLogMessage(uint8_t level, const std::string& text) override { lines_.push_back({id_, level, text}); }
  // ListAgain adds this subscriber to the list a second time, so it receives each line twice.
  void ListTwice() { ListAgain(); }

 private:
  int id_;
  std::vector<LogLine>& lines_;
};

TEST(LogOutput, LevelsAreClamped) {
  FakeKernel k;
  k.Install();
  struct Case {
    int level;
    uint64_t written;
  };
  // Levels 0 to 3 pass unchanged, and any other level, below or above, is written as 0.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 0}, Case{-1, 0}, Case{7, 0}}) {
    k.ClearCalls();
    LogMessage(c.level, "line");
    auto calls = k.CallsTo(KernelEntry::LogMessage);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0].value, c.written) << c.level;
    EXPECT_EQ(*calls[0].args[1].text, "line");
  }
  k.ClearCalls();
  LogMessage0("a");
  LogMessage1("b");
  LogMessage2("c");
  LogMessage3("d");
  auto calls = k.CallsTo(KernelEntry::LogMessage);
  ASSERT_EQ(calls.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].args[0].value, i);
    // The four fixed-level helpers write levels 0 to 3, with texts "a" to "d" built from 'a' + i.
    EXPECT_EQ(*calls[i].args[1].text, std::string(1, static_cast<char>('a' + i)));
  }
}

TEST(LogInput, SubscribersInConstructionOrderWithClampedLevels) {
  std::vector<LogLine> lines;
  RecordingLogSubscriber first(1, lines);
  RecordingLogSubscriber second(2, lines);
  const DkClientCallbacks& t = ClientCallbacks();
  CallClient<ClientEntry::DeliverLogMessage>(t, 7, "seven");
  CallClient<ClientEntry::DeliverLogMessage>(t, 3, "three");
  // Two lines times two subscribers gives four, delivered in construction order, with 7 clamped to
  // 0 and 3 kept.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].subscriber, 1);
  EXPECT_EQ(lines[1].subscriber, 2);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[2].level, 3);
  EXPECT_EQ(lines[3].text, "three");
}

TEST(LogInput, SubscriberListedTwiceIsRemovedTwice) {
  std::vector<LogLine> lines;
  auto twice = std::make_unique<RecordingLogSubscriber>(1, lines);
  twice->ListTwice();
  RecordingLogSubscriber other(2, lines);
  DeliverLogMessage(1, "x");
  // Three lines: two to the subscriber listed twice and one to the other.
  EXPECT_EQ(lines.size(), 3u);
  twice.reset();
  lines.clear();
  // After destruction both entries of the twice-listed subscriber are gone, so only subscriber 2
  // receives "y".
  DeliverLogMessage(1, "y");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].subscriber, 2);
}

TEST(LogInput, NoSubscribersIsANoOp) {
  // With nobody listening a line goes nowhere: not to a subscriber that is
  // gone, not back into the kernel's log, and it is not kept for a later one.
  FakeKernel k;
  k.Install();
  std::vector<LogLine> lines;
  { RecordingLogSubscriber gone(1, lines); }
  DeliverLogMessage(2, "nobody listens");
  // A null text is also taken without a call to the kernel.
  DeliverLogMessage(2, nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(k.Calls().empty()) << fake::Describe(k.Calls());
  RecordingLogSubscriber late(2, lines);
  DeliverLogMessage(1, "now");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "now");
}

// ---- notifications ---------------------------------------------------------

class Listener : public DkNotifySubscriber {
 public:
  Listener(std::vector<std::pair<int, uint32_t>>& log, int id) : log_(log), id_(id) {}
  void OnNotify(uint32_t code) override {
    log_.emplace_back(id_, code);
    // The hook lets a case destroy, create or nest during a delivery.
    if (on_notify) on_notify(code);
  }
  std::function<void(uint32_t)> on_notify;

 private:
  std::vector<std::pair<int, uint32_t>>& log_;
  int id_;
};

using Log = std::vector<std::pair<int, uint32_t>>;

// The subscriber list is process-wide, and a destroyed subscriber's entry
// stays until the next delivery ends. Every case starts and ends with an
// empty list: the delivery purges what an earlier case left, and the check
// finds a subscriber that outlived its case.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override { ExpectEmptyList(); }
  void TearDown() override { ExpectEmptyList(); }
  static void ExpectEmptyList() {
    // Code 0 is deliverable, so this delivery both purges the list and reaches any subscriber left
    // alive.
    DeliverNotification(0);
    ASSERT_EQ(NotifySubscriberListSize(), 0u) << "a subscriber is still alive";
  }
};

TEST_F(Notifications, CodeRange) {
  Log log;
  Listener a(log, 1), b(log, 2);
  // Codes 0 and 30 are delivered and 31 and above are dropped, so the accepted range ends at 30.
  for (uint32_t code : {0u, 30u, 31u, 1000u, 0xFFFFFFFFu}) CallClient<ClientEntry::DeliverNotification>(ClientCallbacks(), code);
  EXPECT_EQ(log, (Log{{1, 0}, {2, 0}, {1, 30}, {2, 30}}));
}

TEST_F(Notifications, SubscriberDestroyedDuringDeliveryIsSkippedAndPurgedAfterwards) {
  Log log;
  auto victim = std::make_unique<Listener>(log, 2);
  Listener killer(log, 1);
  Listener third(log, 3);
  // Listed order: victim, killer, third. The killer destroys the victim,
  // which was already called in this delivery.
  killer.on_notify = [&](uint32_t) { victim.reset(); };
  size_t before = NotifySubscriberListSize();
  DeliverNotification(4);
  EXPECT_EQ(log, (Log{{2, 4}, {1, 4}, {3, 4}}));
  // Only the victim's entry is purged, so the size drops by one, and only after the whole delivery
  // ended.
  EXPECT_EQ(NotifySubscriberListSize(), before - 1);  // purged once the delivery ended

  // Destroyed before it is reached: not called.
  log.clear();
  // Created after third, so it is listed last and killer destroys it before the delivery reaches
  // it.
  auto later = std::make_unique<Listener>(log, 4);
  killer.on_notify = [&](uint32_t) { later.reset(); };
  DeliverNotification(5);
  EXPECT_EQ(log, (Log{{1, 5}, {3, 5}}));
}

TEST_F(Notifications, NestedDeliveryDoesNotPurge) {
  Log log;
  Listener outer(log, 1);
  auto gone = std::make_unique<Listener>(log, 2);
  Listener nester(log, 3);
  size_t size_inside = 0;
  nester.on_notify = [&](uint32_t code) {
    if (code != 6) return;
    gone.reset();
    DeliverNotification(7);  // nested
    // Measured inside the nested delivery, after gone was destroyed, to show that its entry is
    // still listed.
    size_inside = NotifySubscriberListSize();
  };
  size_t before = NotifySubscriberListSize();
  DeliverNotification(6);
  EXPECT_EQ(size_inside, before);  // the null entry survived the nested delivery
  EXPECT_EQ(NotifySubscriberListSize(), before - 1);
  // At 6, gone is called before nester destroys it. At 7, only the live subscribers 1 and 3 are
  // called.
  EXPECT_EQ(log, (Log{{1, 6}, {2, 6}, {3, 6}, {1, 7}, {3, 7}}));
}

TEST_F(Notifications, SubscriberCreatedDuringDeliveryGetsTheCurrentCode) {
  Log log;
  Listener creator(log, 1);
  std::unique_ptr<Listener> made;
  creator.on_notify = [&](uint32_t) {
    if (!made) made = std::make_unique<Listener>(log, 2);
  };
  DeliverNotification(9);
  // The new subscriber is added during the delivery and still reached by it, with the same code 9.
  EXPECT_EQ(log, (Log{{1, 9}, {2, 9}}));
}

TEST_F(Notifications, PostGoesToTheKernel) {
  FakeKernel k;
  k.Install();
  PostNotification(29);
  auto posts = k.CallsTo(KernelEntry::PostNotification);
  ASSERT_EQ(posts.size(), 1u);
  // The code goes to the kernel as the first argument, and nothing is delivered locally.
  EXPECT_EQ(posts[0].args[0].value, 29u);
}

// ---- a subscriber that throws ------------------------------------------------

TEST(NotificationsWithAThrowingSubscriber, DestroyedSubscribersAreStillPurgedAfterwards) {
  Log log;
  Listener thrower(log, 1);
  thrower.on_notify = [](uint32_t code) {
    if (code == 3) throw std::runtime_error("subscriber failed");
  };
  // Measured before gone exists, so once gone is purged the size should come back to this value.
  const size_t before = NotifySubscriberListSize();
  auto gone = std::make_unique<Listener>(log, 2);
  EXPECT_THROW(DeliverNotification(3), std::runtime_error);
  // The failed delivery is over: the next one purges what was destroyed.
  gone.reset();
  DeliverNotification(4);
  EXPECT_EQ(NotifySubscriberListSize(), before);
  // The throw ends the delivery of 3 before gone, which is listed after thrower, is reached; gone
  // is then destroyed before 4.
  EXPECT_EQ(log, (Log{{1, 3}, {1, 4}}));
}

// ---- aliases and paths -----------------------------------------------------

class Resolver : public DkAliasResolver {
 public:
  bool Resolve(const std::string& alias, std::string& result) override {
    // The result must arrive empty, so an answer is never appended to old text.
    EXPECT_TRUE(result.empty());
    if (alias != "known") return false;
    result = "resolved";
    return true;
  }
};

class Expander : public DkPathExpander {
 public:
  bool Expand(const std::string& path, std::string& result) override {
    // The result is written even when the answer is false, so the tests can see whether a false
    // answer is copied out.
    result = "/x/" + path;
    return path != "bad";
  }
  bool ExpandPair(const std::string& a, const std::string& b, std::string& result) override {
    result = a + "+" + b;
    return a != "bad";
  }
};

TEST(AliasesAndPaths, RegisteredWithTheKernelForTheirLifetime) {
  FakeKernel k;
  k.Install();
  // The client handle slot supplies the first argument of each registration, and 0x99 makes it
  // recognisable.
  DkClientHandleSlot() = 0x99;
  {
    Resolver r;
    Expander e;
    auto reg = k.CallsTo(KernelEntry::RegisterAliasResolver);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].args[0].value, 0x99u);
    // The address registered is that of the DkAliasResolver base, so the comparison uses the same
    // cast.
    EXPECT_EQ(reg[0].args[1].value, reinterpret_cast<uintptr_t>(static_cast<DkAliasResolver*>(&r)));
    auto reg2 = k.CallsTo(KernelEntry::RegisterPathExpander);
    ASSERT_EQ(reg2.size(), 1u);
    EXPECT_EQ(reg2[0].args[1].value, reinterpret_cast<uintptr_t>(static_cast<DkPathExpander*>(&e)));
    EXPECT_EQ(k.CountOf(KernelEntry::UnregisterAliasResolver), 0u);
  }
  // Leaving the scope destroys both objects, and each one unregisters exactly once.
  EXPECT_EQ(k.CountOf(KernelEntry::UnregisterAliasResolver), 1u);
  EXPECT_EQ(k.CountOf(KernelEntry::UnregisterPathExpander), 1u);
}

TEST(AliasesAndPaths, BuffersAreWrittenOnlyAsTheEntriesSay) {
  FakeKernel k;
  k.Install();
  Resolver r;
  Expander e;
  void* robj = static_cast<DkAliasResolver*>(&r);
  void* eobj = static_cast<DkPathExpander*>(&e);
  const DkClientCallbacks& t = ClientCallbacks();

  // Filled with '#' so that any byte the call writes shows up.
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(CallClient<ClientEntry::ResolveAlias>(t, robj, "unknown", buf), 0);
  // A false answer from ResolveAlias leaves the whole buffer unwritten.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));  // untouched
  EXPECT_EQ(CallClient<ClientEntry::ResolveAlias>(t, robj, "known", buf), 1);
  EXPECT_STREQ(buf, "resolved");

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(CallClient<ClientEntry::ExpandPath>(t, eobj, "bad", buf), 0);
  // A false answer from ExpandPath writes nothing, not even a terminator.
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(CallClient<ClientEntry::ExpandPath>(t, eobj, "p", buf), 1);
  EXPECT_STREQ(buf, "/x/p");

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(CallClient<ClientEntry::ExpandPathPair>(t, eobj, "bad", "b", buf), 0);
  EXPECT_STREQ(buf, "bad+b");  // copied even though the answer is false
  EXPECT_EQ(CallClient<ClientEntry::ExpandPathPair>(t, eobj, "a", "b", buf), 1);
  EXPECT_STREQ(buf, "a+b");
}

}  // namespace
