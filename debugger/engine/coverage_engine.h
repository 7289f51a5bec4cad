// The coverage engine: records which link-time addresses of which objects a
// program executed, with one-shot breakpoints placed through a Target.
//
// Objects are identified by path and get a small index in the engine that
// stays for the engine's life; the addresses of an object come from an
// object provider asked once, the first time the object is seen loaded (so
// the caller decides which objects are covered). The hit store outlives the
// process: results stay readable after the program has exited or crashed.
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

struct ObjectAddresses {
  std::vector<std::uint64_t> addresses;  // link-time addresses to record
  // How many addresses the provider left out because they do not start an
  // instruction; only counted here.
  std::size_t not_instruction_start = 0;
};

// Asked on the target's thread, with the process stopped, for an object
// path seen for the first time; false: the object is not covered.
using ObjectProvider = std::function<bool(const std::string& path, ObjectAddresses& out)>;

struct CoverageCounts {
  std::size_t addresses = 0;              // asked for, all covered objects
  std::size_t armed = 0;                  // had a breakpoint at least once
  std::size_t skipped_trap = 0;           // original byte already a breakpoint
  std::size_t skipped_not_instruction = 0;
  std::size_t failed = 0;                 // memory could not be written
  std::size_t hit = 0;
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
  void OnBreakpointHit(ObjectId object, std::uint64_t link_address) override;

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
};

}  // namespace dbg

#endif  // SCCP_DEBUGGER_ENGINE_COVERAGE_ENGINE_H_
