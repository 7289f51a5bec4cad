// Task providers, task objects, user break categories and breakpoints,
// library support: the client callback entries as the kernel calls them,
// who gives each ULE handle back, and the registrations with the kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/tasks.h"
#include "tests/kernel_ext/ext_fixture.h"

namespace kernel_ext_test {
namespace {

// Converts between the 64-bit values a recorded call holds and pointers, so an argument the kernel
// received can be compared with an object's address.
void* Ptr(uint64_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }
uint64_t Num(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// --- Tasks -----------------------------------------------------------------------------

class Tasks : public DkTaskProvider {
 public:
  // Notes whether the entry handed in an empty list, then overwrites it with `ids` and returns
  // `status` even on failure. The entry must therefore be the one that ignores the list when the
  // status is nonzero.
  DkResult GetTaskIds(std::vector<int32_t>& out) override {
    given_empty = out.empty();
    out = ids;
    return status;
  }
  void GetTaskName(std::string& out, int32_t task) override { out = "task" + std::to_string(task); }
  int32_t TaskQueryA() override { return 41; }
  bool IsTaskAccepted(int32_t value) override { return value == 3; }

  // Returned by GetTaskIds; nonzero makes the listing fail.
  DkResult status = 0;
  std::vector<int32_t> ids;
  // Set by GetTaskIds and reset by the test before each call.
  bool given_empty = false;
};

// Counts its own destructions through `destroyed`, so a test can see who deleted it and how often.
struct Counted : DkDisposableObject {
  explicit Counted(int* d) : destroyed(d) {}
  ~Counted() override { ++*destroyed; }
  int* destroyed;
};

class TaskTest : public ExtTest {};

// Constructing a provider registers it with the kernel under kClient and makes it current.
// Destroying it unregisters it once and clears the current provider.
TEST_F(TaskTest, ProviderIsRegisteredForItsLifetime) {
  EXPECT_EQ(DkTaskProvider::Current(), nullptr);
  {
    Tasks tasks;
    EXPECT_EQ(Args(K::RegisterTaskProvider), Handles{kClient});
    EXPECT_EQ(DkTaskProvider::Current(), &tasks);
    EXPECT_EQ(k.CountOf(K::UnregisterTaskProvider), 0u);
  }
  EXPECT_EQ(k.CountOf(K::UnregisterTaskProvider), 1u);
  EXPECT_EQ(DkTaskProvider::Current(), nullptr);
}

TEST_F(TaskTest, TaskIdsReachTheKernelInAnArrayItGivesBack) {
  struct Case {
    const char* what;
    DkResult status;
    std::vector<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"failing provider", 5, {1, 2}},
      {"empty list", 0, {}},
      {"three tasks", 0, {4, 9, 2}},
  };
  Tasks tasks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tasks.status = c.status;
    tasks.ids = c.ids;
    tasks.given_empty = false;
    // Both outputs start at values no success writes: 0xDEAD and a pointer to a local. A failure
    // that touched either would show.
    uint32_t count = 0xDEAD;
    int32_t sentinel = 0;
    int32_t* ids = &sentinel;
    EXPECT_EQ(client::TaskGetIds(&count, &ids), c.status);
    EXPECT_TRUE(tasks.given_empty) << "the provider starts from an empty list";
    if (c.status != 0) {
      EXPECT_EQ(count, 0xDEADu) << "a failure writes no count";
      EXPECT_EQ(ids, &sentinel) << "a failure writes no array";
      continue;
    }
    EXPECT_EQ(count, c.ids.size());
    ASSERT_NE(ids, nullptr) << "even an empty list comes as an array";
    ASSERT_NE(ids, &sentinel);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + count), c.ids);
    // Goes through the FreeTaskIds hook, whose delete[] matches the fixture's allocation. An array
    // never given back, or given back twice, fails the test.
    client::TaskFreeIds(ids);  // the kernel gives it back; a leak fails the test
  }
}

// The buffer is prefilled with 'Z'. "task7" and its zero fill bytes 0 to 5, so byte 6 still reads
// 'Z' only if nothing was written past the terminator.
TEST_F(TaskTest, ProviderEntriesForward) {
  {
    Tasks tasks;
    char name[16];
    std::memset(name, 'Z', sizeof name);
    client::TaskGetName(7, name);
    EXPECT_STREQ(name, "task7");
    EXPECT_EQ(name[6], 'Z') << "nothing is written past the terminating zero";
    EXPECT_EQ(client::TaskQueryA(), 41);
    EXPECT_EQ(client::TaskIsAccepted(3), 1);
    EXPECT_EQ(client::TaskIsAccepted(4), 0);
    EXPECT_EQ(client::TaskQueryB(8), 0) << "the default answer";
  }
  // The first provider is destroyed before this one is built, so the entry can reach only this
  // override: 8 * 2 = 16.
  struct WithQueryB : Tasks {
    int32_t TaskQueryB(int32_t value) override { return value * 2; }
  };
  WithQueryB tasks;
  EXPECT_EQ(client::TaskQueryB(8), 16);
}

