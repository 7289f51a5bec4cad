// DpCodeCoverageServicePlugin: the module's plug-in.
//
// To the kernel it is a service provider plug-in offering the code coverage
// service; to the front end it is an RPC listener that executes the
// service's eight remote methods on that same service:
//   ClearCachedData, Enable(bool), GetXMLData, HasMetaDataSupport,
//   InitializeMetaData, IsEnabled, RefreshMetaData, ReinitMetaData.
// The listener registers with the front-end channel when the service is
// first asked for.
#pragma once

#include "coverage/coverage_service.h"
#include "plugin/plugin_classes.h"
#include "rpc/rpc_listener.h"

constexpr const char* kCoverageListenerName = "com.kelp.provider.codecoverage";
constexpr const char* kCoverageServiceNamePrefix = "com.kelp.provider.codeCoverage.";

class DpCodeCoverageServicePlugin : public DpServiceProviderPlugin, public RPCMessageListener {
 public:
  explicit DpCodeCoverageServicePlugin(const char* listener_name);

  // The coverage service, created (and the listener registered) on the
  // first call. The service provider destroys it.
  DkService* GetService() override;
  // Executes one remote call; -1 for an unknown method, a malformed
  // "Enable", or while there is no service.
  DcResult HandleInvokeMethod(tarnRPC::InvokeMethod& call) override;

 private:
  DkCodeCoverageService* service = nullptr;
};
