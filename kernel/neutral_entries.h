// Neutral answers for kernel table entries a kernel does not implement:
// nothing for a void entry, `not_supported` for an entry whose result is a
// 16-bit status, and a zero value (0, null) otherwise. Arguments are never
// read, so any call is safe.
#pragma once

#include <type_traits>

#include "kernel/kernel_table.h"

namespace dk {

template <typename Fn, bool IsStatus, DkResult NotSupported>
struct Neutral;
template <typename R, typename... A, bool IsStatus, DkResult NotSupported>
struct Neutral<R (*)(A...), IsStatus, NotSupported> {
  static R Call(A...) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (IsStatus) {
      return NotSupported;
    } else {
      return R{};
    }
  }
};

// The neutral answer of entry `Index`, as a table entry.
template <int Index, bool IsStatus, DkResult NotSupported>
DkKernelEntry NeutralEntry() {
  return reinterpret_cast<DkKernelEntry>(
      &Neutral<typename DkEntryTraits<Index>::Fn, IsStatus, NotSupported>::Call);
}

}  // namespace dk
