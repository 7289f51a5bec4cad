// Values, expressions, guards and host functions: every value and
// expression handle given back exactly once, the codes passed to the kernel,
// and the host function callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/values.h"
#include "tests/kernel_lib/kernel_fixture.h"

namespace kernel_lib_test {
namespace {

using K = KernelEntry;

// ValueTest gives each CreateValue and CreateValueFromInt call the handle after last_value, so the
// first created value is 0x501. The host function table is global state, so it is reset before and
// after every test; otherwise one test's table would be seen by the registration tests.
class ValueTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    k.Returns<K::GetDefaultContext>(0xD0);
    k.On<K::CreateValue>([this] { return ++last_value; });
    k.On<K::CreateValueFromInt>([this](int32_t) { return ++last_value; });
    SetHostFunctionTable(nullptr);
  }
  void TearDown() override { SetHostFunctionTable(nullptr); }

  // Value handles given back, sorted.
  Handles Released() const {
    // Only the set of released handles matters, not their order, so they are sorted.
    Handles out = Args(K::ReleaseValue);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The fake creators advance this counter, and tests reset it (for example to 0x600) to predict
  // the next handle.
  DkHandle last_value = 0x500;
};

// Value handles are shared by copies and released once, when the last copy goes. This includes
// taken-over handles and handle 0, while the default context is never released.
TEST_F(ValueTest, EachValueHandleGoesBackOnceWithTheLastCopy) {
  {
    DkValue made;                        // 0x501, default context
    DkValue from_int = DkValue::FromInt(9);  // 0x502
    // TakeOver adopts an existing handle without calling CreateValue, which is why CreateValue
    // counts only 1 below.
    DkValue taken = DkValue::TakeOver(0x77);
    DkValue none = DkValue::TakeOver(0);
    EXPECT_EQ(made.GetHandle(), 0x501u);
    EXPECT_EQ(from_int.GetHandle(), 0x502u);
    EXPECT_EQ(made.GetContext().GetHandle(), 0xD0u);
    EXPECT_EQ(Args(K::CreateValueFromInt), Handles{9});
    EXPECT_EQ(k.CountOf(K::CreateValue), 1u) << "taking over creates nothing";
    {
      DkValue copy = made;
      DkValue assigned = taken;
      assigned = copy;  // drops one reference to 0x77 only
      // made, copy and assigned all share 0x501 at this point, so its count is 3.
      EXPECT_EQ(made.ShareCount(), 3u);
    }
    // The outer variables still hold every handle, so nothing has been released yet.
    EXPECT_EQ(k.CountOf(K::ReleaseValue), 0u) << Trace();
  }
  // Handle 0 is given back too; the default context never is.
  EXPECT_EQ(Released(), (Handles{0, 0x77, 0x501, 0x502}));
  EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
}

// DkContext(3) creates context 0xC1, and the value keeps it alive. When the value goes, the value
// is released before its context.
TEST_F(ValueTest, ValueKeepsAnOwnedContextAliveUntilItGoes) {
  k.Returns<K::CreateContext>(0xC1);
  {
    DkValue value{DkContext(3)};
    EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
    EXPECT_EQ(value.GetContext().GetHandle(), 0xC1u);
  }
  // The value goes back before its context.
  ASSERT_EQ(k.CountOf(K::ReleaseValue), 1u);
  ASSERT_EQ(k.CountOf(K::ReleaseContext), 1u);
  auto calls = k.Calls();
  // at finds the first recorded call to an entry, so comparing the two iterators compares call
  // order.
  auto at = [&calls](K e) {
    return std::find_if(calls.begin(), calls.end(), [e](const fake::Call& c) { return c.index == static_cast<int>(e); });
  };
  EXPECT_LT(at(K::ReleaseValue), at(K::ReleaseContext));
}

// Operator codes are valid from 1 to 8 and format codes from 1 to 7; any other code is sent as 0.
// Code 8 is sent as op 8 but as format 0, while codes -1, 0, 9 and 100 become 0 for both.
TEST_F(ValueTest, OperatorAndFormatCodesOutsideTheirRangeBecomeZero) {
  DkValue value{DkContext::FromHandle(0x55)};
  DkValue other = DkValue::TakeOver(0x66);
  // The format fakes must fill the text and return 0 so that Format has something to copy.
  k.On<K::FormatValue>([](DkHandle, int32_t, uint8_t, DkHandle, char** text) -> DkResult {
    *text = NewText("f");
    return 0;
  });
  k.On<K::FormatValueEx>([](DkHandle, int32_t, int32_t, uint8_t, DkHandle, char** text) -> DkResult {
    *text = NewText("g");
    return 0;
  });
  std::string text;
  for (int32_t code : {-1, 0, 1, 5, 7, 8, 9, 100}) {
    SCOPED_TRACE(code);
    k.ClearCalls();
    value.CombineWith(other, code);
    value.OpWithInts(code, 3, 4);
    value.Format(text, code, 1);
    value.FormatEx(text, code, code, 0);
    const uint64_t op = code >= 1 && code <= 8 ? code : 0;
    const uint64_t format = code >= 1 && code <= 7 ? code : 0;
    auto combine = k.CallsTo(K::CombineValues);
    ASSERT_EQ(combine.size(), 1u);
    EXPECT_EQ(combine[0].args[1].value, 0x66u);
    EXPECT_EQ(combine[0].args[2].value, op);
    EXPECT_EQ(combine[0].args[3].value, 0x55u);
    EXPECT_EQ(Args(K::ValueOpWithInts, 1), Handles{op});
    EXPECT_EQ(Args(K::FormatValue, 1), Handles{format});
    // FormatValueEx takes an op-range code and then a format-range code, so the same input may map
    // differently: 8 is sent as 8 and 0.
    EXPECT_EQ(Args(K::FormatValueEx, 1), Handles{op});
    EXPECT_EQ(Args(K::FormatValueEx, 2), Handles{format});
  }
}

// On a nonzero status Format returns that status and leaves out untouched. On success it copies
// the kernel text and frees it once. The default context 0xD0 is 208 in decimal, hence "fmt1@208".
TEST_F(ValueTest, FormatCopiesTheTextOnSuccessOnly) {
  DkResult status = 0;
  k.On<K::FormatValue>([&status](DkHandle, int32_t, uint8_t flag, DkHandle context, char** text) -> DkResult {
    if (status != 0) return status;
    *text = NewText("fmt" + std::to_string(flag) + "@" + std::to_string(context));
    return 0;
  });
  DkValue value;
  std::string out = "old";
  status = 4;
  EXPECT_EQ(value.Format(out, 2, 1), 4);
  EXPECT_EQ(out, "old");
  status = 0;
  EXPECT_EQ(value.Format(out, 2, 1), 0);
  EXPECT_EQ(out, "fmt1@208");
  EXPECT_EQ(k.CountOf(K::FreeString), 1u);
}

// Each operation that writes into out creates a fresh value, passes its handle to the kernel and
// releases out's old handle at once. out_arg gives that handle's position among the kernel
// arguments.
TEST_F(ValueTest, OperationsIntoOutReplaceItWithANewValue) {
  struct Case {
    const char* name;
    std::function<int32_t(const DkValue&, DkValue&)> op;
    K entry;
    size_t out_arg;  // position of the new value's handle in the kernel call
  };
  const std::vector<Case> cases = {
      {"CastTo", [](const DkValue& v, DkValue& out) { return v.CastTo(DkCType(0x31), out); }, K::CastValue, 2},
      {"ValueOpIndexedA", [](const DkValue& v, DkValue& out) { return v.ValueOpIndexedA(4, out); },
       K::ValueOpIndexedA, 2},
      {"ValueOpUnary", [](const DkValue& v, DkValue& out) { return v.ValueOpUnary(out); }, K::ValueOpUnary, 1},
      {"ValueOpIndexedB", [](const DkValue& v, DkValue& out) { return v.ValueOpIndexedB(5, out); },
       K::ValueOpIndexedB, 2},
  };
  // Whether no value had been given back yet when the kernel was called.
  bool source_alive = false;
  // check records at call time whether any value was already released, proving the source is still
  // alive while the kernel reads it.
  auto check = [this, &source_alive] {
    source_alive = k.CountOf(K::ReleaseValue) == 0;
    return 0;
  };
  k.On<K::CastValue>([check](DkHandle, DkHandle, DkHandle) { return check(); });
  k.On<K::ValueOpIndexedA>([check](DkHandle, int32_t, DkHandle, DkHandle) { return check(); });
  k.On<K::ValueOpUnary>([check](DkHandle, DkHandle, DkHandle) { return check(); });
  k.On<K::ValueOpIndexedB>([check](DkHandle, int32_t, DkHandle, DkHandle) { return check(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DkValue source = DkValue::TakeOver(0x10);
      DkValue out = DkValue::TakeOver(0x20);
      // The counter is reset so the first new value is 0x601 and the aliasing case below gets
      // 0x602.
      last_value = 0x600;
      k.ClearCalls();
      c.op(source, out);
      EXPECT_EQ(out.GetHandle(), 0x601u);
      EXPECT_EQ(Args(K::ReleaseValue), Handles{0x20}) << "the old result goes at once";
      EXPECT_EQ(Args(c.entry, 0), Handles{0x10});
      EXPECT_EQ(Args(c.entry, c.out_arg), Handles{0x601});

      // The source itself as `out`: the kernel still reads the old value,
      // which is given back only after the call.
      k.ClearCalls();
      source_alive = false;
      // With source as both input and out, the kernel still receives 0x10. That handle is released
      // only after the call, and source then holds 0x602.
      c.op(source, source);
      EXPECT_TRUE(source_alive);
      EXPECT_EQ(Args(c.entry, 0), Handles{0x10});
      EXPECT_EQ(source.GetHandle(), 0x602u);
      EXPECT_EQ(Args(K::ReleaseValue), Handles{0x10});
    }
  }
  // CastTo passes the type's C handle.
  k.ClearCalls();
  DkValue v = DkValue::TakeOver(0x10);
  DkValue out;
  v.CastTo(DkCType(0x31), out);
  EXPECT_EQ(Args(K::CastValue, 1), Handles{0x31});
}

// The location is sent as a record with zone and address, followed by the C type handle. The fake
// returns 0 only for exactly zone 2, address 0x2000 and type 0x31. The old out 0x20 is released
// and the new 0x501 is passed as the third argument.
TEST_F(ValueTest, CreateValueAtFillsANewValue) {
  k.On<K::CreateValueAt>([](const DkLocationRecord* at, DkHandle type, DkHandle) -> int32_t {
    return at->zone == 2 && at->address == 0x2000 && type == 0x31 ? 0 : -1;
  });
  DkValue out = DkValue::TakeOver(0x20);
  EXPECT_EQ(CreateValueAt(DkLocation(2, 0x2000), DkCType(0x31), out), 0);
  EXPECT_EQ(out.GetHandle(), 0x501u);
  EXPECT_EQ(Args(K::CreateValueAt, 2), Handles{0x501});
  EXPECT_EQ(Args(K::ReleaseValue), Handles{0x20});
}

// The outputs are written only when the kernel answers true. On false, number stays 1 and location
// stays at 0x10, although the fakes wrote into the kernel-side buffers. GetInt64 and GetAsLocation
// also accept null output pointers.
TEST_F(ValueTest, IntegerAndLocationOutputsOnlyOnSuccess) {
  DkBool ok = 0;
  k.On<K::GetValueAsInt64>([&ok](DkHandle, int64_t* out) -> DkBool {
    *out = -5;
    return ok;
  });
  k.On<K::GetValueAsLocation>([&ok](DkHandle, DkLocationRecord* out) -> DkBool {
    *out = DkLocationRecord{3, 0, 0x30};
    return ok;
  });
  k.On<K::GetValueLocation>([&ok](DkHandle, DkLocationRecord* out) -> DkBool {
    *out = DkLocationRecord{4, 0, 0x40};
    return ok;
  });
  DkValue value;
  int64_t number = 1;
  DkLocation location(1, 0x10);
  EXPECT_FALSE(value.GetInt64(&number));
  EXPECT_FALSE(value.GetAsLocation(&location));
  EXPECT_FALSE(value.GetLocation(location));
  EXPECT_EQ(number, 1);
  EXPECT_EQ(location.GetAddress(), 0x10u);
  ok = 1;
  EXPECT_TRUE(value.GetInt64(nullptr));
  EXPECT_TRUE(value.GetAsLocation(nullptr));
  EXPECT_TRUE(value.GetInt64(&number));
  EXPECT_EQ(number, -5);
  EXPECT_TRUE(value.GetAsLocation(&location));
  EXPECT_EQ(location.GetAddress(), 0x30u);
  EXPECT_TRUE(value.GetLocation(location));
  EXPECT_EQ(location.GetZone(), 4);
}

TEST_F(ValueTest, TextIsCutAtTheBufferEnd) {
  // The fake fills all 512 bytes with no terminator. The expected 511 characters show the text is
  // cut one byte short of the 512-byte buffer.
  k.On<K::GetValueText>([](DkHandle, char* buffer) { std::memset(buffer, 'v', 512); });
  EXPECT_EQ(DkValue().GetText(), std::string(511, 'v'));
}

// ---- host argument readers ------------------------------------------------------

class HostArgTest : public ValueTest {
 protected:
  // GetValueType reports a host type when host_type is nonzero (C handle 0), and C type 0x31
  // otherwise. CastHostType matches only kind 15, the host string. FormatValue must get format 0
  // and flag 1, returns format_status and fills the text only on success.
  void SetUp() override {
    ValueTest::SetUp();
    k.On<K::GetValueType>([this](DkHandle, DkHandle* c, DkHandle* host) {
      *c = host_type ? 0 : 0x31;
      *host = host_type;
    });
    k.On<K::CastHostType>([](DkHandle host, int32_t kind) -> DkHandle { return kind == 15 ? host : 0; });
    k.On<K::FormatValue>([this](DkHandle, int32_t format, uint8_t flag, DkHandle, char** text) -> DkResult {
      EXPECT_EQ(format, 0);
      EXPECT_EQ(flag, 1);
      if (format_status == 0) *text = NewText(formatted);
      return format_status;
    });
  }
  DkHandle host_type = 0x41;
  DkResult format_status = 0;
  std::string formatted;
};

// A host string's surrounding double or single quotes are stripped. Unquoted or empty text gives
// an empty string.
TEST_F(HostArgTest, TextOfAHostStringLosesItsQuotes) {
  DkValue value;
  for (auto [kernel, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"\"hello\"", "hello"}, {"\"\"", ""}, {"'a b'", "a b"}, {"x", ""}, {"", ""}}) {
    formatted = kernel;
    EXPECT_EQ(GetHostArgText(value), expected) << kernel;
  }
}

// Each reader throws DkResult -1 on a wrong argument. For a value of a target type, no formatting
// is even attempted.
TEST_F(HostArgTest, WrongArgumentsThrowMinusOne) {
  DkValue value;
  auto thrown = [](const std::function<void()>& read) -> int {
    try {
      read();
    } catch (DkResult status) {
      return status;
    }
    return 0;
  };
  host_type = 0;  // a value of a target type
  formatted = "\"x\"";
  EXPECT_EQ(thrown([&] { GetHostArgText(value); }), -1);
  EXPECT_EQ(k.CountOf(K::FormatValue), 0u);
  host_type = 0x41;
  format_status = 3;
  EXPECT_EQ(thrown([&] { GetHostArgText(value); }), -1);
  // With format_status 3, the integer and location readers are expected to throw -1 as well.
  EXPECT_EQ(thrown([&] { GetHostArgInt64(value); }), -1);
  EXPECT_EQ(thrown([&] { GetHostArgLocation(value); }), -1);

  k.On<K::GetValueAsInt64>([](DkHandle, int64_t* out) -> DkBool {
    *out = -2;
    return 1;
  });
  // A kernel -2 comes back as the unsigned 64-bit value with the same bits.
  EXPECT_EQ(GetHostArgInt64(value), 0xFFFFFFFFFFFFFFFEull);
}

// ---- expressions ------------------------------------------------------------------

class ExpressionTest : public ValueTest {
 protected:
  // The CompileExpression fake hands out 0xE1, 0xE2 and so on. Given a buffer, it expects 512
  // bytes and writes "" or "syntax error" depending on compile_status.
  void SetUp() override {
    ValueTest::SetUp();
    k.On<K::CompileExpression>([this](const char*, DkHandle* expression, DkHandle, uint8_t, char* error,
                                      uint32_t size) -> DkResult {
      EXPECT_EQ(size, 512u);
      *expression = ++last_expression;
      if (error) std::strcpy(error, compile_status == 0 ? "" : "syntax error");
      return compile_status;
    });
  }
  DkHandle last_expression = 0xE0;
  DkResult compile_status = 0;
};

// Compiling again gives the expression a new handle while the copy keeps sharing the first one.
// Nothing is released until both are gone, and then 0xE1 and 0xE2 are each released once.
TEST_F(ExpressionTest, SecondCompileLeavesACopySharingTheFirstBlockAlive) {
  {
    DkExpression expression;
    EXPECT_EQ(expression.Compile("a + b", DkContext::FromHandle(0x55), 2, nullptr), 0);
    EXPECT_EQ(expression.GetHandle(), 0xE1u);
    DkExpression copy = expression;
    // This overload has no context and sends the default 0xD0, as checked at the end of the scope.
    EXPECT_EQ(expression.Compile("c", 0, nullptr), 0);
    EXPECT_EQ(expression.GetHandle(), 0xE2u);
    EXPECT_EQ(copy.GetHandle(), 0xE1u);
    EXPECT_TRUE(copy.IsCompiled());
    EXPECT_EQ(k.CountOf(K::ReleaseExpression), 0u);
    auto calls = k.CallsTo(K::CompileExpression);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(*calls[0].args[0].text, "a + b");
    EXPECT_EQ(calls[0].args[2].value, 0x55u);
    EXPECT_EQ(calls[0].args[3].value, 2u);
    EXPECT_EQ(calls[0].args[4].value, 0u) << "no error wanted: no buffer";
    EXPECT_EQ(calls[1].args[2].value, 0xD0u);
  }
  Handles released = Args(K::ReleaseExpression);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Handles{0xE1, 0xE2}));
}

