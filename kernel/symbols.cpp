/*
 * Implements the symbol classes as thin wrappers over a kernel handle: casts, names, locations and
 * values each go through one kernel call on handle_. Kernel texts are copied and freed with
 * DkTakeKernelText, except the symbol record's text, which is copied only. Listings arrive as a
 * kernel-allocated handle array plus a count. FillFromListing wraps that array in a DkKernelArray,
 * so FreeHandleArray runs after the handles are copied, even when copying throws. The lookup
 * templates are instantiated explicitly for each symbol class, and client::ResolveSymbol turns a
 * kernel callback into a call on the registered DkSymbolResolver.
 */
#include "kernel/symbols.h"

#include "kernel/client_callbacks.h"
#include "kernel/kernel_table.h"

namespace {


// Replaces `out` with one C per handle of a kernel listing; answers the
// kernel's count, or 0 when the kernel gives a count but no array.
template <class C>
uint32_t FillFromListing(uint32_t count, DkHandle* handles, std::vector<C>& out) {
  // Constructed first, so the array is released on every exit below, including the early return
  // and a throw from reserve or from C's constructor.
  DkKernelArray<KernelEntry::FreeHandleArray, DkHandle> array(count, handles);
  out.clear();
  // A count with a null array (for example count 3 and handles null) gives 0 and an empty out;
  // DkKernelArray also skips the release in that case.
  if (count == 0 || !handles) return 0;
  out.reserve(count);
  // Each C receives the handle value itself, read before the array is released at scope end.
  for (uint32_t i = 0; i < count; ++i) out.push_back(C(handles[i]));
  return count;
}

template <class C>
std::vector<C> ListOf(uint32_t count, DkHandle* handles) {
  std::vector<C> out;
  // The returned count is dropped, so an empty vector stands for both an empty listing and a
  // missing array.
  FillFromListing(count, handles, out);
  return out;
}

DkSymbolRecord ReadRecord(DkHandle symbol) {
  // Zeroed, so a record the kernel does not fill reads as empty.
  DkSymbolRecord record{};
  // Any status the call returns is ignored; fields the kernel does not write stay zero.
  kcall::GetSymbolRecord(symbol, &record);
  return record;
}

}  // namespace

// --- DkSymbol ----------------------------------------------------------------

DkTypeNameSymbol DkSymbol::AsTypeName() const { return DkTypeNameSymbol(kcall::CastSymbol(handle_, 1)); }
// Each cast passes its kind number to CastSymbol and wraps the returned handle without checking
// it. The numbers do not follow the order of the methods: AsAsmLabel uses 11 and AsCVariable uses
// 7.
DkTypedefSymbol DkSymbol::AsTypedef() const { return DkTypedefSymbol(kcall::CastSymbol(handle_, 2)); }
DkEnumTagSymbol DkSymbol::AsEnumTag() const { return DkEnumTagSymbol(kcall::CastSymbol(handle_, 3)); }
DkStructUnionTagSymbol DkSymbol::AsStructUnionTag() const {
  return DkStructUnionTagSymbol(kcall::CastSymbol(handle_, 4));
}
DkVariableSymbol DkSymbol::AsVariable() const { return DkVariableSymbol(kcall::CastSymbol(handle_, 5)); }
DkAsmVariableSymbol DkSymbol::AsAsmVariable() const { return DkAsmVariableSymbol(kcall::CastSymbol(handle_, 6)); }
DkAsmLabelSymbol DkSymbol::AsAsmLabel() const { return DkAsmLabelSymbol(kcall::CastSymbol(handle_, 11)); }
DkCVariableSymbol DkSymbol::AsCVariable() const { return DkCVariableSymbol(kcall::CastSymbol(handle_, 7)); }
DkConstantSymbol DkSymbol::AsConstant() const { return DkConstantSymbol(kcall::CastSymbol(handle_, 8)); }
DkEnumSymbol DkSymbol::AsEnum() const { return DkEnumSymbol(kcall::CastSymbol(handle_, 9)); }
DkFunctionSymbol DkSymbol::AsFunction() const { return DkFunctionSymbol(kcall::CastSymbol(handle_, 10)); }
DkAsmConstantSymbol DkSymbol::AsAsmConstant() const {
  return DkAsmConstantSymbol(kcall::CastSymbol(handle_, 12));
}

DkCType DkSymbol::GetType() const { return DkCType(kcall::GetSymbolType(handle_)); }
// The kernel-allocated name is copied and freed at once; a null name becomes an empty string.
std::string DkSymbol::GetName() const { return DkTakeKernelText(kcall::GetSymbolName(handle_)); }
std::string DkSymbol::GetDisplayName() const { return DkTakeKernelText(kcall::GetSymbolDisplayName(handle_)); }
DkHandle DkSymbol::GetHandle() const { return handle_; }

