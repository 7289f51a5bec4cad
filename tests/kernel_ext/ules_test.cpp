// User location expressions: every ULE handle owned by exactly one wrapper
// and given back once, the renumbered kinds, creation from text, and the
// expansion of a source position into one ULE per function.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/ules.h"
#include "tests/kernel_ext/ext_fixture.h"

namespace kernel_ext_test {
namespace {

class UleTest : public ExtTest {};

// Covers the three ways a DkUle gains a second owner: copy construction, assignment and
// self-assignment. Each copy must hold a handle of its own, so that destroying all of them at the
// closing brace releases each handle exactly once.
TEST_F(UleTest, CopiesDuplicateAndEveryHandleGoesBackOnce) {
  DkHandle made = KernelUle();
  {
    DkUle owner(made);
    EXPECT_TRUE(k.Calls().empty()) << "taking over a raw handle asks nothing";
    DkUle copy(owner);
    EXPECT_NE(copy.GetHandle(), made);
    EXPECT_TRUE(IsLive(copy.GetHandle()));

    // assigned starts out holding handle 0, so the ReleaseUle check below shows that assignment
    // releases the old handle even when that handle is 0.
    DkUle assigned;
    assigned = owner;
    EXPECT_EQ(Args(K::ReleaseUle), Handles{0}) << "assignment gives the old (empty) handle back";
    EXPECT_NE(assigned.GetHandle(), made);
    // Copying the same owner twice gives two different handles, so each copy is an independent
    // duplicate and not a shared reference to one handle.
    EXPECT_NE(assigned.GetHandle(), copy.GetHandle());

    DkHandle before = assigned.GetHandle();
    // Assigning through a reference to the object itself takes the self-assignment path. The
    // handle must neither change nor be released, or the IsLive check would fail.
    DkUle& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.GetHandle(), before) << "self-assignment keeps the handle";
    EXPECT_TRUE(IsLive(before));

    // Subclass copies duplicate as well.
    DkSourceUle source(KernelUle());
    DkSourceUle source_copy(source);
    EXPECT_NE(source_copy.GetHandle(), source.GetHandle());
  }
  // Leaving the block destroys all six wrappers. The live set must then be empty, which means
  // every created or duplicated handle was released exactly once.
  EXPECT_TRUE(live.empty()) << Trace();
}

// Both expectations compare the complete argument list of ReleaseUle. A second release of 0 would
// therefore show up as {0, 0} and fail.
TEST_F(UleTest, DefaultWrappersStillGiveBackHandleZero) {
  { DkUle none; }
  EXPECT_EQ(Args(K::ReleaseUle), Handles{0});
  // Clearing between the two blocks keeps the first wrapper's release out of the second
  // comparison.
  k.ClearCalls();
  { DkAbsoluteUle none; }
  EXPECT_EQ(Args(K::ReleaseUle), Handles{0}) << "a subclass releases once, not once per level";
}

// The kernel numbers kinds as 0 for source, 1 for absolute and 2 for expression. DkUle numbers
// them differently, with expression 1 and absolute 2. An unknown kernel kind such as 7 reports
// kSource.
TEST_F(UleTest, KindsAreRenumberedAndConversionsDuplicateOnlyTheirOwnKind) {
  struct Case {
    int32_t kernel_kind;
    int kind;  // GetKind
    bool source, absolute, expression;
  };
  // For kind 7, GetKind says kSource, yet AsSourceUle yields handle 0. A conversion therefore does
  // not rely on GetKind's answer alone.
  const std::vector<Case> cases = {
      {0, DkUle::kSource, true, false, false},
      {1, DkUle::kAbsolute, false, true, false},
      {2, DkUle::kExpression, false, false, true},
      {7, DkUle::kSource, false, false, false},
  };
  EXPECT_EQ(DkUle::kExpression, 1);
  EXPECT_EQ(DkUle::kAbsolute, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel_kind);
    FakeUle state;
    state.kind = c.kernel_kind;
    DkUle ule(KernelUle(state));
    EXPECT_EQ(ule.GetKind(), c.kind);

    // Clearing here leaves only the three conversions' calls in the count, so DuplicateUle is seen
    // at most once per row.
    k.ClearCalls();
    DkSourceUle as_source = ule.AsSourceUle();
    DkAbsoluteUle as_absolute = ule.AsAbsoluteUle();
    DkExpressionUle as_expression = ule.AsExpressionUle();
    EXPECT_EQ(as_source.GetHandle() != 0, c.source);
    EXPECT_EQ(as_absolute.GetHandle() != 0, c.absolute);
    EXPECT_EQ(as_expression.GetHandle() != 0, c.expression);
    // For a known kind exactly one conversion duplicates the handle. The other two return empty
    // wrappers without any DuplicateUle call.
    EXPECT_EQ(k.CountOf(K::DuplicateUle), c.source || c.absolute || c.expression ? 1u : 0u) << Trace();
    for (DkHandle h : {as_source.GetHandle(), as_absolute.GetHandle(), as_expression.GetHandle()})
      EXPECT_NE(h, ule.GetHandle()) << "a conversion holds a handle of its own";
  }
  // Handle 0 converts to handle 0 without asking the kernel.
  DkUle none;
  k.ClearCalls();
  EXPECT_EQ(none.AsSourceUle().GetHandle(), 0u);
  // No GetUleKind call means the check for handle 0 comes before any kind lookup.
  EXPECT_EQ(k.CountOf(K::GetUleKind), 0u);
  EXPECT_EQ(k.CountOf(K::DuplicateUle), 0u);
}

