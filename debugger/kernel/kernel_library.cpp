// kernel.so: the kernel function table KernelApi_4 (version 2.9) and the host
// control table KernelControl_1.
//
// The table is built from the one entry list, kernel/kernel_entries.def.
// Entries with a real answer are functions of namespace `entry` named like
// the entry; KERNEL_ENTRY_IMPL binds each of them through a pointer of the
// listed type, so a function whose signature differs from the list does not
// compile. Every other entry of the list answers a neutral value: nothing
// for void, a failure status (kNotSupported) for a 16-bit result, 0 or null
// otherwise; it reads no argument, so it neither crashes nor blocks.
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "debugger/kernel/kernel_control.h"
#include "debugger/kernel/session.h"
#include "kernel/kernel_table.h"
#include "kernel/neutral_entries.h"

// Marks the two table getters at the end as exported with C linkage and default visibility, so a
// host can find them by name in kernel.so even if the build hides every other symbol.
#define KERNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using dbg::kernel::Session;
using dbg::kernel::TheSession;

// GetMajorVersion and GetMinorVersion below only read these two constants, so a version change is
// made here and nowhere else.
constexpr uint32_t kMajorVersion = 2;
constexpr uint32_t kMinorVersion = 9;
// What an entry without an answer of its own returns for a 16-bit result.
constexpr DkResult kNotSupported = 1;

// ---- neutral answers ---------------------------------------------------------

void Unlisted() {}

// Compares at compile time, so MakeTable can turn the stringized return type of each listed entry
// into the IsResult argument of Binding: "DkResult" gives true, and "uint32_t" or "void" gives
// false.
constexpr bool SameText(std::string_view a, std::string_view b) { return a == b; }

// Binding of an entry: its neutral answer unless KERNEL_ENTRY_IMPL below
// gives it a real one.
template <int Index, bool IsResult>
struct Binding {
  // The compiler picks this primary template for every index that no KERNEL_ENTRY_IMPL
  // specialises; the index and IsResult decide which neutral function dk::NeutralEntry yields.
  static DkKernelEntry Get() {
    return dk::NeutralEntry<Index, IsResult, kNotSupported>();
  }
};

// ---- real answers --------------------------------------------------------------

