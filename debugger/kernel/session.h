// The state behind kernel.so: the program's objects and their models, the
// function symbols, code block and item handles handed out, the coverage
// engine over the Linux target, and the event queue for the host.
//
// Threads: the host calls every public member from its one thread. The
// target's tracer thread calls the object provider (a library seen for the
// first time); the event pump thread turns target events into host events.
// What those two touch is guarded: the object list under objects_mutex_, the
// event queue under events_mutex_. Objects found on the tracer thread wait in
// a pending list until the host thread publishes them (at LoadProgram and at
// the start of every symbol listing), so symbol and code item answers never
// race with a library being added.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debugger/engine/coverage_engine.h"
#include "debugger/kernel/kernel_control.h"
#include "debugger/model/object_model.h"
#include "debugger/target/target.h"
#include "kernel/kernel_records.h"
#include "kernel/kernel_types.h"

// The block list GetCodeBlocksAt hands out: it lives in the function's own
// record, so it stays valid while the function is known (the module never
// gives it back).
struct DkCodeBlockList {
  uint32_t symbol;  // symbol handle of the function
};

namespace dbg {
namespace kernel {

constexpr DkHandle kCoverageHandle = 1;
constexpr DkHandle kDefaultContext = 1;

// One ELF object of the program: its model and a lookup from a step's
// canonical address to the step (several steps may share one).
struct ProgramObject {
  uint32_t index = 0;
  std::string path;  // real path
  ObjectModel model;
  std::vector<std::pair<Address, uint32_t>> by_canonical;  // sorted
  std::size_t step_addresses = 0;
  // Breakpoint blocks of the steps (breakpoints=leaders); empty: one
  // breakpoint per step address.
  std::vector<BreakpointBlock> blocks;
};

struct FunctionRecord {
  uint32_t object = 0;
  uint32_t function = 0;  // index into the model's functions()
  DkCodeBlockList list{};
};

// 32-bit handles for short-lived kernel objects: slot + 1, reused after
// release. A release of a handle not out counts as bad.
class HandleSlab {
 public:
  struct Slot {
    uint32_t symbol = 0;
    uint32_t item = 0;
    bool live = false;
  };
  DkHandle Allocate(uint32_t symbol, uint32_t item);
  const Slot* Find(DkHandle handle) const;
  bool Release(DkHandle handle);
  void Clear();

 private:
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- host control ----
  int32_t SetOption(const std::string& key, const std::string& value, std::string& error);
  int32_t LoadProgram(const char* path, const char* const* argv, const char* const* envp, const char* cwd,
                      std::string& error);
  int32_t Go(std::string& error);
  int32_t Stop(std::string& error);
  int32_t Reset(std::string& error);
  void Kill();
  int EventFd();
  bool NextEvent(DbgKernelEvent& event);
  int32_t State() const { return state_.load(); }
  DbgKernelCounters Counters() const;
  // Ends the program and the threads, forgets the program (kernel shutdown).
  void Shutdown();

  // ---- events ----
  void QueueEvent(int32_t kind, int32_t value, std::string text = std::string());
  void Log(int32_t level, const std::string& text) { QueueEvent(kDbgEventLog, level, text); }

  // ---- symbols ----
  uint32_t ListFunctions(DkHandle** out);
  void FreeHandleArray(DkHandle* array);
  const FunctionRecord* Symbol(DkHandle symbol) const;
  const ProgramObject& ObjectOf(const FunctionRecord& f) const { return *objects_[f.object]; }
  const Function& FunctionOf(const FunctionRecord& f) const {
    return objects_[f.object]->model.functions()[f.function];
  }
  DkHandle SymbolAt(uint64_t address, bool entry_only) const;
  uint32_t FindFunctions(const char* name, DkHandle** out) const;
  char* NewText(const std::string& text);
  void FreeText(char* text);

