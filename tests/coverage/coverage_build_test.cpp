// Building the coverage tree from the kernel's function symbols and items.
#include <gmock/gmock.h>

#include "coverage/xml_report.h"
#include "plugin/resources.h"
#include "tests/coverage/coverage_fixture.h"

namespace {

using fake::Item;

// The program name is the project file name up to its last dot. A name without a dot is kept
// whole, a leading-dot name gives an empty name, multibyte characters pass through, and no open
// project gives "Unnamed program".
TEST_F(CoverageTest, ProgramNameFromTheProject) {
  struct Case {
    const char* project;  // null: no project open
    const char* name;
  };
  const Case cases[] = {
      {"demo.prj", "demo"}, {"a.b.c", "a.b"}, {"nodot", "nodot"}, {"", ""},
      {".hidden", ""},      {"dé.mo.prj", "dé.mo"}, {nullptr, "Unnamed program"},
  };
  for (const Case& c : cases) {
    // The project name is set before each rebuild because InitializeMetaData reads it afresh.
    IfHostSetProjectFileName(c.project);
    Data().InitializeMetaData();
    EXPECT_EQ(Tree().name, c.name) << (c.project ? c.project : "(none)");
    // The root node has kind kCpProgram in every case.
    EXPECT_EQ(Tree().kind, kCpProgram);
  }
}

// With the language library detached, the unnamed-program text cannot be loaded, and the name is
// the fallback text expected below.
TEST_F(CoverageTest, UnnamedProgramWithoutLanguageLibrary) {
  startup::LibraryMainDetach();
  IfHostSetProjectFileName(nullptr);
  Data().InitializeMetaData();
  EXPECT_EQ(Tree().name, "<23560 (failed: LoadStr)>");
}

// With no function symbols the tree is empty, every count is zero, and no handle array is freed.
TEST_F(CoverageTest, NoFunctionSymbols) {
  Data().InitializeMetaData();
  EXPECT_EQ(Tree().name, "demo");
  EXPECT_TRUE(Tree().modules.empty());
  EXPECT_EQ(Tree().totalCount, 0u);
  EXPECT_EQ(Tree().execCount, 0u);
  EXPECT_EQ(kernel_.CountOf(KernelEntry::FreeHandleArray), 0u);
}

// Kind 3 supplies only the function's position, kinds 1, 2 and 11 become steps, and kind 4 is not
// a step, so five items give three steps.
TEST_F(CoverageTest, StepsNamesCountsAndPositions) {
  AddFunction("sum", "main", 0x100,
              {Item(3, 0x100, "main.c", 10, 1, 10, 20),  // position only
               Item(1, 0x104, "main.c", 11, 3, 11, 9), Item(4, 0x108, "main.c", 12, 3, 12, 9),
               Item(2, 0x10C, "main.c", 13, 5, 15, 2), Item(11, 0x110, "main.c", 16, 9, 16, 3)});
  Data().InitializeMetaData();
  ASSERT_EQ(Tree().modules.size(), 1u);
  const CpModule& m = Tree().modules[0];
  EXPECT_EQ(m.kind, kCpModule);
  EXPECT_EQ(m.name, "main");
  ASSERT_EQ(m.functions.size(), 1u);
  const CpFunction& f = m.functions[0];
  EXPECT_EQ(f.kind, kCpFunction);
  EXPECT_EQ(f.name, "sum");
  // The function's position is the start of its kind-3 first item.
  EXPECT_EQ(f.position.Line(), 10u);  // from the kind-3 first item
  EXPECT_EQ(f.position.Column(), 1u);
  EXPECT_EQ(f.position.File(), "main.c");
  ASSERT_EQ(f.steps.size(), 3u);
  // A one-line step reads "Line L, columns a-b (address)"; a multi-line step reads "Line a column
  // b to line c column d (address)".
  EXPECT_EQ(f.steps[0].name, "Line 11, columns 3-9 (0x104)");
  EXPECT_EQ(f.steps[1].name, "Line 13 column 5 to line 15 column 2 (0x10C)");
  // An end column smaller than the start column is printed as is.
  EXPECT_EQ(f.steps[2].name, "Line 16, columns 9-3 (0x110)");  // backwards columns, one line
  for (const CpStep& s : f.steps) {
    EXPECT_EQ(s.kind, kCpStep);
    // Each step counts 1 toward the total and starts with 0 executed; the totals add up to 3 at
    // the function, module and program.
    EXPECT_EQ(s.totalCount, 1u);
    EXPECT_EQ(s.execCount, 0u);
  }
  EXPECT_EQ(f.steps[1].location.GetAddress(), 0x10Cu);
  EXPECT_EQ(f.steps[1].range.End().Line(), 15u);
  EXPECT_EQ(f.totalCount, 3u);
  EXPECT_EQ(m.totalCount, 3u);
  EXPECT_EQ(Tree().totalCount, 3u);
}

// Step names must equal MessageFormat output for resources 23561 and 23562. The arguments for one
// line are start column, end column, line and address; for several lines they are start line,
// start column, end line, end column and address.
TEST_F(CoverageTest, StepNamesMatchTheGeneralFormatter) {
  // The names come from a once-parsed format; they must read exactly as the
  // general message formatter writes them.
  AddFunction("f", "m", 0x100, {Item(1, 0xFFFFFFFFFFFFFFF0ull, "f.c", 4, 2, 4, 8), Item(2, 0x7, "f.c", 1, 1, 2, 1)});
  Data().InitializeMetaData();
  const auto& steps = Tree().modules.at(0).functions.at(0).steps;
  MessageFormat one = MessageFormat::FromResource(23561);
  // The address is passed as a signed 64-bit value, so 0xFFFFFFFFFFFFFFF0 is -16.
  one % uint32_t(2) % uint32_t(8) % uint32_t(4) % int64_t(-16);
  MessageFormat many = MessageFormat::FromResource(23562);
  many % uint32_t(1) % uint32_t(1) % uint32_t(1) % uint32_t(2) % int64_t(7);
  EXPECT_EQ(steps.at(0).name, one.Str());
  EXPECT_EQ(steps.at(1).name, many.Str());
}

// CompiledFormat must render every leading-zero directive form exactly as MessageFormat does.
TEST(StepNameFormat, LeadingZeroDirectivesRenderLikeTheGeneralFormatter) {
  // To the general formatter a "0" right after "%" is the zero-fill flag of
  // a sequential directive, not the start of an argument number.
  const wchar_t* formats[] = {L"L%03% c%1%", L"%09$u|%2%", L"%00200%", L"%05%-%05%", L"%1$05X"};
  for (const wchar_t* text : formats) {
    MessageFormat general{std::wstring(text)};
    // Both formatters get the same three arguments: 12, 7 and -3.
    general % uint32_t(12) % uint32_t(7) % int64_t(-3);
    std::string rendered;
    CompiledFormat(text).Render({uint32_t(12), uint32_t(7), int64_t(-3)}, rendered);
    EXPECT_EQ(rendered, general.Str()) << IfU2M(text);
  }
}

// In each case a function yields no module; only "kept" survives, and every item, block, text and
// handle array is still given back.
TEST_F(CoverageTest, SkippedFunctions) {
  struct Case {
    const char* what;
    fake::ModelFunction function;
  };
  auto base = [](const char* name) {
    fake::ModelFunction f;
    f.display_name = name;
    f.module = std::string("mod_") + name;
    // The base function has one item that would become a step, so any skip comes from the change
    // the case makes.
    f.blocks = {{Item(1, 0x0, "x.c", 1, 1, 1, 2)}};
    return f;
  };
  std::vector<Case> cases;
  {
    auto f = base("nolocation");
    f.has_location = false;
    cases.push_back({"no location", f});
  }
  {
    auto f = base("blocksfail");
    f.blocks_status = -1;
    // A nonzero status from the block query skips the function; both -1 and 5 are tried.
    cases.push_back({"0xFFFF from the block query", f});
  }
  {
    auto f = base("blocksother");
    f.blocks_status = 5;
    cases.push_back({"another failure", f});
  }
  {
    auto f = base("noblocks");
    f.blocks.clear();
    cases.push_back({"no block", f});
  }
  {
    auto f = base("emptyblock");
    f.blocks = {{}};
    cases.push_back({"block without items", f});
  }
  {
    auto f = base("laterblock");
    // An empty first block skips the function even when a later block has items, because only the
    // first block is walked.
    f.blocks.insert(f.blocks.begin(), std::vector<fake::ModelItem>{});
    cases.push_back({"first block without items, a later block with", f});
  }
  {
    auto f = base("nofirstrange");
    // Without a start file the first item has no range, and the function is skipped even though
    // its second item would become a step.
    f.blocks[0][0].start_file.reset();
    f.blocks[0].push_back(Item(1, 0x4, "x.c", 2, 1, 2, 2));
    cases.push_back({"first item without range", f});
  }
  // Each case gets its own 0x1000 region, and its item addresses are shifted into it so no two
  // cases share a location.
  uint64_t address = 0x1000;
  for (Case& c : cases) {
    c.function.address = address;
    for (auto& block : c.function.blocks)
      for (auto& item : block) item.address += address;
    address += 0x1000;
    model_.AddFunction(c.function);
  }
  AddFunction("kept", "kept_mod", 0x9000, {Item(1, 0x9000, "k.c", 1, 1, 1, 4)});
  Data().InitializeMetaData();
  ASSERT_EQ(Tree().modules.size(), 1u);
  EXPECT_EQ(Tree().modules[0].name, "kept_mod");
  EXPECT_EQ(Tree().totalCount, 1u);
  // Nothing stays outstanding, even on the paths that skip a function.
  EXPECT_EQ(model_.OutstandingItems(), 0);
  EXPECT_EQ(model_.OutstandingBlocks(), 0);
  EXPECT_EQ(model_.OutstandingTexts(), 0);
  EXPECT_EQ(model_.OutstandingArrays(), 0);
}

// A function without steps is dropped, but its module is still made. A kind-12 item is not a step,
// and a step candidate without an end file is dropped.
TEST_F(CoverageTest, FunctionWithoutStepsLeavesItsModuleEmpty) {
  AddFunction("decl", "lonely", 0x100, {Item(3, 0x100, "a.c", 1, 1, 1, 5), Item(12, 0x104, "a.c", 2, 1, 2, 5)});
  AddFunction("only_decl", "bare", 0x400, {Item(3, 0x400, "b.c", 1, 1, 1, 5)});
  AddFunction("nofile", "lonely", 0x200, {Item(3, 0x200, "a.c", 1, 1, 1, 5), Item(1, 0x204, "a.c", 2, 1, 2, 5)});
  model_.AddFunction([] {
    fake::ModelFunction f;
    f.display_name = "nofile2";
    f.module = "lonely";
    f.address = 0x300;
    f.blocks = {{Item(3, 0x300, "a.c", 1, 1, 1, 5), Item(1, 0x304, "a.c", 2, 1, 2, 5)}};
    f.blocks[0][1].end_file.reset();  // the step candidate has no end file
    return f;
  }());
  Data().InitializeMetaData();
  ASSERT_EQ(Tree().modules.size(), 2u);
  // "bare" holds only a function without steps: the module is made all the
  // same and stays empty.
  const CpModule& bare = Tree().modules[0];
  EXPECT_EQ(bare.name, "bare");
  EXPECT_EQ(bare.kind, kCpModule);
  EXPECT_TRUE(bare.functions.empty());
  EXPECT_EQ(bare.totalCount, 0u);
  EXPECT_EQ(Tree().modules[1].name, "lonely");
  ASSERT_EQ(Tree().modules[1].functions.size(), 1u);  // only "nofile" has a step
  EXPECT_EQ(Tree().modules[1].functions[0].name, "nofile");
  EXPECT_EQ(Tree().totalCount, 1u);
}

// Only the first code block supplies steps; the second block's items are ignored, but the block is
// still released.
TEST_F(CoverageTest, OnlyTheFirstCodeBlockIsWalked) {
  fake::ModelFunction f;
  f.display_name = "split";
  f.module = "m";
  f.address = 0x100;
  f.blocks = {{Item(3, 0x100, "a.c", 1, 1, 1, 5), Item(1, 0x104, "a.c", 2, 1, 2, 5)},
              {Item(1, 0x800, "a.c", 9, 1, 9, 5), Item(2, 0x804, "a.c", 10, 1, 11, 5)}};
  model_.AddFunction(f);
  Data().InitializeMetaData();
  ASSERT_EQ(Tree().modules.size(), 1u);
  ASSERT_EQ(Tree().modules[0].functions.size(), 1u);
  const CpFunction& built = Tree().modules[0].functions[0];
  ASSERT_EQ(built.steps.size(), 1u);
  EXPECT_EQ(built.steps[0].location.GetAddress(), 0x104u);
  EXPECT_EQ(Tree().totalCount, 1u);
  EXPECT_EQ(model_.OutstandingBlocks(), 0);  // the unused block is given back too
  EXPECT_EQ(model_.OutstandingItems(), 0);
}

// Two symbols at one address each get the items of that location's block, so the two steps are
// counted twice, for a total of 4.
TEST_F(CoverageTest, TwoSymbolsAtOneLocationCountTwice) {
  AddFunction("alias1", "m", 0x100, {Item(1, 0x100, "a.c", 1, 1, 1, 5), Item(1, 0x104, "a.c", 2, 1, 2, 5)});
  AddFunction("alias2", "m", 0x100, {});
  Data().InitializeMetaData();
  ASSERT_EQ(Tree().modules.size(), 1u);
  ASSERT_EQ(Tree().modules[0].functions.size(), 2u);
  // After sorting, index 1 is alias2, which holds the same two steps as alias1.
  EXPECT_EQ(Tree().modules[0].functions[1].steps.size(), 2u);
  EXPECT_EQ(Tree().modules[0].totalCount, 4u);
  EXPECT_EQ(Tree().totalCount, 4u);
}

TEST_F(CoverageTest, ModulesAndFunctionsSortedByName) {
  // Names compare as unsigned bytes: UTF-8 "é" and "ü" (lead byte 0xC3) come
  // after every ASCII name. Two functions of one name in one module are both
  // kept, side by side, each with its own steps.
  const char* order[][2] = {{"zeta", "b"}, {"alpha", "b"}, {"Beta", "a"}, {"ab", "a"}, {"a", "a"}, {"x", "B"},
                            {"\u00e9t\u00e9", "b"}, {"q", "\u00fc"}, {"x", "B"}, {"c", "\u00fc"}};
  uint64_t address = 0x100;
  for (auto& fm : order) {
    AddFunction(fm[0], fm[1], address, {Item(1, address, "s.c", 1, 1, 1, 2)});
    address += 0x100;
  }
  Data().InitializeMetaData();
  std::vector<std::string> seen;
  for (const CpModule& m : Tree().modules) {
    seen.push_back("[" + m.name + "]");
    for (const CpFunction& f : m.functions) seen.push_back(f.name);
  }
  // Uppercase ASCII bytes sort before lowercase ones, so module "B" comes first.
  EXPECT_THAT(seen, ::testing::ElementsAre("[B]", "x", "x", "[a]", "Beta", "a", "ab", "[b]", "alpha", "zeta",
                                           "\u00e9t\u00e9", "[\u00fc]", "c", "q"));
  const CpModule& b_upper = Tree().modules.at(0);
  ASSERT_EQ(b_upper.functions.size(), 2u);
  EXPECT_EQ(b_upper.functions[0].steps.size(), 1u);
  EXPECT_EQ(b_upper.functions[1].steps.size(), 1u);
  // The two "x" functions keep separate steps at different addresses.
  EXPECT_NE(b_upper.functions[0].steps[0].location.GetAddress(), b_upper.functions[1].steps[0].location.GetAddress());
  EXPECT_EQ(b_upper.totalCount, 2u);
}

// A rebuild resets every executed count, and a later refresh restores exactly the same report.
TEST_F(CoverageTest, RebuildGivesTheSameTreeWithCountsReset) {
  AddFunction("f", "m", 0x100, {Item(1, 0x100, "a.c", 1, 1, 1, 5), Item(2, 0x104, "a.c", 2, 1, 3, 5)});
  AddFunction("g", "n", 0x200, {Item(1, 0x200, "b.c", 1, 1, 1, 5)});
  model_.SetCoverageHandle(9);
  model_.SetCoverageEnabled(true);
  model_.MarkExecuted(1, 0x100);
  model_.MarkExecuted(1, 0x200);
  Data().InitializeMetaData();
  // HasMetaDataSupport obtains the facility handle that RefreshMetaData needs before it asks the
  // kernel anything.
  ASSERT_TRUE(CpCodeCoverageData::HasMetaDataSupport());
  Data().RefreshMetaData();
  EXPECT_EQ(Tree().execCount, 2u);
  std::string before = RenderCoverageXml(Tree());
  // The rebuild zeroes the executed counts even though the target still marks both addresses as
  // executed.
  Data().InitializeMetaData();
  EXPECT_EQ(Tree().execCount, 0u);
  for (const CpModule& m : Tree().modules) {
    EXPECT_EQ(m.execCount, 0u);
    for (const CpFunction& f : m.functions)
      for (const CpStep& s : f.steps) EXPECT_EQ(s.execCount, 0u);
  }
  Data().RefreshMetaData();
  // Refreshing again reads the target's marks back and reproduces the same XML.
  EXPECT_EQ(RenderCoverageXml(Tree()), before);
  EXPECT_EQ(model_.OutstandingTexts(), 0);
}

}  // namespace
