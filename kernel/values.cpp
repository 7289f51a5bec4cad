/*
 * Wraps the kernel's value, expression, value-guard and host-function calls, all made through
 * kcall, in reference-counted C++ objects and plain functions. DkValue and DkExpression keep their
 * kernel handle in a shared block whose destructor gives the handle back, so a handle has an owner
 * as soon as its block exists, and paths that can throw before that release handles themselves.
 * Kernel texts arrive either in a zeroed 512-byte TextBuffer or as kernel-allocated strings that
 * FormatInto copies and returns. Host functions live in one process-wide table: the client
 * namespace registers its entries with the kernel and, on each call, turns the argument handles
 * into DkValues, runs the function and maps thrown statuses to results.
 */
#include "kernel/values.h"

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/kernel_table.h"

namespace {

// Size of the message and text buffers the kernel writes into.
constexpr uint32_t kTextBufferSize = 512;

// A zeroed buffer for a kernel text; the kernel's text is cut at its end.
struct TextBuffer {
  // Zero-initialised so that a kernel call that writes nothing still reads back as an empty text.
  char data[kTextBufferSize] = {};
  std::string Text() {
    // Forces a terminator into the last byte, so a kernel text filling all 512 bytes comes back as
    // its first 511 characters instead of running past the buffer.
    data[kTextBufferSize - 1] = '\0';
    return data;
  }
};


// The operator and code numbers the kernel knows (1 to 8); any other as 0.
int32_t OperatorCode(int32_t op) { return op >= 1 && op <= 8 ? op : 0; }
// The format numbers the kernel knows (1 to 7); any other as 0.
int32_t FormatCode(int32_t format) { return format >= 1 && format <= 7 ? format : 0; }

// On status 0 the text is the caller's: `out` receives a copy and the text
// goes back to the kernel.
DkResult FormatInto(std::string& out, DkResult status, char* text) {
  // Only status 0 touches `out`; for example, status 3 is returned as 3 with `out` keeping its
  // earlier contents.
  if (status == 0) out = DkTakeKernelText(text);
  return status;
}

// Null until SetHostFunctionTable stores a table; while it is null, RegisterHostFunctions and
// UnregisterHostFunctions do nothing.
const DkHostFunctionEntry* g_host_functions = nullptr;

}  // namespace

// --- DkValue -------------------------------------------------------------------

DkValueBlock::~DkValueBlock() { kcall::ReleaseValue(handle); }

// The block (with its context) is made before the kernel value, so nothing
// is left behind when making it throws.
DkValue::DkValue() : DkSharedHandle(new DkValueBlock(0, DkContext())) { block_->handle = kcall::CreateValue(); }

DkValue::DkValue(const DkContext& context) : DkSharedHandle(new DkValueBlock(0, context)) {
  block_->handle = kcall::CreateValue();
}

// If allocating the block throws, the handle has no owner yet, so it is released here before the
// exception goes on; once the block exists, its destructor owns the handle.
DkValue DkValue::TakeOver(DkHandle handle) {
  DkValueBlock* block = nullptr;
  try {
    block = new DkValueBlock(handle, DkContext());
  } catch (...) {
    kcall::ReleaseValue(handle);
    throw;
  }
  return DkValue(block);
}

DkValue DkValue::FromInt(int32_t number) {
  // The block starts with handle 0 and is owned by `value` before the kernel call, so if
  // CreateValueFromInt throws, the block is freed and its destructor releases handle 0.
  DkValue value(new DkValueBlock(0, DkContext()));
  value.block_->handle = kcall::CreateValueFromInt(number);
  return value;
}

bool DkValue::Equals(const DkValue& other) const {
  // Compares in this value's context; `other`'s context is not passed to the kernel.
  return kcall::ValuesEqual(GetHandle(), other.GetHandle(), GetContext().GetHandle()) != 0;
}

bool DkValue::NotEquals(const DkValue& other) const {
  // The same kernel call as Equals, tested for zero instead of nonzero.
  return kcall::ValuesEqual(GetHandle(), other.GetHandle(), GetContext().GetHandle()) == 0;
}

DkType DkValue::GetType() const {
  DkHandle c_type = 0;
  DkHandle host_type = 0;
  // The kernel may fill either handle or both; one it leaves alone reaches DkType as 0.
  kcall::GetValueType(GetHandle(), &c_type, &host_type);
  return DkType(c_type, host_type);
}

bool DkValue::ValueTestA() const { return kcall::ValueTestA(GetHandle()) != 0; }
bool DkValue::ValueTestB() const { return kcall::ValueTestB(GetHandle()) != 0; }

