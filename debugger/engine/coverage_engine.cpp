#include "debugger/engine/coverage_engine.h"

#include <algorithm>
#include <map>
#include <utility>

namespace dbg {

namespace {
enum : std::uint8_t { kHit = 1, kArmed = 2, kTrap = 4, kFailed = 8, kEverArmed = 16 };
}  // namespace

struct CoverageEngine::Record {
  std::string path;
  std::vector<std::uint64_t> addresses;  // sorted, unique
  std::vector<std::uint8_t> hit;         // per address: kHit
  // Sorted and disjoint, each holding at least one address; a block's
  // addresses are addresses[first[k]] up to the next block's first.
  std::vector<BreakpointBlock> blocks;
  std::vector<std::uint32_t> first;
  std::vector<std::uint8_t> site;  // per block: kArmed | kTrap | kFailed | kEverArmed
  std::vector<std::uint8_t> implied;  // per block: no breakpoint of its own
  std::vector<std::int32_t> chain;    // per block: the implied block that follows; -1: none
  // Resumption points armed inside blocks after a thread was cut there.
  std::map<std::uint64_t, std::uint8_t> extra;
  std::size_t not_instruction_start = 0;
  bool loaded = false;
  ObjectId target_id = 0;

  std::ptrdiff_t Find(std::uint64_t address) const {
    auto it = std::lower_bound(addresses.begin(), addresses.end(), address);
    if (it == addresses.end() || *it != address) return -1;
    return it - addresses.begin();
  }
  // The block holding `address`, or -1.
  std::ptrdiff_t BlockOf(std::uint64_t address) const {
    auto it = std::upper_bound(blocks.begin(), blocks.end(), address,
                               [](std::uint64_t a, const BreakpointBlock& b) { return a < b.start; });
    if (it == blocks.begin()) return -1;
    --it;
    return address < it->end ? it - blocks.begin() : -1;
  }
  std::size_t EndIndex(std::size_t block) const {
    return block + 1 < first.size() ? first[block + 1] : addresses.size();
  }
  bool AnyUnhit(std::size_t block) const {
    for (std::size_t i = first[block]; i < EndIndex(block); ++i)
      if ((hit[i] & kHit) == 0) return true;
    return false;
  }
  // The block and the implied blocks that certainly follow it, in order.
  // Stops at a block with a breakpoint of its own and where the chain
  // comes back to a block it passed (a loop of implied blocks).
  template <typename F>
  void ForChain(std::size_t block, F&& visit) const {
    if (++walk == 0) {  // the stamps wrapped: start them again
      std::fill(walked.begin(), walked.end(), 0);
      walk = 1;
    }
    walked[block] = walk;
    visit(block);
    for (std::int32_t j = chain[block]; j >= 0 && implied[j] && walked[j] != walk; j = chain[j]) {
      walked[j] = walk;
      visit(static_cast<std::size_t>(j));
    }
  }
  // Blocks passed by the current ForChain walk (walked[k] == walk).
  mutable std::vector<std::uint32_t> walked;
  mutable std::uint32_t walk = 0;
  bool ChainUnhit(std::size_t block) const {
    bool any = false;
    ForChain(block, [&](std::size_t k) { any = any || AnyUnhit(k); });
    return any;
  }
  // The place state of a breakpoint address: its block's, or a resumption
  // point's.
  std::uint8_t& SiteState(std::uint64_t address) {
    std::ptrdiff_t k = BlockOf(address);
    if (k >= 0 && blocks[k].start == address) return site[k];
    return extra[address];
  }

