// kernel.so on its own: its exports, its table against the entry list and
// the host-mode loader, the answers of the entries the module calls for
// real fixture programs, and program control through KernelControl_1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "debugger/model/object_model.h"
#include "kernel/execution.h"
#include "kernel/loader.h"
#include "tests/debugger_kernel/kernel_harness.h"
#include "tests/debugger_remote/gdbserver_process.h"
#include "tests/support/test_files.h"
#include "tests/support/loopback_port.h"

namespace {

using testing_files::CommandOutput;
using kernel_test::Call;
using kernel_test::Event;
using kernel_test::KernelLibrary;
using kernel_test::WaitForEvent;
using ::testing::HasSubstr;

std::string ModelFixture(const std::string& name) { return std::string(SCCP_MODEL_FIXTURES) + "/" + name; }
std::string RuntimeFixture(const std::string& name) { return std::string(SCCP_RUNTIME_FIXTURES) + "/" + name; }

// Address of a defined symbol as nm prints it.
uint64_t NmAddress(const std::string& file, const std::string& symbol) {
  // nm prints "address type name" on each line, and the loop reads those triples in turn. The
  // address is hex, so stoull uses base 16. The function returns 0 when the symbol is not listed.
  std::istringstream in(CommandOutput("nm --defined-only '" + file + "'"));
  std::string address, type, name;
  while (in >> address >> type >> name)
    if (name == symbol) return std::stoull(address, nullptr, 16);
  return 0;
}

// Line number of the first source line holding `text`.
uint32_t LineOf(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  // Line numbers start at 1. The function returns 0 when no line holds the text.
  for (uint32_t n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  return 0;
}

// The kernel owns the string it returns, so TakeText copies it first and then gives it back
// through FreeString. That keeps texts_out and texts_freed equal for ExpectBalanced. A null text
// becomes "".
std::string TakeText(char* text) {
  std::string s = text ? text : "";
  Call<KernelEntry::FreeString>(text);
  return s;
}

class KernelLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is opened once per process and shared by every test. A failed dlopen therefore
    // fails each test here, with the dlerror text.
    ASSERT_NE(KernelLibrary::Get().handle, nullptr) << KernelLibrary::Get().error;
    ASSERT_NE(KernelLibrary::Get().table, nullptr);
    ASSERT_NE(KernelLibrary::Get().control, nullptr);
    c_ = KernelLibrary::Get().control;
    // The counters are taken once at the start. ExpectBalanced then compares only what this test
    // handed out against what it gave back.
    c_->GetCounters(&before_);
  }
  void TearDown() override {
    // The library outlives each test, so the kernel is shut down and every leftover event is
    // drained. Otherwise the next test's WaitForEvent could see this test's events.
    Call<KernelEntry::ShutdownKernel>();
    DbgKernelEvent e;
    while (c_->NextEvent(&e)) {
    }
  }

