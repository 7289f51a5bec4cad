// The module's plug-in factory.
#include "plugin/binding.h"
#include "plugin/plugin_classes.h"

namespace {
// The module's kernel plug-in: it hears the kernel's notifications and, once
// a service is offered, lists it to the kernel.
class ServiceCodeCoveragePlugin : public DpKernelPlugin {
 public:
  void Exit() override { delete static_cast<DpPlugin*>(this); }
};
}  // namespace

DpPlugin* CreatePlugin() { return new ServiceCodeCoveragePlugin(); }