namespace entry {

uint32_t GetMajorVersion() { return kMajorVersion; }
uint32_t GetMinorVersion() { return kMinorVersion; }
// Does no work: the session is built on first use by TheSession, and a program is started only
// through the control table's LoadProgram.
DkResult StartKernel() { return 0; }
// Ends any program and returns the single session to its default options, so whatever runs next
// starts as after a fresh load of the library.
DkResult ShutdownKernel() {
  TheSession().Shutdown();
  return 0;
}

// Client numbers only count up and are never handed out again; the first registration gets 1, so 0
// is never a client.
uint32_t g_next_client = 0;
// The callbacks are not stored, so no client is ever called back through them; a null output
// pointer fails with kNotSupported and uses up no number.
DkResult RegisterClient(const DkClientCallbacks* callbacks, uint32_t* client) {
  if (client == nullptr) return kNotSupported;
  *client = ++g_next_client;
  return 0;
}
// Accepts any number, registered or not, and changes nothing.
DkResult UnregisterClient(uint32_t client) { return 0; }
void PostNotification(int32_t code) {}
// Text from GetSymbolName, GetSymbolModuleName and GetCodeItemInfo comes from Session::NewText;
// returning it here frees it and counts it in texts_freed.
void FreeString(char* text) { TheSession().FreeText(text); }

// Nothing of the target is stopped on behalf of a client: the answer -1
// tells the synchronous stopper not to wait for a stop report.
DkResult RequestStop(uint32_t client, void* executor) { return -1; }

// One zone serves the code of every object, because each address carries its object index inside
// it (EncodeAddress, DbgKernelObjectIndex).
uint16_t GetZoneCount() { return 1; }
void GetZoneInfo(uint16_t index, DkZoneRecord* zone) {
  if (zone == nullptr) return;
  // Any index past the single zone gets an all-zero record rather than leaving the caller's record
  // as it was.
  if (index != 0) {
    *zone = DkZoneRecord{};
    return;
  }
  *zone = DkZoneRecord{};
  zone->id = DBG_KERNEL_CODE_ZONE;
  zone->name = "code";
  zone->min = 0;
  // A minimum of 0 and a maximum with all bits set cover every 64-bit value, so any encoded
  // address lies inside the zone.
  zone->max = ~uint64_t{0};
  zone->is_regular = 1;
  zone->is_visible = 1;
  zone->is_big_endian = 0;
  zone->bits_per_unit = 8;
}

void RequestUpdate(uint32_t what) {}

// Only kinds 0 and 10 count as functions, the same pair that FindSymbol, GetSymbolsOfKind and
// FindSymbols accept; casting to any other kind, or casting a handle the session does not know,
// gives 0.
DkHandle CastSymbol(DkHandle symbol, int32_t kind) {
  return (kind == 0 || kind == 10) && TheSession().Symbol(symbol) ? symbol : 0;
}
// Returns a fresh heap copy that the caller gives back through FreeString; an unknown handle gives
// null.
char* GetSymbolName(DkHandle symbol) {
  Session& s = TheSession();
  const dbg::kernel::FunctionRecord* f = s.Symbol(symbol);
  return f ? s.NewText(s.FunctionOf(*f).name) : nullptr;
}
// The same text as the plain name, but a copy of its own that needs its own FreeString.
char* GetSymbolDisplayName(DkHandle symbol) { return GetSymbolName(symbol); }
// The module name is the name of the unit entry in the object's model at the function's unit
// index; for example, a function with unit 2 gets units()[2].name.
char* GetSymbolModuleName(DkHandle symbol) {
  Session& s = TheSession();
  const dbg::kernel::FunctionRecord* f = s.Symbol(symbol);
  if (f == nullptr) return nullptr;
  const dbg::ObjectModel& model = s.ObjectOf(*f).model;
  return s.NewText(model.units()[s.FunctionOf(*f).unit].name);
}
// context is not read, because each function has a single location: its entry address encoded with
// its object's index. The result is 1 on success and 0 for an unknown handle or a null record.
DkBool GetSymbolLocation(DkHandle symbol, DkHandle context, DkLocationRecord* location) {
  Session& s = TheSession();
  const dbg::kernel::FunctionRecord* f = s.Symbol(symbol);
  if (f == nullptr || location == nullptr) return 0;
  location->zone = DBG_KERNEL_CODE_ZONE;
  location->reserved = 0;
  location->address = dbg::kernel::EncodeAddress(f->object, s.FunctionOf(*f).entry);
  return 1;
}
// When several functions share the name, the first in symbol order wins, which is the one from the
// earliest published object; the temporary array is freed before returning.
DkHandle FindSymbol(const char* name, int32_t kind, DkHandle context) {
  if (kind != 0 && kind != 10) return 0;
  DkHandle* found = nullptr;
  Session& s = TheSession();
  uint32_t count = s.FindFunctions(name, &found);
  DkHandle first = count ? found[0] : 0;
  s.FreeHandleArray(found);
  return first;
}
// On a non-zero return the caller owns *symbols and gives it back through FreeHandleArray; a zero
// return allocates nothing.
uint32_t GetSymbolsOfKind(int32_t kind, DkHandle** symbols) {
  if (kind != 0 && kind != 10) return 0;
  return TheSession().ListFunctions(symbols);
}
uint32_t FindSymbols(const char* name, int32_t kind, DkHandle** symbols) {
  if (kind != 0 && kind != 10) return 0;
  return TheSession().FindFunctions(name, symbols);
}
void FreeHandleArray(DkHandle* handles) { TheSession().FreeHandleArray(handles); }

DkHandle GetDefaultContext() { return dbg::kernel::kDefaultContext; }

void GetCodeItemInfo(DkHandle item, DkCodeItemInfo* info) { TheSession().CodeItemInfo(item, info); }
void ReleaseCodeItem(DkHandle item) { TheSession().ReleaseCodeItem(item); }
DkHandle GetNextCodeItem(DkHandle item) { return TheSession().NextCodeItem(item); }
void ReleaseCodeBlock(DkHandle block) { TheSession().ReleaseCodeBlock(block); }
// A location yields at most one block, the function that contains it; the list points into the
// session's symbol table and is not freed by the caller.
DkResult GetCodeBlocksAt(const DkLocationRecord* location, uint32_t* count, DkCodeBlockList** list) {
  return TheSession().CodeBlocksAt(location, count, list);
}
// Writes exactly one handle, matching the count of 1 that GetCodeBlocksAt reports.
void GetCodeBlockHandles(DkCodeBlockList* list, DkHandle* blocks) { TheSession().CodeBlockHandles(list, blocks); }
void GetFirstCodeItem(DkHandle block, DkHandle* item) { TheSession().FirstCodeItem(block, item); }

// A level outside 0..3 is logged as 0, and a null text as empty, so the session never receives
// either.
void LogMessage(int32_t level, const char* text) {
  TheSession().Log(level >= 0 && level <= 3 ? level : 0, text ? text : "");
}

// The handle is a fixed value, so opening twice gives the same handle and nothing needs closing;
// any other name, or null, gives 0.
DkHandle OpenCodeCoverage(const char* name) {
  return name != nullptr && strcmp(name, "kelp_code_coverage") == 0 ? dbg::kernel::kCoverageHandle : 0;
}
DkResult ResetCodeCoverage(DkHandle coverage) {
  if (coverage != dbg::kernel::kCoverageHandle) return kNotSupported;
  return TheSession().ResetCoverage();
}
DkResult EnableCodeCoverage(DkHandle coverage, uint32_t on) {
  if (coverage != dbg::kernel::kCoverageHandle) return kNotSupported;
  return TheSession().EnableCoverage(on != 0);
}
DkBool IsCodeCoverageEnabled(DkHandle coverage) {
  return coverage == dbg::kernel::kCoverageHandle && TheSession().CoverageEnabled() ? 1 : 0;
}
// executed must hold count entries. Each entry is 1 when any address of the steps at that location
// was hit, else 0; with count 0 nothing is written and the call still succeeds.
DkResult GetCodeCoverage(DkHandle coverage, const DkLocationRecord* locations, uint32_t count,
                         uint16_t* executed) {
  if (coverage != dbg::kernel::kCoverageHandle || locations == nullptr || executed == nullptr) return kNotSupported;
  Session& s = TheSession();
  for (uint32_t i = 0; i < count; ++i) executed[i] = s.Executed(locations[i]) ? 1 : 0;
  return 0;
}

}  // namespace entry