  // Loads `path` (stopped at its start) with the program's output in a file.
  void Load(const std::string& path, std::vector<const char*> argv = {}) {
    // Output goes to a per-process file. The stdout option is set before LoadProgram so the new
    // program is started with it.
    out_path_ = std::string(::testing::TempDir()) + "kernel_test_out_" + std::to_string(getpid());
    ASSERT_EQ(c_->SetOption("stdout", out_path_.c_str(), nullptr, 0), 0);
    // The program path becomes argv[0], ahead of the caller's arguments. The list ends in nullptr,
    // as exec expects.
    argv.insert(argv.begin(), path.c_str());
    argv.push_back(nullptr);
    char error[256] = "";
    ASSERT_EQ(c_->LoadProgram(path.c_str(), argv.data(), nullptr, nullptr, error, sizeof error), 0) << error;
    // A successful load ends with the program stopped at its start, and Load returns only once
    // that Stopped event has arrived.
    ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  }
  std::string Output() {
    std::ifstream in(out_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every text, block, item and array handed out came back, once.
  void ExpectBalanced() {
    DbgKernelCounters n;
    c_->GetCounters(&n);
    EXPECT_EQ(n.texts_out - before_.texts_out, n.texts_freed - before_.texts_freed);
    EXPECT_EQ(n.blocks_out - before_.blocks_out, n.blocks_released - before_.blocks_released);
    EXPECT_EQ(n.items_out - before_.items_out, n.items_released - before_.items_released);
    EXPECT_EQ(n.arrays_out - before_.arrays_out, n.arrays_freed - before_.arrays_freed);
    EXPECT_EQ(n.bad_releases, before_.bad_releases);
  }

  std::vector<DkHandle> Functions() {
    DkHandle* array = nullptr;
    // The entry writes a kernel-owned array through &array. The handles are copied out before the
    // array is handed back, and FreeHandleArray is called only when count is non-zero.
    uint32_t count = Call<KernelEntry::GetSymbolsOfKind>(10, &array);
    std::vector<DkHandle> out(array, array + count);
    if (count) Call<KernelEntry::FreeHandleArray>(array);
    return out;
  }
  DkHandle FunctionNamed(const std::string& name) {
    // This is a linear search over every function. Each display name is freed through TakeText,
    // and 0 is returned when no function has the name.
    for (DkHandle h : Functions())
      if (TakeText(Call<KernelEntry::GetSymbolDisplayName>(h)) == name) return h;
    return 0;
  }

  struct ItemInfo {
    int32_t kind;
    uint64_t address;
    std::string file;
    uint32_t line, column, end_line, end_column;
  };
  // The items of the function's one block, walked as the module walks them.
  std::vector<ItemInfo> Items(DkHandle function) {
    std::vector<ItemInfo> out;
    DkLocationRecord location{};
    // Any failure on the way (no location, a non-zero result, or other than exactly one block)
    // gives an empty vector. Tests that use .at(1) on the result then throw.
    if (!Call<KernelEntry::GetSymbolLocation>(function, Call<KernelEntry::GetDefaultContext>(), &location)) return out;
    uint32_t count = 0;
    DkCodeBlockList* list = nullptr;
    if (Call<KernelEntry::GetCodeBlocksAt>(&location, &count, &list) != 0 || count != 1) return out;
    DkHandle block = 0;
    Call<KernelEntry::GetCodeBlockHandles>(list, &block);
    DkHandle item = 0;
    // The walk starts at the block's first item and ends when the next handle is 0. Both file
    // strings of each info are handed back, even though only start_file is kept.
    Call<KernelEntry::GetFirstCodeItem>(block, &item);
    while (item != 0) {
      DkCodeItemInfo info{};
      Call<KernelEntry::GetCodeItemInfo>(item, &info);
      out.push_back({info.kind, info.location.address, info.start_file ? info.start_file : "", info.start_line,
                     info.start_column, info.end_line, info.end_column});
      Call<KernelEntry::FreeString>(info.start_file);
      Call<KernelEntry::FreeString>(info.end_file);
      // The next handle is fetched while the current item is still held. Only then is the current
      // item released, so each item is given back exactly once.
      DkHandle next = Call<KernelEntry::GetNextCodeItem>(item);
      Call<KernelEntry::ReleaseCodeItem>(item);
      item = next;
    }
    Call<KernelEntry::ReleaseCodeBlock>(block);
    return out;
  }
  bool Executed(uint64_t address) {
    // The query covers one address in the code zone. 1u is the id that OpenCodeCoverage returns
    // for "kelp_code_coverage" later in this file. A non-zero flag means the address was recorded
    // as executed.
    DkLocationRecord r{DBG_KERNEL_CODE_ZONE, 0, address};
    uint16_t flag = 0;
    Call<KernelEntry::GetCodeCoverage>(1u, &r, 1u, &flag);
    return flag != 0;
  }

  const DbgKernelControl_1* c_ = nullptr;
  DbgKernelCounters before_{};
  std::vector<Event> events_;
  std::string out_path_;
};

TEST_F(KernelLibraryTest, ExportsOnlyTheTwoTablesAtVersion29) {
  // nm -D lists the dynamic symbol table. Exactly these two names may be defined there, and every
  // other entry point must be reached through the tables.
  std::istringstream in(CommandOutput("nm -D --defined-only '" + kernel_test::KernelPath() + "'"));
  std::set<std::string> names;
  std::string address, type, name;
  while (in >> address >> type >> name) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"KernelApi_4", "KernelControl_1"}));
  EXPECT_EQ(Call<KernelEntry::GetMajorVersion>(), 2u);
  EXPECT_EQ(Call<KernelEntry::GetMinorVersion>(), 9u);
  // The size field lets a host check that the control table has the layout it was built against.
  EXPECT_EQ(c_->size, sizeof(DbgKernelControl_1));
}

TEST_F(KernelLibraryTest, HostModeLoaderAcceptsItAndUnloadsWithoutWaitingForAStop) {
  // The same library also loads through the host-mode loader. That loader reports exactly one
  // zone, "code", whose maximum is the whole 64-bit range.
  ASSERT_EQ(LoadKernel(kernel_test::KernelPath()), 0);
  EXPECT_EQ(kcall::GetZoneCount(), 1);
  DkZoneRecord zone{};
  kcall::GetZoneInfo(0, &zone);
  EXPECT_EQ(zone.id, DBG_KERNEL_CODE_ZONE);
  EXPECT_STREQ(zone.name, "code");
  EXPECT_EQ(zone.max, ~uint64_t{0});
  // Unloading must not leave a stopper thread behind. The count before and after must match.
  const size_t abandoned = AbandonedStopperCount();
  EXPECT_EQ(UnloadAll(), 0);
  // A stopper that timed out would have been kept alive.
  EXPECT_EQ(AbandonedStopperCount(), abandoned);
}

// Calls entry I with all-zero arguments: 0, null pointers.
template <int I, typename Fn = typename DkEntryTraits<I>::Fn>
struct ZeroCall;
template <int I, typename R, typename... A>
struct ZeroCall<I, R (*)(A...)> {
  // A{}... value-initialises every parameter, giving 0 for integers and nullptr for pointers.
  // Pointer results are stored as 1 or 0 so they fit the int64_t map. Void entries store nothing,
  // so reading them later through operator[] gives 0.
  static void Run(std::map<int, int64_t>& results) {
    auto fn = reinterpret_cast<R (*)(A...)>(KernelLibrary::Get().table->entries[I]);
    if constexpr (std::is_void_v<R>) {
      fn(A{}...);
    } else if constexpr (std::is_pointer_v<R>) {
      results[I] = fn(A{}...) != nullptr;
    } else {
      results[I] = static_cast<int64_t>(fn(A{}...));
    }
  }
};
// This trait is true only where DkEntryTraits<I> declares Fn. Slots without one are called through
// the table's own untyped function type.
template <int I, typename = void>
struct Listed : std::false_type {};
template <int I>
struct Listed<I, std::void_t<typename DkEntryTraits<I>::Fn>> : std::true_type {};