// A failed compile returns the kernel status, copies the error text and leaves the expression
// uncompiled. Evaluate then returns -1 without any kernel call and leaves out alone. A
// default-constructed expression has handle 0.
TEST_F(ExpressionTest, FailedCompileReportsTheErrorAndCannotEvaluate) {
  compile_status = 7;
  DkExpression expression;
  std::string error = "old";
  EXPECT_EQ(expression.Compile("a +", 0, &error), 7);
  EXPECT_EQ(error, "syntax error");
  EXPECT_FALSE(expression.IsCompiled());
  DkValue out = DkValue::TakeOver(0x20);
  k.ClearCalls();
  EXPECT_EQ(expression.Evaluate(out, DkContext::FromHandle(0x55), true, &error, false, false), -1);
  EXPECT_EQ(expression.Evaluate(out, true, &error, false, false), -1);
  EXPECT_TRUE(k.Calls().empty()) << Trace();
  EXPECT_EQ(out.GetHandle(), 0x20u);
  EXPECT_EQ(DkExpression().GetHandle(), 0u);
}

// Evaluate packs f1, f2 and f3 into flag bits 1, 2 and 4, so f2 with f3 gives 6. The fake returns
// the flags, so the status proves the packing. out is replaced by a new value in the evaluation
// context 0x55, and the old 0x20 is released.
TEST_F(ExpressionTest, EvaluateCombinesTheFlagsAndFillsANewValueInTheContext) {
  k.On<K::EvaluateExpression>(
      [](DkHandle, DkHandle, DkHandle, uint32_t flags, char* error, uint32_t) -> DkResult {
        if (error) std::strcpy(error, "note");
        return static_cast<DkResult>(flags);
      });
  DkExpression expression;
  ASSERT_EQ(expression.Compile("x", 0, nullptr), 0);
  struct Case {
    bool f1, f2, f3;
    uint32_t flags;
  };
  for (Case c : {Case{false, true, true, 6}, Case{true, false, false, 1}, Case{true, true, true, 7},
                 Case{false, false, false, 0}, Case{false, false, true, 4}}) {
    SCOPED_TRACE(c.flags);
    k.ClearCalls();
    DkValue out = DkValue::TakeOver(0x20);
    std::string error;
    const DkContext context = DkContext::FromHandle(0x55);
    EXPECT_EQ(expression.Evaluate(out, context, c.f1, &error, c.f2, c.f3), static_cast<DkResult>(c.flags));
    EXPECT_EQ(error, "note");
    EXPECT_EQ(out.GetContext().GetHandle(), 0x55u);
    auto calls = k.CallsTo(K::EvaluateExpression);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0].value, 0xE1u);
    EXPECT_EQ(calls[0].args[1].value, out.GetHandle());
    EXPECT_EQ(calls[0].args[2].value, 0x55u);
    EXPECT_EQ(calls[0].args[3].value, c.flags);
    EXPECT_EQ(Args(K::ReleaseValue), Handles{0x20});
  }
  // Without an error text no buffer is handed over.
  k.ClearCalls();
  DkValue out;
  // Without a context, the default 0xD0 is passed; without an error string, the buffer argument is
  // 0.
  expression.Evaluate(out, false, nullptr, false, false);
  EXPECT_EQ(Args(K::EvaluateExpression, 4), Handles{0});
  EXPECT_EQ(Args(K::EvaluateExpression, 2), Handles{0xD0});
}

