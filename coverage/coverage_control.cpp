// Control of the kernel's coverage facility and the executed counts.
#include "coverage/coverage_data.h"
#include "kernel/kernel_table.h"
#include "plugin/log.h"
#include "plugin/resource_ids.h"
#include "plugin/resources.h"

CpCodeCoverageData& CpCodeCoverageData::Instance() {
  // A function-local static, built on the first call; its destructor runs at process exit.
  static CpCodeCoverageData instance;
  return instance;
}

CpCodeCoverageData::CpCodeCoverageData() {
  program.kind = kCpProgram;
  program.name = "Undefined";
}

bool CpCodeCoverageData::HasMetaDataSupport() {
  // A previous handle is replaced, not released: the kernel keeps it.
  Instance().coverageHandle = kcall::OpenCodeCoverage(kCoverageFacilityName);
  return Instance().coverageHandle != 0;
}

bool CpCodeCoverageData::IsEnabled() { return kcall::IsCodeCoverageEnabled(Instance().coverageHandle) != 0; }

// Static and works through the instance's handle; kcall::EnableCodeCoverage returning nonzero is a
// refusal. Asking for the state the facility is already in gives true with no switch and no log
// message.
bool CpCodeCoverageData::Enable(bool on) {
  const DkHandle handle = Instance().coverageHandle;
  if (on) {
    if (kcall::IsCodeCoverageEnabled(handle) != 0) return true;
    if (kcall::EnableCodeCoverage(handle, 1u) != 0) return false;
    LogMessage1(LoadStr(res::kCoverageSwitchedOn));
    return true;
  }
  // Without a handle there is no recording, so "off" already holds.
  if (handle == 0) return true;
  if (kcall::IsCodeCoverageEnabled(handle) == 0) return true;
  if (kcall::EnableCodeCoverage(handle, 0u) != 0) return false;
  LogMessage1(LoadStr(res::kCoverageSwitchedOff));
  return true;
}

bool CpCodeCoverageData::ReinitMetaData() {
  if (coverageHandle == 0) return false;
  DkResult status = kcall::ResetCodeCoverage(coverageHandle);
  // The update request goes out even when the reset failed; only the reset's result is returned.
  kcall::RequestUpdate(1u);
  return status == 0;
}

void CpCodeCoverageData::ClearCachedData() {
  program.execCount = 0;
  for (CpModule& m : program.modules) {
    m.execCount = 0;
    for (CpFunction& f : m.functions) {
      f.execCount = 0;
      for (CpStep& s : f.steps) s.execCount = 0;
    }
  }
}

void CpCodeCoverageData::RefreshMetaData() {
  if (coverageHandle == 0) return;
  // A complete program is not walked at all; this also holds for an empty tree, where both counts
  // are 0.
  if (program.execCount == program.totalCount) return;
  program.execCount = 0;
  for (CpModule& m : program.modules) {
    // Complete subtrees keep their counts and are only added up, so the walk slows only where
    // steps are still unknown.
    if (m.execCount == m.totalCount) {
      program.execCount += m.execCount;
      continue;
    }
    m.execCount = 0;
    for (CpFunction& f : m.functions) {
      if (f.execCount == f.totalCount) {
        m.execCount += f.execCount;
        program.execCount += f.execCount;
        continue;
      }
      f.execCount = 0;
      for (CpStep& s : f.steps) {
        if (s.execCount == 0) {
          // The facility's state is asked anew for every unknown step: it
          // may be switched off while the walk is under way.
          uint16_t executed = 0;
          if (kcall::IsCodeCoverageEnabled(coverageHandle) != 0) {
            DkLocationRecord record = s.location.ToRecord();
            // One location per call; executed stays 0 when the facility is off or reports the step
            // as not run.
            kcall::GetCodeCoverage(coverageHandle, &record, 1u, &executed);
          }
          if (executed == 0) continue;
          s.execCount = 1;
        }
        ++f.execCount;
        ++m.execCount;
        ++program.execCount;
      }
    }
  }
}

size_t CpCodeCoverageData::TreeBytes() const {
  size_t bytes = program.modules.capacity() * sizeof(CpModule);
  // Treats strings of capacity up to 15 as held inline with no heap bytes; larger ones count
  // capacity plus the terminator, so a capacity of 30 counts 31.
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  for (const CpModule& m : program.modules) {
    bytes += text(m.name) + m.functions.capacity() * sizeof(CpFunction);
    for (const CpFunction& f : m.functions) {
      bytes += text(f.name) + f.steps.capacity() * sizeof(CpStep);
      bytes += sizeof(DkSourcePositionBlock) + text(f.position.FileRef());
      for (const CpStep& s : f.steps) {
        bytes += text(s.name) + sizeof(DkSourceRangeBlock);
        bytes += 2 * sizeof(DkSourcePositionBlock) + text(s.range.StartRef().FileRef()) +
                 text(s.range.EndRef().FileRef());
      }
    }
  }
  return bytes;
}