// With no current provider, the listing returns -1 and writes neither output. The name becomes an
// empty string, and every query answers 0.
TEST_F(TaskTest, EntriesWithoutAProviderAnswerNeutrally) {
  ASSERT_EQ(DkTaskProvider::Current(), nullptr);
  uint32_t count = 0xDEAD;
  int32_t* ids = nullptr;
  EXPECT_EQ(client::TaskGetIds(&count, &ids), -1);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_EQ(ids, nullptr);
  char name[8] = "xxxxxxx";
  client::TaskGetName(1, name);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(client::TaskQueryA(), 0);
  EXPECT_EQ(client::TaskIsAccepted(3), 0);
  EXPECT_EQ(client::TaskQueryB(3), 0);
}

// The object is destroyed once in each case. Without a provider the entry deletes it, and the
// default DisposeObject does the same. An override may keep it instead, and the count stays at 2
// until `keeping` is destroyed at the end of the test.
TEST_F(TaskTest, DisposedObjectsAreDestroyedOnceWithOrWithoutAProvider) {
  int destroyed = 0;
  client::TaskDisposeObject(new Counted(&destroyed));
  EXPECT_EQ(destroyed, 1) << "without a provider the entry destroys the object itself";
  client::TaskDisposeObject(nullptr);

  {
    Tasks tasks;
    client::TaskDisposeObject(static_cast<DkDisposableObject*>(new Counted(&destroyed)));
    EXPECT_EQ(destroyed, 2) << "the default DisposeObject destroys it";
    client::TaskDisposeObject(nullptr);
  }

  struct Keeping : Tasks {
    void DisposeObject(DkDisposableObject* object) override { kept.reset(object); }
    std::unique_ptr<DkDisposableObject> kept;
  };
  Keeping keeping;
  Counted* object = new Counted(&destroyed);
  client::TaskDisposeObject(static_cast<DkDisposableObject*>(object));
  EXPECT_EQ(keeping.kept.get(), object) << "the provider decides";
  EXPECT_EQ(destroyed, 2);
}

