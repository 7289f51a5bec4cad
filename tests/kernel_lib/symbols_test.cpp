// Symbols: kind conversions, texts and handle arrays given back, listings,
// locations and values, the accessors, and the symbol resolver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernel/symbols.h"
#include "tests/kernel_lib/kernel_fixture.h"

namespace kernel_lib_test {
namespace {

using K = KernelEntry;

// Answers GetDefaultContext with 0xD0, so a test that passes no context can check that 0xD0
// reached the kernel and that no ReleaseContext followed, since that context stays the kernel's.
class SymbolTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    k.Returns<K::GetDefaultContext>(0xD0);
  }

  // Scripts a listing entry to hand out `handles` (no array when empty).
  template <K E>
  void ScriptListing(std::vector<DkHandle> handles) {
    // The lambda takes any argument list because listing entries differ in arity; each one's last
    // argument is the out-pointer for the array. The handles are captured by value, so the script
    // outlives this call.
    k.On<E>([handles](auto... args) -> uint32_t {
      // Index sizeof...(args) - 1 picks the last argument: for GetSymbolsOfKind(kind, out) that is
      // index 1, for GetSymbolsAt(at, out) also 1. An empty list answers nullptr and count 0; a
      // non-empty one is a NewArray that only FreeHandleArray deletes, so a listing that keeps it
      // leaks.
      DkHandle** out = std::get<sizeof...(args) - 1>(std::make_tuple(args...));
      *out = handles.empty() ? nullptr : NewArray(handles);
      return static_cast<uint32_t>(handles.size());
    });
  }

  // Collects each wrapper's handle in vector order, so comparing the result checks both the
  // handles and the kernel's order.
  template <class C>
  static std::vector<DkHandle> HandlesOf(const std::vector<C>& symbols) {
    std::vector<DkHandle> out;
    for (const C& s : symbols) out.push_back(s.GetHandle());
    return out;
  }
};

TEST_F(SymbolTest, KindConversionsAskForTheirKind) {
  struct Case {
    const char* name;
    std::function<DkHandle(const DkSymbol&)> convert;
    int32_t kind;
  };
  const std::vector<Case> cases = {
      {"AsTypeName", [](const DkSymbol& s) { return s.AsTypeName().GetHandle(); }, 1},
      {"AsTypedef", [](const DkSymbol& s) { return s.AsTypedef().GetHandle(); }, 2},
      {"AsEnumTag", [](const DkSymbol& s) { return s.AsEnumTag().GetHandle(); }, 3},
      {"AsStructUnionTag", [](const DkSymbol& s) { return s.AsStructUnionTag().GetHandle(); }, 4},
      {"AsVariable", [](const DkSymbol& s) { return s.AsVariable().GetHandle(); }, 5},
      {"AsAsmVariable", [](const DkSymbol& s) { return s.AsAsmVariable().GetHandle(); }, 6},
      {"AsAsmLabel", [](const DkSymbol& s) { return s.AsAsmLabel().GetHandle(); }, 11},
      {"AsCVariable", [](const DkSymbol& s) { return s.AsCVariable().GetHandle(); }, 7},
      {"AsConstant", [](const DkSymbol& s) { return s.AsConstant().GetHandle(); }, 8},
      {"AsEnum", [](const DkSymbol& s) { return s.AsEnum().GetHandle(); }, 9},
      {"AsFunction", [](const DkSymbol& s) { return s.AsFunction().GetHandle(); }, 10},
      {"AsAsmConstant", [](const DkSymbol& s) { return s.AsAsmConstant().GetHandle(); }, 12},
  };
  // The kernel answers a handle that encodes the kind it was asked for; kind
  // 5 is "not of that kind".
  k.On<K::CastSymbol>([](DkHandle symbol, int32_t kind) -> DkHandle {
    // Symbol 7 asked for kind 4 answers 704; asked for kind 5 it answers 0, so AsVariable must
    // yield handle 0 rather than a made-up one.
    return kind == 5 ? 0 : symbol * 100 + static_cast<DkHandle>(kind);
  });
  const DkFunctionSymbol symbol(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k.ClearCalls();
    EXPECT_EQ(c.convert(symbol), c.kind == 5 ? 0u : 700u + c.kind);
    // ASSERT ends the case before Args is read if the conversion made no call or more than one.
    ASSERT_EQ(k.CountOf(K::CastSymbol), 1u);
    // Argument 1 of CastSymbol is the kind; note AsAsmLabel asks for 11 and AsCVariable for 7, so
    // the kinds do not follow the list order.
    EXPECT_EQ(Args(K::CastSymbol, 1), Handles{static_cast<uint64_t>(c.kind)});
  }
}

