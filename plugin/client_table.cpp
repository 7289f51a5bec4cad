/*
 * Builds the client callback table from the entry list, each function cast to a generic pointer,
 * and checks at compile time that the list is in index order.
 */
#include "kernel/client_callbacks.h"

namespace {
const DkClientCallbacks kTable = {{
#define DK_CLIENT_ENTRY(index, name, ret, params) reinterpret_cast<void (*)()>(&client::name),
#include "kernel/client_entries.def"
#undef DK_CLIENT_ENTRY
}};

// Entries listed 0, 2 fail at the second, where 1 is expected.
constexpr bool InOrder() {
  int expected = 0;
#define DK_CLIENT_ENTRY(index, name, ret, params) \
  if (index != expected++) return false;
#include "kernel/client_entries.def"
#undef DK_CLIENT_ENTRY
  return expected == kDkClientEntryCount;
}
static_assert(InOrder(), "the client entries are listed once each, at their positions 0 to 44");
}  // namespace

const DkClientCallbacks& ClientCallbacks() { return kTable; }

namespace client {
uint32_t GetMajorVersion() { return kDkClientMajorVersion; }
uint32_t GetMinorVersion() { return kDkClientMinorVersion; }
}  // namespace client
