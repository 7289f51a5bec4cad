// Values, expressions and host functions.
//
// DkValue is a shared handle (see shared_block.h) around a kernel value
// handle and the context the value belongs to. The module owns every value
// handle it wraps: the last copy gives it back with ReleaseValue. Operations
// with a `DkValue& out` replace `out` with a new value (made with
// CreateValue) that the kernel then fills.
//
// DkExpression is a shared handle around a compiled expression; the last
// copy gives the expression handle back.
//
// Host functions extend the kernel's expression language. The module keeps
// one process-wide table of them (SetHostFunctionTable); the kernel
// registers, unregisters and calls them through client callback entries 17,
// 18 and 19. A host function reads its arguments with the GetHostArg...
// readers, which throw the DkResult -1 on a wrong argument; a host function
// may itself throw a 16-bit integer (or a plain int, of which the low 16
// bits count), which becomes its status.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/contexts.h"
#include "kernel/kernel_records.h"
#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/shared_block.h"
#include "kernel/types.h"

struct DkValueBlock {
  DkValueBlock(DkHandle h, const DkContext& c) : handle(h), context(c) {}
  // Gives the value handle back (also when it is 0), then drops the context.
  ~DkValueBlock();
  uint32_t refs = 1;
  DkHandle handle;
  DkContext context;
};

class DkValue : public DkSharedHandle<DkValueBlock> {
 public:
  // A new kernel value in the default context.
  DkValue();
  // A new kernel value in `context`.
  explicit DkValue(const DkContext& context);
  // Takes over the kernel's value `handle`, in the default context. The
  // handle is given back even when this throws.
  static DkValue TakeOver(DkHandle handle);
  // A new kernel value made from `number`, in the default context.
  static DkValue FromInt(int32_t number);

  DkHandle GetHandle() const { return block_->handle; }
  const DkContext& GetContext() const { return block_->context; }

  bool Equals(const DkValue& other) const;
  bool NotEquals(const DkValue& other) const;
  // The value's type; either handle may be set.
  DkType GetType() const;
  bool ValueTestA() const;
  bool ValueTestB() const;
  // False, `out` unchanged, when the value has no location.
  bool GetLocation(DkLocation& out) const;
  // The kernel's short text of the value (at most 511 characters).
  std::string GetText() const;

  int32_t Assign(const DkValue& source);
  int32_t AssignText(const std::string& text);
  // Operators 1 to 8 are passed on; any other as 0.
  int32_t CombineWith(const DkValue& other, int32_t op);
  int32_t OpWithInts(int32_t op, int32_t a, int32_t b);

  // False when the kernel has no integer for the value; otherwise writes it
  // when `out` is not null.
  bool GetInt64(int64_t* out) const;
  // False when the value is no location; otherwise writes it when `out` is
  // not null.
  bool GetAsLocation(DkLocation* out) const;
  // Formats 1 to 7 are passed on, any other as 0. On status 0 `out`
  // receives the text; otherwise `out` is unchanged.
  DkResult Format(std::string& out, int32_t format, uint8_t flag) const;
  // As Format; codes 1 to 8 are passed on, any other as 0.
  DkResult FormatEx(std::string& out, int32_t code, int32_t format, uint8_t flag) const;

  int32_t ValueOpC(int32_t a, int32_t b);
  int32_t ValueOpD(int32_t a, int32_t b);

  // Each replaces `out` with a new value (default context) and has the
  // kernel fill it. `out` may be this value itself.
  int32_t CastTo(const DkCType& type, DkValue& out) const;
  int32_t ValueOpIndexedA(int32_t index, DkValue& out) const;
  int32_t ValueOpUnary(DkValue& out) const;
  int32_t ValueOpIndexedB(int32_t index, DkValue& out) const;

 private:
  explicit DkValue(DkValueBlock* block) : DkSharedHandle(block) {}
};

// Replaces `out` with a new value (default context) that the kernel makes
// at `location` with `type`.
int32_t CreateValueAt(const DkLocation& location, const DkCType& type, DkValue& out);

// Argument readers for host functions; each throws the DkResult -1 when the
// argument is not of the kind asked for.
// A host string argument, without the quotes of its formatted text.
std::string GetHostArgText(const DkValue& value);
uint64_t GetHostArgInt64(const DkValue& value);
DkLocation GetHostArgLocation(const DkValue& value);

struct DkExpressionBlock {
  // Gives a nonzero handle back.
  ~DkExpressionBlock();
  uint32_t refs = 1;
  DkHandle handle = 0;
  bool compiled = false;
};

class DkExpression : public DkSharedHandle<DkExpressionBlock> {
 public:
  // No expression: handle 0, not compiled.
  DkExpression();

  // Compiles `text` into a new block; copies still sharing the old block
  // keep the old expression. When `error` is not null it receives the
  // kernel's message (empty when there is none).
  DkResult Compile(const std::string& text, const DkContext& context, uint8_t flag, std::string* error);
  // The same in the default context.
  DkResult Compile(const std::string& text, uint8_t flag, std::string* error);

  // -1 without a kernel call when not compiled. Otherwise replaces `out`
  // with a new value in `context` and evaluates into it; flags are 1 for
  // f1, 2 for f2 and 4 for f3 combined.
  DkResult Evaluate(DkValue& out, const DkContext& context, bool f1, std::string* error, bool f2,
                    bool f3) const;
  // The same in the default context.
  DkResult Evaluate(DkValue& out, bool f1, std::string* error, bool f2, bool f3) const;

  bool IsCompiled() const { return block_->compiled; }
  DkHandle GetHandle() const { return block_->handle; }
};

int32_t TestExpressionText(const std::string& text, uint8_t flag);

// Holds a kernel value guard from construction to destruction.
class DkValueGuard {
 public:
  DkValueGuard();
  ~DkValueGuard();
  DkValueGuard(const DkValueGuard&) = delete;
  DkValueGuard& operator=(const DkValueGuard&) = delete;

  DkHandle GetHandle() const { return handle_; }

 private:
  DkHandle handle_;
};

// Stores the process-wide host function table: contiguous entries ending
// with one whose id is 0. Null switches host functions off. The table must
// stay alive while the kernel holds it registered (from client entry 17 to
// entry 18).
void SetHostFunctionTable(const DkHostFunctionEntry* table);
const DkHostFunctionEntry* GetHostFunctionTable();

// When `error` is not null it receives the kernel's message.
DkResult HostTextRequest(const std::string& text, uint8_t flag, std::string* error);
int32_t HostTextCommand(const std::string& text);
int32_t HostEntry52(int32_t argument);
int32_t HostEntry53(int32_t argument);
int32_t HostEntry55(int32_t argument);
// A copy of the kernel's text (which stays the kernel's); empty for none.
std::string HostGetText(int32_t id);

// A state (0, 1 or 2) and three texts that the kernel reports.
struct DkHostTextRecord {
  int32_t state = 0;
  std::string texts[3];
};
// Fills `out` from the kernel's record: states 0 and 2 as they are, any
// other as 1; the texts copied (empty for none).
void HostGetRecord(int32_t id, DkHostTextRecord& out);
