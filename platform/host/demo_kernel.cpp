/*
 * Implements a small in-process kernel for the host platform: a fixed program of four functions
 * whose symbols, code blocks, code items and coverage are answered from one global State. The
 * constructor points every slot of the entry table at Unlisted, then gives each listed entry a
 * neutral answer, then installs the demo answers, each step overwriting the one before. Handles
 * are plain numbers derived from indices into the program, so releasing them does nothing.
 * Coverage records the addresses passed to MarkExecuted only while recording is on. The entries
 * reach the State through one global pointer, set by the constructor and cleared by the
 * destructor.
 */
#include "platform/host/demo_kernel.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/neutral_entries.h"

namespace demo {
namespace {

constexpr int32_t kZone = 1;
constexpr DkHandle kCoverageHandle = 0x77;
constexpr DkHandle kDefaultContext = 0x5000;
// GetSymbolsOfKind answers only this kind, and for it lists every function.
constexpr uint32_t kFunctionSymbolKind = 10;

struct DemoItem {
  int32_t kind;
  uint64_t address;
  uint32_t line, column, end_line, end_column;
};

struct DemoFunction {
  const char* name;
  const char* module;
  const char* file;
  uint64_t address;
  std::vector<DemoItem> items;
};

// The demo program: three source files in two modules. Every fourth step
// spans two lines.
std::vector<DemoFunction> MakeProgram() {
  struct Spec {
    const char* name;
    const char* module;
    const char* file;
    uint64_t address;
    int steps;
  };
  const Spec specs[] = {
      {"main", "app", "app/main.c", 0x1000, 6},
      {"parse_args", "app", "app/args.c", 0x1100, 9},
      {"Vector<int>::push", "lib", "lib/vector.hpp", 0x2000, 4},
      {"crc32", "lib", "lib/crc.c", 0x2100, 5},
  };
  std::vector<DemoFunction> program;
  for (const Spec& s : specs) {
    DemoFunction f{s.name, s.module, s.file, s.address, {}};
    for (int i = 0; i < s.steps; ++i) {
      const uint32_t line = 10 + 2 * static_cast<uint32_t>(i);
      const uint64_t address = s.address + 4u * static_cast<uint64_t>(i);
      f.items.push_back(i % 4 == 3 ? DemoItem{2, address, line, 5, line + 1, 2}
                                   : DemoItem{1, address, line, 5, line, 30});
    }
    program.push_back(std::move(f));
  }
  return program;
}

struct State {
  std::vector<DemoFunction> program = MakeProgram();
  bool recording = false;
  // Addresses recorded by MarkExecuted while recording is on; GetCodeCoverage looks locations up
  // here.
  std::set<uint64_t> executed;
};
State* g_state = nullptr;

// Handles: a function's symbol and its one block are its index + 1; an item
// is (function index + 1) << 16 | (item index + 1).
const DemoFunction* FunctionOf(DkHandle handle) {
  // Handle 0 and any handle past the last function give null; for example, handle 2 is parse_args.
  if (handle == 0 || handle > g_state->program.size()) return nullptr;
  return &g_state->program[handle - 1];
}
const DemoItem* ItemOf(DkHandle item) {
  const DemoFunction* f = FunctionOf(item >> 16);
  // For example, item 0x20003 is function handle 2 (parse_args) with item index 3, its third step.
  const uint32_t index = item & 0xFFFF;
  if (f == nullptr || index == 0 || index > f->items.size()) return nullptr;
  return &f->items[index - 1];
}
// Each text is a new malloc'd copy, which FreeString gives back with free.
char* Text(const char* text) { return ::strdup(text); }

namespace entry {

uint32_t GetMajorVersion() { return 2; }
uint32_t GetMinorVersion() { return 9; }
DkResult RegisterClient(const DkClientCallbacks*, uint32_t* client) {
  if (client) *client = 0x1234;
  return 0;
}
DkResult UnregisterClient(uint32_t) { return 0; }
void FreeString(char* text) { std::free(text); }
void FreeHandleArray(DkHandle* handles) { delete[] handles; }
DkHandle GetDefaultContext() { return kDefaultContext; }
void LogMessage(int32_t level, const char* text) {
  std::cerr << "[kernel log " << level << "] " << (text ? text : "") << "\n";
}

uint32_t GetSymbolsOfKind(int32_t kind, DkHandle** symbols) {
  // The out pointer is cleared first, so every failing case returns 0 with a null array.
  if (symbols) *symbols = nullptr;
  if (kind != static_cast<int32_t>(kFunctionSymbolKind) || symbols == nullptr) return 0;
  const uint32_t count = static_cast<uint32_t>(g_state->program.size());
  *symbols = new DkHandle[count];
  // Symbol handles 1 to 4, in an array that FreeHandleArray releases with delete[].
  for (uint32_t i = 0; i < count; ++i) (*symbols)[i] = i + 1;
  return count;
}
char* GetSymbolName(DkHandle symbol) {
  const DemoFunction* f = FunctionOf(symbol);
  return f ? Text(f->name) : nullptr;
}
char* GetSymbolDisplayName(DkHandle symbol) { return GetSymbolName(symbol); }
char* GetSymbolModuleName(DkHandle symbol) {
  const DemoFunction* f = FunctionOf(symbol);
  return f ? Text(f->module) : nullptr;
}
DkBool GetSymbolLocation(DkHandle symbol, DkHandle, DkLocationRecord* location) {
  const DemoFunction* f = FunctionOf(symbol);
  if (f == nullptr || location == nullptr) return 0;
  *location = DkLocationRecord{kZone, 0, f->address};
  return 1;
}

DkResult GetCodeBlocksAt(const DkLocationRecord* location, uint32_t* count, DkCodeBlockList** list) {
  // Null arguments answer 0xFFFF; an address where no function starts answers 1 with an empty
  // list.
  if (location == nullptr || count == nullptr || list == nullptr) return 0xFFFF;
  for (const DemoFunction& f : g_state->program) {
    if (location->zone == kZone && location->address == f.address) {
      *count = 1;
      // The list is the function's own record: it stays valid, as the
      // plug-in never gives it back.
      *list = reinterpret_cast<DkCodeBlockList*>(const_cast<DemoFunction*>(&f));
      return 0;
    }
  }
  *count = 0;
  *list = nullptr;
  return 1;
}
void GetCodeBlockHandles(DkCodeBlockList* list, DkHandle* blocks) {
  if (list == nullptr || blocks == nullptr) return;
  const auto* f = reinterpret_cast<const DemoFunction*>(list);
  // The block handle is the function's index plus 1, recovered by pointer difference from the
  // start of the program vector.
  blocks[0] = static_cast<DkHandle>(f - g_state->program.data()) + 1;
}
void ReleaseCodeBlock(DkHandle) {}
void GetFirstCodeItem(DkHandle block, DkHandle* item) {
  if (item == nullptr) return;
  const DemoFunction* f = FunctionOf(block);
  *item = f && !f->items.empty() ? (block << 16 | 1) : 0;
}
DkHandle GetNextCodeItem(DkHandle item) {
  const DemoFunction* f = FunctionOf(item >> 16);
  if (f == nullptr || ItemOf(item) == nullptr) return 0;
  // Steps the low 16 bits while another item follows; the last item gives 0, which ends the walk.
  return (item & 0xFFFF) < f->items.size() ? item + 1 : 0;
}
void GetCodeItemInfo(DkHandle item, DkCodeItemInfo* info) {
  const DemoItem* m = ItemOf(item);
  if (m == nullptr || info == nullptr) return;
  const DemoFunction* f = FunctionOf(item >> 16);
  *info = DkCodeItemInfo{};
  info->kind = m->kind;
  info->location = DkLocationRecord{kZone, 0, m->address};
  info->start_line = m->line;
  info->start_column = m->column;
  // The start file and end file are separate copies, each for the caller to free.
  info->start_file = Text(f->file);
  info->end_line = m->end_line;
  info->end_column = m->end_column;
  info->end_file = Text(f->file);
}
void ReleaseCodeItem(DkHandle) {}

DkHandle OpenCodeCoverage(const char* name) {
  // Only this one coverage name opens the single coverage handle; any other name, or null, gives
  // 0.
  return name && std::strcmp(name, "kelp_code_coverage") == 0 ? kCoverageHandle : 0;
}
DkResult ResetCodeCoverage(DkHandle coverage) {
  if (coverage != kCoverageHandle) return 1;
  g_state->executed.clear();
  return 0;
}
DkResult EnableCodeCoverage(DkHandle coverage, uint32_t on) {
  if (coverage != kCoverageHandle) return 1;
  g_state->recording = on != 0;
  return 0;
}
DkBool IsCodeCoverageEnabled(DkHandle coverage) { return coverage == kCoverageHandle && g_state->recording; }
DkResult GetCodeCoverage(DkHandle coverage, const DkLocationRecord* locations, uint32_t count, uint16_t* executed) {
  if (coverage != kCoverageHandle || locations == nullptr || executed == nullptr) return 1;
  for (uint32_t i = 0; i < count; ++i)
    executed[i] = locations[i].zone == kZone && g_state->executed.count(locations[i].address) ? 1 : 0;
  return 0;
}

}  // namespace entry

// Target for every entry slot that the entry definitions do not list.
void Unlisted() {}

// Compares at compile time, so the spelling of an entry's listed return type can pick the neutral
// entry's kind as a template argument.
constexpr bool SameText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

DemoKernel::DemoKernel() {
  g_state = new State;
  // Every slot first points at Unlisted, so none is left null.
  for (DkKernelEntry& e : table_.entries) e = &Unlisted;
  // Listed entries without an answer of their own: a failure status for a
  // 16-bit status, a zero value otherwise.
#define DK_KERNEL_ENTRY(index, name, ret, params) \
  table_.entries[index] = dk::NeutralEntry<index, SameText(#ret, "DkResult"), 1>();
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY
  // The answers of the demo program, each through a pointer of its listed type.
#define DEMO_ENTRY(name)                                                                        \
  table_.entries[static_cast<int>(KernelEntry::name)] = reinterpret_cast<DkKernelEntry>(        \
      static_cast<DkEntryTraits<static_cast<int>(KernelEntry::name)>::Fn>(&entry::name));
  // Each function is cast to its entry's listed pointer type before it is stored, so a signature
  // that does not match fails to compile.
  DEMO_ENTRY(GetMajorVersion)
  DEMO_ENTRY(GetMinorVersion)
  DEMO_ENTRY(RegisterClient)
  DEMO_ENTRY(UnregisterClient)
  DEMO_ENTRY(FreeString)
  DEMO_ENTRY(FreeHandleArray)
  DEMO_ENTRY(GetDefaultContext)
  DEMO_ENTRY(LogMessage)
  DEMO_ENTRY(GetSymbolsOfKind)
  DEMO_ENTRY(GetSymbolName)
  DEMO_ENTRY(GetSymbolDisplayName)
  DEMO_ENTRY(GetSymbolModuleName)
  DEMO_ENTRY(GetSymbolLocation)
  DEMO_ENTRY(GetCodeBlocksAt)
  DEMO_ENTRY(GetCodeBlockHandles)
  DEMO_ENTRY(ReleaseCodeBlock)
  DEMO_ENTRY(GetFirstCodeItem)
  DEMO_ENTRY(GetNextCodeItem)
  DEMO_ENTRY(GetCodeItemInfo)
  DEMO_ENTRY(ReleaseCodeItem)
  DEMO_ENTRY(OpenCodeCoverage)
  DEMO_ENTRY(ResetCodeCoverage)
  DEMO_ENTRY(EnableCodeCoverage)
  DEMO_ENTRY(IsCodeCoverageEnabled)
  DEMO_ENTRY(GetCodeCoverage)
#undef DEMO_ENTRY
}

DemoKernel::~DemoKernel() {
  delete g_state;
  // Cleared so that a later MarkExecuted or entry call does not reach the freed State through a
  // stale pointer.
  g_state = nullptr;
}

void DemoKernel::MarkExecuted(uint64_t address) {
  // Outside recording, the address is dropped, so EnableCodeCoverage decides which runs are
  // counted.
  if (g_state->recording) g_state->executed.insert(address);
}

}  // namespace demo