bool DkSymbol::GetLocation(DkLocation& out, const DkContext& context) const {
  DkLocationRecord record{};
  // A zero answer returns false and leaves out unchanged.
  if (kcall::GetSymbolLocation(handle_, context.GetHandle(), &record) == 0) return false;
  out = DkLocation(record);
  return true;
}

bool DkSymbol::GetLocation(DkLocation& out) const {
  DkContext context;  // the kernel's default context, not given back
  return GetLocation(out, context);
}

std::string DkSymbol::GetModuleName() const { return DkTakeKernelText(kcall::GetSymbolModuleName(handle_)); }
bool DkSymbol::GetBoolProperty() const { return kcall::GetSymbolBoolProperty(handle_) != 0; }

// --- Variables and constants ---------------------------------------------------

DkResult DkVariableSymbol::GetValue(DkValue& value, const DkContext& context) const {
  // The kernel writes into the caller's value through its handle, and its status code is returned
  // unchanged.
  return kcall::GetSymbolValue(handle_, context.GetHandle(), value.GetHandle());
}

DkResult DkVariableSymbol::GetValue(DkValue& value) const {
  DkContext context;
  return GetValue(value, context);
}

DkResult DkConstantSymbol::GetValue(DkValue& value, const DkContext& context) const {
  return kcall::GetSymbolValue(handle_, context.GetHandle(), value.GetHandle());
}

DkResult DkConstantSymbol::GetValue(DkValue& value) const {
  DkContext context;
  return GetValue(value, context);
}

bool DkCVariableSymbol::GetExtraLocation(DkLocation* out) const {
  DkLocationRecord record{};
  if (kcall::GetSymbolExtraLocation(handle_, &record) == 0) return false;
  // out may be null, to test only whether the kernel reports an extra location.
  if (out) *out = DkLocation(record);
  return true;
}

bool DkCVariableSymbol::GetExtraFlag() const { return kcall::GetSymbolExtraFlag(handle_) != 0; }

std::string DkAsmVariableSymbol::GetRecordText() const {
  const char* text = ReadRecord(handle_).text;  // the kernel's; copied, not freed
  // A null text yields an empty string.
  return text ? std::string(text) : std::string();
}

DkLocation DkAsmVariableSymbol::GetRecordLocationA() const {
  // Each record getter reads the whole record from the kernel again, so reading location A and
  // then B makes two kernel calls.
  DkSymbolRecord r = ReadRecord(handle_);
  return DkLocation(r.locationAZone, r.locationAAddress);
}

DkLocation DkAsmVariableSymbol::GetRecordLocationB() const {
  DkSymbolRecord r = ReadRecord(handle_);
  return DkLocation(r.locationBZone, r.locationBAddress);
}

uint16_t DkAsmVariableSymbol::GetRecordWord(int which) const {
  // which selects one of three fields. Anything outside 1 to 3 returns 0 without asking the
  // kernel; for example, which 0 gives 0.
  if (which < 1 || which > 3) return 0;
  DkSymbolRecord r = ReadRecord(handle_);
  return which == 1 ? r.word1 : which == 2 ? r.word2 : r.word3;
}

uint8_t DkAsmVariableSymbol::GetRecordByte(int which) const {
  if (which < 1 || which > 3) return 0;
  DkSymbolRecord r = ReadRecord(handle_);
  return which == 1 ? r.byte1 : which == 2 ? r.byte2 : r.byte3;
}

uint64_t DkAsmVariableSymbol::GetRecordValue64() const { return ReadRecord(handle_).value64; }

int DkAsmLabelSymbol::GetTriState() const {
  int32_t answer = kcall::GetSymbolTriState(handle_);
  // Any answer other than 0 or 1, for example -1 or 5, is folded into 2.
  return answer == 0 ? 0 : answer == 1 ? 1 : 2;
}

// --- Lookups and listings ------------------------------------------------------

template <class C>
C FindSymbol(const std::string& name, const DkContext& context) {
  // C::kKind picks the symbol kind the kernel searches for, and the returned handle is wrapped
  // without checking.
  return C(kcall::FindSymbol(name.c_str(), C::kKind, context.GetHandle()));
}

template <class C>
C FindSymbol(const std::string& name) {
  DkContext context;
  return FindSymbol<C>(name, context);
}

template <class C>
uint32_t EnumerateSymbols(std::vector<C>& out) {
  DkHandle* handles = nullptr;
  // handles stays null if the kernel hands out no array, and FillFromListing treats that as an
  // empty listing.
  uint32_t count = kcall::GetSymbolsOfKind(C::kKind, &handles);
  return FillFromListing(count, handles, out);
}

