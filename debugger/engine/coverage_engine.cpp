#include "debugger/engine/coverage_engine.h"

#include <algorithm>
#include <utility>

namespace dbg {

namespace {
enum : std::uint8_t { kHit = 1, kArmed = 2, kTrap = 4, kFailed = 8, kEverArmed = 16 };
}  // namespace

struct CoverageEngine::Record {
  std::string path;
  std::vector<std::uint64_t> addresses;  // sorted, unique
  std::vector<std::uint8_t> state;       // kHit | kArmed | kTrap | kFailed | kEverArmed
  std::size_t not_instruction_start = 0;
  bool loaded = false;
  ObjectId target_id = 0;

  std::ptrdiff_t Find(std::uint64_t address) const {
    auto it = std::lower_bound(addresses.begin(), addresses.end(), address);
    if (it == addresses.end() || *it != address) return -1;
    return it - addresses.begin();
  }
};

CoverageEngine::CoverageEngine(Target& target, ObjectProvider provider, bool enabled)
    : target_(target), provider_(std::move(provider)), enabled_(enabled) {
  target_.SetListener(this);
}

CoverageEngine::~CoverageEngine() {
  // The process must not meet breakpoints nobody handles any more.
  target_.Kill();
  target_.SetListener(nullptr);
}

void CoverageEngine::OnObjectLoaded(Target& target, const LoadedObject& object) {
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = by_path_.find(object.path);
    if (known != by_path_.end()) {
      index = known->second;
    } else {
      ObjectAddresses wanted;
      if (provider_ && provider_(object.path, wanted)) {
        auto record = std::make_unique<Record>();
        record->path = object.path;
        record->addresses = std::move(wanted.addresses);
        std::sort(record->addresses.begin(), record->addresses.end());
        record->addresses.erase(std::unique(record->addresses.begin(), record->addresses.end()),
                                record->addresses.end());
        record->state.assign(record->addresses.size(), 0);
        record->not_instruction_start = wanted.not_instruction_start;
        index = static_cast<int>(records_.size());
        records_.push_back(std::move(record));
      }
      by_path_.emplace(object.path, index);
    }
    by_target_id_[object.id] = index;
    if (index < 0) return;
    records_[index]->loaded = true;
    records_[index]->target_id = object.id;
    if (!enabled_) return;
  }
  // On the target's thread with the process stopped: arms before the
  // object's first instruction runs.
  std::vector<ArmRequest> requests = Unhit(records_[index].get());
  target.Arm(requests);
  Apply(requests);
}

void CoverageEngine::OnObjectUnloaded(Target&, const LoadedObject& object) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_target_id_.find(object.id);
  if (it == by_target_id_.end() || it->second < 0) return;
  Record& record = *records_[it->second];
  record.loaded = false;
  for (std::uint8_t& s : record.state) s &= static_cast<std::uint8_t>(~kArmed);
}

void CoverageEngine::OnBreakpointHit(ObjectId object, std::uint64_t link_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_target_id_.find(object);
  if (it == by_target_id_.end() || it->second < 0) return;
  Record& record = *records_[it->second];
  std::ptrdiff_t i = record.Find(link_address);
  if (i >= 0) record.state[i] = static_cast<std::uint8_t>((record.state[i] | kHit) & ~kArmed);
}

std::vector<ArmRequest> CoverageEngine::Unhit(const Record* only) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ArmRequest> requests;
  for (const auto& record : records_) {
    if ((only != nullptr && record.get() != only) || !record->loaded) continue;
    ArmRequest request;
    request.object = record->target_id;
    for (std::size_t i = 0; i < record->addresses.size(); ++i) {
      if ((record->state[i] & kHit) == 0) request.link_addresses.push_back(record->addresses[i]);
    }
    if (!request.link_addresses.empty()) requests.push_back(std::move(request));
  }
  return requests;
}

void CoverageEngine::Apply(const std::vector<ArmRequest>& requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ArmRequest& request : requests) {
    auto it = by_target_id_.find(request.object);
    if (it == by_target_id_.end() || it->second < 0) continue;
    Record& record = *records_[it->second];
    for (std::size_t k = 0; k < request.link_addresses.size(); ++k) {
      std::ptrdiff_t i = record.Find(request.link_addresses[k]);
      if (i < 0) continue;
      std::uint8_t& s = record.state[i];
      switch (request.outcomes[k]) {
        case ArmOutcome::kArmed:
          s |= kEverArmed;
          if ((s & kHit) == 0) s |= kArmed;
          break;
        case ArmOutcome::kSkippedTrap:
          s |= kTrap;
          break;
        case ArmOutcome::kFailed:
          s |= kFailed;
          break;
        case ArmOutcome::kNotLoaded:
          break;
      }
    }
  }
}

void CoverageEngine::Enable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = true;
  }
  std::vector<ArmRequest> requests = Unhit(nullptr);
  target_.Arm(requests);
  Apply(requests);
}

void CoverageEngine::Disable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
  }
  target_.DisarmAll();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& record : records_) {
    for (std::uint8_t& s : record->state) s &= static_cast<std::uint8_t>(~kArmed);
  }
}

void CoverageEngine::Reset() {
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& record : records_) {
      for (std::uint8_t& s : record->state) s &= static_cast<std::uint8_t>(~kHit);
    }
    enabled = enabled_;
  }
  if (enabled) Enable();
}

bool CoverageEngine::IsEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

int CoverageEngine::ObjectIndex(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_path_.find(path);
  return it == by_path_.end() ? -1 : it->second;
}

std::vector<std::string> CoverageEngine::ObjectPaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) out.push_back(record->path);
  return out;
}

bool CoverageEngine::IsHit(int object, std::uint64_t link_address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (object < 0 || static_cast<std::size_t>(object) >= records_.size()) return false;
  const Record& record = *records_[object];
  std::ptrdiff_t i = record.Find(link_address);
  return i >= 0 && (record.state[i] & kHit) != 0;
}

std::vector<std::uint64_t> CoverageEngine::HitAddresses(int object) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint64_t> out;
  if (object < 0 || static_cast<std::size_t>(object) >= records_.size()) return out;
  const Record& record = *records_[object];
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    if (record.state[i] & kHit) out.push_back(record.addresses[i]);
  }
  return out;
}

CoverageCounts CoverageEngine::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  CoverageCounts counts;
  for (const auto& record : records_) {
    counts.addresses += record->addresses.size();
    counts.skipped_not_instruction += record->not_instruction_start;
    for (std::uint8_t s : record->state) {
      if (s & kEverArmed) ++counts.armed;
      if (s & kTrap) ++counts.skipped_trap;
      if (s & kFailed) ++counts.failed;
      if (s & kHit) ++counts.hit;
    }
  }
  return counts;
}

}  // namespace dbg