// Covers the library side, which asks the kernel. `out` is replaced only on success. A null array
// still clears it, to {}, but frees nothing. A failure leaves {99} and frees nothing, and an
// array, even an empty one, is freed exactly once.
TEST_F(TaskTest, TaskIdListingReplacesTheOutputOnlyOnSuccess) {
  struct Case {
    const char* what;
    DkResult status;
    bool array;
    std::vector<int32_t> ids;
    std::vector<int32_t> expected;
    bool freed;
  };
  const std::vector<Case> cases = {
      {"failure", 3, true, {1}, {99}, false},
      {"no array", 0, false, {}, {}, false},
      {"empty array", 0, true, {}, {}, true},
      {"two tasks", 0, true, {5, 6}, {5, 6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Call counts restart for each case, so the FreeTaskIds count belongs to this case alone.
    k.ClearCalls();
    // Reinstalled on every pass, and it captures `c` by reference, so the hook always answers for
    // the current case.
    k.On<K::GetTaskIds>([&](uint32_t* count, int32_t** ids) -> DkResult {
      if (c.status != 0) return c.status;
      *count = static_cast<uint32_t>(c.ids.size());
      *ids = c.array ? NewArray(c.ids) : nullptr;
      return 0;
    });
    std::vector<int32_t> out = {99};
    EXPECT_EQ(GetTaskIds(out), c.status);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(k.CountOf(K::FreeTaskIds), c.freed ? 1u : 0u);
  }
}

// Only a non-null kernel text is freed: two name queries, one FreeString. TestTask takes any
// nonzero DkBool as true, here 2. TaskEntry226 passes its argument and result through unchanged.
TEST_F(TaskTest, TaskQueriesPassThrough) {
  k.On<K::GetTaskName>([](int32_t id) { return id == 2 ? NewText("idle") : nullptr; });
  EXPECT_EQ(GetTaskName(2), "idle");
  EXPECT_EQ(GetTaskName(3), "");
  EXPECT_EQ(k.CountOf(K::FreeString), 1u);
  k.On<K::TestTask>([](int32_t task) -> DkBool { return task == 4 ? 2 : 0; });
  EXPECT_TRUE(TestTask(4));
  EXPECT_FALSE(TestTask(5));
  k.On<K::TaskEntry226>([](int32_t argument) { return argument + 1; });
  EXPECT_EQ(TaskEntry226(-8), -7);
}

// The six creations pass kinds 3 to 8, context 0x55 and flag 1, and get handles 0x301 to 0x306.
// Clearing the vector releases the five unshared ones in order. `copy` still shares 0x301, which
// goes back when the block ends, for six releases in all.
TEST_F(TaskTest, TaskObjectsAreSharedAndGivenBackOnceByTheLastCopy) {
  const DkContext context = DkContext::FromHandle(0x55);
  DkHandle next = 0x300;
  k.On<K::CreateTaskObject>([&](int32_t, DkHandle, uint8_t) { return ++next; });
  {
    std::vector<DkTaskObject> made = {
        DkTaskObject::CreateKind3(context), DkTaskObject::CreateKind4(context), DkTaskObject::CreateKind5(context),
        DkTaskObject::CreateKind6(context), DkTaskObject::CreateKind7(context), DkTaskObject::CreateKind8(context)};
    EXPECT_EQ(Args(K::CreateTaskObject, 0), (Handles{3, 4, 5, 6, 7, 8}));
    // Handles(6, 0x55) is six copies of 0x55, one for each creation.
    EXPECT_EQ(Args(K::CreateTaskObject, 1), Handles(6, 0x55));
    EXPECT_EQ(Args(K::CreateTaskObject, 2), Handles(6, 1));
    DkTaskObject copy = made[0];
    made.clear();
    EXPECT_EQ(Args(K::ReleaseTaskObject), (Handles{0x302, 0x303, 0x304, 0x305, 0x306}));
    EXPECT_EQ(copy.ShareCount(), 1u);
  }
  EXPECT_EQ(k.CountOf(K::ReleaseTaskObject), 6u);
  EXPECT_EQ(Args(K::ReleaseTaskObject).back(), 0x301u);
  k.ClearCalls();
  { DkTaskObject none(0); }
  EXPECT_EQ(Args(K::ReleaseTaskObject), Handles{0}) << "the last owner gives the handle back, also 0";
}

// Create passes its flag byte through unchanged, including 0xFF.
TEST_F(TaskTest, TaskObjectCreationPassesTheFlagByteAsGiven) {
  const DkContext context = DkContext::FromHandle(0x55);
  for (uint8_t flag : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{0xFF}}) DkTaskObject::Create(9, context, flag);
  EXPECT_EQ(Args(K::CreateTaskObject, 2), (Handles{0, 1, 2, 0xFF}));
}

// Kernel states 1 and 2 pass through, and every other answer (0, 3, -1) reads as 0. QueryA
// forwards the handle and its argument: 0x42 + 1 = 0x43.
TEST_F(TaskTest, TaskObjectOperations) {
  DkTaskObject object(0x42);
  struct StateCase {
    int32_t kernel;
    int state;
  };
  for (StateCase c : {StateCase{1, 1}, StateCase{2, 2}, StateCase{0, 0}, StateCase{3, 0}, StateCase{-1, 0}}) {
    k.Returns<K::GetTaskObjectState>(c.kernel);
    EXPECT_EQ(object.GetState(), c.state) << c.kernel;
  }
  k.On<K::TaskObjectQueryA>([](DkHandle h, int32_t n) { return static_cast<int32_t>(h) + n; });
  EXPECT_EQ(object.QueryA(1), 0x43);
  k.Returns<K::TaskObjectQueryB>(-4);
  EXPECT_EQ(object.QueryB(), -4);

  // `out` starts with one entry, to show that GetLocations appends rather than replaces.
  std::vector<DkLocation> out = {DkLocation(1, 1)};
  k.Returns<K::GetTaskObjectLocations>(0);
  // A count of 0 leaves `out` unchanged and frees no array.
  EXPECT_EQ(object.GetLocations(out), 0u);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(k.CountOf(K::FreeLocationArray), 0u);
  k.On<K::GetTaskObjectLocations>([](DkHandle, DkLocationRecord** records) {
    *records = NewArray<DkLocationRecord>({{2, 7, 0x20}, {3, 0, 0x30}});
    return 2u;
  });
  // The two records are appended after the existing entry, giving size 3, and the array goes back
  // once. Only zone and address are compared, not the middle field.
  EXPECT_EQ(object.GetLocations(out), 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ZA(out[1]), ZA(2, 0x20));
  EXPECT_EQ(ZA(out[2]), ZA(3, 0x30));
  EXPECT_EQ(k.CountOf(K::FreeLocationArray), 1u);
}

// --- User break categories and breakpoints --------------------------------------------

// Something else first, so a breakpoint's DkUserBreakpointBase part is not at
// the object's own address.
struct OtherBase {
  virtual ~OtherBase() = default;
  int tag = 5;
};

// Because the base is virtual and follows OtherBase, a pointer to the DkUserBreakpointBase part
// differs from `this`. Every entry gets that part's pointer and must still reach the whole
// Breakpoint.
class Breakpoint : public OtherBase, public virtual DkUserBreakpointBase {
 public:
  // Keeps the ULE it is given and counts SetUle calls. Its state of 9 is told apart from the
  // entry's answer of 1 for a breakpoint with no location.
  struct Location : DkBreakLocation {
    void GetUle(DkUle& out) override { out = ule; }
    void SetUle(const DkUle& given) override {
      ule = given;
      ++sets;
    }
    int32_t GetLocationState() override { return 9; }
    DkUle ule;
    int sets = 0;
  };

  // Clearing `has_location` drives the entries down their no-location path.
  DkBreakLocation* GetBreakLocation() override { return has_location ? &location : nullptr; }
  int32_t CustomOperation() override { return 0; }
  // Records `value`, so the test can check that the kernel's argument reached the object.
  void GetBreakpointText(std::string& out, int32_t value) override {
    out = text;
    last_value = value;
  }
  bool GetFlagA() override { return flag_a; }
  // Inverts its argument, so an entry given 0 answers 1 and one given 256 answers 0.
  bool GetFlagB(bool value) override { return !value; }

  // What the kernel holds for this breakpoint once registered.
  void* KernelObject() { return static_cast<DkUserBreakpointBase*>(this); }

  Location location;
  bool has_location = true;
  bool flag_a = true;
  std::string text = "bp";
  int32_t last_value = 0;
};

// Overrides only the required members. TestValueB, the name, the label and the breakpoint object
// keep the library's defaults.
class Category : public DkUserBreakCategoryProvider {
 public:
  void GetCategoryText1(std::string& out) override { out = "Watch"; }
  void GetCategoryText2(std::string& out) override { out = "Data watch"; }
  bool AcceptsCode(uint16_t code) override { return code == 0x10; }
  bool TestValueA(int32_t value) override { return value > 0; }
};

// Makes breakpoints that keep the ULE they are made at and register with
// this category; they live as long as the category.
class MakingCategory : public Category {
 public:
  // Ignores `code`. The new breakpoint stores the given ULE in its location and registers under
  // this category's handle, so its handle comes from the fixture's counter (first 0x901).
  DkUserBreakpointBase* CreateBreakpoint(const DkUle& ule, uint16_t code) override {
    made.push_back(std::make_unique<Breakpoint>());
    made.back()->location.ule = ule;
    made.back()->Register(*this);
    return made.back().get();
  }
  // The first breakpoint made, or null before any exists.
  DkUserBreakpointBase* GetBreakpointObject() override { return made.empty() ? nullptr : made.front().get(); }
  bool TestValueB(int32_t value) override { return value == 2; }
  const char* GetCategoryName() override { return "WATCH"; }

  std::vector<std::unique_ptr<Breakpoint>> made;
};

// Registration hooks hand out increasing handles: categories from 0xCA1, and breakpoints from
// 0x901. Both breakpoint register forms share one counter, which is why RegisterB below gets
// 0x902.
class BreakTest : public ExtTest {
 protected:
  void SetUp() override {
    ExtTest::SetUp();
    k.On<K::RegisterBreakCategoryProvider>([this](uint32_t, void*) { return ++last_category; });
    k.On<K::RegisterUserBreakpoint>([this](DkHandle, void*) { return ++last_breakpoint; });
    k.On<K::RegisterUserBreakpointB>([this](DkHandle, void*) { return ++last_breakpoint; });
  }
  // The object the kernel received when `category` registered.
  void* KernelObjectOf(const DkUserBreakCategoryProvider& category) {
    // Matches the registration whose second argument equals the provider-part address of
    // `category`. The kernel gets that pointer back in every category entry.
    for (const fake::Call& c : k.CallsTo(K::RegisterBreakCategoryProvider))
      if (c.args[1].value == Num(&category)) return Ptr(c.args[1].value);
    ADD_FAILURE() << "category not registered";
    return nullptr;
  }

  // The nonzero ULE handles given back, in order.
  Handles Released() const {
    Handles out;
    for (uint64_t h : Args(K::ReleaseUle))
      if (h != 0) out.push_back(h);
    return out;
  }

  DkHandle last_category = 0xCA0;
  DkHandle last_breakpoint = 0x900;
};

// Registration passes kClient and the provider pointer and keeps the returned 0xCA1. Destruction
// unregisters with that same handle.
TEST_F(BreakTest, CategoryIsRegisteredForItsLifetime) {
  {
    Category category;
    EXPECT_EQ(category.GetCategoryHandle(), 0xCA1u);
    auto calls = k.CallsTo(K::RegisterBreakCategoryProvider);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0].value, kClient);
    EXPECT_EQ(calls[0].args[1].value, Num(static_cast<DkUserBreakCategoryProvider*>(&category)));
    EXPECT_EQ(k.CountOf(K::UnregisterBreakCategoryProvider), 0u);
  }
  EXPECT_EQ(Args(K::UnregisterBreakCategoryProvider), Handles{0xCA1});
}