// The guard closes, on destruction, the handle it opened. When the open returns 0, nothing is
// closed.
TEST_F(ValueTest, GuardClosesWhatItOpened) {
  k.Returns<K::OpenValueGuard>(0x31);
  { DkValueGuard guard; }
  EXPECT_EQ(Args(K::CloseValueGuard), Handles{0x31});
  k.ClearCalls();
  k.Returns<K::OpenValueGuard>(0);
  { DkValueGuard guard; }
  EXPECT_EQ(k.CountOf(K::CloseValueGuard), 0u);
}

// ---- values of a context ------------------------------------------------------------

TEST_F(ValueTest, ContextValuesAreAppendedAndTheRecordGivenBack) {
  // GetValues appends to the existing vectors instead of replacing them. The values adopt the
  // record's handles without CreateValue and carry the default context 0xD0, not 0x55. The record
  // is freed once per call, even when count is 0.
  std::vector<std::string> names = {"kept"};
  std::vector<DkValue> values = {DkValue::TakeOver(0x11)};
  uint32_t count = 2;
  k.On<K::GetContextValues>([&count](DkHandle) {
    // The record always holds two names and two handles; count decides how many of them are read.
    auto* record = new DkContextValues{count, new char*[2]{NewText("a"), NewText("b")}, new uint32_t[2]{0x71, 0x72}};
    return record;
  });
  k.On<K::FreeContextValues>([](DkContextValues* record) {
    for (int i = 0; i < 2; ++i) delete[] record->names[i];
    delete[] record->names;
    delete[] record->values;
    delete record;
  });
  EXPECT_EQ(DkContext::FromHandle(0x55).GetValues(names, values), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "a", "b"}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].GetHandle(), 0x71u);
  EXPECT_EQ(values[2].GetHandle(), 0x72u);
  EXPECT_EQ(values[2].GetContext().GetHandle(), 0xD0u);
  EXPECT_EQ(Args(K::GetContextValues), Handles{0x55});
  EXPECT_EQ(k.CountOf(K::FreeContextValues), 1u);
  EXPECT_EQ(k.CountOf(K::CreateValue), 0u);

  count = 0;
  EXPECT_EQ(DkContext::FromHandle(0x55).GetValues(names, values), 0u);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(k.CountOf(K::FreeContextValues), 2u) << "given back also for count 0";

  // Clearing the vector releases the kept 0x11 and both adopted handles.
  values.clear();
  EXPECT_EQ(Released(), (Handles{0x11, 0x71, 0x72}));
}