template <int... I>
void CallEveryEntry(std::map<int, int64_t>& results, std::integer_sequence<int, I...>) {
  auto one = [&](auto index) {
    constexpr int i = decltype(index)::value;
    if constexpr (Listed<i>::value) {
      // ShutdownKernel is skipped here. The test calls it once at the end, where its result is
      // checked.
      if (i != static_cast<int>(KernelEntry::ShutdownKernel)) ZeroCall<i>::Run(results);
    } else {
      KernelLibrary::Get().table->entries[i]();  // not in the list: harmless too
    }
  };
  // An initialiser list, not a fold over the comma operator: a fold over
  // every entry nests deeper than clang allows by default.
  const int done[] = {(one(std::integral_constant<int, I>{}), 0)...};
  (void)done;
}

TEST_F(KernelLibraryTest, EveryEntryAnswersZeroArgumentsWithoutAProgramAndWithOne) {
  // The first pass runs with nothing loaded. The second loads a program first, so every entry is
  // also tried with real state behind it.
  for (bool with_program : {false, true}) {
    SCOPED_TRACE(with_program ? "program loaded" : "no program");
    if (with_program) Load(ModelFixture("model_c_O0"));
    std::map<int, int64_t> results;
    // This calls every slot index from 0 to kDkKernelEntryCount - 1, once each.
    CallEveryEntry(results, std::make_integer_sequence<int, kDkKernelEntryCount>());
    // Neutral answers where nothing is asked of real data.
    EXPECT_EQ(results[static_cast<int>(KernelEntry::GetSymbolsOfKind)], 0);  // no array to write to
    EXPECT_EQ(results[static_cast<int>(KernelEntry::GetSymbolName)], 0);     // symbol 0
    EXPECT_NE(results[static_cast<int>(KernelEntry::GetCodeBlocksAt)], 0);   // no location
    EXPECT_EQ(results[static_cast<int>(KernelEntry::OpenCodeCoverage)], 0);  // no name
    EXPECT_EQ(results[static_cast<int>(KernelEntry::RequestStop)], -1);      // the stopper does not wait
    // A 16-bit result of an entry without an answer of its own is a failure.
    EXPECT_NE(results[static_cast<int>(KernelEntry::ExecutionRequestA)], 0);
    EXPECT_EQ(results[static_cast<int>(KernelEntry::GetMajorVersion)], 2);
  }
  // ExpectBalanced afterwards shows that the zero-argument calls left nothing handed out and not
  // returned.
  EXPECT_EQ(Call<KernelEntry::ShutdownKernel>(), 0);
  ExpectBalanced();
}

TEST_F(KernelLibraryTest, FunctionsAndStepsOfACProgram) {
  const std::string exe = ModelFixture("model_c_O0");
  Load(exe);
  dbg::ObjectModel model;
  std::string error;
  ASSERT_EQ(dbg::LoadObjectModel(exe, dbg::ModelOptions(), model, error), dbg::ModelStatus::kOk) << error;

  // Each function once, at a distinct location.
  std::vector<DkHandle> functions = Functions();
  // The kernel must list exactly as many functions as the object model read from the same
  // executable.
  EXPECT_EQ(functions.size(), model.functions().size());
  std::set<uint64_t> locations;
  for (DkHandle h : functions) {
    DkLocationRecord r{};
    ASSERT_TRUE(Call<KernelEntry::GetSymbolLocation>(h, 1u, &r));
    EXPECT_EQ(r.zone, DBG_KERNEL_CODE_ZONE);
    // insert reports false for an address it has already seen, so two functions at one location
    // fail here.
    EXPECT_TRUE(locations.insert(r.address).second);
    // Casting a function handle to kind 10 returns the same handle. Casting it to kind 5 gives 0.
    EXPECT_EQ(Call<KernelEntry::CastSymbol>(h, 10), h);
    EXPECT_EQ(Call<KernelEntry::CastSymbol>(h, 5), 0u);
  }

  // main is where nm puts it (the executable's addresses are link-time ones),
  // in its unit's module.
  DkHandle main_fn = FunctionNamed("main");
  ASSERT_NE(main_fn, 0u);
  DkLocationRecord r{};
  ASSERT_TRUE(Call<KernelEntry::GetSymbolLocation>(main_fn, 1u, &r));
  EXPECT_EQ(r.address, NmAddress(exe, "main"));
  EXPECT_THAT(TakeText(Call<KernelEntry::GetSymbolModuleName>(main_fn)), ::testing::EndsWith("main.c"));
  // Looking the name up gives back the same handle that the display-name search found.
  EXPECT_EQ(Call<KernelEntry::FindSymbol>("main", 10, 1u), main_fn);

  // factorial: its position first, then one step per line in line order,
  // end = start, each at one of the step's addresses.
  const std::string calc = std::string(SCCP_SOURCE_DIR) + "/tests/fixtures/model/calc.c";
  DkHandle factorial = FunctionNamed("factorial");
  ASSERT_NE(factorial, 0u);
  std::vector<ItemInfo> items = Items(factorial);
  ASSERT_GE(items.size(), 4u);
  // Item 0 is the function's position, of kind 3. Every later item must be a step, of kind 1.
  EXPECT_EQ(items[0].kind, 3);
  EXPECT_EQ(items[0].address, NmAddress(exe, "factorial"));
  EXPECT_EQ(items[0].line, LineOf(calc, "int factorial(int n)"));
  EXPECT_THAT(items[0].file, ::testing::EndsWith("/calc.c"));
  std::vector<uint32_t> lines;
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, 1);
    EXPECT_EQ(items[i].end_line, items[i].line);
    EXPECT_EQ(items[i].end_column, items[i].column);
    if (i > 1) {
      // The pairs compare line first, then column, so (5,3) <= (5,7) <= (6,1) passes. Equal pairs
      // are allowed.
      EXPECT_LE(std::make_pair(items[i - 1].line, items[i - 1].column),
                std::make_pair(items[i].line, items[i].column));
    }
    lines.push_back(items[i].line);
  }
  EXPECT_THAT(lines, ::testing::IsSupersetOf({LineOf(calc, "if (n <= 1)"), LineOf(calc, "return n * factorial")}));

  // A location that is not in a function has no block; one inside a
  // function finds the function's block.
  uint32_t count = 7;
  DkCodeBlockList* list = nullptr;
  DkLocationRecord nowhere{DBG_KERNEL_CODE_ZONE, 0, 0x10};
  EXPECT_NE(Call<KernelEntry::GetCodeBlocksAt>(&nowhere, &count, &list), 0);
  EXPECT_EQ(count, 0u);
  DkLocationRecord inside{DBG_KERNEL_CODE_ZONE, 0, items.back().address};
  // The address of the last step of factorial lies inside the function, so exactly one block is
  // found.
  EXPECT_EQ(Call<KernelEntry::GetCodeBlocksAt>(&inside, &count, &list), 0);
  EXPECT_EQ(count, 1u);

  // Opening the known name twice gives the same id both times. An unknown name gives 0.
  EXPECT_EQ(Call<KernelEntry::OpenCodeCoverage>("kelp_code_coverage"), 1u);
  EXPECT_EQ(Call<KernelEntry::OpenCodeCoverage>("kelp_code_coverage"), 1u);
  EXPECT_EQ(Call<KernelEntry::OpenCodeCoverage>("other"), 0u);
  ExpectBalanced();
}

