// Types of the program under debug (C types) and of the kernel's host
// environment (host types).
//
// DkType and its classes are plain values around the kernel's type handles:
// a C type handle and a host type handle, 0 = none. The kernel owns every
// type handle; no wrapper gives one back, so objects are copied freely.
// Kind conversions (AsXxx) ask the kernel and yield handle 0 when the type is
// not of that kind.
//
// A C type can hand out a DkTypeInfo (shared, its handle given back by the
// last copy) and type info cursors (each copy owns its own duplicate).
#pragma once

#include <cstdint>
#include <string>

#include "kernel/kernel_types.h"
#include "kernel/shared_block.h"

class DkContext;
class DkValue;

class DkCType;
class DkDataType;
class DkScalarType;
class DkIntegerType;
class DkEnumType;
class DkFloatType;
class DkTargetType;
class DkPointerType;
class DkAggregateType;
class DkArrayType;
class DkStructureType;
class DkStructType;
class DkUnionType;
class DkFunctionType;
class DkVoidType;
class DkHostType;
class DkHostStringType;
class DkHostFunctionType;
class DkHostPointerType;
class DkHostFileType;
class DkTypeInfo;

// Kind numbers the kernel uses for the type classes.
enum DkTypeKind : int32_t {
  kDkDataTypeKind = 1,
  kDkScalarTypeKind = 2,
  kDkIntegerTypeKind = 3,
  kDkEnumTypeKind = 4,
  kDkFloatTypeKind = 5,
  kDkTargetTypeKind = 6,
  kDkPointerTypeKind = 7,
  kDkAggregateTypeKind = 8,
  kDkArrayTypeKind = 9,
  kDkStructureTypeKind = 10,
  kDkStructTypeKind = 11,
  kDkUnionTypeKind = 12,
  kDkFunctionTypeKind = 13,
  kDkVoidTypeKind = 14,
  kDkHostStringTypeKind = 15,
  kDkHostFunctionTypeKind = 16,
  kDkHostPointerTypeKind = 17,
  kDkHostFileTypeKind = 18,
};

// The scalar kind reported for any kernel answer outside 0 to 22.
constexpr int32_t kDkOtherScalarKind = 23;

// A type as the kernel reports it for a value: either handle may be set.
// Objects are small values and are never deleted through a base pointer, so
// the classes have no virtual destructor.
class DkType {
 public:
  DkType(DkHandle c_type, DkHandle host_type) : c_(c_type), host_(host_type) {}

  // The same C handle, host handle 0; no kernel call.
  virtual DkCType AsCType() const;
  // CastCType(C handle, kind) with kinds 1 to 14; asked even for C handle 0.
  virtual DkDataType AsDataType() const;
  virtual DkScalarType AsScalarType() const;
  virtual DkIntegerType AsIntegerType() const;
  virtual DkEnumType AsEnumType() const;
  virtual DkFloatType AsFloatType() const;
  virtual DkTargetType AsTargetType() const;
  virtual DkPointerType AsPointerType() const;
  virtual DkAggregateType AsAggregateType() const;
  virtual DkArrayType AsArrayType() const;
  virtual DkStructureType AsStructureType() const;
  virtual DkStructType AsStructType() const;
  virtual DkUnionType AsUnionType() const;
  virtual DkFunctionType AsFunctionType() const;
  virtual DkVoidType AsVoidType() const;
  // C handle 0, the same host handle; no kernel call.
  virtual DkHostType AsHostType() const;
  // CastHostType(host handle, kind) with kinds 15 to 18.
  virtual DkHostStringType AsHostStringType() const;
  virtual DkHostFunctionType AsHostFunctionType() const;
  virtual DkHostPointerType AsHostPointerType() const;
  virtual DkHostFileType AsHostFileType() const;
  // The kernel's name of the type (the C type's when there is one, else the
  // host type's); empty, without a kernel call, when both handles are 0.
  virtual std::string GetName(uint8_t flag) const;
  // Nonzero when the object names a type: here either handle; C type
  // classes answer their C handle, host type classes their host handle.
  virtual DkHandle GetHandle() const;
  // Type info of the C type; around handle 0 when there is no C handle.
  virtual DkTypeInfo GetTypeInfo() const;

  DkHandle GetCHandle() const { return c_; }
  DkHandle GetHostHandle() const { return host_; }

 private:
  DkHandle c_;
  DkHandle host_;
};

class DkCType : public DkType {
 public:
  explicit DkCType(DkHandle c_type = 0) : DkType(c_type, 0) {}
  DkHandle GetHandle() const override;
  virtual DkPointerType MakePointerType() const;
};

