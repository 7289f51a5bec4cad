// The kernel function table and typed calls through it.
//
// Every kernel entry is listed once, in kernel_entries.def, with its index,
// name and signature. From that list this header derives:
//   - KernelEntry::Name, the index of each entry;
//   - DkEntryTraits<index>::Fn, its function pointer type, and ::kName;
//   - kcall::Name(args...), a typed call through the process-wide table.
// Call sites use kcall::Name; no code outside this header indexes the table.
//
// The table pointer is set once by the plug-in's Init (or by a host that
// loaded the kernel) before the first kernel call and never changes while the
// module runs. Calling through an unset table is not allowed.
#pragma once

#include <string>
#include <utility>

#include "kernel/kernel_records.h"
#include "kernel/kernel_types.h"

// Number of entries the module expects the table to have.
constexpr int kDkKernelEntryCount = 315;

using DkKernelEntry = void (*)();

// The kernel's table: plain function pointers addressed by a 0-based index.
struct DkKernelFunctions_1 {
  DkKernelEntry entries[kDkKernelEntryCount];
};

enum class KernelEntry : int {
#define DK_KERNEL_ENTRY(index, name, ret, params) name = index,
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY
};

template <int Index>
struct DkEntryTraits;

#define DK_KERNEL_ENTRY(index, name, ret, params)        \
  template <>                                            \
  struct DkEntryTraits<index> {                          \
    using Fn = ret(*) params;                            \
    using Result = ret;                                  \
    static constexpr const char* kName = #name;          \
  };
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY

// The one process-wide pointer to the kernel function table.
DkKernelFunctions_1*& DkKernelTableSlot();

// Copies a text the kernel allocated and gives it back with FreeString at
// once (also when copying throws); null reads as empty and is not given back.
std::string DkTakeKernelText(char* text);

// Number of entries in the list, and whether an index is listed.
int DkKernelEntryListSize();
const char* DkKernelEntryName(int index);  // null when the index is not listed

namespace kcall {
namespace detail {
extern DkKernelFunctions_1* g_table;
}  // namespace detail

#define DK_KERNEL_ENTRY(index, name, ret, params)                                     \
  template <typename... Args>                                                         \
  inline ret name(Args&&... args) {                                                   \
    auto fn = reinterpret_cast<DkEntryTraits<index>::Fn>(detail::g_table->entries[index]); \
    return fn(std::forward<Args>(args)...);                                           \
  }
#include "kernel/kernel_entries.def"
#undef DK_KERNEL_ENTRY

// A typed call of entry E, for code that names the entry as a value.
template <KernelEntry E, typename... Args>
inline auto ByEntry(Args&&... args) {
  auto fn = reinterpret_cast<typename DkEntryTraits<static_cast<int>(E)>::Fn>(
      detail::g_table->entries[static_cast<int>(E)]);
  return fn(std::forward<Args>(args)...);
}
}  // namespace kcall

// An array the kernel allocated and handed out with its count. It is given
// back through the release entry `Release` when the kernel handed one out
// (count not 0, pointer not null), also when reading it throws.
template <KernelEntry Release, typename T>
class DkKernelArray {
 public:
  DkKernelArray(uint32_t count, T* array) : count_(count), array_(array) {}
  ~DkKernelArray() {
    if (count_ != 0 && array_) kcall::ByEntry<Release>(array_);
  }
  DkKernelArray(const DkKernelArray&) = delete;
  DkKernelArray& operator=(const DkKernelArray&) = delete;

 private:
  uint32_t count_;
  T* array_;
};
