/*
 * Implements the coverage plug-in. GetService builds the DkCodeCoverageService on first use and
 * registers the RPC listener at the same time. HandleInvokeMethod maps each remote method name
 * onto a call on that service and writes any result back into the call. The constructor installs
 * the deleter the provider uses to destroy the service.
 */
#include "rpc/coverage_plugin.h"

#include <cstring>
#include <sstream>

#include "plugin/log.h"

DpCodeCoverageServicePlugin::DpCodeCoverageServicePlugin(const char* listener_name)
    : RPCMessageListener(listener_name) {
  // The provider will destroy the service through this deleter, as a DkCodeCoverageService,
  // instead of deleting a DkService pointer.
  SetServiceDeleter(&DeleteServiceAs<DkCodeCoverageService>);
}

DkService* DpCodeCoverageServicePlugin::GetService() {
  if (service) return service;
  std::ostringstream name;
  // The prefix followed by this object's address gives each plug-in object's service its own name.
  name << kCoverageServiceNamePrefix << static_cast<const void*>(this);
  // A failed registration is only logged at level 2; the service is still created and returned.
  if (Register() != 0) LogMessage2("Could not register ServiceCodeCoveragePlugin as an RPCListener");
  service = new DkCodeCoverageService(name.str());
  return service;
}

DcResult DpCodeCoverageServicePlugin::HandleInvokeMethod(tarnRPC::InvokeMethod& call) {
  // Calls can only arrive while the service exists when the channel delivers
  // on the thread that starts and stops the plug-in; answer -1 otherwise.
  if (!service) return -1;
  const std::string& method = call.methodname();
  if (method == "ClearCachedData") {
    service->ClearCachedData();
    return 0;
  }
  if (method == "Enable") {
    // Enable takes exactly one boolean parameter. The result is read back from IsEnabled rather
    // than echoing the parameter.
    if (call.parameter_size() != 1 || !call.parameter(0).has_booleanvalue()) return -1;
    service->Enable(call.parameter(0).booleanvalue());
    call.set_booleanresult(service->IsEnabled());
    return 0;
  }
  if (method == "GetXMLData") {
    call.set_stringresult(service->GetXMLData());
    return 0;
  }
  if (method == "HasMetaDataSupport") {
    call.set_booleanresult(service->HasMetaDataSupport());
    return 0;
  }
  if (method == "InitializeMetaData") {
    service->InitializeMetaData();
    return 0;
  }
  if (method == "IsEnabled") {
    call.set_booleanresult(service->IsEnabled());
    return 0;
  }
  if (method == "RefreshMetaData") {
    service->RefreshMetaData();
    return 0;
  }
  if (method == "ReinitMetaData") {
    call.set_booleanresult(service->ReinitMetaData());
    return 0;
  }
  return -1;
}