// `plain` registers first, getting 0xCA1, and `making` gets 0xCA2. Texts come back
// zero-terminated, and bools come back as 1 or 0. MakingCategory overrides only the name, so its
// label is still "DEFAULT".
TEST_F(BreakTest, CategoryEntriesForwardAndTheDefaultsAnswer) {
  Category plain;
  MakingCategory making;
  void* p = KernelObjectOf(plain);
  void* m = KernelObjectOf(making);

  char text[32];
  std::memset(text, 'Z', sizeof text);
  client::CategoryText1(p, text);
  EXPECT_STREQ(text, "Watch");
  client::CategoryText2(p, text);
  EXPECT_STREQ(text, "Data watch");
  EXPECT_EQ(client::CategoryAcceptsCode(p, 0x10), 1);
  EXPECT_EQ(client::CategoryAcceptsCode(p, 0x11), 0);
  EXPECT_EQ(client::CategoryTestValueA(p, 1), 1);
  EXPECT_EQ(client::CategoryTestValueA(p, -1), 0);

  EXPECT_EQ(client::CategoryTestValueB(p, 2), 0) << "default";
  EXPECT_EQ(client::CategoryTestValueB(m, 2), 1);
  EXPECT_STREQ(client::CategoryName(p), "DEFAULT");
  EXPECT_STREQ(client::CategoryLabel(p), "DEFAULT");
  EXPECT_STREQ(client::CategoryName(m), "WATCH");
  EXPECT_STREQ(client::CategoryLabel(m), "DEFAULT");
  EXPECT_EQ(client::CategoryBreakpointObject(p), 0u) << "no object, no handle";
  // `making` has made no breakpoint yet, so there is no object and the answer is 0.
  EXPECT_EQ(client::CategoryBreakpointObject(m), 0u);
  EXPECT_EQ(plain.GetValueC(3), 0);
}