// ---- host function table and callbacks 17 to 19 ---------------------------------------

struct HostCall {
  // Records what RecordingHostFunction saw: the argument count and pointer, each argument handle,
  // and the result handle.
  uint32_t count = 0;
  const DkValue* args = nullptr;
  std::vector<DkHandle> handles;
  DkHandle result = 0;
};
// The host functions are plain function pointers that cannot capture, so they report through this
// global; tests reset it before use.
HostCall g_host_call;

int16_t RecordingHostFunction(uint32_t count, const DkValue* args, DkValue* result) {
  g_host_call.count = count;
  g_host_call.args = args;
  for (uint32_t i = 0; i < count; ++i) g_host_call.handles.push_back(args[i].GetHandle());
  g_host_call.result = result->GetHandle();
  // Two arguments give 0x10002, which keeps only its low bits in int16_t and so becomes status 2.
  return static_cast<int16_t>(0x10000 + count);  // only the low 16 bits count
}

// The thrown DkResult 5 is expected as CallHostFunction's answer.
int16_t ThrowingHostFunction(uint32_t, const DkValue*, DkValue*) { throw DkResult{5}; }

// Reading the first argument as an integer fails in the tests, so this throws -1.
int16_t ReadingHostFunction(uint32_t, const DkValue* args, DkValue*) {
  GetHostArgInt64(args[0]);
  return 0;
}

