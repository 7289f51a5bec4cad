// Types: kind conversions, names, handles, the scalar kind, type info and its
// cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kernel/types.h"
#include "kernel/values.h"
#include "tests/kernel_lib/kernel_fixture.h"

namespace kernel_lib_test {
namespace {

using K = KernelEntry;

// TypeTest is the fixture for every test here. Its fake kernel answers GetDefaultContext with
// 0xD0, so any call that falls back to the default context shows up as 0xD0 in the recorded
// arguments, as checked at the end of the file.
class TypeTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    k.Returns<K::GetDefaultContext>(0xD0);
  }
};

// One row of a table-driven conversion test. It holds a label for the failure trace, a callable
// wrapping one conversion method, and the kind number that method is expected to send to the
// kernel.
struct Conversion {
  const char* name;
  std::function<DkType(const DkType&)> convert;  // the result, sliced to DkType
  int32_t kind;
};

// Each C-side conversion must call CastCType with the value's C handle and its own kind. It
// returns a type holding only the kernel's answer as C handle, with host handle 0. C handle 0 is
// run too, to show that zero is still sent to the kernel rather than answered locally.
TEST_F(TypeTest, CConversionsAskTheKernelWithTheirKindEvenForHandleZero) {
  const std::vector<Conversion> cases = {
      {"AsDataType", [](const DkType& t) -> DkType { return t.AsDataType(); }, 1},
      {"AsScalarType", [](const DkType& t) -> DkType { return t.AsScalarType(); }, 2},
      {"AsIntegerType", [](const DkType& t) -> DkType { return t.AsIntegerType(); }, 3},
      {"AsEnumType", [](const DkType& t) -> DkType { return t.AsEnumType(); }, 4},
      {"AsFloatType", [](const DkType& t) -> DkType { return t.AsFloatType(); }, 5},
      {"AsTargetType", [](const DkType& t) -> DkType { return t.AsTargetType(); }, 6},
      {"AsPointerType", [](const DkType& t) -> DkType { return t.AsPointerType(); }, 7},
      {"AsAggregateType", [](const DkType& t) -> DkType { return t.AsAggregateType(); }, 8},
      {"AsArrayType", [](const DkType& t) -> DkType { return t.AsArrayType(); }, 9},
      {"AsStructureType", [](const DkType& t) -> DkType { return t.AsStructureType(); }, 10},
      {"AsStructType", [](const DkType& t) -> DkType { return t.AsStructType(); }, 11},
      {"AsUnionType", [](const DkType& t) -> DkType { return t.AsUnionType(); }, 12},
      {"AsFunctionType", [](const DkType& t) -> DkType { return t.AsFunctionType(); }, 13},
      {"AsVoidType", [](const DkType& t) -> DkType { return t.AsVoidType(); }, 14},
  };
  // The fake encodes both inputs in its answer as c*100+kind, so the result shows which handle and
  // kind reached the kernel. For example, handle 7 with AsEnumType (kind 4) yields 704.
  k.On<K::CastCType>([](DkHandle c, int32_t kind) -> DkHandle { return c * 100 + static_cast<DkHandle>(kind); });
  for (DkHandle c : {DkHandle{7}, DkHandle{0}}) {
    // Host handle 0x66 is set only so the test can show it is dropped from the converted result.
    const DkType value_type(c, 0x66);
    for (const Conversion& conv : cases) {
      SCOPED_TRACE(testing::Message() << conv.name << " of C handle " << c);
      // Calls are cleared per case so that Args below sees only this conversion's single CastCType
      // call.
      k.ClearCalls();
      DkType result = conv.convert(value_type);
      EXPECT_EQ(result.GetCHandle(), c * 100 + conv.kind);
      EXPECT_EQ(result.GetHostHandle(), 0u);
      EXPECT_EQ(Args(K::CastCType, 0), Handles{c});
      EXPECT_EQ(Args(K::CastCType, 1), Handles{static_cast<uint64_t>(conv.kind)});
    }
  }
}