  void Build(ObjectAddresses& given) {
    addresses = std::move(given.addresses);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    hit.assign(addresses.size(), 0);
    not_instruction_start = given.not_instruction_start;
    // Blocks as given, minus any that overlaps the one before it; every
    // address outside them is a block of its own.
    std::vector<BreakpointBlock> candidates = std::move(given.blocks);
    std::sort(candidates.begin(), candidates.end(),
              [](const BreakpointBlock& a, const BreakpointBlock& b) { return a.start < b.start; });
    std::vector<BreakpointBlock> kept;
    for (const BreakpointBlock& b : candidates) {
      if (b.end <= b.start) continue;
      if (!kept.empty() && b.start < kept.back().end) {
        kept.back().implied = false;  // neither is trusted to stand for the other
        continue;
      }
      kept.push_back(b);
    }
    std::size_t g = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::uint64_t a = addresses[i];
      while (g < kept.size() && kept[g].end <= a) ++g;
      if (g < kept.size() && kept[g].start <= a) {
        if (!blocks.empty() && blocks.back().start == kept[g].start) continue;
        blocks.push_back(kept[g]);
      } else {
        blocks.push_back({a, a + 1});
      }
      first.push_back(static_cast<std::uint32_t>(i));
    }
    site.assign(blocks.size(), 0);
    // Links to blocks that were left out (no address, overlap) are dropped,
    // and a block nothing links to any more gets a breakpoint again.
    chain.assign(blocks.size(), -1);
    implied.assign(blocks.size(), 0);
    std::vector<std::uint8_t> linked(blocks.size(), 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (blocks[k].next == 0) continue;
      const std::ptrdiff_t j = BlockOf(blocks[k].next);
      if (j < 0 || blocks[j].start != blocks[k].next) continue;
      chain[k] = static_cast<std::int32_t>(j);
      linked[j] = 1;
    }
    for (std::size_t k = 0; k < blocks.size(); ++k) implied[k] = blocks[k].implied && linked[k];
    walked.assign(blocks.size(), 0);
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
        record->Build(wanted);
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
  for (std::uint8_t& s : record.site) s &= static_cast<std::uint8_t>(~kArmed);
  for (auto& [address, s] : record.extra) s &= static_cast<std::uint8_t>(~kArmed);
}

void CoverageEngine::OnBreakpointHit(ThreadId thread, ObjectId object, std::uint64_t link_address) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++breakpoint_hits_;
  auto it = by_target_id_.find(object);
  if (it == by_target_id_.end() || it->second < 0) return;
  Record& record = *records_[it->second];
  const std::ptrdiff_t k = record.BlockOf(link_address);
  if (k < 0) return;
  std::uint8_t& site = record.SiteState(link_address);
  site = static_cast<std::uint8_t>(site & ~kArmed);
  // The thread runs the block from here to its end, and the implied blocks
  // that follow it.
  Entered& entered = entered_[thread];
  entered.record = it->second;
  entered.segments.clear();
  record.ForChain(static_cast<std::size_t>(k), [&](std::size_t j) {
    Segment segment;
    segment.from = j == static_cast<std::size_t>(k) ? link_address : record.blocks[j].start;
    segment.end = record.blocks[j].end;
    auto from = std::lower_bound(record.addresses.begin(), record.addresses.end(), segment.from);
    for (std::size_t i = static_cast<std::size_t>(from - record.addresses.begin()); i < record.EndIndex(j); ++i) {
      if (record.hit[i] & kHit) continue;
      record.hit[i] |= kHit;
      segment.recorded.push_back(static_cast<std::uint32_t>(i));
    }
    entered.segments.push_back(std::move(segment));
  });
}