bool DkValue::GetLocation(DkLocation& out) const {
  DkLocationRecord record{};
  if (kcall::GetValueLocation(GetHandle(), &record) == 0) return false;
  out = DkLocation(record);
  return true;
}

std::string DkValue::GetText() const {
  TextBuffer buffer;
  kcall::GetValueText(GetHandle(), buffer.data);
  return buffer.Text();
}

int32_t DkValue::Assign(const DkValue& source) {
  return kcall::AssignValue(GetHandle(), source.GetHandle(), GetContext().GetHandle());
}

int32_t DkValue::AssignText(const std::string& text) { return kcall::AssignValueFromText(GetHandle(), text.c_str()); }

int32_t DkValue::CombineWith(const DkValue& other, int32_t op) {
  // Runs in this value's context, not `other`'s; OperatorCode turns op 9 or -1 into 0 before the
  // call.
  return kcall::CombineValues(GetHandle(), other.GetHandle(), OperatorCode(op), GetContext().GetHandle());
}

int32_t DkValue::OpWithInts(int32_t op, int32_t a, int32_t b) {
  // The operator is filtered as in CombineWith, so op 12 reaches the kernel as 0.
  return kcall::ValueOpWithInts(GetHandle(), OperatorCode(op), a, b, GetContext().GetHandle());
}

bool DkValue::GetInt64(int64_t* out) const {
  int64_t value = 0;
  if (kcall::GetValueAsInt64(GetHandle(), &value) == 0) return false;
  if (out) *out = value;
  return true;
}

bool DkValue::GetAsLocation(DkLocation* out) const {
  DkLocationRecord record{};
  if (kcall::GetValueAsLocation(GetHandle(), &record) == 0) return false;
  if (out) *out = DkLocation(record);
  return true;
}

DkResult DkValue::Format(std::string& out, int32_t format, uint8_t flag) const {
  char* text = nullptr;
  // `text` is set by the kernel and only taken over by FormatInto on status 0.
  DkResult status = kcall::FormatValue(GetHandle(), FormatCode(format), flag, GetContext().GetHandle(), &text);
  return FormatInto(out, status, text);
}

DkResult DkValue::FormatEx(std::string& out, int32_t code, int32_t format, uint8_t flag) const {
  char* text = nullptr;
  DkResult status = kcall::FormatValueEx(GetHandle(), OperatorCode(code), FormatCode(format), flag,
                                         GetContext().GetHandle(), &text);
  return FormatInto(out, status, text);
}

int32_t DkValue::ValueOpC(int32_t a, int32_t b) { return kcall::ValueOpC(GetHandle(), a, b); }
int32_t DkValue::ValueOpD(int32_t a, int32_t b) { return kcall::ValueOpD(GetHandle(), a, b); }

// In the operations below `out` may be this very value: `self` keeps the
// source alive until the kernel has read it.
int32_t DkValue::CastTo(const DkCType& type, DkValue& out) const {
  DkValue self(*this);
  // Replacing `out` gives it a fresh kernel value in the default context; its old value is given
  // back if `out` held the last copy.
  out = DkValue();
  return kcall::CastValue(self.GetHandle(), type.GetCHandle(), out.GetHandle());
}

int32_t DkValue::ValueOpIndexedA(int32_t index, DkValue& out) const {
  DkValue self(*this);
  out = DkValue();
  // The source's context drives the operation, while the result lives in the default context.
  return kcall::ValueOpIndexedA(self.GetHandle(), index, out.GetHandle(), self.GetContext().GetHandle());
}

int32_t DkValue::ValueOpUnary(DkValue& out) const {
  DkValue self(*this);
  out = DkValue();
  return kcall::ValueOpUnary(self.GetHandle(), out.GetHandle(), self.GetContext().GetHandle());
}

int32_t DkValue::ValueOpIndexedB(int32_t index, DkValue& out) const {
  DkValue self(*this);
  out = DkValue();
  return kcall::ValueOpIndexedB(self.GetHandle(), index, out.GetHandle(), self.GetContext().GetHandle());
}

int32_t CreateValueAt(const DkLocation& location, const DkCType& type, DkValue& out) {
  // `out` is replaced before the call, so on a failing status it holds a fresh unfilled value
  // rather than its old one.
  out = DkValue();
  DkLocationRecord record = location.ToRecord();
  return kcall::CreateValueAt(&record, type.GetCHandle(), out.GetHandle());
}

// --- Host function argument readers ----------------------------------------------