// The kernel hands in its own ULE, which the module gives back once after the call. The entry
// returns the new breakpoint's handle, 0x901, registered under `making`'s handle. The breakpoint
// must keep a live handle of its own that still reads file "io.c".
TEST_F(BreakTest, CreatingABreakpointGivesTheKernelsUleBackAfterTheCall) {
  MakingCategory making;
  Category plain;
  FakeUle state;
  state.file = "io.c";
  DkHandle given = KernelUle(state);

  DkHandle handle = client::CategoryCreateBreakpoint(KernelObjectOf(making), given, 0x10);
  ASSERT_EQ(making.made.size(), 1u);
  Breakpoint& made = *making.made[0];
  EXPECT_EQ(handle, 0x901u) << "the new breakpoint's user breakpoint handle";
  EXPECT_EQ(made.GetHandle(), 0x901u);
  auto registered = k.CallsTo(K::RegisterUserBreakpoint);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].args[0].value, making.GetCategoryHandle());
  EXPECT_EQ(registered[0].args[1].value, Num(made.KernelObject()));
  EXPECT_FALSE(IsLive(given)) << "the module gave the kernel's ULE back";
  EXPECT_EQ(Released(), Handles{given}) << "exactly once";
  EXPECT_TRUE(IsLive(made.location.ule.GetHandle())) << "the breakpoint keeps a copy of its own";
  EXPECT_EQ(Ule(made.location.ule.GetHandle()).file, "io.c");
  EXPECT_EQ(client::CategoryBreakpointObject(KernelObjectOf(making)), 0x901u);

  // A category that makes nothing: 0, and the ULE still goes back.
  DkHandle unused = KernelUle();
  // The default CreateBreakpoint makes nothing, so the entry returns 0 and still releases the ULE.
  EXPECT_EQ(client::CategoryCreateBreakpoint(KernelObjectOf(plain), unused, 0x10), 0u);
  EXPECT_FALSE(IsLive(unused));
}