// The host conversions use CastHostType with kinds 15 to 18 instead of CastCType, and the result
// carries only a host handle.
TEST_F(TypeTest, HostConversionsAskTheKernelWithTheirKind) {
  const std::vector<Conversion> cases = {
      {"AsHostStringType", [](const DkType& t) -> DkType { return t.AsHostStringType(); }, 15},
      {"AsHostFunctionType", [](const DkType& t) -> DkType { return t.AsHostFunctionType(); }, 16},
      {"AsHostPointerType", [](const DkType& t) -> DkType { return t.AsHostPointerType(); }, 17},
      {"AsHostFileType", [](const DkType& t) -> DkType { return t.AsHostFileType(); }, 18},
  };
  k.On<K::CastHostType>([](DkHandle h, int32_t kind) -> DkHandle { return h * 100 + static_cast<DkHandle>(kind); });
  // C handle 5 and host handle 3 differ, so the expected 300+kind proves the host handle was sent.
  // For example, AsHostFileType yields 3*100+18 = 318.
  const DkType value_type(0x5, 3);
  for (const Conversion& conv : cases) {
    SCOPED_TRACE(conv.name);
    k.ClearCalls();
    DkType result = conv.convert(value_type);
    EXPECT_EQ(result.GetCHandle(), 0u);
    EXPECT_EQ(result.GetHostHandle(), 300u + conv.kind);
    EXPECT_EQ(Args(K::CastHostType, 0), Handles{3});
    EXPECT_EQ(Args(K::CastHostType, 1), Handles{static_cast<uint64_t>(conv.kind)});
  }
}

// Switching between the C view and the host view copies only the matching handle and never calls
// the kernel. A pure C type seen as a host type has both handles 0, and the same holds the other
// way round.
TEST_F(TypeTest, CAndHostViewsNeedNoKernelCall) {
  const DkCType c_type(0x11);
  DkHostType host = c_type.AsHostType();
  EXPECT_EQ(host.GetCHandle(), 0u);
  EXPECT_EQ(host.GetHostHandle(), 0u);
  const DkHostStringType host_string(0x22);
  DkCType c_view = host_string.AsCType();
  EXPECT_EQ(c_view.GetCHandle(), 0u);
  EXPECT_EQ(c_view.GetHostHandle(), 0u);
  // A type holding both handles keeps each one on its own view: 0x11 on the C side and 0x22 on the
  // host side.
  DkType both(0x11, 0x22);
  EXPECT_EQ(both.AsCType().GetCHandle(), 0x11u);
  EXPECT_EQ(both.AsHostType().GetHostHandle(), 0x22u);
  EXPECT_TRUE(k.Calls().empty()) << Trace();
}

// GetHandle is nonzero when either handle is set and 0 only when both are 0. For a single-family
// type it equals that family's handle.
TEST_F(TypeTest, HandleOfEachFamily) {
  EXPECT_NE(DkType(0, 9).GetHandle(), 0u);
  EXPECT_NE(DkType(9, 0).GetHandle(), 0u);
  EXPECT_EQ(DkType(0, 0).GetHandle(), 0u);
  // Bound as base references, each derived type still reports its own family's handle through
  // DkType.
  const DkType& c_type = DkStructType(0x31);
  const DkType& host_type = DkHostFileType(0x32);
  EXPECT_EQ(c_type.GetHandle(), 0x31u);
  EXPECT_EQ(host_type.GetHandle(), 0x32u);
}

// GetName asks for the C name first and for the host name only when the C handle is 0, passing the
// flag through. Each returned string is freed once, so two names make two FreeString calls. With
// neither handle set the name is empty and the kernel is not called.
TEST_F(TypeTest, NameFromTheCTypeElseTheHostTypeElseEmpty) {
  // The fake names encode handle and flag, so C handle 4 with flag 1 reads "c4/1".
  k.On<K::GetCTypeName>([](DkHandle c, uint8_t flag) { return NewText("c" + std::to_string(c) + "/" + std::to_string(flag)); });
  k.On<K::GetHostTypeName>([](DkHandle h, uint8_t flag) { return NewText("h" + std::to_string(h) + "/" + std::to_string(flag)); });
  EXPECT_EQ(DkType(4, 5).GetName(1), "c4/1");
  EXPECT_EQ(DkType(0, 5).GetName(0), "h5/0");
  EXPECT_EQ(k.CountOf(K::FreeString), 2u);
  k.ClearCalls();
  EXPECT_EQ(DkType(0, 0).GetName(1), "");
  EXPECT_TRUE(k.Calls().empty()) << Trace();
}

// Kernel answers from 0 to 22 are returned unchanged. Anything larger, or negative, reads as 23,
// as the rows for 40 and -1 show.
TEST_F(TypeTest, ScalarKindsAbove22ReadAs23) {
  int32_t answer = 0;
  k.On<K::GetScalarKind>([&answer](DkHandle) { return answer; });
  const DkScalarType scalar(0x41);
  for (auto [kernel, expected] :
       std::initializer_list<std::pair<int32_t, int32_t>>{{0, 0}, {7, 7}, {22, 22}, {23, 23}, {40, 23}, {-1, 23}}) {
    answer = kernel;
    EXPECT_EQ(scalar.GetScalarKind(), expected) << kernel;
  }
}

