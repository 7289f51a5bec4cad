/*
 * Implements the type wrappers as thin forwards to kernel calls: each getter passes the wrapper's
 * C or host handle to kcall and wraps the answer in the matching value class, and kernel texts
 * come back through DkTakeKernelText. The DkType kind conversions are stamped out by two macros
 * that call CastCType or CastHostType with the class's kind number. DkTypeInfo shares one block
 * among its copies, and the block gives the handle back. Each DkTypeInfoCursor owns a kernel
 * handle of its own, duplicated on copy and released on destruction.
 */
#include "kernel/types.h"

#include "kernel/contexts.h"
#include "kernel/kernel_table.h"
#include "kernel/values.h"

namespace {


}  // namespace

// --- DkType ------------------------------------------------------------------

DkCType DkType::AsCType() const { return DkCType(c_); }

// Defines AsClass for one C kind. For example, DK_C_CONVERSION(ArrayType, kDkArrayTypeKind)
// defines AsArrayType, which wraps the answer of CastCType(c_, 9).
#define DK_C_CONVERSION(Class, kind) \
  Dk##Class DkType::As##Class() const { return Dk##Class(kcall::CastCType(c_, kind)); }
DK_C_CONVERSION(DataType, kDkDataTypeKind)
DK_C_CONVERSION(ScalarType, kDkScalarTypeKind)
DK_C_CONVERSION(IntegerType, kDkIntegerTypeKind)
DK_C_CONVERSION(EnumType, kDkEnumTypeKind)
DK_C_CONVERSION(FloatType, kDkFloatTypeKind)
DK_C_CONVERSION(TargetType, kDkTargetTypeKind)
DK_C_CONVERSION(PointerType, kDkPointerTypeKind)
DK_C_CONVERSION(AggregateType, kDkAggregateTypeKind)
DK_C_CONVERSION(ArrayType, kDkArrayTypeKind)
DK_C_CONVERSION(StructureType, kDkStructureTypeKind)
DK_C_CONVERSION(StructType, kDkStructTypeKind)
DK_C_CONVERSION(UnionType, kDkUnionTypeKind)
DK_C_CONVERSION(FunctionType, kDkFunctionTypeKind)
DK_C_CONVERSION(VoidType, kDkVoidTypeKind)
#undef DK_C_CONVERSION

DkHostType DkType::AsHostType() const { return DkHostType(host_); }

// Does the same for host kinds. For example, AsHostFileType wraps CastHostType(host_, 18).
#define DK_HOST_CONVERSION(Class, kind) \
  Dk##Class DkType::As##Class() const { return Dk##Class(kcall::CastHostType(host_, kind)); }
DK_HOST_CONVERSION(HostStringType, kDkHostStringTypeKind)
DK_HOST_CONVERSION(HostFunctionType, kDkHostFunctionTypeKind)
DK_HOST_CONVERSION(HostPointerType, kDkHostPointerTypeKind)
DK_HOST_CONVERSION(HostFileType, kDkHostFileTypeKind)
#undef DK_HOST_CONVERSION

std::string DkType::GetName(uint8_t flag) const {
  // The C handle is checked first, so an object with both handles set reports the C type's name.
  if (c_ != 0) return DkTakeKernelText(kcall::GetCTypeName(c_, flag));
  if (host_ != 0) return DkTakeKernelText(kcall::GetHostTypeName(host_, flag));
  return std::string();
}

// This is the base answer only; DkCType and DkHostType override it to return their own handle.
DkHandle DkType::GetHandle() const { return c_ != 0 ? c_ : host_; }

// Without a C handle no kernel call is made, and the DkTypeInfo wraps 0, which its block still
// hands to ReleaseTypeInfo.
DkTypeInfo DkType::GetTypeInfo() const { return DkTypeInfo(c_ != 0 ? kcall::GetTypeInfo(c_) : 0); }

// --- C types -------------------------------------------------------------------

DkHandle DkCType::GetHandle() const { return GetCHandle(); }
DkPointerType DkCType::MakePointerType() const { return DkPointerType(kcall::GetPointerToType(GetCHandle())); }

int32_t DkDataType::GetSize() const { return kcall::GetTypeSize(GetCHandle()); }

int32_t DkScalarType::GetScalarProperty() const { return kcall::GetScalarProperty(GetCHandle()); }

int32_t DkScalarType::GetScalarKind() const {
  int32_t kind = kcall::GetScalarKind(GetCHandle());
  // Kernel answers 0 to 22 pass through unchanged; any other answer, such as -1 or 30, becomes
  // kDkOtherScalarKind (23).
  return kind >= 0 && kind <= 22 ? kind : kDkOtherScalarKind;
}

