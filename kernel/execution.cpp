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

DkResult DkExecutor::RequestA(uint8_t flag) { return kcall::ExecutionRequestA(flag, DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestB(uint8_t flag) { return kcall::ExecutionRequestB(flag, DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestC(uint8_t flag) { return kcall::ExecutionRequestC(flag, DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestD(uint8_t flag) { return kcall::ExecutionRequestD(flag, DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestE() { return kcall::ExecutionRequestE(DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::RequestF() { return kcall::ExecutionRequestF(DkClientHandle(), AsExecutor(this)); }
DkResult DkExecutor::Stop() { return kcall::RequestStop(DkClientHandle(), AsExecutor(this)); }

DkExecutor& DkExecutor::Default() {
  static DkExecutor executor;
  return executor;
}

DkResult RequestA(uint8_t flag) { return DkExecutor::Default().RequestA(flag); }
DkResult RequestB(uint8_t flag) { return DkExecutor::Default().RequestB(flag); }
DkResult RequestC(uint8_t flag) { return DkExecutor::Default().RequestC(flag); }
DkResult RequestD(uint8_t flag) { return DkExecutor::Default().RequestD(flag); }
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

// The executor the kernel holds for a breakpoint. It hands the kernel's
// notifications to the breakpoint while that lives and answers with the
// defaults once it is gone, so a breakpoint the kernel would not clear can be
// destroyed while the kernel still holds its executor.
class DkBreakpointRelay : public DkExecutor {
 public:
  explicit DkBreakpointRelay(DkBreakpoint* owner) : owner_(owner) {}
  DkExecutorReply OnStop() override { return owner_ ? owner_->OnStop() : DkExecutor::OnStop(); }
  DkExecutorReply OnNotifyA() override { return owner_ ? owner_->OnNotifyA() : DkExecutor::OnNotifyA(); }
  DkExecutorReply OnNotifyB() override { return owner_ ? owner_->OnNotifyB() : DkExecutor::OnNotifyB(); }
  void Detach() { owner_ = nullptr; }

 private:
  DkBreakpoint* owner_;
};

struct DkBreakpointState {
  explicit DkBreakpointState(DkBreakpoint* owner) : relay(owner) {}
  DkLocation location;
  int break_type = 0;
  DkHandle first = 0;
  DkHandle second = 0;
  bool active = false;
  bool has_description = false;
  std::string description;
  bool option = false;
  // Which kernel breakpoints the kernel still holds. A type-4 breakpoint
  // whose second clear was refused holds only the second: a retry clears
  // that one alone.
  bool first_held = false;
  bool second_held = false;
  DkBreakpointRelay relay;

  bool Held() const { return first_held || second_held; }
};

namespace {
std::vector<DkBreakpoint*>& Breakpoints() {
  static std::vector<DkBreakpoint*> list;
  return list;
}

// States of breakpoints destroyed while the kernel still held one of their
// kernel breakpoints: their relay must outlive any late notification.
std::vector<std::unique_ptr<DkBreakpointState>>& AbandonedStates() {
  static std::vector<std::unique_ptr<DkBreakpointState>> states;
  return states;
}

// Clears every kernel breakpoint the kernel still holds, first before
// second; stops at the first refusal and returns its status.
DkResult ClearHeld(DkBreakpointState& state) {
  if (state.first_held) {
    DkResult status = kcall::ClearBreakpoint(state.first);
    if (status != 0) return status;
    state.first_held = false;
  }
  if (state.second_held) {
    DkResult status = kcall::ClearBreakpoint(state.second);
    if (status != 0) return status;
    state.second_held = false;
  }
  return 0;
}

std::string KernelPluginName();
}  // namespace

DkBreakpoint::DkBreakpoint() : state_(new DkBreakpointState(this)) { Breakpoints().push_back(this); }

DkBreakpoint::DkBreakpoint(const DkLocation& location, int break_type) : state_(new DkBreakpointState(this)) {
  state_->location = location;
  state_->break_type = break_type;
  Breakpoints().push_back(this);
}

DkBreakpoint::~DkBreakpoint() {
  if (state_->active || state_->Held()) ClearHeld(*state_);
  auto& list = Breakpoints();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (state_->Held()) {
    // The kernel refused: it still holds the relay and may notify it. Keep
    // the state alive, no longer tied to this object.
    state_->relay.Detach();
    AbandonedStates().emplace_back(state_);
    return;
  }
  delete state_;
}

DkResult DkBreakpoint::Set() {
  if (state_->active) return 0;
  // A first kernel breakpoint that an earlier failed Set could not undo goes
  // first, so its handle is not lost.
  if (DkResult status = ClearHeld(*state_); status != 0) return status;
  const std::string description = GetDescription();
  DkBreakpointDescriptor descriptor{};
  DkLocationRecord record = state_->location.ToRecord();
  descriptor.zone = record.zone;
  descriptor.address = record.address;
  descriptor.description = description.c_str();
  descriptor.option = state_->option ? 1 : 0;
  void* executor = AsExecutor(&state_->relay);

  const int type = state_->break_type;
  if (type >= 1 && type <= 3) {
    descriptor.kind = type - 1;
    DkResult status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), executor, &state_->first);
    if (status != 0) return status;
    state_->first_held = true;
    state_->active = true;
    return 0;
  }
  if (type == 4) {
    descriptor.kind = 1;
    DkResult status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), executor, &state_->first);
    if (status != 0) return status;
    state_->first_held = true;
    descriptor.kind = 2;
    status = kcall::SetBreakpoint(&descriptor, DkClientHandle(), executor, &state_->second);
    if (status != 0) {
      // Undo the first; its own status is not the caller's concern, but a
      // refusal leaves it held.
      if (kcall::ClearBreakpoint(state_->first) == 0) state_->first_held = false;
      return status;
    }
    state_->second_held = true;
    state_->active = true;
    return 0;
  }
  return -1;
}

DkResult DkBreakpoint::Clear() {
  if (!state_->active) return 0;
  DkResult status = ClearHeld(*state_);
  if (status != 0) return status;
  state_->active = false;
  return 0;
}

size_t AbandonedBreakpointCount() { return AbandonedStates().size(); }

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