// The first entry whose first field is 0 ends the table, and the entry after it is never
// registered. Each entry's first field is what unregistration sends back.
const DkHostFunctionEntry kHostTable[] = {
    {11, 21, 31, &RecordingHostFunction},
    {12, 22, 32, &ThrowingHostFunction},
    {13, 23, 33, &ReadingHostFunction},
    {0, 99, 99, nullptr},
    {14, 24, 34, &RecordingHostFunction},  // after the end: never registered
};

// Without a table, neither registering nor unregistering calls the kernel. With one, each entry
// before the end entry is registered with the client, its three numbers and its own address, then
// unregistered by its first number.
TEST_F(ValueTest, RegistrationWalksTheTableUntilTheEndEntry) {
  client::RegisterHostFunctions();
  client::UnregisterHostFunctions();
  EXPECT_TRUE(k.Calls().empty()) << "no table: nothing to register";

  SetHostFunctionTable(kHostTable);
  client::RegisterHostFunctions();
  auto reg = k.CallsTo(K::RegisterHostFunction);
  ASSERT_EQ(reg.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reg[i].args[0].value, kClient);
    EXPECT_EQ(reg[i].args[1].value, 11u + i);
    EXPECT_EQ(reg[i].args[2].value, 21u + i);
    EXPECT_EQ(reg[i].args[3].value, 31u + i);
    EXPECT_EQ(reg[i].args[4].value, reinterpret_cast<uintptr_t>(&kHostTable[i]));
  }
  client::UnregisterHostFunctions();
  EXPECT_EQ(Args(K::UnregisterHostFunction), (Handles{11, 12, 13}));
}