// Struct and union share the DkStructureType interface. Both must forward the tag name, member
// name, member type, offset and count queries with their own C handle and the given index.
TEST_F(TypeTest, StructAndUnionAnswerTheMemberOperations) {
  k.On<K::GetStructureName>([](DkHandle c) { return NewText("tag" + std::to_string(c)); });
  k.On<K::GetMemberName>([](DkHandle c, int32_t i) { return NewText("m" + std::to_string(c) + "_" + std::to_string(i)); });
  // Member type is handle*10+index, so member 3 of 0x13 has C handle 0x13*10+3.
  k.On<K::GetMemberType>([](DkHandle c, int32_t i) { return c * 10 + static_cast<DkHandle>(i); });
  // Offset 4*i places member 5 at 20 for both types.
  k.On<K::GetMemberOffset>([](DkHandle, int32_t i) { return 4 * i; });
  // The count is the handle mod 10: 0x13 (19) gives 9 and 0x24 (36) gives 6.
  k.On<K::GetMemberCount>([](DkHandle c) { return static_cast<int32_t>(c % 10); });
  const DkStructType s(0x13);
  const DkUnionType u(0x24);
  for (const DkStructureType* t : {static_cast<const DkStructureType*>(&s), static_cast<const DkStructureType*>(&u)}) {
    const std::string c = std::to_string(t->GetCHandle());
    EXPECT_EQ(t->GetTagName(), "tag" + c);
    EXPECT_EQ(t->GetMemberName(2), "m" + c + "_2");
    EXPECT_EQ(t->GetMemberType(3).GetCHandle(), t->GetCHandle() * 10 + 3);
    EXPECT_EQ(t->GetMemberOffset(5), 20);
    EXPECT_EQ(t->GetMemberCount(), static_cast<int32_t>(t->GetCHandle() % 10));
  }
  // The tag name and the member name are the two strings per type, so two types free four.
  EXPECT_EQ(k.CountOf(K::FreeString), 4u);
}

// Each derived-type query goes through its own kernel entry. The fakes add distinct offsets 1 to
// 5, so the resulting C handle shows which entry answered. The parameter index is scaled by 100,
// giving 0x10+200 for index 2.
TEST_F(TypeTest, DerivedTypesComeFromTheirOwnEntries) {
  k.On<K::GetPointerToType>([](DkHandle c) { return c + 1; });
  k.On<K::GetPointeeType>([](DkHandle c) { return c + 2; });
  k.On<K::GetPointerIntegerType>([](DkHandle c) { return c + 3; });
  k.On<K::GetArrayElementType>([](DkHandle c) { return c + 4; });
  k.On<K::GetReturnType>([](DkHandle c) { return c + 5; });
  k.On<K::GetParameterType>([](DkHandle c, int32_t i) { return c + 100 * static_cast<DkHandle>(i); });
  EXPECT_EQ(DkCType(0x10).MakePointerType().GetCHandle(), 0x11u);
  EXPECT_EQ(DkPointerType(0x10).GetPointee().GetCHandle(), 0x12u);
  EXPECT_EQ(DkPointerType(0x10).GetIntegerType().GetCHandle(), 0x13u);
  EXPECT_EQ(DkArrayType(0x10).GetElementType().GetCHandle(), 0x14u);
  EXPECT_EQ(DkFunctionType(0x10).GetReturnType().GetCHandle(), 0x15u);
  EXPECT_EQ(DkFunctionType(0x10).GetParameterType(2).GetCHandle(), 0x10u + 200);
}

// The type info handle is shared by copies and released once, when the last copy leaves scope.
// Here 0x71 goes back only after both info and copy are gone.
TEST_F(TypeTest, TypeInfoIsGivenBackOnceByItsLastCopy) {
  k.Returns<K::GetTypeInfo>(0x71);
  {
    DkTypeInfo info = DkCType(0x31).GetTypeInfo();
    DkTypeInfo copy = info;
    EXPECT_EQ(copy.GetHandle(), 0x71u);
    EXPECT_EQ(Args(K::GetTypeInfo), Handles{0x31});
  }
  EXPECT_EQ(Args(K::ReleaseTypeInfo), Handles{0x71});

  // A host type has no type info: handle 0, still given back, no question.
  k.ClearCalls();
  {
    DkTypeInfo none = DkHostStringType(0x32).GetTypeInfo();
    EXPECT_EQ(none.GetHandle(), 0u);
  }
  EXPECT_EQ(k.CountOf(K::GetTypeInfo), 0u);
  EXPECT_EQ(Args(K::ReleaseTypeInfo), Handles{0});
}

