// What the kernel.so tests share: the library opened with dlopen, its two
// tables, and waiting for the host events it queues.
#pragma once

#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "debugger/kernel/kernel_control.h"
#include "kernel/kernel_table.h"

namespace kernel_test {

inline std::string KernelPath() { return std::string(SCCP_BIN_DIR) + "/kernel.so"; }

// The library stays loaded for the process (as a host keeps it).
struct KernelLibrary {
  void* handle = nullptr;
  DkKernelFunctions_1* table = nullptr;
  const DbgKernelControl_1* control = nullptr;
  std::string error;

  static KernelLibrary& Get() {
    static KernelLibrary library = Open();
    return library;
  }

 private:
  static KernelLibrary Open() {
    KernelLibrary l;
    l.handle = dlopen(KernelPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      l.error = dlerror();
      return l;
    }
    auto api = reinterpret_cast<void* (*)()>(dlsym(l.handle, "KernelApi_4"));
    auto control = reinterpret_cast<const DbgKernelControl_1* (*)()>(dlsym(l.handle, "KernelControl_1"));
    if (api) l.table = static_cast<DkKernelFunctions_1*>(api());
    if (control) l.control = control();
    return l;
  }
};

// A typed call of entry E of the library's table.
template <KernelEntry E, typename... Args>
auto Call(Args... args) {
  auto fn = reinterpret_cast<typename DkEntryTraits<static_cast<int>(E)>::Fn>(
      KernelLibrary::Get().table->entries[static_cast<int>(E)]);
  return fn(args...);
}

struct Event {
  int32_t kind;
  int32_t value;
  std::string text;
};

// Takes events until one of `kind` arrives (true) or `timeout` passes;
// every event taken is appended to `seen`.
inline bool WaitForEvent(int32_t kind, std::vector<Event>& seen,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const DbgKernelControl_1* c = KernelLibrary::Get().control;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    DbgKernelEvent e;
    while (c->NextEvent(&e)) {
      seen.push_back({e.kind, e.value, e.text ? e.text : ""});
      if (e.kind == kind) return true;
    }
    pollfd p{c->EventFd(), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return false;
}

}  // namespace kernel_test
