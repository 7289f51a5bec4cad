#include "kernel/loader.h"

#include <map>
#include <memory>

#include "kernel/client_callbacks.h"
#include "kernel/contexts.h"
#include "kernel/execution.h"
#include "kernel/notifications.h"
#include "kernel/zones.h"
#include "plugin/dynamic_lib.h"

namespace {

constexpr uint32_t kNotifyBeforeLoad = 25;
constexpr uint32_t kNotifyAfterLoad = 26;
constexpr uint32_t kNotifyBeforeUnload = 27;
constexpr uint32_t kNotifyAfterUnload = 28;
constexpr uint32_t kNotifyShutdown = 12;
constexpr int kStopSeconds = 5;

// Plug-ins by the path they were loaded with, in ascending text order.
std::map<std::string, std::unique_ptr<DkPlugin>> g_plugins;

}  // namespace

DkResult LoadKernel(const std::string& path) {
  DkKernel& kernel = TheKernel();
  DkKernelFunctions_1* previous_table = kernel.GetTable();
  // A library an earlier LoadKernel loaded is still loaded (UnloadAll keeps
  // it), and Open keeps it as it is. Its kernel was shut down since and may
  // have freed the table it handed out then: ask for the table again.
  const bool loaded_before = kernel.Record().module != nullptr;
  DkResult result = kernel.Open(path.c_str(), kernel.ApiName());
  if (result == 0 && loaded_before) result = kernel.RefreshTable();
  if (result == 0) {
    kernel.SetTable(static_cast<DkKernelFunctions_1*>(kernel.Record().table));
    result = kernel.CheckVersion(kDkVersionExact);
  }
  if (result == 0) result = kcall::StartKernel();
  if (result == 0) result = kcall::RegisterClient(&ClientCallbacks(), &DkClientHandleSlot());
  if (result != 0) {
    // The table lives in the library that is freed now: no kernel call may
    // reach it any more.
    kernel.Unload();
    kernel.SetTable(previous_table);
  }
  return result;
}

DkResult LoadPlugin(const std::string& path) {
  // Replacing a loaded plug-in's entry would lose it without its Exit.
  if (g_plugins.count(path) != 0) return -1;
  PostNotification(kNotifyBeforeLoad);
  auto plugin = std::make_unique<DkPlugin>();
  DkResult result = plugin->Open(path.c_str(), plugin->ApiName());
  if (result == 0) {
    plugin->SetTable(static_cast<DkPluginFunctions_1*>(plugin->Record().table));
    result = plugin->CheckVersion(kDkVersionAcceptOlder);
  }
  if (result == 0) result = plugin->GetTable()->Init(DkKernelTableSlot());
  if (result != 0) return result;  // the plug-in object frees the library
  g_plugins.emplace(path, std::move(plugin));
  PostNotification(kNotifyAfterLoad);
  return 0;
}

DkResult UnloadPlugin(const std::string& path) {
  auto it = g_plugins.find(path);
  if (it == g_plugins.end()) return -1;
  PostNotification(kNotifyBeforeUnload);
  it->second->GetTable()->Exit();
  g_plugins.erase(it);
  PostNotification(kNotifyAfterUnload);
  return 0;
}

DkResult UnloadAll() {
  StopSynchronously(kStopSeconds);
  DkContext::QueryB(DkContext::SpecialContextB());
  PostNotification(kNotifyShutdown);
  ClearZones();
  for (auto& [path, plugin] : g_plugins) {
    plugin->GetTable()->Exit();
    plugin.reset();
  }
  g_plugins.clear();
  kcall::ShutdownKernel();
  return 0;
}

size_t LoadedPluginCount() { return g_plugins.size(); }