template <class C>
uint32_t FindSymbols(const std::string& name, std::vector<C>& out) {
  DkHandle* handles = nullptr;
  uint32_t count = kcall::FindSymbols(name.c_str(), C::kKind, &handles);
  return FillFromListing(count, handles, out);
}

// Instantiates each lookup template explicitly for every symbol class, so callers in other files
// link against these definitions without seeing the template bodies.
#define DK_SYMBOL_LOOKUPS(C)                                              \
  template C FindSymbol<C>(const std::string&, const DkContext&);        \
  template C FindSymbol<C>(const std::string&);                          \
  template uint32_t EnumerateSymbols<C>(std::vector<C>&);                \
  template uint32_t FindSymbols<C>(const std::string&, std::vector<C>&);
DK_SYMBOL_LOOKUPS(DkSymbol)
DK_SYMBOL_LOOKUPS(DkTypeNameSymbol)
DK_SYMBOL_LOOKUPS(DkTypedefSymbol)
DK_SYMBOL_LOOKUPS(DkEnumTagSymbol)
DK_SYMBOL_LOOKUPS(DkStructUnionTagSymbol)
DK_SYMBOL_LOOKUPS(DkVariableSymbol)
DK_SYMBOL_LOOKUPS(DkAsmVariableSymbol)
DK_SYMBOL_LOOKUPS(DkCVariableSymbol)
DK_SYMBOL_LOOKUPS(DkConstantSymbol)
DK_SYMBOL_LOOKUPS(DkEnumSymbol)
DK_SYMBOL_LOOKUPS(DkFunctionSymbol)
DK_SYMBOL_LOOKUPS(DkAsmLabelSymbol)
DK_SYMBOL_LOOKUPS(DkAsmConstantSymbol)
#undef DK_SYMBOL_LOOKUPS

std::vector<DkSymbol> FindSymbols(const std::string& name) {
  std::vector<DkSymbol> found;
  // The count is ignored; the vector alone carries the result.
  FindSymbols<DkSymbol>(name, found);
  return found;
}

std::vector<DkSymbol> GetSymbolsAt(const DkLocation& location) {
  DkLocationRecord record = location.ToRecord();
  DkHandle* handles = nullptr;
  uint32_t count = kcall::GetSymbolsAt(&record, &handles);
  return ListOf<DkSymbol>(count, handles);
}

bool AdjustLocation(const DkLocation& in, bool a, bool b, DkLocation& out) {
  DkLocationRecord record = in.ToRecord();
  // adjusted starts as a copy of the input, so if the kernel writes nothing, out receives the
  // input location.
  DkLocationRecord adjusted = record;
  // The kernel takes both flags inverted.
  DkBool answer = kcall::AdjustSymbolLocation(&record, a ? 0 : 1, b ? 0 : 1, &adjusted);
  // out is assigned whatever the answer is; with a false answer it still holds the kernel's record
  // or the unchanged input.
  out = DkLocation(adjusted);
  return answer != 0;
}

// --- Symbols of a context --------------------------------------------------------

DkFunctionSymbol DkContext::GetFunction() const { return DkFunctionSymbol(kcall::GetContextFunction(GetHandle())); }

std::vector<DkCVariableSymbol> DkContext::GetSymbolsA() const {
  DkHandle* handles = nullptr;
  // Takes the same path as the symbol listings: the kernel's array is freed inside ListOf once the
  // handles are copied.
  uint32_t count = kcall::GetContextSymbolsA(GetHandle(), &handles);
  return ListOf<DkCVariableSymbol>(count, handles);
}

std::vector<DkCVariableSymbol> DkContext::GetSymbolsB() const {
  DkHandle* handles = nullptr;
  uint32_t count = kcall::GetContextSymbolsB(GetHandle(), &handles);
  return ListOf<DkCVariableSymbol>(count, handles);
}

// --- Symbol resolver -------------------------------------------------------------

DkSymbolResolver::DkSymbolResolver() { kcall::RegisterSymbolResolver(DkClientHandle(), this); }
DkSymbolResolver::~DkSymbolResolver() { kcall::UnregisterSymbolResolver(); }

namespace client {

int32_t ResolveSymbol(void* resolver, const char* name, uint32_t count, const DkHandle* symbols) {
  std::vector<DkSymbol> candidates;
  // A null array is read as an empty list whatever count the kernel passes; for example, count 4
  // with null symbols gives no candidates.
  if (symbols == nullptr) count = 0;
  candidates.reserve(count);
  for (uint32_t i = 0; i < count; ++i) candidates.push_back(DkSymbol(symbols[i]));
  // A null name becomes an empty string before it reaches Resolve.
  std::string text = name ? name : "";
  // resolver is the pointer the constructor registered with the kernel, and Resolve's answer goes
  // back to the kernel as an int32_t.
  return static_cast<DkSymbolResolver*>(resolver)->Resolve(text, candidates);
}

}  // namespace client
