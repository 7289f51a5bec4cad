/*
 * Holds three process-wide values (the kernel table pointer, the client handle and the plug-in
 * info source), each reached through a slot function that returns a reference, so callers set a
 * value by assigning through its slot. It also builds a compile-time list of every entry in
 * kernel_entries.def and answers name lookups from that list. DkTakeKernelText copies a
 * kernel-allocated text and frees it.
 */
#include "kernel/kernel_table.h"

#include "kernel/client_callbacks.h"

namespace kcall {
namespace detail {
DkKernelFunctions_1* g_table = nullptr;
}  // namespace detail
}  // namespace kcall

DkKernelFunctions_1*& DkKernelTableSlot() { return kcall::detail::g_table; }

namespace {
uint32_t g_client_handle = 0;
}  // namespace

uint32_t& DkClientHandleSlot() { return g_client_handle; }

DkPluginInfoSource& PluginInfoSourceSlot() {
  static DkPluginInfoSource source = nullptr;
  return source;
}

namespace {
struct ListedEntry {
  int index;
  const char* name;
};
constexpr ListedEntry kListed[] = {
#define DK_KERNEL_ENTRY(index, name, ret, params) {index, #name},
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY
};
constexpr bool IndicesInRangeAndUnique() {
  constexpr int n = sizeof(kListed) / sizeof(kListed[0]);
  for (int i = 0; i < n; ++i) {
    // An index below 0, or at or above kDkKernelEntryCount (315), would address outside entries[].
    // The nested loop is quadratic, but it runs only at compile time.
    if (kListed[i].index < 0 || kListed[i].index >= kDkKernelEntryCount) return false;
    for (int j = i + 1; j < n; ++j)
      if (kListed[i].index == kListed[j].index) return false;
  }
  return true;
}
static_assert(IndicesInRangeAndUnique(), "every kernel entry has its own index inside the table");

}  // namespace

int DkKernelEntryListSize() { return static_cast<int>(sizeof(kListed) / sizeof(kListed[0])); }

const char* DkKernelEntryName(int index) {
  // This is a linear scan. An index that no entry in the .def list uses returns null.
  for (const ListedEntry& e : kListed)
    if (e.index == index) return e.name;
  return nullptr;
}

std::string DkTakeKernelText(char* text) {
  if (!text) return std::string();
  struct GiveBack {
    char* text;
    // The guard's destructor runs after the std::string is built, and also when building it
    // throws, so the kernel text is given back either way.
    ~GiveBack() { kcall::FreeString(text); }
  } give_back{text};
  return std::string(text);
}