TEST_F(SymbolTest, TextsAreCopiedAndGivenBackOnce) {
  struct Case {
    const char* name;
    K entry;
    std::function<std::string(const DkSymbol&)> read;
  };
  const std::vector<Case> cases = {
      {"GetName", K::GetSymbolName, [](const DkSymbol& s) { return s.GetName(); }},
      {"GetDisplayName", K::GetSymbolDisplayName, [](const DkSymbol& s) { return s.GetDisplayName(); }},
      {"GetModuleName", K::GetSymbolModuleName, [](const DkSymbol& s) { return s.GetModuleName(); }},
  };
  bool null_text = false;
  // Symbol 42 yields the heap text "sym42"; null_text is captured by reference so the loop can
  // switch the same three scripts to answering nullptr.
  auto text_of = [&null_text](DkHandle symbol) -> char* {
    return null_text ? nullptr : NewText("sym" + std::to_string(symbol));
  };
  k.On<K::GetSymbolName>(text_of);
  k.On<K::GetSymbolDisplayName>(text_of);
  k.On<K::GetSymbolModuleName>(text_of);
  const DkFunctionSymbol symbol(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    null_text = false;
    k.ClearCalls();
    EXPECT_EQ(c.read(symbol), "sym42");
    EXPECT_EQ(Args(c.entry), Handles{42});
    // One FreeString shows the text was copied out and handed back; a second would delete the same
    // array twice.
    EXPECT_EQ(k.CountOf(K::FreeString), 1u);
    // No text from the kernel reads as empty and gives nothing back.
    null_text = true;
    k.ClearCalls();
    EXPECT_EQ(c.read(symbol), "");
    EXPECT_EQ(k.CountOf(K::FreeString), 0u);
  }
}

TEST_F(SymbolTest, LocationInAContextOrTheDefaultOne) {
  bool has_location = true;
  // The record is written only when has_location is set, which lets the second half check that the
  // output keeps its old values.
  k.On<K::GetSymbolLocation>([&has_location](DkHandle, DkHandle, DkLocationRecord* out) -> DkBool {
    if (!has_location) return 0;
    *out = DkLocationRecord{2, 0, 0x2468};
    return 1;
  });
  const DkFunctionSymbol symbol(9);
  DkLocation location(1, 0x11);
  EXPECT_TRUE(symbol.GetLocation(location, DkContext::FromHandle(0x55)));
  EXPECT_EQ(location.GetZone(), 2);
  EXPECT_EQ(location.GetAddress(), 0x2468u);
  auto calls = k.CallsTo(K::GetSymbolLocation);
  ASSERT_EQ(calls.size(), 1u);
  // Argument order is symbol first, then context.
  EXPECT_EQ(calls[0].args[0].value, 9u);
  EXPECT_EQ(calls[0].args[1].value, 0x55u);

  // Without a location: false and the output untouched; the default context
  // is the kernel's and is not given back.
  has_location = false;
  k.ClearCalls();
  DkLocation kept(1, 0x11);
  // No context given, so the default 0xD0 must be the one passed, as checked below.
  EXPECT_FALSE(symbol.GetLocation(kept));
  EXPECT_EQ(kept.GetZone(), 1);
  EXPECT_EQ(kept.GetAddress(), 0x11u);
  EXPECT_EQ(Args(K::GetSymbolLocation, 1), Handles{0xD0});
  EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
}

TEST_F(SymbolTest, LocationWithoutAContextGoesThroughTheVirtualTable) {
  // Overrides only the two-argument GetLocation to record the context it was given and answer a
  // fixed location without asking the kernel.
  struct Relocated : DkFunctionSymbol {
    using DkFunctionSymbol::DkFunctionSymbol;
    bool GetLocation(DkLocation& out, const DkContext& context) const override {
      seen = context.GetHandle();
      out = DkLocation(8, 0x800);
      return true;
    }
    using DkFunctionSymbol::GetLocation;
    // Mutable because the overriding GetLocation is const.
    mutable DkHandle seen = 0;
  };
  Relocated symbol(3);
  // Calling through the base reference shows the no-context form dispatches to the virtual
  // overload with the default context: seen becomes 0xD0 and GetSymbolLocation is never called.
  const DkSymbol& base = symbol;
  DkLocation location;
  EXPECT_TRUE(base.GetLocation(location));
  EXPECT_EQ(symbol.seen, 0xD0u);
  EXPECT_EQ(location.GetAddress(), 0x800u);
  EXPECT_EQ(k.CountOf(K::GetSymbolLocation), 0u);
}

