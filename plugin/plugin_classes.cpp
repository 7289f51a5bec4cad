/*
 * Implements the plug-in class family. Notifications from any DpNotifySubscriber go to the single
 * plug-in held in KernelPluginSlot. Service providers are in a function-local list while alive,
 * and ListServices copies their services out for the kernel. A service provider plug-in builds its
 * DkGenericServiceProvider in Init, which puts it in that list, and destroys it in Exit before
 * deleting itself.
 */
#include "plugin/plugin_classes.h"

#include <algorithm>
#include <vector>

#include "kernel/client_callbacks.h"
#include "plugin/binding.h"

namespace {
std::vector<DkServiceProvider*>& Providers() {
  // Built on first use and destroyed with the module's other static objects.
  static std::vector<DkServiceProvider*> list;
  return list;
}
}  // namespace

// The process-wide kernel plug-in, null until a pointer is stored through the returned reference;
// while null, OnNotify and GetPluginInfo do nothing.
DpKernelPlugin*& KernelPluginSlot() {
  static DpKernelPlugin* plugin = nullptr;
  return plugin;
}

void DpNotifySubscriber::OnNotify(uint32_t code) {
  DpKernelPlugin* plugin = KernelPluginSlot();
  if (!plugin) return;
  // Codes 0, 1, 6 and 7 have their own handlers; any other code, 29 included, goes to
  // OnOtherNotification.
  switch (code) {
    case 0: plugin->OnNotification0(); break;
    case 1: plugin->OnNotification1(); break;
    case 6: plugin->OnNotification6(); break;
    case 7: plugin->OnNotification7(); break;
    default: plugin->OnOtherNotification(code); break;
  }
}

void DpKernelPlugin::GetInfo(PluginInfo* info) {
  info->name = "DpKernelPlugin";
  info->version = "1.0";
}

DkServiceProvider::DkServiceProvider() { Providers().push_back(this); }

DkServiceProvider::~DkServiceProvider() {
  auto& list = Providers();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

DkGenericServiceProvider::DkGenericServiceProvider(DkService* service, DkServiceDeleter deleter)
    : service_(service), deleter_(deleter) {}

// A provider built around a null service destroys nothing.
DkGenericServiceProvider::~DkGenericServiceProvider() {
  if (!service_) return;
  if (deleter_)
    deleter_(service_);
  else
    delete service_;
}

DpServiceProviderPlugin::~DpServiceProviderPlugin() { delete provider_; }

DkResult DpServiceProviderPlugin::Init() {
  // The null check keeps a second Init from building a second provider and listing the service
  // twice.
  if (!provider_) provider_ = new DkGenericServiceProvider(GetService(), service_deleter_);
  PostNotification(kNotifyServicesChanged);
  return DpKernelPlugin::Init();
}

void DpServiceProviderPlugin::Exit() {
  delete provider_;
  // Nulled so the destructor, run by the next line, does not delete the provider again.
  provider_ = nullptr;
  // Deletes through the DpPlugin virtual base so the complete object is destroyed.
  delete static_cast<DpPlugin*>(this);
}

uint32_t ListServices(void** services, uint32_t capacity) {
  uint32_t written = 0;
  for (DkServiceProvider* provider : Providers()) {
    // Stops quietly at capacity: three providers and capacity 2 write two pointers and return 2.
    if (written >= capacity) break;
    services[written++] = provider->GetService();
  }
  return written;
}

namespace client {
void GetPluginInfo(PluginInfo* info) {
  // Without a started plug-in the record is left as the kernel passed it.
  if (KernelPluginSlot() && info) KernelPluginSlot()->GetInfo(info);
}

uint32_t ListServices(void** services, uint32_t capacity) { return ::ListServices(services, capacity); }
}  // namespace client
