#include "kernel/execution.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "kernel/client_callbacks.h"
#include "kernel/code_items.h"
#include "kernel/kernel_table.h"
#include "platform/os.h"

namespace {

void* AsExecutor(DkExecutor* executor) { return executor; }

DkSleepFunction g_sleep = nullptr;

void SleepFor(uint32_t milliseconds) {
  if (g_sleep)
    g_sleep(milliseconds);
  else
    platform::Sleep(milliseconds);
}

std::vector<std::unique_ptr<SyncronousStopper>>& AbandonedStoppers() {
  static std::vector<std::unique_ptr<SyncronousStopper>> stoppers;
  return stoppers;
}

}  // namespace

// ---- executors ----------------------------------------------------------------

DkResult DkExecutor::RequestA(bool flag) { return kcall::ExecutionRequestA(uint8_t(flag), DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestB(bool flag) { return kcall::ExecutionRequestB(uint8_t(flag), DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestC(bool flag) { return kcall::ExecutionRequestC(uint8_t(flag), DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestD(bool flag) { return kcall::ExecutionRequestD(uint8_t(flag), DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestE() { return kcall::ExecutionRequestE(DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestF() { return kcall::ExecutionRequestF(DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::Stop() { return kcall::RequestStop(DkClientHandle(), AsExecutor(this)); }

DkExecutor& DkExecutor::Default() {
  static DkExecutor executor;
  return executor;
}

DkResult RequestA(bool flag) { return DkExecutor::Default().RequestA(flag); }
DkResult RequestB(bool flag) { return DkExecutor::Default().RequestB(flag); }
DkResult RequestC(bool flag) { return DkExecutor::Default().RequestC(flag); }
DkResult RequestD(bool flag) { return DkExecutor::Default().RequestD(flag); }
DkResult RequestE() { return DkExecutor::Default().RequestE(); }
DkResult RequestF() { return DkExecutor::Default().RequestF(); }
DkResult Stop() { return DkExecutor::Default().Stop(); }

DkResult ExecutionRequestWithLocations(const DkLocation& location) {
  DkLocationRecord record = location.ToRecord();
  return kcall::ExecutionRequestWithLocations(1u, &record);
}

DkResult ExecutionRequestWithLocations(const std::vector<DkLocation>& locations) {
  std::vector<DkLocationRecord> records;
  records.reserve(locations.size());
  for (const DkLocation& l : locations) records.push_back(l.ToRecord());
  return kcall::ExecutionRequestWithLocations(static_cast<uint32_t>(records.size()),
                                              records.empty() ? nullptr : records.data());
}

DkResult ExecutionRequestWithSourcePosition(const DkSourcePosition& position) {
  DkSourcePositionRecord record{position.Line(), position.Column(), position.FileRef().c_str()};
  return kcall::ExecutionRequestWithSourcePosition(&record);
}

bool QueryExecutionA() { return kcall::QueryExecutionA() != 0; }
bool QueryExecutionB() { return kcall::QueryExecutionB() != 0; }

uint64_t GetExecutionValue64() {
  uint64_t value = 0;
  kcall::GetExecutionValue64(&value);
  return value;
}

int32_t ExecutionEntry21(int32_t argument) { return kcall::ExecutionEntry21(argument); }
int32_t ExecutionEntry31(int32_t argument) { return kcall::ExecutionEntry31(argument); }
int32_t ExecutionEntry34(int32_t argument) { return kcall::ExecutionEntry34(argument); }

// ---- synchronous stop ----------------------------------------------------------

DkExecutorReply SyncronousStopper::OnStop() {
  stopped_ = 1;
  return 1;
}

DkResult SyncronousStopper::WaitUntilStopped(int milliseconds) {
  if (Stop() == -1) return 0;
  if (Stopped()) return 0;
  for (int remaining = milliseconds; remaining > 0; remaining -= 100) {
    SleepFor(100);
    if (Stopped()) break;
  }
  return Stopped() ? 0 : -1;
}

DkResult StopSynchronously(int seconds) {
  auto stopper = std::make_unique<SyncronousStopper>();
  // The limit in milliseconds, held at the int range so a huge number of
  // seconds waits as long as it can instead of wrapping round.
  const int64_t milliseconds = std::clamp<int64_t>(int64_t{seconds} * 1000, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max());
  DkResult result = stopper->WaitUntilStopped(static_cast<int>(milliseconds));
  // On a time-out the kernel may still hold the stopper and report the stop
  // later: keep it alive instead of destroying it under the kernel.
  if (result != 0) AbandonedStoppers().push_back(std::move(stopper));
  return result;
}

size_t AbandonedStopperCount() { return AbandonedStoppers().size(); }

void SetSleepFunction(DkSleepFunction sleep) { g_sleep = sleep; }

// ---- breakpoints -------------------------------------------------------------

struct DkBreakpointState {
  DkLocation location;
  int break_type = 0;
  DkHandle first = 0;
  DkHandle second = 0;
  bool active = false;
  bool has_description = false;
  std::string description;
  bool option = false;
};

namespace {
std::vector<DkBreakpoint*>& Breakpoints() {
  static std::vector<DkBreakpoint*> list;
  return list;
}

std::string KernelPluginName();
}  // namespace

DkBreakpoint::DkBreakpoint() : state_(new DkBreakpointState()) { Breakpoints().push_back(this); }

DkBreakpoint::DkBreakpoint(const DkLocation& location, int break_type) : state_(new DkBreakpointState()) {
  state_->location = location;
  state_->break_type = break_type;
  Breakpoints().push_back(this);
}

DkBreakpoint::~DkBreakpoint() {
  if (state_->active) Clear();
  auto& list = Breakpoints();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  delete state_;
}

DkResult DkBreakpoint::Set() {
  if (state_->active) return 0;
  const std::string description = GetDescription();
  DkBreakpointDescriptor descriptor{};
  DkLocationRecord record = state_->location.ToRecord();
  descriptor.zone = record.zone;
  descriptor.address = record.address;
  descriptor.description = description.c_str();
  descriptor.option = state_->option ? 1 : 0;
  void* self = AsExecutor(this);

  const int type = state_->break_type;
  if (type >= 1 && type <= 3) {
    descriptor.kind = type - 1;
    DkResult status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), self, &state_->first);
    if (status == 0) state_->active = true;
    return status;
  }
  if (type == 4) {
    descriptor.kind = 1;
    DkResult status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), self, &state_->first);
    if (status != 0) return status;
    descriptor.kind = 2;
    status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), self, &state_->second);
    if (status != 0) {
      kcall::ClearBreakpoint(state_->first);
      return status;
    }
    state_->active = true;
    return 0;
  }
  return -1;
}

DkResult DkBreakpoint::Clear() {
  if (!state_->active) return 0;
  DkResult status = kcall::ClearBreakpoint(state_->first);
  if (status != 0) return status;
  if (state_->break_type == 4) {
    status = kcall::ClearBreakpoint(state_->second);
    if (status != 0) return status;
  }
  state_->active = false;
  return 0;
}

bool DkBreakpoint::IsActive() const { return state_->active; }
DkLocation DkBreakpoint::GetLocation() const { return state_->location; }

int DkBreakpoint::SetLocation(const DkLocation& location) {
  if (state_->active || !location.IsValid()) return -1;
  state_->location = location;
  return 0;
}

int DkBreakpoint::GetBreakType() const { return state_->break_type; }

int DkBreakpoint::SetBreakType(int break_type) {
  if (state_->active) return -1;
  state_->break_type = break_type;
  return 0;
}

std::string DkBreakpoint::GetDescription() const {
  if (state_->has_description) return state_->description;
  return KernelPluginName();
}

void DkBreakpoint::SetDescription(const std::string& description) {
  state_->description = description;
  state_->has_description = true;
}

bool DkBreakpoint::GetOption() const { return state_->option; }
void DkBreakpoint::SetOption(bool option) { state_->option = option; }

void DkBreakpoint::GetAllBreakpoints(std::vector<DkBreakpoint*>& out) {
  const auto& list = Breakpoints();
  out.reserve(out.size() + list.size());
  out.insert(out.end(), list.begin(), list.end());
}

bool DkBreakpoint::IsTypeSupported(int break_type) {
  switch (break_type) {
    case 1: return kcall::IsBreakpointKindSupported(0) != 0;
    case 2: return kcall::IsBreakpointKindSupported(1) != 0;
    case 3: return kcall::IsBreakpointKindSupported(2) != 0;
    case 4: return kcall::IsBreakpointKindSupported(1) != 0 && kcall::IsBreakpointKindSupported(2) != 0;
    default: return false;
  }
}

namespace {
std::string KernelPluginName() {
  // The kernel plug-in's PluginInfo, as the client callback table reports it;
  // empty while no plug-in is started.
  PluginInfo info{nullptr, nullptr};
  if (DkPluginInfoSource source = PluginInfoSourceSlot()) source(&info);
  return info.name ? info.name : "";
}
}  // namespace

// ---- client callback entries 8 to 10 -------------------------------------------

namespace client {
uint32_t ExecutorNotifyB(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnNotifyB());
}
uint32_t ExecutorStop(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnStop());
}
uint32_t ExecutorNotifyA(void* executor) {
  return TranslateExecutorReply(static_cast<DkExecutor*>(executor)->OnNotifyA());
}
}  // namespace client