// Query sends, in order, the info handle, the value's handle and the value's context: 0x71, 0x501
// and 0x55.
TEST_F(TypeTest, TypeInfoQueryPassesTheValueAndItsContext) {
  k.Returns<K::CreateValue>(0x501);
  k.Returns<K::QueryTypeInfo>(12);
  // Building the value calls CreateValue, which the fake answers with 0x501.
  DkValue value{DkContext::FromHandle(0x55)};
  EXPECT_EQ(DkTypeInfo(0x71).Query(value), 12);
  auto calls = k.CallsTo(K::QueryTypeInfo);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0].value, 0x71u);
  EXPECT_EQ(calls[0].args[1].value, 0x501u);
  EXPECT_EQ(calls[0].args[2].value, 0x55u);
}

// Copying a cursor duplicates its handle through the kernel instead of sharing it, so every cursor
// releases a distinct handle. The fake hands out 0x901, 0x902 and so on, in call order.
TEST_F(TypeTest, EachCursorOwnsItsOwnHandle) {
  DkHandle next = 0x900;
  k.On<K::DuplicateTypeInfoCursor>([&next](DkHandle) { return ++next; });
  {
    DkTypeInfoCursor first(0x800);
    EXPECT_TRUE(k.Calls().empty()) << "taking a handle over asks nothing";
    DkTypeInfoCursor copy(first);
    EXPECT_EQ(copy.GetHandle(), 0x901u);
    DkTypeInfoCursor other(0x700);
    other = first;  // gives 0x700 back, then duplicates 0x800
    EXPECT_EQ(other.GetHandle(), 0x902u);
    other = other;  // self-assignment changes nothing
    EXPECT_EQ(Args(K::DuplicateTypeInfoCursor), (Handles{0x800, 0x800}));
    EXPECT_EQ(Args(K::ReleaseTypeInfoCursor), Handles{0x700});
  }
  // The release order is not part of the contract, so the handles are sorted first. 0x700 went
  // back at the assignment; 0x800, 0x901 and 0x902 go back at scope end.
  std::vector<uint64_t> released = Args(K::ReleaseTypeInfoCursor);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Handles{0x700, 0x800, 0x901, 0x902}));
}

// IsValid is true while TestTypeInfoCursor answers 0 and false once it answers 1.
TEST_F(TypeTest, CursorOperations) {
  int32_t test_answer = 0;
  k.On<K::TestTypeInfoCursor>([&test_answer](DkHandle) { return test_answer; });
  k.Returns<K::GetTypeInfoCursorInt>(-8);
  k.Returns<K::GetTypeInfoCursorValue>(3);
  DkHandle created = 0x500;
  k.On<K::CreateValue>([&created] { return ++created; });
  DkTypeInfoCursor cursor(0x800);
  EXPECT_TRUE(cursor.IsValid());
  test_answer = 1;
  EXPECT_FALSE(cursor.IsValid());
  EXPECT_EQ(cursor.GetInt(), -8);

  DkValue out;  // 0x501, replaced by 0x502
  // GetValue replaces out with a fresh value, 0x502, and releases the old 0x501. The new handle is
  // the kernel call's second argument.
  EXPECT_EQ(cursor.GetValue(out), 3);
  EXPECT_EQ(out.GetHandle(), 0x502u);
  EXPECT_EQ(Args(K::ReleaseValue), Handles{0x501});
  EXPECT_EQ(Args(K::GetTypeInfoCursorValue, 1), Handles{0x502});
}

// With an explicit context FindCType passes it, and without one it passes the default 0xD0. The
// default context is never released afterwards.
TEST_F(TypeTest, FindCTypeInAContextOrTheDefaultOne) {
  k.Returns<K::FindCType>(0x61);
  EXPECT_EQ(FindCType("uint32_t", DkContext::FromHandle(0x55)).GetCHandle(), 0x61u);
  EXPECT_EQ(FindCType("uint32_t").GetHandle(), 0x61u);
  auto calls = k.CallsTo(K::FindCType);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].args[0].text, "uint32_t");
  EXPECT_EQ(calls[0].args[1].value, 0x55u);
  EXPECT_EQ(calls[1].args[1].value, 0xD0u);
  EXPECT_EQ(k.CountOf(K::ReleaseContext), 0u);
}

}  // namespace
}  // namespace kernel_lib_test