void CoverageEngine::OnThreadCut(Target& target, const ThreadCut& cut) {
  ArmRequest resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entered_.find(cut.thread);
    if (it == entered_.end()) return;
    Entered entered = std::move(it->second);
    entered_.erase(it);
    auto id = by_target_id_.find(cut.object);
    if (id == by_target_id_.end() || id->second != entered.record) return;
    if (entered.segments.empty()) return;
    // Unknown pc: only the hit's own instruction surely began.
    const std::uint64_t pc = cut.kind == CutKind::kUnknown ? entered.segments[0].from : cut.link_pc;
    const bool pc_ran = cut.kind != CutKind::kBefore;
    std::size_t at = 0;
    while (at < entered.segments.size() && (pc < entered.segments[at].from || pc >= entered.segments[at].end)) ++at;
    if (at == entered.segments.size()) return;  // it had left the blocks: they ran to their end
    Record& record = *records_[entered.record];
    for (std::uint32_t i : entered.segments[at].recorded) {
      const std::uint64_t a = record.addresses[i];
      if (a > pc || (a == pc && !pc_ran)) record.hit[i] = 0;
    }
    for (std::size_t later = at + 1; later < entered.segments.size(); ++later)
      for (std::uint32_t i : entered.segments[later].recorded) record.hit[i] = 0;
    if (cut.ended || !enabled_ || !record.loaded) return;
    // The thread comes back here after its signal handler (unless the
    // handler leaves by a jump): the rest is recorded then.
    const std::ptrdiff_t k = record.BlockOf(pc);
    bool any = false;
    for (std::size_t i = record.EndIndex(k); i-- > record.first[k] && record.addresses[i] >= pc;)
      any = any || (record.hit[i] & kHit) == 0;
    if (record.chain[k] >= 0) any = any || record.ChainUnhit(static_cast<std::size_t>(record.chain[k]));
    if (!any) return;
    resume.object = record.target_id;
    resume.link_addresses.push_back(pc);
  }
  std::vector<ArmRequest> requests{std::move(resume)};
  target.Arm(requests);
  Apply(requests);
}

std::vector<ArmRequest> CoverageEngine::Unhit(const Record* only) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ArmRequest> requests;
  for (const auto& record : records_) {
    if ((only != nullptr && record.get() != only) || !record->loaded) continue;
    ArmRequest request;
    request.object = record->target_id;
    for (std::size_t k = 0; k < record->blocks.size(); ++k) {
      if (!record->implied[k] && record->ChainUnhit(k)) request.link_addresses.push_back(record->blocks[k].start);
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
      if (record.BlockOf(request.link_addresses[k]) < 0) continue;
      std::uint8_t& s = record.SiteState(request.link_addresses[k]);
      switch (request.outcomes[k]) {
        case ArmOutcome::kArmed:
          s |= kEverArmed | kArmed;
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
    for (std::uint8_t& s : record->site) s &= static_cast<std::uint8_t>(~kArmed);
    for (auto& [address, s] : record->extra) s &= static_cast<std::uint8_t>(~kArmed);
  }
}

void CoverageEngine::Reset() {
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& record : records_) std::fill(record->hit.begin(), record->hit.end(), 0);
    entered_.clear();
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
  return i >= 0 && (record.hit[i] & kHit) != 0;
}

std::vector<std::uint64_t> CoverageEngine::HitAddresses(int object) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint64_t> out;
  if (object < 0 || static_cast<std::size_t>(object) >= records_.size()) return out;
  const Record& record = *records_[object];
  for (std::size_t i = 0; i < record.addresses.size(); ++i) {
    if (record.hit[i] & kHit) out.push_back(record.addresses[i]);
  }
  return out;
}

CoverageCounts CoverageEngine::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  CoverageCounts counts;
  counts.breakpoint_hits = breakpoint_hits_;
  auto count_site = [&counts](std::uint8_t s) {
    if (s & kEverArmed) ++counts.armed;
    if (s & kTrap) ++counts.skipped_trap;
    if (s & kFailed) ++counts.failed;
  };
  for (const auto& record : records_) {
    counts.addresses += record->addresses.size();
    for (std::uint8_t implied : record->implied) counts.sites += implied == 0;
    counts.skipped_not_instruction += record->not_instruction_start;
    for (std::uint8_t s : record->site) count_site(s);
    for (const auto& [address, s] : record->extra) count_site(s);
    for (std::uint8_t h : record->hit) counts.hit += (h & kHit) != 0;
  }
  return counts;
}

}  // namespace dbg