class DkDataType : public DkCType {
 public:
  using DkCType::DkCType;
  virtual int32_t GetSize() const;
};

class DkScalarType : public DkDataType {
 public:
  using DkDataType::DkDataType;
  virtual int32_t GetScalarProperty() const;
  // The kernel's scalar kind, 0 to 22; any other answer reads as 23.
  virtual int32_t GetScalarKind() const;
};

class DkIntegerType : public DkScalarType {
 public:
  using DkScalarType::DkScalarType;
};

class DkEnumType : public DkIntegerType {
 public:
  using DkIntegerType::DkIntegerType;
};

class DkFloatType : public DkScalarType {
 public:
  using DkScalarType::DkScalarType;
};

class DkTargetType : public DkScalarType {
 public:
  using DkScalarType::DkScalarType;
};

class DkPointerType : public DkScalarType {
 public:
  using DkScalarType::DkScalarType;
  virtual DkCType GetPointee() const;
  // The integer type of the pointer's width.
  virtual DkIntegerType GetIntegerType() const;
};

class DkAggregateType : public DkDataType {
 public:
  using DkDataType::DkDataType;
};

class DkArrayType : public DkAggregateType {
 public:
  using DkAggregateType::DkAggregateType;
  virtual DkCType GetElementType() const;
  virtual int32_t GetLength() const;
};

class DkStructureType : public DkAggregateType {
 public:
  using DkAggregateType::DkAggregateType;
  virtual std::string GetTagName() const;
  virtual int32_t GetMemberCount() const;
  virtual DkCType GetMemberType(int32_t index) const;
  virtual std::string GetMemberName(int32_t index) const;
  virtual int32_t GetMemberOffset(int32_t index) const;
};

class DkStructType : public DkStructureType {
 public:
  using DkStructureType::DkStructureType;
};

class DkUnionType : public DkStructureType {
 public:
  using DkStructureType::DkStructureType;
};

class DkVoidType : public DkDataType {
 public:
  using DkDataType::DkDataType;
};

class DkFunctionType : public DkCType {
 public:
  using DkCType::DkCType;
  virtual DkCType GetReturnType() const;
  virtual int32_t GetParameterCount() const;
  virtual DkCType GetParameterType(int32_t index) const;
};

class DkHostType : public DkType {
 public:
  explicit DkHostType(DkHandle host_type = 0) : DkType(0, host_type) {}
  DkHandle GetHandle() const override;
};

class DkHostStringType : public DkHostType {
 public:
  using DkHostType::DkHostType;
};

class DkHostFunctionType : public DkHostType {
 public:
  using DkHostType::DkHostType;
};

class DkHostPointerType : public DkHostType {
 public:
  using DkHostType::DkHostType;
};

class DkHostFileType : public DkHostType {
 public:
  using DkHostType::DkHostType;
};

// The C type named `name` in `context`; handle 0 when the kernel knows none.
DkCType FindCType(const std::string& name, const DkContext& context);
// The same in the kernel's default context.
DkCType FindCType(const std::string& name);

struct DkTypeInfoBlock {
  explicit DkTypeInfoBlock(DkHandle h) : handle(h) {}
  // Gives the handle back, also when it is 0.
  ~DkTypeInfoBlock();
  uint32_t refs = 1;
  DkHandle handle;
};

// Type info of a C type: a shared handle whose last copy gives the kernel's
// type info handle back.
class DkTypeInfo : public DkSharedHandle<DkTypeInfoBlock> {
 public:
  // Takes over `handle` (given back even if this throws).
  explicit DkTypeInfo(DkHandle handle);

  DkHandle GetHandle() const { return block_->handle; }
  int32_t Query(const DkValue& value) const;
};

// A type info cursor. Each object owns its own kernel handle: a copy asks
// the kernel for a duplicate, and the destructor gives the handle back.
class DkTypeInfoCursor {
 public:
  DkTypeInfoCursor() : handle_(0) {}
  // Takes over `handle` without a kernel call.
  explicit DkTypeInfoCursor(DkHandle handle) : handle_(handle) {}
  DkTypeInfoCursor(const DkTypeInfoCursor& other);
  DkTypeInfoCursor& operator=(const DkTypeInfoCursor& other);
  ~DkTypeInfoCursor();

  DkHandle GetHandle() const { return handle_; }
  // True when the kernel reports the cursor usable.
  bool IsValid() const;
  int32_t GetInt() const;
  // Replaces `out` with a new value (default context) that the kernel fills.
  int32_t GetValue(DkValue& out) const;

 private:
  DkHandle handle_;
};