std::string GetHostArgText(const DkValue& value) {
  std::string text;
  // Only a value of host string type whose Format with format 0 and flag 1 succeeds is accepted;
  // anything else throws before any text is used.
  if (value.GetType().AsHostStringType().GetHandle() == 0 || value.Format(text, 0, 1) != 0)
    throw static_cast<DkResult>(-1);
  // The formatted text is quoted; a text too short to hold both quotes has
  // nothing between them.
  if (text.size() < 2) return std::string();
  // For example, a formatted text of two characters in quotes has size 4 and yields substr(1, 2),
  // the two characters between the quotes.
  return text.substr(1, text.size() - 2);
}

uint64_t GetHostArgInt64(const DkValue& value) {
  int64_t number = 0;
  if (!value.GetInt64(&number)) throw static_cast<DkResult>(-1);
  // The signed kernel integer is converted modulo 2^64, so -1 comes back as 0xFFFFFFFFFFFFFFFF.
  return static_cast<uint64_t>(number);
}

DkLocation GetHostArgLocation(const DkValue& value) {
  DkLocation location;
  if (!value.GetAsLocation(&location)) throw static_cast<DkResult>(-1);
  return location;
}

// --- DkExpression ----------------------------------------------------------------

DkExpressionBlock::~DkExpressionBlock() {
  // A block from the default constructor still holds 0 and makes no kernel call.
  if (handle != 0) kcall::ReleaseExpression(handle);
}

DkExpression::DkExpression() : DkSharedHandle(new DkExpressionBlock()) {}

DkResult DkExpression::Compile(const std::string& text, const DkContext& context, uint8_t flag,
                               std::string* error) {
  // A fresh block: copies sharing the old one keep their expression.
  *this = DkExpression();
  TextBuffer buffer;
  // The kernel writes the new handle straight into the fresh block; the message buffer is offered
  // only when the caller asked for the message.
  DkResult status = kcall::CompileExpression(text.c_str(), &block_->handle, context.GetHandle(), flag,
                                             error ? buffer.data : nullptr, kTextBufferSize);
  if (error) *error = buffer.Text();
  // Only status 0 marks the block compiled; after a failure, Evaluate on this object returns -1.
  if (status == 0) block_->compiled = true;
  return status;
}

DkResult DkExpression::Compile(const std::string& text, uint8_t flag, std::string* error) {
  DkContext context;
  return Compile(text, context, flag, error);
}

DkResult DkExpression::Evaluate(DkValue& out, const DkContext& context, bool f1, std::string* error, bool f2,
                                bool f3) const {
  if (!IsCompiled()) return -1;
  // Replaced before the kernel call, so even a failed evaluation leaves `out` as a fresh value in
  // `context`.
  out = DkValue(context);
  TextBuffer buffer;
  // For example, f1 and f3 set with f2 clear give 1 | 4 = 5.
  uint32_t flags = (f1 ? 1u : 0u) | (f2 ? 2u : 0u) | (f3 ? 4u : 0u);
  DkResult status = kcall::EvaluateExpression(block_->handle, out.GetHandle(), context.GetHandle(), flags,
                                              error ? buffer.data : nullptr, kTextBufferSize);
  if (error) *error = buffer.Text();
  return status;
}

DkResult DkExpression::Evaluate(DkValue& out, bool f1, std::string* error, bool f2, bool f3) const {
  // Checked here as well, so an uncompiled expression returns -1 without making a context.
  if (!IsCompiled()) return -1;
  DkContext context;
  return Evaluate(out, context, f1, error, f2, f3);
}

int32_t TestExpressionText(const std::string& text, uint8_t flag) {
  return kcall::TestExpressionText(text.c_str(), flag);
}

// --- DkValueGuard ------------------------------------------------------------------

DkValueGuard::DkValueGuard() : handle_(kcall::OpenValueGuard()) {}

DkValueGuard::~DkValueGuard() {
  // A guard whose opening returned 0 closes nothing.
  if (handle_ != 0) kcall::CloseValueGuard(handle_);
}

// --- Values of a context -----------------------------------------------------------

uint32_t DkContext::GetValues(std::vector<std::string>& names, std::vector<DkValue>& values) const {
  DkContextValues* record = kcall::GetContextValues(GetHandle());
  // A null record means no values; `names` and `values` stay as they were.
  if (record == nullptr) return 0;
  // Without a handle array there is nothing to take over.
  const uint32_t count = record->values ? record->count : 0;
  // Names and values are appended in step, so on success both vectors grow by `count` entries with
  // matching indices.
  for (uint32_t i = 0; i < count; ++i) {
    try {
      // Taken over first, so from here on handle i is given back by `value`
      // (or by TakeOver itself when it throws).
      DkValue value = DkValue::TakeOver(record->values[i]);
      // A missing name array, or a null name, gives an empty string, so the two vectors stay
      // aligned.
      const char* name = record->names ? record->names[i] : nullptr;
      names.push_back(name ? std::string(name) : std::string());
      values.push_back(value);
    } catch (...) {
      // Handles after i were never taken over and are released here; handle i is released by
      // `value` or TakeOver, and the earlier ones by the DkValues already in `values`.
      for (uint32_t j = i + 1; j < count; ++j) kcall::ReleaseValue(record->values[j]);
      kcall::FreeContextValues(record);
      throw;
    }
  }
  kcall::FreeContextValues(record);
  // The returned count is the number of handles taken over, which is 0 when the record had no
  // handle array.
  return count;
}