// CallHostFunction takes over the argument handles as values, creates a result value (0x501) and
// returns the function's status. A nonzero status skips SetHostFunctionResult, and all three
// handles are released afterwards.
TEST_F(ValueTest, HostFunctionCallTakesOverTheArgumentsAndHandsBackTheResult) {
  g_host_call = HostCall();
  const DkHandle args[] = {0x71, 0x72};
  int slot = 0;
  EXPECT_EQ(client::CallHostFunction(2, args, &kHostTable[0], &slot), 2);
  EXPECT_EQ(g_host_call.handles, (std::vector<DkHandle>{0x71, 0x72}));
  EXPECT_EQ(g_host_call.result, 0x501u);
  EXPECT_EQ(k.CountOf(K::SetHostFunctionResult), 0u) << "status 2 is a failure";
  EXPECT_EQ(Released(), (Handles{0x71, 0x72, 0x501}));

  // With no arguments the function gets a null pointer; status 0 hands the
  // result over before it is given back.
  k.ClearCalls();
  g_host_call = HostCall();
  // args is preset to a non-null pointer, so the null check below proves the function was given
  // nullptr.
  g_host_call.args = reinterpret_cast<const DkValue*>(&slot);
  const DkHostFunctionEntry zero_status = {15, 0, 0, [](uint32_t count, const DkValue* a, DkValue* r) -> int16_t {
                                             g_host_call.count = count;
                                             g_host_call.args = a;
                                             g_host_call.result = r->GetHandle();
                                             return 0;
                                           }};
  // With status 0, the result handle is handed to SetHostFunctionResult together with the slot
  // pointer, then released.
  EXPECT_EQ(client::CallHostFunction(0, nullptr, &zero_status, &slot), 0);
  EXPECT_EQ(g_host_call.args, nullptr);
  auto set = k.CallsTo(K::SetHostFunctionResult);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[0].value, reinterpret_cast<uintptr_t>(&slot));
  EXPECT_EQ(set[0].args[1].value, g_host_call.result);
  EXPECT_EQ(Args(K::ReleaseValue), Handles{g_host_call.result});
}