TEST_F(BreakTest, TheKernelOwnsTheUleItAsksForAndGivesItsOwnInWhenSetting) {
  Category category;
  Breakpoint with;
  with.Register(category);
  with.location.ule = DkUle(KernelUle());
  Breakpoint without;
  without.has_location = false;
  without.Register(category);

  // Entry 31: a fresh duplicate for the kernel; the module's stays put.
  k.ClearCalls();
  DkHandle for_kernel = client::BreakpointGetUle(with.KernelObject());
  ASSERT_NE(for_kernel, 0u);
  EXPECT_NE(for_kernel, with.location.ule.GetHandle());
  EXPECT_TRUE(IsLive(for_kernel));
  EXPECT_TRUE(IsLive(with.location.ule.GetHandle()));
  // Exactly two handles are live: the breakpoint's own and the kernel's duplicate.
  EXPECT_EQ(live.size(), 2u) << "the module's temporary copy went back\n" << Trace();
  // The kernel returns its duplicate so that TearDown finds no ULE left live.
  KernelReleases(for_kernel);

  k.ClearCalls();
  EXPECT_EQ(client::BreakpointGetUle(without.KernelObject()), 0u);
  // Without a location nothing is duplicated and the answer is 0.
  EXPECT_EQ(k.CountOf(K::DuplicateUle), 0u);

  // Entry 32: the kernel's handle is the module's and goes back once, also
  // when there is no location to give it to.
  FakeUle state;
  state.line = 77;
  DkHandle given = KernelUle(state);
  client::BreakpointSetUle(with.KernelObject(), given);
  EXPECT_EQ(with.location.sets, 1);
  EXPECT_FALSE(IsLive(given));
  EXPECT_EQ(Ule(with.location.ule.GetHandle()).line, 77u);

  DkHandle dropped = KernelUle();
  client::BreakpointSetUle(without.KernelObject(), dropped);
  EXPECT_FALSE(IsLive(dropped)) << "a ULE for a breakpoint without a location is not lost";

  // Entry 35.
  EXPECT_EQ(client::BreakpointLocationState(with.KernelObject()), 9);
  // A breakpoint without a location answers 1 rather than asking an object.
  EXPECT_EQ(client::BreakpointLocationState(without.KernelObject()), 1);
}

// Each call hands over the base-part pointer, not the Breakpoint's own address.
TEST_F(BreakTest, BreakpointEntriesReachTheObjectBehindItsBasePart) {
  Breakpoint bp;
  EXPECT_EQ(client::BreakpointFlagA(bp.KernelObject()), 1);
  bp.flag_a = false;
  EXPECT_EQ(client::BreakpointFlagA(bp.KernelObject()), 0);
  EXPECT_EQ(client::BreakpointFlagB(bp.KernelObject(), 0), 1);
  // The int argument is read as a bool, so 256 becomes true and the inverted answer is 0.
  EXPECT_EQ(client::BreakpointFlagB(bp.KernelObject(), 256), 0) << "any nonzero int is true";
}

// The kernel passes a buffer length, and at most length - 1 characters plus a terminator are
// written. With 20 characters and length 8 that gives "abcdefg" with the zero at index 7. "exact!"
// at length 6 loses its '!', and length 1 leaves only the terminator.
TEST_F(BreakTest, BreakpointTextIsCutToTheKernelsLength) {
  Breakpoint bp;
  struct Case {
    std::string text;
    uint32_t length;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrst", 8, "abcdefg"},
      {"short", 16, "short"},
      {"exact", 6, "exact"},
      {"exact!", 6, "exact"},
      {"anything", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.length));
    bp.text = c.text;
    char buffer[40];
    std::memset(buffer, 'Z', sizeof buffer);
    client::BreakpointText(bp.KernelObject(), buffer, c.length, 17);
    EXPECT_EQ(std::string(buffer), c.expected);
    // Every byte from index `length` on must still hold the fill.
    for (size_t i = c.length; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " written";
    EXPECT_EQ(bp.last_value, 17);
  }
  char untouched[4] = {'Z', 'Z', 'Z', 'Z'};
  // The buffer starts one byte in, so even a lone terminator written at length 0 would change byte
  // 1.
  client::BreakpointText(bp.KernelObject(), untouched + 1, 0, 1);
  EXPECT_EQ(std::string(untouched, 4), "ZZZZ") << "a length of 0 leaves no room to write";
}

// An unregistered breakpoint has handle 0 and makes no kernel call, even when destroyed.
// Unregister returns the kernel's answer, here -3, and still clears the handle. Registering again
// first unregisters the current handle: 0x902 goes before 0x903 is taken.
TEST_F(BreakTest, BreakpointRegistrations) {
  struct Bare : DkUserBreakpointBase {
    int32_t CustomOperation() override { return 0; }
    void GetBreakpointText(std::string&, int32_t) override {}
    bool GetFlagA() override { return false; }
    bool GetFlagB(bool) override { return false; }
  };
  {
    Bare bp;
    EXPECT_EQ(bp.GetHandle(), 0u);
  }
  EXPECT_TRUE(k.Calls().empty()) << "an unregistered breakpoint asks nothing\n" << Trace();

  Category category;
  k.ClearCalls();
  {
    Breakpoint bp;
    EXPECT_EQ(bp.Register(category), 0x901u);
    k.Returns<K::UserBreakpointQueryA>(4);
    k.Returns<K::UserBreakpointQueryB>(6);
    EXPECT_EQ(bp.QueryA(), 4);
    EXPECT_EQ(bp.QueryB(), 6);
    EXPECT_EQ(Args(K::UserBreakpointQueryA), Handles{0x901});
    EXPECT_EQ(Args(K::UserBreakpointQueryB), Handles{0x901});
    k.Returns<K::UnregisterUserBreakpoint>(-3);
    EXPECT_EQ(bp.Unregister(), -3);
    EXPECT_EQ(bp.GetHandle(), 0u);
    EXPECT_EQ(Args(K::UnregisterUserBreakpoint), Handles{0x901});

    // The second form passes the base part too and stores its answer.
    EXPECT_EQ(bp.RegisterB(category), 0x902u);
    auto b = k.CallsTo(K::RegisterUserBreakpointB);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].args[0].value, category.GetCategoryHandle());
    EXPECT_EQ(b[0].args[1].value, Num(bp.KernelObject()));

    // Registering again drops the old registration first.
    EXPECT_EQ(bp.Register(category), 0x903u);
    EXPECT_EQ(Args(K::UnregisterUserBreakpoint), (Handles{0x901, 0x902}));
    EXPECT_TRUE(bp.TestB(0));
    EXPECT_FALSE(bp.TestA(0));
  }
  EXPECT_EQ(Args(K::UnregisterUserBreakpoint), (Handles{0x901, 0x902, 0x903})) << "destruction unregisters";
}