TEST_F(KernelLibraryTest, OwnLibraryIsAnObjectOfItsOwnFromTheStart) {
  const std::string exe = ModelFixture("model_cxx_O2");
  const std::string lib = ModelFixture("libmodel_greet_O2.so");
  Load(exe);
  // Functions of the executable keep object 0, the library's object 1 with
  // its link-time addresses below.
  std::map<uint32_t, int> per_object;
  for (DkHandle h : Functions()) {
    DkLocationRecord r{};
    ASSERT_TRUE(Call<KernelEntry::GetSymbolLocation>(h, 1u, &r));
    // DbgKernelObjectIndex takes the object number out of an address, so the map counts functions
    // per loaded object.
    ++per_object[DbgKernelObjectIndex(r.address)];
  }
  EXPECT_EQ(per_object.size(), 2u);
  EXPECT_GT(per_object[0], 0);
  EXPECT_GT(per_object[1], 0);

  // Run it: steps of both objects were executed, including the library's
  // constructor, which runs before the program's entry.
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  // The program runs from its start until it exits. The Exited event carries the exit status,
  // which must be 0.
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 0);
  std::map<uint32_t, int> executed;
  for (DkHandle h : Functions()) {
    for (const ItemInfo& item : Items(h))
      if (item.kind == 1 && Executed(item.address)) ++executed[DbgKernelObjectIndex(item.address)];
  }
  EXPECT_GT(executed[0], 0);
  EXPECT_GT(executed[1], 0);
  ExpectBalanced();
}

TEST_F(KernelLibraryTest, OwnLibraryWithoutDebugInformationIsSkippedWithALogLine) {
  const std::string exe = std::string(SCCP_KERNEL_FIXTURES) + "/uses_stripped";
  Load(exe);
  bool logged = false;
  // The log line is looked for among the events collected while Load waited for Stopped. It must
  // name the library and give the reason.
  for (const Event& e : events_)
    logged |= e.kind == kDbgEventLog && e.text.find("libkernel_stripped.so skipped") != std::string::npos &&
              e.text.find("no debug information") != std::string::npos;
  EXPECT_TRUE(logged);
  for (DkHandle h : Functions()) {
    DkLocationRecord r{};
    ASSERT_TRUE(Call<KernelEntry::GetSymbolLocation>(h, 1u, &r));
    // With the library skipped, every function known to the kernel belongs to object 0.
    EXPECT_EQ(DbgKernelObjectIndex(r.address), 0u);
  }
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 0);
  EXPECT_EQ(Output(), "twice 42\n");
  // at(1) is the first step after main's position item.
  EXPECT_TRUE(Executed(Items(FunctionNamed("main")).at(1).address));
}