// A thrown DkResult becomes the answer, and no result is set. Each call took over 0x71 and created
// its own result (0x501, then 0x502), so 0x71 is released twice.
TEST_F(ValueTest, ThrownStatusesBecomeTheAnswerWithoutAResult) {
  const DkHandle args[] = {0x71};
  int slot = 0;
  EXPECT_EQ(client::CallHostFunction(1, args, &kHostTable[1], &slot), 5);
  // A reader refusing its argument makes the call fail with -1.
  EXPECT_EQ(client::CallHostFunction(1, args, &kHostTable[2], &slot), -1);
  EXPECT_EQ(k.CountOf(K::SetHostFunctionResult), 0u);
  EXPECT_EQ(Released(), (Handles{0x71, 0x71, 0x501, 0x502}));

  // Integers thrown in other widths count by their low 16 bits.
  const DkHostFunctionEntry plain_int = {16, 0, 0, [](uint32_t, const DkValue*, DkValue*) -> int16_t { throw 5; }};
  const DkHostFunctionEntry wide_int = {17, 0, 0,
                                        [](uint32_t, const DkValue*, DkValue*) -> int16_t { throw 0x10007; }};
  const DkHostFunctionEntry unsigned16 = {18, 0, 0, [](uint32_t, const DkValue*, DkValue*) -> int16_t {
                                            throw uint16_t{0xFFFF};
                                          }};
  EXPECT_EQ(client::CallHostFunction(0, nullptr, &plain_int, &slot), 5);
  EXPECT_EQ(client::CallHostFunction(0, nullptr, &wide_int, &slot), 7);
  EXPECT_EQ(client::CallHostFunction(0, nullptr, &unsigned16, &slot), -1);
  EXPECT_EQ(k.CountOf(K::SetHostFunctionResult), 0u);
}

