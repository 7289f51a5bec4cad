// The module's plug-in factory: one coverage service plug-in, whose RPC
// listener is named "com.kelp.provider.codecoverage".
#include "plugin/binding.h"
#include "rpc/coverage_plugin.h"

DpPlugin* CreatePlugin() { return static_cast<DpPlugin*>(new DpCodeCoverageServicePlugin(kCoverageListenerName)); }