  // ---- code blocks and items ----
  DkResult CodeBlocksAt(const DkLocationRecord* location, uint32_t* count, DkCodeBlockList** list);
  void CodeBlockHandles(DkCodeBlockList* list, DkHandle* blocks);
  void FirstCodeItem(DkHandle block, DkHandle* item);
  DkHandle NextCodeItem(DkHandle item);
  void CodeItemInfo(DkHandle item, DkCodeItemInfo* info);
  void ReleaseCodeItem(DkHandle item);
  void ReleaseCodeBlock(DkHandle block);

  // ---- coverage ----
  DkResult EnableCoverage(bool on);
  bool CoverageEnabled() const { return coverage_enabled_.load(std::memory_order_relaxed); }
  DkResult ResetCoverage();
  bool Executed(const DkLocationRecord& location);

 private:
  struct Event {
    int32_t kind;
    int32_t value;
    std::string text;
  };

  void Publish();
  // Drops every object, model and handle of the loaded program.
  void ForgetProgram();
  bool ProvideObject(const std::string& path, ObjectAddresses& out);
  std::shared_ptr<ProgramObject> ReadObject(const std::string& path, ModelStatus& status, std::string& error);
  void AddKnownObject(const std::string& path, std::shared_ptr<ProgramObject> object);
  void FindOwnLibraries(const ProgramObject& executable, const std::vector<std::string>& environment);
  void StartTarget();
  void StopTarget();
  void Pump();
  bool Launch(std::string& error);
  uint32_t EngineIndex(uint32_t object);

  // Options.
  ModelOptions model_options_;
  static constexpr bool kLeadersByDefault = true;
  bool leaders_ = kLeadersByDefault;  // breakpoints at block leaders, not at every step address
  std::string stdout_path_, stderr_path_;
  std::vector<int> ignored_signals_;  // the program starts with these ignored
  // What runs the program: "linux" (traced here) or "remote" (a GDB remote
  // protocol server at remote_address_, breakpoints by remote_breakpoints_).
  std::string driver_ = "linux";
  std::string remote_address_;
  std::string remote_breakpoints_ = "auto";

  // Launch parameters of the loaded program.
  LaunchOptions launch_;
  bool loaded_ = false;

  // Objects: known_ (by real path, null = not covered) and pending_ are
  // shared with the tracer thread; objects_ is the host thread's published
  // list, objects_[i]->index == i.
  mutable std::mutex objects_mutex_;
  std::map<std::string, std::shared_ptr<ProgramObject>> known_;
  std::vector<std::shared_ptr<ProgramObject>> pending_;
  uint32_t next_index_ = 0;
  std::vector<std::shared_ptr<ProgramObject>> objects_;
  std::vector<int> engine_index_;  // per published object; -1 until the engine has it

  // Function symbols: handle = position + 1; a deque keeps every record (and
  // its block list) in place as libraries are added.
  std::deque<FunctionRecord> symbols_;
  std::vector<std::pair<uint64_t, uint32_t>> symbols_by_entry_;  // (location address, symbol)

  HandleSlab blocks_;
  HandleSlab items_;

  // Counters.
  DbgKernelCounters counters_{};

  // Target and engine.
  std::unique_ptr<Target> target_;
  std::unique_ptr<CoverageEngine> engine_;
  std::thread pump_;
  std::atomic<bool> pump_run_{false};
  std::atomic<bool> coverage_enabled_{true};
  std::atomic<int32_t> state_{0};
  std::mutex ended_mutex_;
  bool quiet_end_ = false;  // under ended_mutex_: the end comes from Kill
  std::condition_variable ended_cv_;

  // Events.
  mutable std::mutex events_mutex_;
  std::deque<Event> events_;
  std::string current_text_;
  int event_fd_ = -1;
};

// The library's one session.
Session& TheSession();

// Encodes an object's link-time address into a kernel address and back.
inline uint64_t EncodeAddress(uint32_t object, Address link) {
  return (static_cast<uint64_t>(object) << DBG_KERNEL_OBJECT_SHIFT) | (link & DBG_KERNEL_LINK_ADDRESS_MASK);
}

}  // namespace kernel
}  // namespace dbg