// --- Host functions ------------------------------------------------------------------

void SetHostFunctionTable(const DkHostFunctionEntry* table) { g_host_functions = table; }
const DkHostFunctionEntry* GetHostFunctionTable() { return g_host_functions; }

DkResult HostTextRequest(const std::string& text, uint8_t flag, std::string* error) {
  TextBuffer buffer;
  DkResult status = kcall::HostTextRequest(text.c_str(), flag, error ? buffer.data : nullptr, kTextBufferSize);
  if (error) *error = buffer.Text();
  return status;
}

int32_t HostTextCommand(const std::string& text) { return kcall::HostTextCommand(text.c_str()); }
int32_t HostEntry52(int32_t argument) { return kcall::HostEntry52(argument); }
int32_t HostEntry53(int32_t argument) { return kcall::HostEntry53(argument); }
int32_t HostEntry55(int32_t argument) { return kcall::HostEntry55(argument); }

std::string HostGetText(int32_t id) {
  const char* text = kcall::HostGetText(id);  // stays the kernel's
  return text ? std::string(text) : std::string();
}

void HostGetRecord(int32_t id, DkHostTextRecord& out) {
  DkHostRecord record{};
  kcall::HostGetRecord(id, &record);
  // For example, a reported state of 7 or -1 becomes 1.
  out.state = record.state == 0 || record.state == 2 ? record.state : 1;
  for (int i = 0; i < 3; ++i) out.texts[i] = record.texts[i] ? std::string(record.texts[i]) : std::string();
}

namespace client {

void RegisterHostFunctions() {
  // Walks the contiguous table up to the entry with id 0, passing each entry's own address as the
  // last argument of its registration.
  for (const DkHostFunctionEntry* e = g_host_functions; e && e->id != 0; ++e)
    kcall::RegisterHostFunction(DkClientHandle(), e->id, e->field2, e->field3, e);
}

void UnregisterHostFunctions() {
  for (const DkHostFunctionEntry* e = g_host_functions; e && e->id != 0; ++e) kcall::UnregisterHostFunction(e->id);
}

DkResult CallHostFunction(uint32_t count, const DkHandle* args, const DkHostFunctionEntry* entry,
                          void* result_slot) {
  // Every argument handle becomes the module's: each is given back when the
  // vector goes, after the result.
  std::vector<DkValue> arguments;
  try {
    // Reserving up front means the push_back below never reallocates, so only TakeOver can throw
    // inside the loop.
    arguments.reserve(count);
  } catch (...) {
    // No handle has been taken over yet, so all `count` of them are released here.
    for (uint32_t j = 0; j < count; ++j) kcall::ReleaseValue(args[j]);
    throw;
  }
  for (uint32_t i = 0; i < count; ++i) {
    try {
      arguments.push_back(DkValue::TakeOver(args[i]));  // no reallocation: reserved
    } catch (...) {
      // As in DkContext::GetValues: the handles after i are released here, handle i by TakeOver,
      // and earlier ones by the DkValues in `arguments`.
      for (uint32_t j = i + 1; j < count; ++j) kcall::ReleaseValue(args[j]);
      throw;
    }
  }
  // A fresh default-context value for the function to fill; it is handed to the kernel only on
  // status 0.
  DkValue result;
  DkResult status;
  try {
    // With zero arguments, a null array is passed rather than the empty vector's data pointer.
    status = entry->function(count, count != 0 ? arguments.data() : nullptr, &result);
  } catch (DkResult thrown) {
    status = thrown;
  } catch (uint16_t thrown) {
    // For example, a thrown uint16_t 5 becomes status 5.
    status = static_cast<DkResult>(thrown);
  } catch (int thrown) {
    // A plain integer literal thrown by a host function: its low 16 bits
    // are the status, as for any 16-bit result.
    status = static_cast<DkResult>(static_cast<uint16_t>(thrown));
  }
  if (status == 0) kcall::SetHostFunctionResult(result_slot, result.GetHandle());
  return status;
}

}  // namespace client