// Empty tag carrying a symbol class, so the generic lambda in EveryClassListsItsOwnKind can take a
// class as a value and recover it through decltype.
template <class C>
struct Kind {
  using Class = C;
};

TEST_F(SymbolTest, EnumerateAndFindSymbolsFillInKernelOrderAndGiveTheArrayBack) {
  ScriptListing<K::GetSymbolsOfKind>({0x30, 0x10, 0x20});
  // Two default wrappers sit in the vector first; the expected size of 3 shows they are replaced,
  // not appended to.
  std::vector<DkFunctionSymbol> functions(2);  // old contents must go
  EXPECT_EQ(EnumerateSymbols(functions), 3u);
  EXPECT_EQ(HandlesOf(functions), (std::vector<DkHandle>{0x30, 0x10, 0x20}));
  // 10 is the kind DkFunctionSymbol asks for.
  EXPECT_EQ(Args(K::GetSymbolsOfKind), Handles{10});
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 1u);
  // Dropping the wrapped symbols gives nothing back to the kernel.
  k.ClearCalls();
  // No kernel call on clearing shows the wrapped symbols give nothing back to the kernel when
  // dropped.
  functions.clear();
  EXPECT_TRUE(k.Calls().empty()) << Trace();

  ScriptListing<K::FindSymbols>({0x44});
  std::vector<DkCVariableSymbol> variables;
  EXPECT_EQ(FindSymbols("counter", variables), 1u);
  EXPECT_EQ(HandlesOf(variables), (std::vector<DkHandle>{0x44}));
  auto find = k.CallsTo(K::FindSymbols);
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(*find[0].args[0].text, "counter");
  // 7 is the kind DkCVariableSymbol asks for.
  EXPECT_EQ(find[0].args[1].value, 7u);

  // The name-only form lists symbols of any kind.
  k.ClearCalls();
  std::vector<DkSymbol> any = FindSymbols("counter");
  EXPECT_EQ(HandlesOf(any), (std::vector<DkHandle>{0x44}));
  // Kind 0 asks for symbols of any kind.
  EXPECT_EQ(Args(K::FindSymbols, 1), Handles{0});
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 1u);
}

TEST_F(SymbolTest, ListingsThatFindNothingEmptyTheVectorAndGiveNothingBack) {
  ScriptListing<K::GetSymbolsOfKind>({});
  ScriptListing<K::FindSymbols>({});
  std::vector<DkFunctionSymbol> functions{DkFunctionSymbol(1), DkFunctionSymbol(2)};
  EXPECT_EQ(EnumerateSymbols(functions), 0u);
  EXPECT_TRUE(functions.empty());
  std::vector<DkAsmLabelSymbol> labels{DkAsmLabelSymbol(3)};
  EXPECT_EQ(FindSymbols("none", labels), 0u);
  EXPECT_TRUE(labels.empty());
  // DkAsmLabelSymbol asks for kind 11.
  EXPECT_EQ(Args(K::FindSymbols, 1), Handles{11});
  // Both scripts answered nullptr, so there is no array to free.
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 0u);
}

// A kernel that answers a count but no array has listed nothing: every
// listing comes back empty and nothing is given back.
TEST_F(SymbolTest, ListingsWithACountButNoArrayComeBackEmpty) {
  // Same last-argument trick as ScriptListing, but answering count 3 with a null array.
  auto count_without_array = [](auto... args) -> uint32_t {
    DkHandle** out = std::get<sizeof...(args) - 1>(std::make_tuple(args...));
    *out = nullptr;
    return 3;
  };
  k.On<K::GetSymbolsOfKind>(count_without_array);
  k.On<K::FindSymbols>(count_without_array);
  k.On<K::GetSymbolsAt>(count_without_array);
  k.On<K::GetContextSymbolsA>(count_without_array);
  k.On<K::GetContextSymbolsB>(count_without_array);
  const DkContext context = DkContext::FromHandle(0x55);
  struct Case {
    const char* what;
    std::function<size_t()> list;  // the number of symbols listed
  };
  const Case cases[] = {
      {"enumerate", [] {
         std::vector<DkFunctionSymbol> out{DkFunctionSymbol(1)};
         EXPECT_EQ(EnumerateSymbols(out), 0u);
         // Each case returns the size rather than asserting, so the loop checks every listing the
         // same way; the prefilled wrapper must be gone.
         return out.size();
       }},
      {"find by kind", [] {
         std::vector<DkCVariableSymbol> out{DkCVariableSymbol(2)};
         EXPECT_EQ(FindSymbols("counter", out), 0u);
         return out.size();
       }},
      {"find any", [] { return FindSymbols("counter").size(); }},
      {"at a location", [] { return GetSymbolsAt(DkLocation(1, 0x100)).size(); }},
      {"context A", [&] { return context.GetSymbolsA().size(); }},
      {"context B", [&] { return context.GetSymbolsB().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.list(), 0u);
  }
  // Freeing a null array would show up as a FreeHandleArray call, so the count must stay 0.
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 0u);
}