TEST_F(KernelLibraryTest, OwnLibraryIsFoundThroughTheLaunchEnvironment) {
  const std::string exe = std::string(SCCP_KERNEL_FIXTURES) + "/uses_library_path";
  const std::string library_path = "LD_LIBRARY_PATH=" + std::string(SCCP_KERNEL_FIXTURES) + "/libpath";
  const char* envp[] = {library_path.c_str(), nullptr};
  // Load cannot be used here because it passes no environment. The output setup is repeated, and
  // LoadProgram gets a null argv and an envp holding only LD_LIBRARY_PATH.
  out_path_ = std::string(::testing::TempDir()) + "kernel_test_out_" + std::to_string(getpid());
  ASSERT_EQ(c_->SetOption("stdout", out_path_.c_str(), nullptr, 0), 0);
  char error[256] = "";
  ASSERT_EQ(c_->LoadProgram(exe.c_str(), nullptr, envp, nullptr, error, sizeof error), 0) << error;
  ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  // In the model before the program has run a single instruction.
  DkHandle twice = FunctionNamed("stripped_twice");
  ASSERT_NE(twice, 0u);
  DkLocationRecord r{};
  ASSERT_TRUE(Call<KernelEntry::GetSymbolLocation>(twice, 1u, &r));
  // The library found through that path is already object 1 while the program is still stopped at
  // its start.
  EXPECT_EQ(DbgKernelObjectIndex(r.address), 1u);
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 0);
  EXPECT_EQ(Output(), "twice 42\n");
  EXPECT_TRUE(Executed(Items(twice).at(1).address));
  ExpectBalanced();
}

TEST_F(KernelLibraryTest, LoadProgramRefusesWhatItCannotDebug) {
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {"/nonexistent/program", "cannot run"},
      {std::string(SCCP_SOURCE_DIR) + "/tests/fixtures/model/main.c", "not an executable"},
      {SCCP_MODEL_FIXTURES, "not an executable"},
      {ModelFixture("model_c_nodebug"), "no debug information"},
      {ModelFixture("libmodel_greet_O2.so"), "a library, not a program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char error[256] = "";
    // Each case fails with kDbgControlLoadFailed and an error text naming the reason. State stays
    // 0, meaning nothing is loaded.
    EXPECT_EQ(c_->LoadProgram(c.path.c_str(), nullptr, nullptr, nullptr, error, sizeof error),
              kDbgControlLoadFailed);
    EXPECT_THAT(error, HasSubstr(c.message));
    EXPECT_EQ(c_->State(), 0);
  }
  char tiny[8];
  EXPECT_NE(c_->LoadProgram("/nonexistent/program", nullptr, nullptr, nullptr, tiny, sizeof tiny), 0);
  // An error text longer than the buffer is cut to 7 characters plus the NUL.
  EXPECT_EQ(strlen(tiny), sizeof tiny - 1);  // cut to the buffer
  // Go with no program loaded is refused as a bad state, not as a bad argument.
  EXPECT_EQ(c_->Go(nullptr, 0), kDbgControlBadState);
  EXPECT_EQ(c_->SetOption("colour", "blue", nullptr, 0), kDbgControlBadArgument);
  EXPECT_EQ(c_->SetOption("system-headers", "maybe", nullptr, 0), kDbgControlBadArgument);
  // Each of these values is refused as a whole. The accepted forms are the empty list, one number,
  // and numbers separated by single commas with nothing trailing.
  for (const char* bad : {"0", "9", "19", "65", "1,,2", "1,", "x", "13 "})
    EXPECT_EQ(c_->SetOption("ignored-signals", bad, nullptr, 0), kDbgControlBadArgument) << bad;
  for (const char* good : {"", "1", "1,13,28"}) EXPECT_EQ(c_->SetOption("ignored-signals", good, nullptr, 0), 0) << good;
  Load(ModelFixture("model_c_O0"));
  // Once a program is loaded, exclude is refused with kDbgControlBadState.
  EXPECT_EQ(c_->SetOption("exclude", "*", nullptr, 0), kDbgControlBadState);
}

