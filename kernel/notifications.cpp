#include "kernel/notifications.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/client_callbacks.h"
#include "kernel/kernel_table.h"

namespace {

// Subscribers in construction order; a destroyed subscriber leaves a null
// entry until the outermost delivery ends.
std::vector<DkNotifySubscriber*>& Subscribers() {
  // Built on first use and destroyed with the module's other static objects.
  static std::vector<DkNotifySubscriber*> list;
  return list;
}

int g_delivery_depth = 0;

void PurgeGone() {
  auto& list = Subscribers();
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

// One delivery in progress. The depth goes down again however the delivery
// ends, a subscriber's exception included, so the list is purged after the
// outermost one.
class DeliveryScope {
 public:
  DeliveryScope() { ++g_delivery_depth; }
  ~DeliveryScope() {
    if (--g_delivery_depth == 0) PurgeGone();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

}  // namespace

DkNotifySubscriber::DkNotifySubscriber() { Subscribers().push_back(this); }

DkNotifySubscriber::~DkNotifySubscriber() {
  auto& list = Subscribers();
  auto it = std::find(list.begin(), list.end(), this);
  if (it != list.end()) *it = nullptr;
}

void DeliverNotification(uint32_t code) {
  if (code > kMaxNotificationCode) return;
  DeliveryScope delivery;
  auto& list = Subscribers();
  // The size is read again at every step: subscribers created during the
  // walk receive the current code too.
  for (size_t i = 0; i < list.size(); ++i) {
    if (DkNotifySubscriber* s = list[i]) s->OnNotify(code);
  }
}

void PostNotification(uint32_t code) { kcall::PostNotification(static_cast<int32_t>(code)); }

size_t NotifySubscriberListSize() { return Subscribers().size(); }

DkAliasResolver::DkAliasResolver() { kcall::RegisterAliasResolver(DkClientHandle(), this); }
DkAliasResolver::~DkAliasResolver() { kcall::UnregisterAliasResolver(); }

DkPathExpander::DkPathExpander() { kcall::RegisterPathExpander(DkClientHandle(), this); }
DkPathExpander::~DkPathExpander() { kcall::UnregisterPathExpander(); }

namespace client {

void DeliverNotification(uint32_t code) { ::DeliverNotification(code); }

DkBool ResolveAlias(void* resolver, const char* alias, char* out) {
  std::string result;
  if (!static_cast<DkAliasResolver*>(resolver)->Resolve(alias ? alias : "", result)) return 0;
  DkCopyTextOut(result, out);
  return 1;
}

DkBool ExpandPath(void* expander, const char* path, char* out) {
  std::string result;
  if (!static_cast<DkPathExpander*>(expander)->Expand(path ? path : "", result)) return 0;
  DkCopyTextOut(result, out);
  return 1;
}

DkBool ExpandPathPair(void* expander, const char* first, const char* second, char* out) {
  std::string result;
  bool ok = static_cast<DkPathExpander*>(expander)->ExpandPair(first ? first : "", second ? second : "", result);
  DkCopyTextOut(result, out);
  return ok ? 1 : 0;
}

}  // namespace client