// Five constructor forms are traced to the eight CreateUle arguments: text, context, zone-given
// flag, zone, inverted flag, the passed 9, error buffer and buffer size. For example, DkUle(t,
// false, context, 9, e) passes zone-given 0, zone 0 and inverted 1. Forms without a context pass
// kDefaultContext.
TEST_F(UleTest, CreationFromTextPassesItsArgumentsAndAsksForAnErrorOnlyWhenWanted) {
  const DkContext context = DkContext::FromHandle(0x55);
  struct Case {
    const char* form;
    std::function<DkUle(const std::string&, std::string*)> make;
    DkHandle context;
    int32_t zone_given, zone, inverted;
  };
  const std::vector<Case> cases = {
      {"zone, context", [&](const std::string& t, std::string* e) { return DkUle(t, int32_t{3}, context, 9, e); },
       0x55, 1, 3, 0},
      {"flag true, context", [&](const std::string& t, std::string* e) { return DkUle(t, true, context, 9, e); },
       0x55, 0, 0, 0},
      {"flag false, context", [&](const std::string& t, std::string* e) { return DkUle(t, false, context, 9, e); },
       0x55, 0, 0, 1},
      {"zone", [](const std::string& t, std::string* e) { return DkUle(t, int32_t{4}, 9, e); }, kDefaultContext, 1,
       4, 0},
      {"flag true", [](const std::string& t, std::string* e) { return DkUle(t, true, 9, e); }, kDefaultContext, 0, 0,
       0},
  };
  // The stub accepts only "main.c#12". When a buffer is given, it writes an empty error for that
  // text and "syntax error" for any other. It returns handle 0 on rejection.
  k.On<K::CreateUle>([this](const char* text, DkHandle, int32_t, int32_t, int32_t, uint8_t, char* error,
                            uint32_t) -> DkHandle {
    bool accepted = std::string(text) == "main.c#12";
    if (error) std::strcpy(error, accepted ? "" : "syntax error");
    return accepted ? KernelUle() : 0;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    for (bool want_error : {false, true}) {
      for (const char* text : {"main.c#12", "%%"}) {
        SCOPED_TRACE(text);
        k.ClearCalls();
        // error starts as "unchanged", so the last check can tell whether the wrapper wrote to it
        // when no buffer was requested.
        std::string error = "unchanged";
        DkUle ule = c.make(text, want_error ? &error : nullptr);
        bool accepted = std::string(text) == "main.c#12";
        EXPECT_EQ(ule.GetHandle() != 0, accepted);
        auto calls = k.CallsTo(K::CreateUle);
        ASSERT_EQ(calls.size(), 1u);
        const auto& a = calls[0].args;
        EXPECT_EQ(a[0].text.value_or(""), text);
        EXPECT_EQ(a[1].value, c.context);
        EXPECT_EQ(a[2].value, static_cast<uint64_t>(c.zone_given));
        EXPECT_EQ(a[3].value, static_cast<uint64_t>(c.zone));
        EXPECT_EQ(a[4].value, static_cast<uint64_t>(c.inverted));
        EXPECT_EQ(a[5].value, 9u);
        // a[6] is the buffer pointer.
        EXPECT_EQ(a[6].value != 0, want_error) << "a buffer only when an error text is wanted";
        EXPECT_EQ(a[7].value, 512u);
        // With a buffer, the kernel's text reaches error even when that text is empty. Without a
        // buffer, error keeps its initial value.
        EXPECT_EQ(error, want_error ? (accepted ? "" : "syntax error") : "unchanged");
      }
    }
  }
}

// The stub fills all 2048 bytes and writes no terminator. The wrapper still returns 2047
// characters, so it reads at most 2047 bytes and does not depend on a zero from the kernel.
TEST_F(UleTest, TextsStayInsideTheBufferEvenWithoutATerminatingZero) {
  DkUle ule(KernelUle());
  k.On<K::GetUleText>([](DkHandle, char* buffer, int32_t variant) {
    std::memset(buffer, variant == 0 ? 'a' : 'b', 2048);  // no terminating zero
  });
  EXPECT_EQ(ule.GetText(), std::string(2047, 'a'));
  EXPECT_EQ(ule.GetTextVariant(), std::string(2047, 'b'));
  // GetText asks for variant 0 and GetTextVariant for variant 1, as seen in the third argument of
  // the two GetUleText calls.
  EXPECT_EQ(Args(K::GetUleText, 2), (Handles{0, 1}));

  // A function name written the same way is cut at the buffer's end too.
  DkSourceUle source(KernelUle());
  // The stub writes into the buffer only when one is given, and it returns symbol 0.
  // GetFunctionName still answers true here.
  k.On<K::GetUleFunction>([](DkHandle, char* buffer) -> DkHandle {
    if (buffer) std::memset(buffer, 'f', 2048);
    return 0;
  });
  std::string name;
  EXPECT_TRUE(source.GetFunctionName(name));
  EXPECT_EQ(name.size(), 2047u);
}

TEST_F(UleTest, LocationsAreReadFromTheRecordsAndTheArrayGoesBackOnlyWhenThereIsOne) {
  DkUle ule(KernelUle());
  // The first record's middle field holds filler, and the second record's address needs more than
  // 32 bits. Together they check that zone and the full address carry over into DkLocation.
  std::vector<DkLocationRecord> records = {{3, 0xEEEEEEEE, 0x1000}, {4, 0, 0xFFFF00000000}};
  k.On<K::GetUleLocations>([&](DkHandle, DkLocationRecord** out, uint8_t) {
    *out = NewArray(records);
    return static_cast<uint32_t>(records.size());
  });
  std::vector<DkLocation> got = ule.GetLocations(true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ZA(got[0]), ZA(3, 0x1000));
  EXPECT_EQ(ZA(got[1]), ZA(4, 0xFFFF00000000));
  // The third argument of GetUleLocations mirrors the bool passed to GetLocations: true gives 1
  // here, and false gives 0 below.
  EXPECT_EQ(Args(K::GetUleLocations, 2), Handles{1});
  EXPECT_EQ(k.CountOf(K::FreeLocationArray), 1u);

  k.ClearCalls();
  // With a count of 0, GetLocations returns an empty vector and frees nothing, because no array
  // was handed out.
  k.Returns<K::GetUleLocations>(0);
  EXPECT_TRUE(ule.GetLocations(false).empty());
  EXPECT_EQ(Args(K::GetUleLocations, 2), Handles{0});
  EXPECT_EQ(k.CountOf(K::FreeLocationArray), 0u);
}

TEST_F(UleTest, ExtentOperationsPassThrough) {
  DkUle ule(KernelUle());
  // The ULE starts with its extent unset. After SetExtent(6) returns 0, the same query reports it
  // set.
  EXPECT_TRUE(ule.IsExtentUnset());
  EXPECT_EQ(ule.SetExtent(6), 0);
  EXPECT_FALSE(ule.IsExtentUnset());
  EXPECT_EQ(ule.GetExtent(), 6);
  EXPECT_EQ(Args(K::GetUleExtent, 1), (Handles{0, 0, 1})) << "unset test asks 0, GetExtent asks 1";
  ule.ClearExtent();
  // SetExtent(6) passed 6, and ClearExtent then passes 0.
  EXPECT_EQ(Args(K::SetUleExtent, 1), (Handles{6, 0}));
  k.Returns<K::GetUleAttribute>(17);
  EXPECT_EQ(ule.GetAttribute(), 17);
}

TEST_F(UleTest, AbsoluteUleSetsAnExtentOnlyAboveOne) {
  // Extents 0 and 1 cause no SetUleExtent call. Extents 2 and 40 each cause one, with the value
  // passed unchanged.
  for (uint32_t extent : {0u, 1u, 2u, 40u}) {
    SCOPED_TRACE(extent);
    k.ClearCalls();
    DkAbsoluteUle ule(DkLocation(5, 0x8000), extent);
    FakeUle& state = Ule(ule.GetHandle());
    EXPECT_EQ(state.location.zone, 5);
    EXPECT_EQ(state.location.address, 0x8000u);
    EXPECT_EQ(Args(K::SetUleExtent, 1), extent > 1 ? Handles{extent} : Handles{});
    EXPECT_EQ(ZA(ule.GetLocation()), ZA(5, 0x8000));
    EXPECT_EQ(ule.GetKind(), DkUle::kAbsolute);
  }
}

// Builds a source ULE from a position plus another ULE. The extent and function are copied only
// when the other ULE has a non-zero extent or a non-empty function name, as counted by
// SetUleExtent and SetUleFunction.
TEST_F(UleTest, SourceUleFromAnotherTakesItsExtentAndFunctionOnlyWhenSet) {
  const DkSourcePosition position(12, 3, "src/main.c");
  struct Case {
    int32_t extent;
    const char* function;
  };
  // The four rows cover every combination of extent set or unset and function named or unnamed.
  for (const Case& c : std::vector<Case>{{0, ""}, {5, ""}, {0, "main"}, {5, "main"}}) {
    SCOPED_TRACE(std::to_string(c.extent) + " '" + c.function + "'");
    FakeUle other_state;
    other_state.extent = c.extent;
    other_state.function = c.function;
    DkUle other(KernelUle(other_state));
    k.ClearCalls();
    DkSourceUle ule(position, other);
    const FakeUle& made = Ule(ule.GetHandle());
    EXPECT_EQ(made.line, 12u);
    EXPECT_EQ(made.column, 3u);
    EXPECT_EQ(made.file, "src/main.c");
    EXPECT_EQ(made.extent, c.extent);
    EXPECT_EQ(made.function, c.function);
    EXPECT_EQ(k.CountOf(K::SetUleExtent), c.extent != 0 ? 1u : 0u);
    EXPECT_EQ(k.CountOf(K::SetUleFunction), *c.function ? 1u : 0u);
  }
}

// Reads line, column, file and function name back from a kernel ULE, then checks SetFunction both
// by symbol and by name.
TEST_F(UleTest, SourcePositionAndFunctionAreCopiedOut) {
  FakeUle state;
  state.line = 40;
  state.column = 2;
  state.file = "a.c";
  state.function = "tick";
  DkSourceUle ule(KernelUle(state));
  DkSourcePosition position = ule.GetSourcePosition();
  EXPECT_EQ(position.Line(), 40u);
  EXPECT_EQ(position.Column(), 2u);
  EXPECT_EQ(position.File(), "a.c");
  std::string name;
  EXPECT_TRUE(ule.GetFunctionName(name));
  EXPECT_EQ(name, "tick");
  EXPECT_EQ(ule.GetFunction().GetHandle(), 0xF00u);
  // The last GetUleFunction call, made by GetFunction, passes a null name buffer.
  EXPECT_EQ(Args(K::GetUleFunction, 1).back(), 0u) << "GetFunction asks for the symbol only";

  // With the display-name stub answering "isr", setting the function by symbol leaves the stored
  // function name as "isr".
  k.On<K::GetSymbolDisplayName>([](DkHandle) { return NewText("isr"); });
  EXPECT_TRUE(ule.SetFunction(DkFunctionSymbol(0x31)));
  EXPECT_EQ(Ule(ule.GetHandle()).function, "isr");
  // A zero from SetUleFunction makes SetFunction return false.
  k.Returns<K::SetUleFunction>(0);
  EXPECT_FALSE(ule.SetFunction(std::string("nope")));

  // A kernel that names no file gives an empty file name, not a crash.
  k.On<K::GetUleSourcePosition>([](DkHandle, DkSourcePositionRecord* r) {
    r->line = 7;
    r->column = 1;
    r->file = nullptr;
  });
  DkSourcePosition no_file = ule.GetSourcePosition();
  EXPECT_EQ(no_file.Line(), 7u);
  EXPECT_EQ(no_file.File(), "");

  // No function: the name is emptied and the answer is false.
  DkSourceUle plain(KernelUle());
  // name holds stale text, so the next check shows that GetFunctionName clears it before returning
  // false.
  name = "stale";
  EXPECT_FALSE(plain.GetFunctionName(name));
  EXPECT_EQ(name, "");
}

// GetCodeItems appends to the vector rather than replacing it, so the placeholder at index 0
// survives both calls.
TEST_F(UleTest, CodeItemsAreAppendedAndTheArrayGoesBackOnce) {
  DkSourceUle ule(KernelUle());
  std::vector<DkCodeItem> items;
  items.push_back(DkCodeItem(0));

  k.Returns<K::GetUleCodeItems>(0);
  EXPECT_FALSE(ule.GetCodeItems(items));
  EXPECT_EQ(items.size(), 1u);
  // With no items, the kernel array is not freed.
  EXPECT_EQ(k.CountOf(K::FreeCodeItemArray), 0u);

  k.On<K::GetUleCodeItems>([](DkHandle, DkHandle** out) {
    *out = NewArray<DkHandle>({0x61, 0x62});
    return 2u;
  });
  EXPECT_TRUE(ule.GetCodeItems(items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].Handle(), 0x61u);
  EXPECT_EQ(items[2].Handle(), 0x62u);
  EXPECT_EQ(k.CountOf(K::FreeCodeItemArray), 1u);
  EXPECT_EQ(k.CountOf(K::ReleaseCodeItem), 0u) << "the items are the caller's now";
  // Clearing the vector destroys the wrappers. That releases 0x61 and 0x62 in order, while the
  // placeholder holding 0 triggers no release.
  items.clear();
  EXPECT_EQ(Args(K::ReleaseCodeItem), (Handles{0x61, 0x62}));
}

// GetValue evaluates into a fresh kernel value and replaces out only when the result is 0. Fresh
// handles start at 0x501 because the stub pre-increments next_value.
TEST_F(UleTest, ExpressionValueIsKeptOnlyOnSuccessAndAFreshValueIsNeverLost) {
  DkExpressionUle ule(KernelUle());
  DkHandle next_value = 0x500;
  k.On<K::CreateValue>([&] { return ++next_value; });
  // out starts with handle 0x400, so the test can see both whether out is replaced and whether the
  // old handle is released.
  DkValue out = DkValue::TakeOver(0x400);

  // The kernel calls of one GetValue, in order.
  auto names = [this] {
    std::vector<std::string> out;
    for (const fake::Call& c : k.Calls()) out.push_back(c.name);
    return out;
  };

  k.ClearCalls();
  k.Returns<K::GetUleValue>(-7);
  EXPECT_EQ(ule.GetValue(out), -7);
  EXPECT_EQ(out.GetHandle(), 0x400u);
  // Argument 1 of GetUleValue is the fresh value, 0x501.
  EXPECT_EQ(Args(K::GetUleValue, 1), Handles{0x501});
  EXPECT_EQ(Args(K::ReleaseValue), Handles{0x501}) << "the fresh value goes back on failure";
  EXPECT_EQ(names(), (std::vector<std::string>{"CreateValue", "GetUleValue", "ReleaseValue"}))
      << "a failed evaluation wraps nothing, so no default context is asked for";

  k.ClearCalls();
  k.Returns<K::GetUleValue>(0);
  EXPECT_EQ(ule.GetValue(out), 0);
  EXPECT_EQ(out.GetHandle(), 0x502u);
  EXPECT_EQ(out.GetContext().GetHandle(), kDefaultContext);
  // On success the previous handle 0x400 is released, not the fresh 0x502, which now belongs to
  // out.
  EXPECT_EQ(Args(K::ReleaseValue), Handles{0x400});
  EXPECT_EQ(names(), (std::vector<std::string>{"CreateValue", "GetUleValue", "GetDefaultContext", "ReleaseValue"}))
      << "the value is wrapped in the default context only once the kernel has filled it";
}

// --- ExpandSourcePosition -------------------------------------------------------------

class ExpandTest : public ExtTest {
 protected:
  // Code at the position: one function symbol per code item (0: outside any
  // function); each symbol's display name.
  void Code(std::vector<DkHandle> functions, std::map<DkHandle, std::string> names) {
    functions_ = std::move(functions);
    names_ = std::move(names);
    // Item i gets handle 0x70 + i and maps to functions_[i], so GetCodeItemFunction subtracts 0x70
    // to index back. An empty list returns 0 without handing out an array.
    k.On<K::GetUleCodeItems>([this](DkHandle, DkHandle** out) -> uint32_t {
      if (functions_.empty()) return 0;
      std::vector<DkHandle> items;
      for (size_t i = 0; i < functions_.size(); ++i) items.push_back(0x70 + static_cast<DkHandle>(i));
      *out = NewArray(items);
      return static_cast<uint32_t>(items.size());
    });
    k.On<K::GetCodeItemFunction>([this](DkHandle item) { return functions_.at(item - 0x70); });
    k.On<K::GetSymbolDisplayName>([this](DkHandle symbol) { return NewText(names_.at(symbol)); });
  }

  // Kept as members because the stub lambdas capture this and run after Code has returned.
  std::vector<DkHandle> functions_;
  std::map<DkHandle, std::string> names_;
};

// With two or more distinct functions, there is one restricted ULE per function. Code in a single
// function, no code, or code only outside functions yields one unrestricted ULE. Code outside any
// function adds an unrestricted element beside the restricted ones.
TEST_F(ExpandTest, OneUlePerFunctionAndAPlainUleWhenThatLeavesOne) {
  const DkSourcePosition position(88, 4, "drv/uart.c");
  const std::map<DkHandle, std::string> names = {{0xA, "uart_tx"}, {0xB, "uart_rx"}};
  struct Case {
    const char* what;
    std::vector<DkHandle> functions;  // per code item
    std::vector<std::string> expected;  // function restriction per element
    // Display names asked: one per item inside a function, one more per
    // restricted ULE (SetFunction is given the symbol, not the name).
    size_t display_names;
  };
  // Worked counts: "two functions" gives 2 item names plus 2 restricted ULEs, which is 4. "three
  // items of two functions" gives 3 plus 2, which is 5.
  const std::vector<Case> cases = {
      {"two functions", {0xA, 0xB}, {"uart_tx", "uart_rx"}, 4},
      {"one function", {0xA}, {""}, 2},
      {"no code", {}, {""}, 0},
      {"two items of one function", {0xA, 0xA}, {""}, 3},
      {"three items of two functions", {0xA, 0xB, 0xA}, {"uart_tx", "uart_rx"}, 5},
      {"code outside any function", {0}, {""}, 0},
      {"outside and inside a function", {0, 0xB}, {"", "uart_rx"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.ClearCalls();
    Code(c.functions, names);
    {
      std::vector<DkSourceUle> out;
      int count = ExpandSourcePosition(position, out);
      // The returned count equals the size of out, because out starts empty.
      ASSERT_EQ(count, static_cast<int>(c.expected.size()));
      ASSERT_EQ(out.size(), c.expected.size());
      std::set<DkHandle> handles;
      for (size_t i = 0; i < out.size(); ++i) {
        const FakeUle& u = Ule(out[i].GetHandle());
        EXPECT_EQ(u.function, c.expected[i]) << "element " << i;
        EXPECT_EQ(u.line, 88u);
        EXPECT_EQ(u.column, 4u);
        EXPECT_EQ(u.file, "drv/uart.c");
        handles.insert(out[i].GetHandle());
      }
      EXPECT_EQ(handles.size(), out.size()) << "every element owns a handle of its own";
      EXPECT_EQ(live.size(), out.size()) << "only the results are still held\n" << Trace();
      // Each code item handed out is released exactly once, including items outside any function.
      EXPECT_EQ(k.CountOf(K::ReleaseCodeItem), c.functions.size()) << "every code item goes back once";
      EXPECT_EQ(k.CountOf(K::FreeCodeItemArray), c.functions.empty() ? 0u : 1u);
      EXPECT_EQ(k.CountOf(K::GetSymbolDisplayName), c.display_names);
      EXPECT_EQ(k.CountOf(K::FreeString), c.display_names) << "every name text goes back";
    }
    // Once out goes out of scope, no handle is left.
    EXPECT_TRUE(live.empty());
  }
}

TEST_F(ExpandTest, EarlierElementsOfTheOutputStayAndCount) {
  Code({0xA}, {{0xA, "main"}});
  std::vector<DkSourceUle> out;
  out.push_back(DkSourceUle(DkSourcePosition(1, 1, "other.c")));
  // Only one element is added, yet the call returns 2, the size of out afterwards.
  EXPECT_EQ(ExpandSourcePosition(DkSourcePosition(5, 0, "main.c"), out), 2);
  ASSERT_EQ(out.size(), 2u);
  // The element present before the call stays untouched at index 0.
  EXPECT_EQ(Ule(out[0].GetHandle()).file, "other.c");
  // With two elements in `out` the new one keeps its restriction.
  EXPECT_EQ(Ule(out[1].GetHandle()).function, "main");
}

}  // namespace
}  // namespace kernel_ext_test