TEST_F(KernelLibraryTest, EndsAreReportedAndCoverageOutlivesTheProcess) {
  struct Case {
    const char* program;
    int32_t kind;
    int32_t value;
    const char* executed;      // function whose first step ran
    const char* not_executed;  // function never called
  } cases[] = {
      {"exit_code_O0", kDbgEventExited, 3, "leave", "never_called"},
      {"crash_O0", kDbgEventSignaled, SIGSEGV, "before_crash", "never_called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    events_.clear();
    Load(RuntimeFixture(c.program));
    ASSERT_EQ(c_->Go(nullptr, 0), 0);
    ASSERT_TRUE(WaitForEvent(c.kind, events_));
    // The event that matched is the last one taken, so its value is the exit status (3) or the
    // signal number (SIGSEGV).
    EXPECT_EQ(events_.back().value, c.value);
    // Running is told before the end, however fast the program ends.
    EXPECT_TRUE(std::any_of(events_.begin(), events_.end() - 1,
                            [](const Event& e) { return e.kind == kDbgEventRunning; }));
    // What recording cost is logged before the end: every breakpoint place
    // armed (no more places than addresses), some addresses recorded, not
    // all (never_called's are not).
    long addresses = 0, armed = 0, hit = 0, places = 0;
    // The last matching "coverage: " line wins. If none arrives, all four counts stay 0 and the
    // checks below fail.
    for (const Event& e : events_)
      if (e.kind == kDbgEventLog && e.text.rfind("coverage: ", 0) == 0)
        std::sscanf(e.text.c_str(), "coverage: %ld addresses, %ld armed, %ld hit, %ld breakpoint places", &addresses,
                    &armed, &hit, &places);
    EXPECT_GT(addresses, 0);
    EXPECT_GT(places, 0);
    // Traced with counts of 120 addresses, 40 armed, 30 hit and 40 places: places and armed are
    // equal, places is at most addresses, and hit lies strictly between 0 and addresses.
    EXPECT_LE(places, addresses);
    EXPECT_EQ(armed, places);
    EXPECT_GT(hit, 0);
    EXPECT_LT(hit, addresses);
    // After the end, State is 3 and Go is refused. The coverage record is still read below, after
    // the process has gone.
    EXPECT_EQ(c_->State(), 3);
    EXPECT_EQ(c_->Go(nullptr, 0), kDbgControlBadState);
    std::vector<ItemInfo> ran = Items(FunctionNamed(c.executed));
    ASSERT_GE(ran.size(), 2u);
    EXPECT_TRUE(Executed(ran[1].address));
    std::vector<ItemInfo> idle = Items(FunctionNamed(c.not_executed));
    ASSERT_GE(idle.size(), 2u);
    EXPECT_FALSE(Executed(idle[1].address));
  }
}

// Breakpoints at block leaders record the same steps as a breakpoint at
// every step address, with fewer breakpoints: also where a signal handler
// interrupts straight-line code hundreds of times and returns into it, where
// exceptions enter landing pads, and where a fault ends a block half-way.
TEST_F(KernelLibraryTest, LeadersRecordWhatStatementsRecord) {
  const std::string kInterrupted = std::string(SCCP_KERNEL_TEST_FIXTURES) + "/interrupted_";
  const std::string kUnwinding = std::string(SCCP_KERNEL_TEST_FIXTURES) + "/unwinding_";
  for (const std::string& program : {kInterrupted + "O0", kInterrupted + "O2", kUnwinding + "O0", kUnwinding + "O2",
                                     RuntimeFixture("crash_O0"), RuntimeFixture("signals_O2")}) {
    SCOPED_TRACE(program);
    // Both arrays are indexed by mode: 0 is statements and 1 is leaders.
    std::vector<std::pair<std::string, bool>> executed[2];
    long places[2] = {0, 0};
    const char* const modes[2] = {"statements", "leaders"};
    for (int m = 0; m < 2; ++m) {
      events_.clear();
      // The breakpoints option is set before Load, so each run is recorded the way its mode says.
      ASSERT_EQ(c_->SetOption("breakpoints", modes[m], nullptr, 0), 0);
      Load(program);
      ASSERT_EQ(c_->Go(nullptr, 0), 0);
      // Exited or killed by its signal.
      for (int i = 0; i < 300 && c_->State() != 3; ++i)
        WaitForEvent(kDbgEventExited, events_, std::chrono::milliseconds(100));
      ASSERT_EQ(c_->State(), 3);
      // The line telling what recording cost comes with the end.
      for (int i = 0; i < 30 && places[m] == 0; ++i) {
        for (const Event& e : events_) {
          // The number after " hit, " is the breakpoint place count. From "…, 30 hit, 40
          // breakpoint places", atol reads 40 and stops at the space.
          const std::size_t at = e.text.find(" hit, ");
          if (e.kind == kDbgEventLog && at != std::string::npos) places[m] = std::atol(e.text.c_str() + at + 6);
        }
        // The log line can come after the end event, so the loop waits up to 30 more times for it.
        if (places[m] == 0) WaitForEvent(kDbgEventLog, events_, std::chrono::milliseconds(100));
      }
      for (DkHandle f : Functions())
        for (const ItemInfo& item : Items(f))
          if (item.kind == 1)
            executed[m].emplace_back(item.file + ":" + std::to_string(item.line) + ":" + std::to_string(item.column),
                                     Executed(item.address));
      // The kernel is shut down between modes so the second Load starts fresh.
      Call<KernelEntry::ShutdownKernel>();
    }
    ASSERT_EQ(executed[1].size(), executed[0].size());
    std::string differ;
    for (std::size_t i = 0; i < executed[0].size(); ++i)
      if (executed[1][i] != executed[0][i])
        differ += " " + executed[0][i].first + (executed[0][i].second ? " (ran, leaders say not)" : " (leaders say ran)");
    EXPECT_TRUE(differ.empty()) << "steps recorded differently:" << differ;
    EXPECT_LT(places[1], places[0]) << "leaders should need fewer breakpoints";
    // At least one step must have run, so the two lists cannot agree just because both are all
    // false.
    EXPECT_TRUE(std::any_of(executed[0].begin(), executed[0].end(), [](const auto& e) { return e.second; }));
  }
}

// A program that ends while recording is off leaves nothing recorded; the
// facility can still be switched on afterwards, and the next run (Reset)
// records from its first instruction.
TEST_F(KernelLibraryTest, ProgramThatEndsBeforeRecordingIsSwitchedOn) {
  Load(RuntimeFixture("exit_code_O0"));
  // Recording is switched off before the program runs a single instruction.
  ASSERT_EQ(Call<KernelEntry::EnableCodeCoverage>(1u, 0u), 0);
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 3);
  const uint64_t leave_step = Items(FunctionNamed("leave")).at(1).address;
  EXPECT_FALSE(Executed(leave_step));
  // Switching recording on after the end records nothing for the run that has already finished.
  EXPECT_EQ(Call<KernelEntry::EnableCodeCoverage>(1u, 1u), 0);
  EXPECT_EQ(Call<KernelEntry::IsCodeCoverageEnabled>(1u), 1);
  EXPECT_FALSE(Executed(leave_step));
  events_.clear();
  // Reset starts the program again, stopped at its start. With recording now on, the next run
  // records leave's step.
  ASSERT_EQ(c_->Reset(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 3);
  EXPECT_TRUE(Executed(leave_step));
  ExpectBalanced();
}

TEST_F(KernelLibraryTest, StopGoResetAndRecordingSwitchedWhileRunning) {
  const std::string dir = ::testing::TempDir();
  const std::string mark = dir + "kernel_test_mark_" + std::to_string(getpid());
  const std::string end = dir + "kernel_test_end_" + std::to_string(getpid());
  // Leftover files from an earlier run with the same process id are removed, so control_O0 starts
  // without either one.
  unlink(mark.c_str());
  unlink(end.c_str());
  Load(RuntimeFixture("control_O0"), {mark.c_str(), end.c_str()});
  // Recording off: marked() runs but is not recorded.
  EXPECT_EQ(Call<KernelEntry::EnableCodeCoverage>(1u, 0u), 0);
  EXPECT_EQ(Call<KernelEntry::IsCodeCoverageEnabled>(1u), 0);
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventRunning, events_));
  { std::ofstream(mark.c_str()) << "x"; }
  usleep(50 * 1000);
  const uint64_t marked_step = Items(FunctionNamed("marked")).at(1).address;
  EXPECT_FALSE(Executed(marked_step));
  // Stop and go again.
  ASSERT_EQ(c_->Stop(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  // State 1 means stopped.
  EXPECT_EQ(c_->State(), 1);
  // Recording on while stopped, then running: marked() is seen.
  EXPECT_EQ(Call<KernelEntry::EnableCodeCoverage>(1u, 1u), 0);
  EXPECT_EQ(Call<KernelEntry::IsCodeCoverageEnabled>(1u), 1);
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  // This polls for up to 200 × 10 ms for the step to show up in the record.
  for (int i = 0; i < 200 && !Executed(marked_step); ++i) usleep(10 * 1000);
  EXPECT_TRUE(Executed(marked_step));
  // Reset: the old process ends before the new one stops at its start; the
  // record stays until the facility is reset.
  events_.clear();
  ASSERT_EQ(c_->Reset(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventStopped, events_));
  ASSERT_GE(events_.size(), 2u);
  // The second-to-last event is the old process being ended by a signal. The last one is the new
  // process stopping at its start.
  EXPECT_EQ(events_[events_.size() - 2].kind, kDbgEventSignaled);
  EXPECT_TRUE(Executed(marked_step));
  EXPECT_EQ(Call<KernelEntry::ResetCodeCoverage>(1u), 0);
  // ResetCodeCoverage is the only call here that clears the record; Reset alone left it in place.
  EXPECT_FALSE(Executed(marked_step));
  // The new process records again (the mark file still exists).
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  for (int i = 0; i < 200 && !Executed(marked_step); ++i) usleep(10 * 1000);
  EXPECT_TRUE(Executed(marked_step));
  { std::ofstream(end.c_str()) << "x"; }
  ASSERT_TRUE(WaitForEvent(kDbgEventExited, events_));
  EXPECT_EQ(events_.back().value, 0);
  unlink(mark.c_str());
  unlink(end.c_str());
}

TEST_F(KernelLibraryTest, KillEndsTheProgramQuietlyAndShutdownEmptiesTheQueue) {
  const std::string never = ::testing::TempDir() + "kernel_test_never_" + std::to_string(getpid());
  // The never path is never created, so the program keeps running until it is killed.
  Load(RuntimeFixture("control_O0"), {never.c_str(), never.c_str()});
  ASSERT_EQ(c_->Go(nullptr, 0), 0);
  ASSERT_TRUE(WaitForEvent(kDbgEventRunning, events_));
  c_->Kill();
  // Kill has already moved State to 3 when it returns.
  EXPECT_EQ(c_->State(), 3);
  events_.clear();
  // A kill is quiet: no Signaled event, and no other event, arrives within 300 ms.
  EXPECT_FALSE(WaitForEvent(kDbgEventSignaled, events_, std::chrono::milliseconds(300)));
  EXPECT_TRUE(events_.empty());
  // A queued log line is left pending so the test can show that ShutdownKernel discards it.
  Call<KernelEntry::LogMessage>(1, "left over");
  EXPECT_EQ(Call<KernelEntry::ShutdownKernel>(), 0);
  DbgKernelEvent e;
  EXPECT_EQ(c_->NextEvent(&e), 0);
  pollfd p{c_->EventFd(), POLLIN, 0};
  // After shutdown the queue is empty and the event descriptor is not readable.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(KernelLibraryTest, PluginLogLinesBecomeEvents) {
  Call<KernelEntry::LogMessage>(1, "switched on");
  // A level outside the known ones arrives as value 0.
  Call<KernelEntry::LogMessage>(9, "odd level");
  ASSERT_TRUE(WaitForEvent(kDbgEventLog, events_));
  // Each WaitForEvent returns on the first log event it takes, so two calls are needed to collect
  // both lines.
  ASSERT_TRUE(WaitForEvent(kDbgEventLog, events_));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].value, 1);
  EXPECT_EQ(events_[0].text, "switched on");
  EXPECT_EQ(events_[1].value, 0);
  // Nothing pending: the descriptor is not readable.
  pollfd p{c_->EventFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// The remote driver: a program gdbserver holds, run through the same calls,
// records the steps the Linux driver records (its own library and the one
// it opens included) and ends the same way.
TEST_F(KernelLibraryTest, RemoteDriverRecordsWhatTheLinuxDriverRecords) {
  using dbg::rsp::testing::GdbserverProcess;
  if (!GdbserverProcess::Available()) GTEST_SKIP() << "gdbserver is not installed";
  struct Case {
    const char* program;
    int32_t kind;
    int32_t value;
  } cases[] = {
      {"exit_code_O2", kDbgEventExited, 3},
      {"crash_O0", kDbgEventSignaled, SIGSEGV},
      {"libs_O0", kDbgEventExited, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::pair<std::string, bool>> executed[2];
    std::string output[2];
    const std::string server_out = std::string(::testing::TempDir()) + "kernel_test_server_" + std::to_string(getpid());
    // Pass 0 runs the program locally. Pass 1 starts gdbserver on the same program and points the
    // kernel at its loopback port before Load.
    for (int remote = 0; remote < 2; ++remote) {
      events_.clear();
      GdbserverProcess server;
      if (remote) {
        std::string error;
        ASSERT_TRUE(server.Start(RuntimeFixture(c.program), {}, error, server_out)) << error;
        ASSERT_EQ(c_->SetOption("driver", "remote", nullptr, 0), 0);
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        ASSERT_EQ(c_->SetOption("remote", address.c_str(), nullptr, 0), 0);
      }
      Load(RuntimeFixture(c.program));
      ASSERT_EQ(c_->Go(nullptr, 0), 0);
      for (int i = 0; i < 300 && c_->State() != 3; ++i)
        WaitForEvent(kDbgEventExited, events_, std::chrono::milliseconds(100));
      ASSERT_EQ(c_->State(), 3);
      // After State 3, this waits up to 1 s so the end event is among those collected.
      WaitForEvent(c.kind, events_, std::chrono::milliseconds(1000));
      // The first end event, whichever kind it is, must match the expected kind and value.
      const auto end = std::find_if(events_.begin(), events_.end(), [](const Event& e) {
        return e.kind == kDbgEventExited || e.kind == kDbgEventSignaled;
      });
      ASSERT_NE(end, events_.end());
      EXPECT_EQ(end->kind, c.kind);
      EXPECT_EQ(end->value, c.value);
      for (const Event& e : events_) {
        if (e.kind == kDbgEventLog) {
          // Neither driver may log anything at error level.
          EXPECT_NE(e.value, kDbgLogError) << e.text;
        }
      }
      for (DkHandle f : Functions())
        for (const ItemInfo& item : Items(f))
          if (item.kind == 1)
            executed[remote].emplace_back(
                item.file + ":" + std::to_string(item.line) + ":" + std::to_string(item.column), Executed(item.address));
      Call<KernelEntry::ShutdownKernel>();
      // The program ran where it was meant to: its output is the server's.
      server.Stop();
      if (remote) {
        std::ifstream in(server_out);
        std::stringstream text;
        text << in.rdbuf();
        output[1] = text.str();
        ::unlink(server_out.c_str());
      } else {
        output[0] = Output();
      }
    }
    EXPECT_FALSE(output[0].empty());
    // Both runs must print the same output and record the same steps in the same order.
    EXPECT_EQ(output[1], output[0]);
    EXPECT_EQ(executed[1], executed[0]);
    EXPECT_TRUE(std::any_of(executed[0].begin(), executed[0].end(), [](const auto& e) { return e.second; }));
  }
}

// The remote driver's options are checked, and a server that cannot be
// reached fails the load with a clear text.
TEST_F(KernelLibraryTest, RemoteDriverOptionsAndUnreachableServers) {
  char error[256] = "";
  // With a buffer given, a refused option also writes a reason into it.
  EXPECT_EQ(c_->SetOption("driver", "gdb", error, sizeof error), kDbgControlBadArgument);
  EXPECT_THAT(error, HasSubstr("driver: expected"));
  EXPECT_EQ(c_->SetOption("remote-breakpoints", "maybe", error, sizeof error), kDbgControlBadArgument);
  for (const char* good : {"auto", "write", "z0"}) EXPECT_EQ(c_->SetOption("remote-breakpoints", good, nullptr, 0), 0);

  // The port comes from UnusedLoopbackPort and is expected to have no listener, so a connection to
  // it is refused.
  const std::uint16_t port = testing_net::UnusedLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  const std::string closed = "127.0.0.1:" + std::to_string(port);

  const std::string program = RuntimeFixture("exit_code_O0");
  const char* argv[] = {program.c_str(), nullptr};
  ASSERT_EQ(c_->SetOption("driver", "remote", nullptr, 0), 0);
  // The remote driver with no remote address set fails the load with kDbgControlTargetFailed. The
  // error text shows the expected form.
  EXPECT_EQ(c_->LoadProgram(program.c_str(), argv, nullptr, nullptr, error, sizeof error), kDbgControlTargetFailed);
  EXPECT_THAT(error, HasSubstr("remote=HOST:PORT"));
  ASSERT_EQ(c_->SetOption("remote", closed.c_str(), nullptr, 0), 0);
  EXPECT_EQ(c_->LoadProgram(program.c_str(), argv, nullptr, nullptr, error, sizeof error), kDbgControlTargetFailed);
  // A refused connection gives this exact text, naming the address and the system's reason.
  EXPECT_EQ(std::string(error), "remote: cannot connect to " + closed + ": Connection refused");
  // State stays 0 because no program was loaded.
  EXPECT_EQ(c_->State(), 0);
}

}  // namespace