TEST_F(SymbolTest, EveryClassListsItsOwnKind) {
  k.On<K::GetSymbolsOfKind>([](int32_t, DkHandle** out) -> uint32_t {
    *out = nullptr;
    return 0;
  });
  // Clears the calls, lists one class and reads argument 0 of the first GetSymbolsOfKind call;
  // .at(0) throws if the class made no call.
  auto kind_of = [this](auto tag) {
    using C = typename decltype(tag)::Class;
    k.ClearCalls();
    std::vector<C> out;
    EnumerateSymbols(out);
    return Args(K::GetSymbolsOfKind).at(0);
  };
  EXPECT_EQ(kind_of(Kind<DkSymbol>()), 0u);
  EXPECT_EQ(kind_of(Kind<DkTypeNameSymbol>()), 1u);
  EXPECT_EQ(kind_of(Kind<DkTypedefSymbol>()), 2u);
  EXPECT_EQ(kind_of(Kind<DkEnumTagSymbol>()), 3u);
  EXPECT_EQ(kind_of(Kind<DkStructUnionTagSymbol>()), 4u);
  EXPECT_EQ(kind_of(Kind<DkVariableSymbol>()), 5u);
  EXPECT_EQ(kind_of(Kind<DkAsmVariableSymbol>()), 6u);
  EXPECT_EQ(kind_of(Kind<DkCVariableSymbol>()), 7u);
  EXPECT_EQ(kind_of(Kind<DkConstantSymbol>()), 8u);
  EXPECT_EQ(kind_of(Kind<DkEnumSymbol>()), 9u);
  EXPECT_EQ(kind_of(Kind<DkFunctionSymbol>()), 10u);
  EXPECT_EQ(kind_of(Kind<DkAsmLabelSymbol>()), 11u);
  EXPECT_EQ(kind_of(Kind<DkAsmConstantSymbol>()), 12u);
}

TEST_F(SymbolTest, FindSymbolPassesNameKindAndContext) {
  k.Returns<K::FindSymbol>(0x99);
  // The typed form passes the class's kind (10) and the given context; the untyped form below
  // passes kind 0 and the default context 0xD0.
  DkFunctionSymbol found = FindSymbol<DkFunctionSymbol>("main", DkContext::FromHandle(0x55));
  EXPECT_EQ(found.GetHandle(), 0x99u);
  DkSymbol any = FindSymbol("main");
  EXPECT_EQ(any.GetHandle(), 0x99u);
  auto calls = k.CallsTo(K::FindSymbol);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].args[0].text, "main");
  EXPECT_EQ(calls[0].args[1].value, 10u);
  EXPECT_EQ(calls[0].args[2].value, 0x55u);
  EXPECT_EQ(calls[1].args[1].value, 0u);
  EXPECT_EQ(calls[1].args[2].value, 0xD0u);
  EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
}

TEST_F(SymbolTest, SymbolsAtALocation) {
  // Only address 0x100 has symbols; any other location answers a null array and count 0.
  k.On<K::GetSymbolsAt>([](const DkLocationRecord* at, DkHandle** out) -> uint32_t {
    if (at->address != 0x100) {
      *out = nullptr;
      return 0;
    }
    *out = NewArray({5, 6});
    return 2;
  });
  EXPECT_EQ(HandlesOf(GetSymbolsAt(DkLocation(1, 0x100))), (std::vector<DkHandle>{5, 6}));
  EXPECT_TRUE(GetSymbolsAt(DkLocation(1, 0x200)).empty());
  // Only the first lookup got an array, so exactly one is freed.
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 1u);
}