// Listings turn the kernel's array of base-part pointers into DkUserBreakpointBase pointers, in
// kernel order. The filter argument defaults to 0.
TEST_F(BreakTest, ListingsGiveTheirArraysBackOnlyWhenNotEmpty) {
  Breakpoint with;
  Breakpoint without;
  without.has_location = false;
  std::vector<void*> listed = {without.KernelObject(), with.KernelObject()};
  // A fresh array is made for every call, so each listing has its own array to give back.
  k.On<K::GetUserBreakpoints>([&](void*** out, int32_t) {
    *out = NewArray(listed);
    return static_cast<uint32_t>(listed.size());
  });
  std::vector<DkUserBreakpointBase*> all = GetUserBreakpoints(4);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], static_cast<DkUserBreakpointBase*>(&without));
  EXPECT_EQ(all[1], static_cast<DkUserBreakpointBase*>(&with));
  EXPECT_EQ(Args(K::GetUserBreakpoints, 1), Handles{4});
  EXPECT_EQ(GetUserBreakpoints().size(), 2u);
  EXPECT_EQ(Args(K::GetUserBreakpoints, 1), (Handles{4, 0}));

  // Only breakpoints with a location are kept, so `without` is dropped.
  std::vector<DkBreakLocation*> locations = GetBreakLocations();
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0], static_cast<DkBreakLocation*>(&with.location));
  // Three frees: two direct listings, plus the one GetBreakLocations made itself.
  EXPECT_EQ(k.CountOf(K::FreeUserBreakpointArray), 3u);

  k.On<K::GetBreakCategories>([](uint32_t** out) {
    *out = NewArray<uint32_t>({7, 8, 9});
    return 3u;
  });
  EXPECT_EQ(GetBreakCategories(), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(k.CountOf(K::FreeBreakCategoryArray), 1u);

  k.ClearCalls();
  // Returns sets only the count and never writes the out pointer. An empty listing must then free
  // nothing and return empty results.
  k.Returns<K::GetUserBreakpoints>(0);
  k.Returns<K::GetBreakCategories>(0);
  EXPECT_TRUE(GetUserBreakpoints().empty());
  EXPECT_TRUE(GetBreakLocations().empty());
  EXPECT_TRUE(GetBreakCategories().empty());
  EXPECT_EQ(k.CountOf(K::FreeUserBreakpointArray), 0u);
  EXPECT_EQ(k.CountOf(K::FreeBreakCategoryArray), 0u);
}

// The text is asked for with value 1 and kept by the library. A longer second answer must replace
// it whole.
TEST_F(BreakTest, StaticBreakpointTextAsksWithOneAndLastsUntilTheNextCall) {
  Breakpoint bp;
  bp.text = "first";
  const char* first = GetStaticBreakpointText(bp);
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(bp.last_value, 1);
  bp.text = "second, a longer text than the first";
  EXPECT_STREQ(GetStaticBreakpointText(bp), "second, a longer text than the first");

  // A breakpoint that appends to its output starts from an empty text each
  // time, so the kept text holds only the latest answer.
  struct Appending : Breakpoint {
    // Appends instead of assigning. Two calls give "tail" rather than "tailtail" only if each ask
    // starts from an empty string.
    void GetBreakpointText(std::string& out, int32_t) override { out += text; }
  };
  Appending appending;
  appending.text = "tail";
  EXPECT_STREQ(GetStaticBreakpointText(appending), "tail");
  EXPECT_STREQ(GetStaticBreakpointText(appending), "tail");
}

// --- Library support ---------------------------------------------------------------------

class Lib : public DkLibSupport {
 public:
  // Records the kind and flag it receives and returns 50 + kind, so the answer shows which kind
  // arrived.
  int32_t LibSupportOp0(uint8_t kind, bool flag) override {
    kinds.push_back(kind);
    flags.push_back(flag);
    return 50 + kind;
  }
  bool LibSupportOp1(uint8_t kind) override {
    kinds.push_back(kind);
    return kind == 3;
  }
  std::vector<int> kinds;
  std::vector<bool> flags;
};