// ---- host text entries -------------------------------------------------------------

TEST_F(ValueTest, HostRecordStatesAndTexts) {
  // States 0, 1 and 2 are kept; 3 and negative states read as 1. Text slots the kernel leaves
  // unset come back empty. These texts belong to the kernel, so FreeString is never called.
  int32_t state = 0;
  k.On<K::HostGetRecord>([&state](int32_t, DkHostRecord* r) {
    r->state = state;
    r->texts[0] = "one";
    r->texts[2] = "three";
  });
  for (auto [kernel, expected] :
       std::initializer_list<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 1}, {-4, 1}}) {
    state = kernel;
    DkHostTextRecord record;
    HostGetRecord(6, record);
    EXPECT_EQ(record.state, expected) << kernel;
    EXPECT_EQ(record.texts[0], "one");
    EXPECT_EQ(record.texts[1], "");
    EXPECT_EQ(record.texts[2], "three");
  }
  k.Returns<K::HostGetText>("kernel text");
  EXPECT_EQ(HostGetText(3), "kernel text");
  EXPECT_EQ(k.CountOf(K::FreeString), 0u) << "these texts stay the kernel's";
}

// HostTextRequest passes an error buffer only when an error string is wanted, returns the kernel
// status and copies the kernel's message into the error string.
TEST_F(ValueTest, HostTextRequestReportsTheKernelsMessage) {
  k.On<K::HostTextRequest>([](const char*, uint8_t flag, char* error, uint32_t size) -> DkResult {
    if (error) std::strncpy(error, "refused", size);
    return flag;
  });
  std::string error;
  EXPECT_EQ(HostTextRequest("load x", 3, &error), 3);
  EXPECT_EQ(error, "refused");
  EXPECT_EQ(HostTextRequest("load x", 0, nullptr), 0);
  const Handles buffers = Args(K::HostTextRequest, 2);
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_NE(buffers[0], 0u);
  EXPECT_EQ(buffers[1], 0u) << "no error wanted: no buffer";
  EXPECT_EQ(*k.CallsTo(K::HostTextRequest)[0].args[0].text, "load x");
}

}  // namespace
}  // namespace kernel_lib_test