DkCType DkPointerType::GetPointee() const { return DkCType(kcall::GetPointeeType(GetCHandle())); }
DkIntegerType DkPointerType::GetIntegerType() const {
  return DkIntegerType(kcall::GetPointerIntegerType(GetCHandle()));
}

DkCType DkArrayType::GetElementType() const { return DkCType(kcall::GetArrayElementType(GetCHandle())); }
int32_t DkArrayType::GetLength() const { return kcall::GetArrayLength(GetCHandle()); }

std::string DkStructureType::GetTagName() const { return DkTakeKernelText(kcall::GetStructureName(GetCHandle())); }
int32_t DkStructureType::GetMemberCount() const { return kcall::GetMemberCount(GetCHandle()); }
// The index is passed on unchecked; handling an out-of-range index is left to the kernel.
DkCType DkStructureType::GetMemberType(int32_t index) const {
  return DkCType(kcall::GetMemberType(GetCHandle(), index));
}
std::string DkStructureType::GetMemberName(int32_t index) const {
  return DkTakeKernelText(kcall::GetMemberName(GetCHandle(), index));
}
int32_t DkStructureType::GetMemberOffset(int32_t index) const {
  return kcall::GetMemberOffset(GetCHandle(), index);
}

DkCType DkFunctionType::GetReturnType() const { return DkCType(kcall::GetReturnType(GetCHandle())); }
int32_t DkFunctionType::GetParameterCount() const { return kcall::GetParameterCount(GetCHandle()); }
DkCType DkFunctionType::GetParameterType(int32_t index) const {
  return DkCType(kcall::GetParameterType(GetCHandle(), index));
}

// --- Host types ----------------------------------------------------------------

DkHandle DkHostType::GetHandle() const { return GetHostHandle(); }

// --- Lookup ----------------------------------------------------------------------

DkCType FindCType(const std::string& name, const DkContext& context) {
  return DkCType(kcall::FindCType(name.c_str(), context.GetHandle()));
}

DkCType FindCType(const std::string& name) {
  // Asks the kernel for its default context on every call instead of building a DkContext.
  return DkCType(kcall::FindCType(name.c_str(), kcall::GetDefaultContext()));
}

// --- Type info -------------------------------------------------------------------

DkTypeInfoBlock::~DkTypeInfoBlock() { kcall::ReleaseTypeInfo(handle); }

// The release lambda keeps its own copy of the handle, so giving the handle back does not depend
// on the block's field.
DkTypeInfo::DkTypeInfo(DkHandle handle)
    : DkSharedHandle(DkNewOwningBlock<DkTypeInfoBlock>([=] { kcall::ReleaseTypeInfo(handle); }, handle)) {}

int32_t DkTypeInfo::Query(const DkValue& value) const {
  // Passes the value's context handle along with the value, and returns the kernel's answer
  // unchanged.
  return kcall::QueryTypeInfo(block_->handle, value.GetHandle(), value.GetContext().GetHandle());
}

// Asks for a duplicate handle, so that each cursor gives back exactly one handle of its own.
DkTypeInfoCursor::DkTypeInfoCursor(const DkTypeInfoCursor& other)
    : handle_(kcall::DuplicateTypeInfoCursor(other.handle_)) {}

DkTypeInfoCursor& DkTypeInfoCursor::operator=(const DkTypeInfoCursor& other) {
  // Without this check, self-assignment would release the handle and then try to duplicate the
  // handle it had just given back.
  if (this != &other) {
    kcall::ReleaseTypeInfoCursor(handle_);
    handle_ = kcall::DuplicateTypeInfoCursor(other.handle_);
  }
  return *this;
}

DkTypeInfoCursor::~DkTypeInfoCursor() { kcall::ReleaseTypeInfoCursor(handle_); }

// Only a kernel answer of 0 counts as usable; any nonzero answer makes the cursor invalid.
bool DkTypeInfoCursor::IsValid() const { return kcall::TestTypeInfoCursor(handle_) == 0; }

int32_t DkTypeInfoCursor::GetInt() const { return kcall::GetTypeInfoCursorInt(handle_); }

int32_t DkTypeInfoCursor::GetValue(DkValue& out) const {
  // `out` is replaced by a default value before the kernel writes into its handle, and it keeps
  // that value whatever status the kernel returns.
  out = DkValue();
  return kcall::GetTypeInfoCursorValue(handle_, out.GetHandle());
}
