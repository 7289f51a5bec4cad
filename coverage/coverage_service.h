// The coverage service the plug-in offers the kernel and the front end.
//
// The kernel sees it as a DkService (type "com.kelp.tarn.services.codeCoverage"
// and the instance name given at construction); the front end's remote calls
// reach the operations below. The service points to the process-wide coverage
// data, which outlives it.
#pragma once

#include <string>

#include "coverage/coverage_data.h"
#include "plugin/plugin_classes.h"

constexpr const char* kCodeCoverageServiceType = "com.kelp.tarn.services.codeCoverage";

class DkCodeCoverageService final : public DkService {
 public:
  explicit DkCodeCoverageService(std::string instance_name);
  ~DkCodeCoverageService() = default;

  const char* GetServiceType() override { return kCodeCoverageServiceType; }
  const char* GetServiceName() override { return instance_name_.c_str(); }

  bool Enable(bool on) { return CpCodeCoverageData::Enable(on); }
  bool IsEnabled() { return CpCodeCoverageData::IsEnabled(); }
  bool HasMetaDataSupport() { return CpCodeCoverageData::HasMetaDataSupport(); }
  void ClearCachedData() { data_->ClearCachedData(); }
  void InitializeMetaData() { data_->InitializeMetaData(); }
  bool ReinitMetaData() { return data_->ReinitMetaData(); }
  void RefreshMetaData() { data_->RefreshMetaData(); }
  // The whole coverage tree as one line of XML. Reads the tree only.
  std::string GetXMLData() const;

 private:
  std::string instance_name_;
  CpCodeCoverageData* data_;
};
