// The coverage engine: records which link-time addresses of which objects a
// program executed, with one-shot breakpoints placed through a Target.
//
// Objects are identified by path and get a small index in the engine that
// stays for the engine's life; the addresses of an object come from an
// object provider asked once, the first time the object is seen loaded (so
// the caller decides which objects are covered). The hit store outlives the
// process: results stay readable after the program has exited or crashed.
//
// With blocks (ObjectAddresses::blocks), a hit at a block's start records
// every address of the block, and of the implied blocks that certainly
// follow it: the thread runs them to their end unless it is cut off inside
// them. Each thread's last hit is kept with the addresses it
// recorded; when the target tells that the thread was cut (a signal, its
// end) at a pc inside that block, the addresses from pc on that the hit
// recorded are taken back and, if the thread lives on (a signal handler),
// pc gets a breakpoint that records the rest of the block when the thread
// comes back. Taking back is on the safe side: where the same block had
// already run to its end earlier (an earlier loop pass in the same thread,
// another thread), those addresses read as not executed.
//
// Threading: Enable/Disable/Reset may be called from any thread while the
// program runs (every thread of it is stopped around the change); the
// queries may be called from any thread at any time and never stop the
// program.
#ifndef SCCP_DEBUGGER_ENGINE_COVERAGE_ENGINE_H_
#define SCCP_DEBUGGER_ENGINE_COVERAGE_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "debugger/target/target.h"

namespace dbg {

// Straight-line code [start, end) entered only at start (a basic block).
// An implied block gets no breakpoint: it is entered only right after a
// block whose `next` it is ran to its end, and that block's hit records it.
struct BreakpointBlock {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool implied = false;
  std::uint64_t next = 0;  // start of the block that certainly runs after this one; 0: none
};

struct ObjectAddresses {
  std::vector<std::uint64_t> addresses;  // link-time addresses to record
  // How many addresses the provider left out because they do not start an
  // instruction; only counted here.
  std::size_t not_instruction_start = 0;
  // Optional: blocks holding the addresses. One breakpoint at a block's
  // start then records every address of the block. Addresses in no block
  // (and every address when this is empty) are breakpoints of their own.
  std::vector<BreakpointBlock> blocks;
};

// Asked on the target's thread, with the process stopped, for an object
// path seen for the first time; false: the object is not covered.
using ObjectProvider = std::function<bool(const std::string& path, ObjectAddresses& out)>;

struct CoverageCounts {
  std::size_t addresses = 0;              // asked for, all covered objects
  std::size_t sites = 0;                  // breakpoint places (block starts)
  std::size_t armed = 0;                  // places that had a breakpoint at least once
  std::size_t breakpoint_hits = 0;        // hits reported by the target
  std::size_t skipped_trap = 0;           // places whose byte already is a breakpoint
  std::size_t skipped_not_instruction = 0;
  std::size_t failed = 0;                 // places whose memory could not be written
  std::size_t hit = 0;                    // addresses recorded as executed
};

class CoverageEngine final : private TargetListener {
 public:
  // Registers itself as the target's listener; create it before launching.
  // The target must outlive the engine.
  CoverageEngine(Target& target, ObjectProvider provider, bool enabled = true);
  ~CoverageEngine() override;
  CoverageEngine(const CoverageEngine&) = delete;
  CoverageEngine& operator=(const CoverageEngine&) = delete;

  // Recording on: arms every address not yet hit, in every loaded object.
  void Enable();
  // Recording off: takes every breakpoint out; hits stay.
  void Disable();
  // Forgets every hit; when enabled, arms everything again.
  void Reset();
  bool IsEnabled() const;

  // Index of a covered object by real path; -1 when not seen (yet).
  int ObjectIndex(const std::string& path) const;
  std::vector<std::string> ObjectPaths() const;
  // Cheap: no target access.
  bool IsHit(int object, std::uint64_t link_address) const;
  std::vector<std::uint64_t> HitAddresses(int object) const;
  CoverageCounts Counts() const;

 private:
  struct Record;

  void OnObjectLoaded(Target& target, const LoadedObject& object) override;
  void OnObjectUnloaded(Target& target, const LoadedObject& object) override;
  void OnBreakpointHit(ThreadId thread, ObjectId object, std::uint64_t link_address) override;
  void OnThreadCut(Target& target, const ThreadCut& cut) override;

  // A thread's last hit: the blocks it runs from there, in order (the hit
  // one from the hit's address, then the implied ones that follow), and
  // what the hit recorded in each.
  struct Segment {
    std::uint64_t from = 0;
    std::uint64_t end = 0;
    std::vector<std::uint32_t> recorded;  // address indexes newly hit
  };
  struct Entered {
    int record = -1;
    std::vector<Segment> segments;
  };

  // Requests for every address not hit of the loaded objects (or of one).
  std::vector<ArmRequest> Unhit(const Record* only) const;
  void Apply(const std::vector<ArmRequest>& requests);

  Target& target_;
  ObjectProvider provider_;
  mutable std::mutex mutex_;
  bool enabled_;
  std::vector<std::unique_ptr<Record>> records_;
  std::unordered_map<std::string, int> by_path_;
  std::unordered_map<ObjectId, int> by_target_id_;  // -1: not covered
  std::unordered_map<ThreadId, Entered> entered_;
  std::size_t breakpoint_hits_ = 0;
};

}  // namespace dbg

#endif  // SCCP_DEBUGGER_ENGINE_COVERAGE_ENGINE_H_