// passed_a and passed_b are what the kernel must see: each flag inverted, true to 0 and false to
// 1. answer is the kernel's return, where 5 must still read as true.
TEST_F(SymbolTest, AdjustLocationPassesBothFlagsInvertedAndAlwaysWrites) {
  struct Case {
    bool a, b;
    uint64_t passed_a, passed_b;
    DkBool answer;
  };
  for (Case c : {Case{true, false, 0, 1, 1}, Case{false, true, 1, 0, 0}, Case{true, true, 0, 0, 5},
                 Case{false, false, 1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.a << c.b);
    k.ClearCalls();
    // Re-scripted each case because the lambda captures that case's answer; it always writes the
    // output, 0x100 + 4 = 0x104 in zone 1.
    k.On<K::AdjustSymbolLocation>([c](const DkLocationRecord* in, int32_t, int32_t, DkLocationRecord* out) {
      *out = DkLocationRecord{in->zone, 0, in->address + 4};
      return c.answer;
    });
    DkLocation out(9, 0);
    // Even with answer 0 the output holds the kernel's record, replacing zone 9 and address 0.
    EXPECT_EQ(AdjustLocation(DkLocation(1, 0x100), c.a, c.b, out), c.answer != 0);
    EXPECT_EQ(out.GetAddress(), 0x104u);
    EXPECT_EQ(out.GetZone(), 1);
    EXPECT_EQ(Args(K::AdjustSymbolLocation, 1), Handles{c.passed_a});
    EXPECT_EQ(Args(K::AdjustSymbolLocation, 2), Handles{c.passed_b});
  }
}

TEST_F(SymbolTest, VariablesAndConstantsFillTheValueTheCallerHolds) {
  // The one CreateValue call answers 0x501, the handle behind the caller's value that
  // GetSymbolValue must be given.
  k.Returns<K::CreateValue>(0x501);
  k.Returns<K::GetSymbolValue>(static_cast<DkResult>(-3));
  DkValue value;
  // Binding the temporaries to base-class references keeps them alive for the test and calls
  // GetValue through the base classes.
  const DkVariableSymbol& variable = DkCVariableSymbol(0x21);
  const DkConstantSymbol& constant = DkEnumSymbol(0x22);
  // The kernel's result, -3, is passed straight back.
  EXPECT_EQ(variable.GetValue(value, DkContext::FromHandle(0x55)), -3);
  EXPECT_EQ(constant.GetValue(value), -3);
  auto calls = k.CallsTo(K::GetSymbolValue);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0].value, 0x21u);
  EXPECT_EQ(calls[0].args[1].value, 0x55u);
  EXPECT_EQ(calls[0].args[2].value, 0x501u);
  EXPECT_EQ(calls[1].args[0].value, 0x22u);
  EXPECT_EQ(calls[1].args[1].value, 0xD0u);
  EXPECT_EQ(k.CountOf(K::CreateValue), 1u) << "the caller's value is filled, not replaced";
  EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
}

TEST_F(SymbolTest, AssemblerVariableRecordFields) {
  k.On<K::GetSymbolRecord>([](DkHandle, DkSymbolRecord* r) -> DkResult {
    r->text = "label_text";
    r->locationAZone = 1;
    r->locationAAddress = 0xA0;
    r->locationBZone = 2;
    r->locationBAddress = 0xB0;
    r->word1 = 11;
    r->word2 = 12;
    r->word3 = 13;
    r->byte1 = 21;
    r->byte2 = 22;
    r->byte3 = 23;
    r->value64 = 0x1122334455667788ull;
    // A nonzero return that the accessors are expected to ignore.
    return -1;  // not looked at
  });
  const DkAsmVariableSymbol symbol(0x31);
  EXPECT_EQ(symbol.GetRecordText(), "label_text");
  EXPECT_EQ(symbol.GetRecordLocationA().GetAddress(), 0xA0u);
  EXPECT_EQ(symbol.GetRecordLocationB().GetZone(), 2);
  EXPECT_EQ(symbol.GetRecordWord(1), 11);
  EXPECT_EQ(symbol.GetRecordWord(3), 13);
  EXPECT_EQ(symbol.GetRecordByte(2), 22);
  EXPECT_EQ(symbol.GetRecordByte(3), 23);
  EXPECT_EQ(symbol.GetRecordValue64(), 0x1122334455667788ull);
  // The record text is a string literal, not a NewText; handing it to FreeString would delete
  // something never allocated with new.
  EXPECT_EQ(k.CountOf(K::FreeString), 0u) << "the record's text stays the kernel's";
  // Each accessor asks afresh.
  EXPECT_EQ(k.CountOf(K::GetSymbolRecord), 8u);
}

