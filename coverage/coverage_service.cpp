/*
 * Forwards the service's operations to the process-wide coverage data and renders its tree as XML.
 */
#include "coverage/coverage_service.h"

#include <utility>

#include "coverage/xml_report.h"

DkCodeCoverageService::DkCodeCoverageService(std::string instance_name)
    : instance_name_(std::move(instance_name)), data_(&CpCodeCoverageData::Instance()) {}

std::string DkCodeCoverageService::GetXMLData() const { return RenderCoverageXml(data_->Program()); }
