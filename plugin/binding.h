// The plug-in entry and its binding to the kernel.
//
// The kernel finds PluginApi_3, the module's only export, and receives the
// plug-in function table. Init binds the module to the kernel: it stores the
// kernel table, checks its version (2.9, or any higher major version),
// registers the client callback table, loads the zone table and starts the
// plug-in object that CreatePlugin makes. Exit stops the plug-in and
// unregisters the client. The kernel calls Init once and, after a successful
// Init, Exit once.
#pragma once

#include "kernel/kernel_table.h"
#include "plugin/dynamic_lib.h"

class DpPlugin;
class DpKernelPlugin;

extern "C" __attribute__((visibility("default"))) DkPluginFunctions_1* PluginApi_3();

// The plug-in factory, supplied by the concrete plug-in: makes the module's
// plug-in object and returns its DpPlugin side.
DpPlugin* CreatePlugin();

// The started plug-in's kernel-plug-in side, or null.
DpKernelPlugin*& KernelPluginSlot();

namespace binding {
DkResult Init(DkKernelFunctions_1* kernel);
DkResult Exit();
}  // namespace binding