// Specialises Binding for one entry, for both values of IsResult. The assignment to the listed Fn
// type is what makes a mismatched signature a compile error; only after it is the pointer cast to
// the generic entry type.
#define KERNEL_ENTRY_IMPL(name)                                                                      \
  template <bool IsResult>                                                                           \
  struct Binding<static_cast<int>(KernelEntry::name), IsResult> {                                    \
    static DkKernelEntry Get() {                                                                     \
      DkEntryTraits<static_cast<int>(KernelEntry::name)>::Fn fn = &entry::name;                      \
      return reinterpret_cast<DkKernelEntry>(fn);                                                    \
    }                                                                                                \
  };

KERNEL_ENTRY_IMPL(GetMajorVersion)
KERNEL_ENTRY_IMPL(GetMinorVersion)
KERNEL_ENTRY_IMPL(StartKernel)
KERNEL_ENTRY_IMPL(ShutdownKernel)
KERNEL_ENTRY_IMPL(RegisterClient)
KERNEL_ENTRY_IMPL(UnregisterClient)
KERNEL_ENTRY_IMPL(PostNotification)
KERNEL_ENTRY_IMPL(FreeString)
KERNEL_ENTRY_IMPL(RequestStop)
KERNEL_ENTRY_IMPL(GetZoneCount)
KERNEL_ENTRY_IMPL(GetZoneInfo)
KERNEL_ENTRY_IMPL(RequestUpdate)
KERNEL_ENTRY_IMPL(CastSymbol)
KERNEL_ENTRY_IMPL(GetSymbolName)
KERNEL_ENTRY_IMPL(GetSymbolDisplayName)
KERNEL_ENTRY_IMPL(GetSymbolModuleName)
KERNEL_ENTRY_IMPL(GetSymbolLocation)
KERNEL_ENTRY_IMPL(FindSymbol)
KERNEL_ENTRY_IMPL(GetSymbolsOfKind)
KERNEL_ENTRY_IMPL(FindSymbols)
KERNEL_ENTRY_IMPL(FreeHandleArray)
KERNEL_ENTRY_IMPL(GetDefaultContext)
KERNEL_ENTRY_IMPL(GetCodeItemInfo)
KERNEL_ENTRY_IMPL(ReleaseCodeItem)
KERNEL_ENTRY_IMPL(GetNextCodeItem)
KERNEL_ENTRY_IMPL(ReleaseCodeBlock)
KERNEL_ENTRY_IMPL(GetCodeBlocksAt)
KERNEL_ENTRY_IMPL(GetCodeBlockHandles)
KERNEL_ENTRY_IMPL(GetFirstCodeItem)
KERNEL_ENTRY_IMPL(LogMessage)
KERNEL_ENTRY_IMPL(OpenCodeCoverage)
KERNEL_ENTRY_IMPL(ResetCodeCoverage)
KERNEL_ENTRY_IMPL(EnableCodeCoverage)
KERNEL_ENTRY_IMPL(IsCodeCoverageEnabled)
KERNEL_ENTRY_IMPL(GetCodeCoverage)
#undef KERNEL_ENTRY_IMPL