class LibTest : public ExtTest {};

// Without support, Op0 answers -1 and Op1 answers 0. The hooks read the current support at the
// moment of each kernel call. It is already set when registering and already cleared when
// unregistering. `seen_at_unregister` starts non-null, so a hook that never ran would fail the
// check.
TEST_F(LibTest, SupportIsRegisteredForItsLifetimeAndEntriesForwardTheKinds) {
  EXPECT_EQ(client::LibSupportOp0(1, 1), -1) << "no library support";
  EXPECT_EQ(client::LibSupportOp1(1), 0);

  DkLibSupport* seen_at_register = nullptr;
  DkLibSupport* seen_at_unregister = reinterpret_cast<DkLibSupport*>(1);
  k.On<K::RegisterLibSupport>([&](uint32_t) { seen_at_register = DkLibSupport::Current(); });
  k.On<K::UnregisterLibSupport>([&] { seen_at_unregister = DkLibSupport::Current(); });
  {
    Lib lib;
    EXPECT_EQ(seen_at_register, &lib) << "the kernel may call back as soon as it registers";
    EXPECT_EQ(Args(K::RegisterLibSupport), Handles{kClient});

    // Op0 passes kinds 1 and 2 as given and sends 3, 0 and -5 as 0. The flag is kind & 1, so -5
    // yields true.
    for (int32_t kind : {1, 2, 3, 0, -5}) client::LibSupportOp0(kind, kind & 1);
    EXPECT_EQ(lib.kinds, (std::vector<int>{1, 2, 0, 0, 0}));
    EXPECT_EQ(lib.flags, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(client::LibSupportOp0(2, 0), 52) << "the answer passes back";

    lib.kinds.clear();
    // Op1 passes kinds 1 to 3 and sends 4 and 0 as 0.
    for (int32_t kind : {1, 2, 3, 4, 0}) client::LibSupportOp1(kind);
    EXPECT_EQ(lib.kinds, (std::vector<int>{1, 2, 3, 0, 0}));
    EXPECT_EQ(client::LibSupportOp1(3), 1);
    EXPECT_EQ(client::LibSupportOp1(1), 0);
  }
  EXPECT_EQ(seen_at_unregister, nullptr);
  EXPECT_EQ(DkLibSupport::Current(), nullptr);
  EXPECT_EQ(client::LibSupportOp0(1, 1), -1);
}

// Kernel answers map as follows: 0 stays 0, 1 and 2 become 1, and 3 to 8 become one less. Anything
// else, such as 9 or -1, reads as 1.
TEST_F(LibTest, QueryAnswersAreMappedBackFromTheKernelsNumbering) {
  struct Case {
    int32_t kernel;
    int expected;
  };
  const std::vector<Case> answers = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4},
                                     {6, 5}, {7, 6}, {8, 7}, {9, 1}, {-1, 1}};
  for (const Case& c : answers) {
    k.Returns<K::QueryLibSupport>(c.kernel);
    EXPECT_EQ(QueryLibSupport(1), c.expected) << "kernel answer " << c.kernel;
  }
  k.ClearCalls();
  // Kinds 1 to 3 reach the kernel unchanged, and 4, 0 and -1 are sent as 0.
  for (int kind : {1, 2, 3, 4, 0, -1}) QueryLibSupport(kind);
  EXPECT_EQ(Args(K::QueryLibSupport), (Handles{1, 2, 3, 0, 0, 0}));
}

TEST_F(LibTest, OptionsNameTheirKinds) {
  // The hook answers kind * 10 + value, which shows the kind each setter names: Option1 gives 14,
  // Option0 gives 5, Option2 gives 26.
  k.On<K::SetLibSupportOption>([](int32_t kind, uint8_t value) { return kind * 10 + value; });
  EXPECT_EQ(SetLibSupportOption1(4), 14);
  EXPECT_EQ(SetLibSupportOption0(5), 5);
  EXPECT_EQ(SetLibSupportOption2(6), 26);
  // Only kinds 3 and 0 answer nonzero (4), and any nonzero reads as true. The recorded kinds
  // confirm each getter's number in call order.
  k.On<K::GetLibSupportOption>([](int32_t kind) -> DkBool { return kind == 3 || kind == 0 ? 4 : 0; });
  EXPECT_TRUE(GetLibSupportOption3());
  EXPECT_FALSE(GetLibSupportOption1());
  EXPECT_TRUE(GetLibSupportOption0());
  EXPECT_FALSE(GetLibSupportOption2());
  EXPECT_EQ(Args(K::GetLibSupportOption), (Handles{3, 1, 0, 2}));
}

}  // namespace
}  // namespace kernel_ext_test
