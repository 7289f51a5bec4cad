/*
 * Fills the plug-in function table the kernel fetches through PluginApi_3 and implements its Init
 * and Exit, which keep the kernel table, client handle and started plug-in in process-wide slots.
 */
#include "plugin/binding.h"

#include "kernel/client_callbacks.h"
#include "kernel/zones.h"
#include "plugin/plugin_classes.h"

namespace {

bool g_table_unfilled = true;
DkPluginFunctions_1 g_plugin_functions;

// The plug-in table reports version 0.0, the version DkPlugin expects.
uint32_t PluginMajorVersion() { return 0; }
uint32_t PluginMinorVersion() { return 0; }

}  // namespace

namespace binding {

DkResult Init(DkKernelFunctions_1* kernel) {
  TheKernel().SetTable(kernel);
  PluginInfoSourceSlot() = &client::GetPluginInfo;
  // Accepts kernel 2.9 or any major above 2; 2.8 or 1.x fails and Init stops there.
  DkResult result = TheKernel().CheckVersion(kDkVersionAcceptNewer);
  if (result != 0) return result;

  result = kcall::RegisterClient(&ClientCallbacks(), &DkClientHandleSlot());
  if (result != 0) return result;

  LoadZones();

  DpPlugin* plugin = CreatePlugin();
  KernelPluginSlot() = plugin ? plugin->GetKernelPlugin() : nullptr;
  if (!KernelPluginSlot()) return kDkNoPluginInterface;
  return KernelPluginSlot()->Init();
}

DkResult Exit() {
  if (KernelPluginSlot()) {
    // A service provider plug-in deletes itself here; forget it so no later
    // callback reaches a destroyed object.
    KernelPluginSlot()->Exit();
    KernelPluginSlot() = nullptr;
  }
  return kcall::UnregisterClient(DkClientHandle());
}

}  // namespace binding

extern "C" DkPluginFunctions_1* PluginApi_3() {
  // Filled on the first call only; each call returns the same static table.
  if (g_table_unfilled) {
    g_table_unfilled = false;
    g_plugin_functions.GetMajorVersion = &PluginMajorVersion;
    g_plugin_functions.GetMinorVersion = &PluginMinorVersion;
    g_plugin_functions.Init = &binding::Init;
    g_plugin_functions.Exit = &binding::Exit;
  }
  return &g_plugin_functions;
}