TEST_F(SymbolTest, CVariableExtrasAndLabelTriState) {
  bool has_extra = false;
  // Writes the record whatever it answers, so a false answer must not be copied out.
  k.On<K::GetSymbolExtraLocation>([&has_extra](DkHandle, DkLocationRecord* out) -> DkBool {
    *out = DkLocationRecord{3, 0, 0x33};
    return has_extra;
  });
  const DkCVariableSymbol variable(0x41);
  DkLocation extra(1, 1);
  EXPECT_FALSE(variable.GetExtraLocation(&extra));
  // False left the caller's location untouched at address 1.
  EXPECT_EQ(extra.GetAddress(), 1u);
  has_extra = true;
  // A null output is accepted when only the answer is wanted.
  EXPECT_TRUE(variable.GetExtraLocation(nullptr));
  EXPECT_TRUE(variable.GetExtraLocation(&extra));
  EXPECT_EQ(extra.GetAddress(), 0x33u);

  int32_t answer = 0;
  k.On<K::GetSymbolTriState>([&answer](DkHandle) { return answer; });
  const DkAsmLabelSymbol label(0x42);
  // Kernel answers 0, 1 and 2 pass through; -1 and 9, outside that range, both read as 2.
  for (auto [kernel, expected] : std::initializer_list<std::pair<int32_t, int>>{{0, 0}, {1, 1}, {2, 2}, {-1, 2}, {9, 2}}) {
    answer = kernel;
    EXPECT_EQ(label.GetTriState(), expected) << kernel;
  }
}

TEST_F(SymbolTest, SymbolsOfAContext) {
  k.Returns<K::GetContextFunction>(0x61);
  ScriptListing<K::GetContextSymbolsA>({0x71, 0x72});
  ScriptListing<K::GetContextSymbolsB>({});
  const DkContext context = DkContext::FromHandle(0x55);
  EXPECT_EQ(context.GetFunction().GetHandle(), 0x61u);
  EXPECT_EQ(HandlesOf(context.GetSymbolsA()), (std::vector<DkHandle>{0x71, 0x72}));
  EXPECT_TRUE(context.GetSymbolsB().empty());
  EXPECT_EQ(Args(K::GetContextSymbolsA), Handles{0x55});
  EXPECT_EQ(Args(K::GetContextSymbolsB), Handles{0x55});
  // Only listing A had an array to give back.
  EXPECT_EQ(k.CountOf(K::FreeHandleArray), 1u);
}

// Records the name and the candidates' handles in the order given, and answers whatever answer
// holds.
class RecordingResolver : public DkSymbolResolver {
 public:
  int32_t Resolve(const std::string& name, std::vector<DkSymbol>& candidates) override {
    seen_name = name;
    for (const DkSymbol& s : candidates) seen.push_back(s.GetHandle());
    return answer;
  }
  std::string seen_name;
  std::vector<DkHandle> seen;
  int32_t answer = 0;
};

TEST_F(SymbolTest, ResolverIsRegisteredForItsLifetimeAndAnswersEntry6) {
  {
    // Construction alone registers: argument 0 is the client id kClient, argument 1 the resolver's
    // own address as an opaque pointer.
    RecordingResolver resolver;
    auto reg = k.CallsTo(K::RegisterSymbolResolver);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].args[0].value, kClient);
    EXPECT_EQ(reg[0].args[1].value, reinterpret_cast<uintptr_t>(static_cast<void*>(&resolver)));

    const DkHandle candidates[] = {4, 2, 9};
    resolver.answer = -77;
    // The pointer is taken back from the recorded call, as the kernel would hand it to the
    // callback.
    void* registered = reinterpret_cast<void*>(reg[0].args[1].value);
    // Drives the client callback with three candidate handles; the resolver sees them wrapped in
    // the same order and its -77 comes back unchanged.
    EXPECT_EQ(client::ResolveSymbol(registered, "foo", 3, candidates), -77);
    EXPECT_EQ(resolver.seen_name, "foo");
    EXPECT_EQ(resolver.seen, (std::vector<DkHandle>{4, 2, 9}));
    EXPECT_EQ(k.CountOf(K::UnregisterSymbolResolver), 0u);
  }
  // Leaving the scope destroys the resolver, which unregisters it exactly once.
  EXPECT_EQ(k.CountOf(K::UnregisterSymbolResolver), 1u);
}

}  // namespace
}  // namespace kernel_lib_test