DkKernelFunctions_1 MakeTable() {
  // Slots that the entry list does not name keep Unlisted, so no slot of the table is ever null.
  DkKernelFunctions_1 table;
  for (DkKernelEntry& e : table.entries) e = &Unlisted;
// For each listed entry, the stringized return type chooses IsResult, and Binding then yields
// either the real function specialised above or the neutral answer.
#define DK_KERNEL_ENTRY(index, name, ret, params) table.entries[index] = Binding<index, SameText(#ret, "DkResult")>::Get();
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY
  return table;
}

// ---- host control ----------------------------------------------------------------

void CopyError(const std::string& text, char* error, uint32_t error_size) {
  // A null buffer or a zero size leaves nothing written. Otherwise the text is cut to fit and
  // always terminated: a 40-character message in a 16-byte buffer keeps 15 characters plus the
  // NUL.
  if (error == nullptr || error_size == 0) return;
  const std::size_t n = std::min<std::size_t>(text.size(), error_size - 1);
  memcpy(error, text.data(), n);
  error[n] = '\0';
}

int32_t ControlSetOption(const char* key, const char* value, char* error, uint32_t error_size) {
  std::string text;
  // Checked here because Session::SetOption takes std::string, and building a std::string from a
  // null pointer is undefined behaviour.
  if (key == nullptr || value == nullptr) {
    CopyError("option name and value are required", error, error_size);
    return kDbgControlBadArgument;
  }
  // The error buffer is written only when the session reports a failure; on success it keeps
  // whatever the host left in it.
  int32_t result = TheSession().SetOption(key, value, text);
  if (result != 0) CopyError(text, error, error_size);
  return result;
}

int32_t ControlLoadProgram(const char* path, const char* const* argv, const char* const* envp, const char* cwd,
                           char* error, uint32_t error_size) {
  std::string text;
  int32_t result = TheSession().LoadProgram(path, argv, envp, cwd, text);
  if (result != 0) CopyError(text, error, error_size);
  return result;
}

// Go, Stop and Reset share this signature. Because the member pointer is fixed at compile time,
// each instantiation is a distinct plain function that fits a slot of the control table.
template <int32_t (Session::*Action)(std::string&)>
int32_t ControlAction(char* error, uint32_t error_size) {
  std::string text;
  int32_t result = (TheSession().*Action)(text);
  if (result != 0) CopyError(text, error, error_size);
  return result;
}

void ControlKill() { TheSession().Kill(); }
// The eventfd becomes readable while events wait in the session's queue; NextEvent drains it.
int32_t ControlEventFd() { return TheSession().EventFd(); }
// Returns 1 with the event filled in, or 0 when the queue is empty or event is null.
int32_t ControlNextEvent(DbgKernelEvent* event) {
  if (event == nullptr) return 0;
  return TheSession().NextEvent(*event) ? 1 : 0;
}
// Session sets the state to 0 (no program), 1 (stopped), 2 (running) or 3 (ended).
int32_t ControlState() { return TheSession().State(); }
void ControlGetCounters(DbgKernelCounters* counters) {
  if (counters) *counters = TheSession().Counters();
}

}  // namespace

// The table is built once, on the first call, and C++11 makes that static initialisation
// thread-safe; every later call returns the same address.
KERNEL_EXPORT void* KernelApi_4() {
  static DkKernelFunctions_1 table = MakeTable();
  return &table;
}

// The structure's own size comes first, ahead of the function slots, which must stay in the order
// DbgKernelControl_1 declares them.
KERNEL_EXPORT const DbgKernelControl_1* KernelControl_1(void) {
  static const DbgKernelControl_1 control = {
      sizeof(DbgKernelControl_1),
      &ControlSetOption,
      &ControlLoadProgram,
      &ControlAction<&Session::Go>,
      &ControlAction<&Session::Stop>,
      &ControlAction<&Session::Reset>,
      &ControlKill,
      &ControlEventFd,
      &ControlNextEvent,
      &ControlState,
      &ControlGetCounters,
  };
  return &control;
}
