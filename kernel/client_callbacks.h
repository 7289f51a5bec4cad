// The client callback table the module hands to the kernel in
// RegisterClient, derived from client_entries.def.
//
// Each entry is a plain function `client::Name` defined by the area that
// owns it (notifications, log, services, executors, ...). The kernel (or a
// test standing in for it) calls an entry with CallClient<ClientEntry::Name>.
#pragma once

#include <cstring>
#include <string>
#include <utility>

#include "kernel/kernel_records.h"
#include "kernel/kernel_types.h"

constexpr int kDkClientEntryCount = 45;
constexpr uint32_t kDkClientMajorVersion = 1;
constexpr uint32_t kDkClientMinorVersion = 2;

struct DkClientCallbacks {
  void (*entries[kDkClientEntryCount])();
};

enum class ClientEntry : int {
#define DK_CLIENT_ENTRY(index, name, ret, params) name = index,
#include "kernel/client_entries.def"
#undef DK_CLIENT_ENTRY
};

template <int Index>
struct DkClientEntryTraits;
#define DK_CLIENT_ENTRY(index, name, ret, params) \
  template <>                                     \
  struct DkClientEntryTraits<index> {             \
    using Fn = ret(*) params;                     \
  };
#include "kernel/client_entries.def"
#undef DK_CLIENT_ENTRY

namespace client {
#define DK_CLIENT_ENTRY(index, name, ret, params) ret name params;
#include "kernel/client_entries.def"
#undef DK_CLIENT_ENTRY
}  // namespace client

// The module's table; every position is filled.
const DkClientCallbacks& ClientCallbacks();

// Calls entry E of `table` with its exact signature, as the kernel does.
template <ClientEntry E, typename... Args>
auto CallClient(const DkClientCallbacks& table, Args&&... args) {
  using Fn = typename DkClientEntryTraits<static_cast<int>(E)>::Fn;
  return reinterpret_cast<Fn>(table.entries[static_cast<int>(E)])(std::forward<Args>(args)...);
}

// Copies `text` with its terminating zero into a buffer the kernel passed
// to a client entry; the buffer's size is the kernel's to guarantee. A null
// buffer is left alone.
inline void DkCopyTextOut(const std::string& text, char* out) {
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
}

// The client handle the kernel gave the module in RegisterClient.
uint32_t& DkClientHandleSlot();
inline uint32_t DkClientHandle() { return DkClientHandleSlot(); }

// Where the library reads the started kernel plug-in's PluginInfo (the
// binding points it at its GetPluginInfo entry); null while none is known.
using DkPluginInfoSource = void (*)(PluginInfo* info);
DkPluginInfoSource& PluginInfoSourceSlot();
