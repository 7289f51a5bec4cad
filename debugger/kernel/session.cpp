/*
 * Holds the single debugging session behind both tables: it reads object models of the program and
 * its own libraries, drives a local or remote target with a coverage engine, and answers symbol,
 * code-item and coverage queries. LoadProgram reads the executable and walks its needed libraries
 * into known_ and pending_; Publish moves pending objects into objects_ and symbols_; StartTarget
 * then creates the target, the engine and a pump thread. The pump turns target events into state_
 * changes and queued events that a host reads through EventFd and NextEvent. objects_mutex_ guards
 * known_, pending_ and next_index_, which the engine's ProvideObject callback also reaches;
 * events_mutex_ guards the queue, and ended_mutex_ with ended_cv_ lets callers wait for a
 * program's end. Symbol handles are 1-based positions in symbols_, while block and item handles
 * come from two HandleSlab pools.
 */
#include "debugger/kernel/session.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string_view>

#include "debugger/model/code_blocks.h"
#include "debugger/target/linux/linux_target.h"
#include "debugger/target/remote/remote_target.h"

// Read only when LoadProgram gets no envp, so the library search then uses this process's own
// LD_LIBRARY_PATH.
extern char** environ;

namespace dbg {
namespace kernel {

namespace {

// Links and relative parts are resolved, so one library reached by two names gives one key in
// known_; if realpath fails, the path is kept as given.
std::string RealPathOf(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// Gives the $ORIGIN of an object, for example "/opt/app/bin/app" gives "/opt/app/bin", "/app"
// gives "/", and "app" gives ".".
std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as a file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Libraries of the system: Debian's carry no line tables, and the user's
// program is not in them.
bool IsSystemObject(const std::string& path) {
  if (path.empty() || path[0] != '/') return true;  // [vdso] and the like
  static const char* const kDirs[] = {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/lib/",
                                      "/usr/lib32/", "/usr/lib64/", "/usr/libx32/", "/usr/libexec/"};
  // Matches by prefix only: "/usr/lib/x86_64-linux-gnu/libc.so.6" matches "/usr/lib/", while
  // "/usr/local/lib/libx.so" matches none of these.
  for (const char* dir : kDirs)
    if (path.compare(0, strlen(dir), dir) == 0) return true;
  return false;
}

// Empty pieces are dropped, so "a::b:" gives {"a", "b"}. The loop runs while start <= size so that
// the piece after the last colon is seen; start then becomes size + 1 and the loop ends.
std::vector<std::string> SplitPath(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) out.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

// Replaces every occurrence of both spellings: "$ORIGIN/../lib" with origin "/opt/app/bin" gives
// "/opt/app/bin/../lib".
std::string ExpandOrigin(const std::string& dir, const std::string& origin) {
  std::string out = dir;
  for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
    std::size_t at;
    while ((at = out.find(token)) != std::string::npos) out.replace(at, strlen(token), origin);
  }
  return out;
}

void WriteError(const std::string& text, std::string& error) { error = text; }

// Whether a position-independent object is a program: it names a program
// interpreter (PT_INTERP). A shared library has none.
bool HasInterpreter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened or read counts as having no interpreter.
  if (fd < 0) return false;
  bool found = false;
  Elf64_Ehdr header;
  if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_phentsize == sizeof(Elf64_Phdr)) {
    for (unsigned i = 0; i < header.e_phnum && !found; ++i) {
      Elf64_Phdr ph;
      // A short read ends the scan, and the answer is whatever was found up to that point.
      if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(header.e_phoff + i * sizeof ph)) != sizeof ph) break;
      found = ph.p_type == PT_INTERP;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

// ---- handle slab ---------------------------------------------------------------

DkHandle HandleSlab::Allocate(uint32_t symbol, uint32_t item) {
  // Released slots are reused last in, first out before the vector grows. Handles are slot + 1, so
  // 0 never names a slot: two allocations give 1 and 2, and releasing 1 then allocating gives 1
  // again.
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    // emplace_back may reallocate slots_, so any Slot pointer from Find is invalid after Allocate.
    slots_.emplace_back();
  }
  slots_[slot] = Slot{symbol, item, true};
  return slot + 1;
}

const HandleSlab::Slot* HandleSlab::Find(DkHandle handle) const {
  // With 3 slots, handles 1 to 3 are in range and 4 is not; a released slot also gives null.
  if (handle == 0 || handle > slots_.size()) return nullptr;
  const Slot& slot = slots_[handle - 1];
  return slot.live ? &slot : nullptr;
}

bool HandleSlab::Release(DkHandle handle) {
  // Releasing a dead or unknown handle returns false and leaves free_ unchanged, so no slot enters
  // free_ twice.
  if (Find(handle) == nullptr) return false;
  slots_[handle - 1].live = false;
  free_.push_back(handle - 1);
  return true;
}

// Handles given out earlier become unknown to Find until new allocations reuse their numbers.
void HandleSlab::Clear() {
  slots_.clear();
  free_.clear();
}

// ---- session -------------------------------------------------------------------

Session::Session() { event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Session::~Session() {
  // Joins the pump thread before the members it reads are destroyed.
  StopTarget();
  if (event_fd_ >= 0) ::close(event_fd_);
}

// A function-local static: built on the first call and destroyed at process exit.
Session& TheSession() {
  static Session session;
  return session;
}

// coverage, stdout, stderr and ignored-signals may be set at any time; every other key is refused
// once a program is loaded.
int32_t Session::SetOption(const std::string& key, const std::string& value, std::string& error) {
  if (key == "coverage") {
    if (value != "on" && value != "off") {
      WriteError("coverage: expected \"on\" or \"off\", not \"" + value + "\"", error);
      return kDbgControlBadArgument;
    }
    // Before a load only the flag is kept; StartTarget hands it to the new engine.
    if (!loaded_) coverage_enabled_ = value == "on";
    else if (EnableCoverage(value == "on") != 0) {
      WriteError("coverage could not be switched", error);
      return kDbgControlTargetFailed;
    }
    return kDbgControlOk;
  }
  if (key == "stdout" || key == "stderr") {
    (key == "stdout" ? stdout_path_ : stderr_path_) = value;
    return kDbgControlOk;
  }
  if (key == "ignored-signals") {
    std::vector<int> signals;
    // "10,12" yields 10 then 12, and an empty value yields an empty list. "10," is refused: after
    // 10, the piece past the comma is empty.
    for (size_t start = 0, end = 0; !value.empty() && end < value.size(); start = end + 1) {
      end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      const std::string item = value.substr(start, end - start);
      char* rest = nullptr;
      const long number = item.empty() ? 0 : std::strtol(item.c_str(), &rest, 10);
      // Refuses 0, negative numbers, numbers from NSIG up, SIGKILL, SIGSTOP, and text with
      // trailing characters such as "9x".
      if (item.empty() || *rest != '\0' || number <= 0 || number >= NSIG || number == SIGKILL || number == SIGSTOP) {
        WriteError("ignored-signals: \"" + item + "\" is not a signal number that can be ignored", error);
        return kDbgControlBadArgument;
      }
      signals.push_back(static_cast<int>(number));
    }
    // The list is replaced only after every item has passed, so a bad item keeps the previous
    // list.
    ignored_signals_ = std::move(signals);
    return kDbgControlOk;
  }
  if (loaded_) {
    WriteError("option '" + key + "' must be set before the program is loaded", error);
    return kDbgControlBadState;
  }
  if (key == "include") {
    model_options_.include_patterns.push_back(value);
  } else if (key == "exclude") {
    model_options_.exclude_patterns.push_back(value);
  } else if (key == "breakpoints") {
    if (value != "leaders" && value != "statements") {
      WriteError("breakpoints: expected \"leaders\" or \"statements\", not \"" + value + "\"", error);
      return kDbgControlBadArgument;
    }
    leaders_ = value == "leaders";
  } else if (key == "driver") {
    if (value != "linux" && value != "remote") {
      WriteError("driver: expected \"linux\" or \"remote\", not \"" + value + "\"", error);
      return kDbgControlBadArgument;
    }
    driver_ = value;
  } else if (key == "remote") {
    remote_address_ = value;
  } else if (key == "remote-breakpoints") {
    RemoteBreakpoints method;
    // Parsed here only to validate the value; the text is kept and parsed again in StartTarget.
    if (!ParseRemoteBreakpoints(value, method)) {
      WriteError("remote-breakpoints: expected \"auto\", \"write\" or \"z0\", not \"" + value + "\"", error);
      return kDbgControlBadArgument;
    }
    remote_breakpoints_ = value;
  } else if (key == "system-headers") {
    if (value != "exclude" && value != "include") {
      WriteError("system-headers: expected \"exclude\" or \"include\", not \"" + value + "\"", error);
      return kDbgControlBadArgument;
    }
    model_options_.exclude_system_headers = value == "exclude";
  } else {
    WriteError("unknown option '" + key + "'", error);
    return kDbgControlBadArgument;
  }
  return kDbgControlOk;
}

// Returns null, with status and error set, when the model cannot be loaded. by_canonical pairs
// each step's canonical address with its step index, sorted for the binary search in Executed.
// With leaders_, code blocks are computed; if that fails, a warning is logged and blocks stays
// empty.
std::shared_ptr<ProgramObject> Session::ReadObject(const std::string& path, ModelStatus& status,
                                                   std::string& error) {
  auto object = std::make_shared<ProgramObject>();
  object->path = path;
  status = LoadObjectModel(path, model_options_, object->model, error);
  if (status != ModelStatus::kOk) return nullptr;
  const ObjectModel& m = object->model;
  object->by_canonical.reserve(m.steps().size());
  for (uint32_t i = 0; i < m.steps().size(); ++i) {
    object->by_canonical.emplace_back(m.steps()[i].canonical, i);
    object->step_addresses += m.steps()[i].address_count;
  }
  std::sort(object->by_canonical.begin(), object->by_canonical.end());
  if (leaders_) {
    std::vector<CodeBlock> blocks;
    CodeBlockStats stats;
    std::string why;
    if (ComputeCodeBlocks(m, blocks, stats, why)) {
      object->blocks.reserve(blocks.size());
      for (const CodeBlock& b : blocks) object->blocks.push_back({b.start, b.end, b.implied, b.next});
      // Functions left outside the blocks: 100 functions with 97 in blocks logs 3.
      const std::size_t kept = stats.functions - stats.functions_in_blocks;
      if (kept > 0)
        Log(kDbgLogInfo, path + ": " + std::to_string(kept) + " of " + std::to_string(stats.functions) +
                             " functions keep a breakpoint at every statement (" +
                             std::to_string(stats.fallback_indirect_jump) + " indirect jumps, " +
                             std::to_string(stats.fallback_landing_pads) + " exception landing pads, " +
                             std::to_string(stats.fallback_undecodable + stats.fallback_overlap) + " other)");
    } else {
      Log(kDbgLogWarning, path + ": a breakpoint at every statement: " + why);
    }
  }
  return object;
}

void Session::AddKnownObject(const std::string& path, std::shared_ptr<ProgramObject> object) {
  // objects_mutex_ held by the caller.
  if (object) {
    // Only readable objects get an index, counted from 0 in the order they are added, and wait in
    // pending_ for Publish. A null object is still recorded in known_ so that its path is not read
    // again.
    object->index = next_index_++;
    pending_.push_back(object);
  }
  known_[path] = std::move(object);
}

// Each needed name is looked up once (seen_names), from the first object that needs it. Names
// containing a slash are used as paths. Other names try the object's RPATH (only when it has no
// RUNPATH), then LD_LIBRARY_PATH, then RUNPATH, then the standard directories, and the first
// regular file wins.
void Session::FindOwnLibraries(const ProgramObject& executable, const std::vector<std::string>& environment) {
  std::vector<std::string> library_path;
  for (const std::string& e : environment)
    if (e.compare(0, 16, "LD_LIBRARY_PATH=") == 0) library_path = SplitPath(e.substr(16));
  static const char* const kStandard[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                          "/usr/lib64", "/lib", "/usr/lib"};

  // Breadth first over the needed names of every object found, as the
  // dynamic loader does (each object's own RPATH/RUNPATH and $ORIGIN).
  struct Pending {
    std::string path;
    std::vector<std::string> needed, rpath, runpath;
  };
  std::deque<Pending> queue;
  queue.push_back({executable.path, executable.model.needed(), executable.model.rpath(),
                   executable.model.runpath()});
  std::set<std::string> seen_names;
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    const std::string origin = DirName(current.path);
    for (const std::string& name : current.needed) {
      if (!seen_names.insert(name).second) continue;
      std::string found;
      if (name.find('/') != std::string::npos) {
        if (IsRegularFile(name)) found = name;
      } else {
        std::vector<std::string> dirs;
        if (current.runpath.empty())
          for (const std::string& d : current.rpath) dirs.push_back(ExpandOrigin(d, origin));
        for (const std::string& d : library_path) dirs.push_back(d);
        for (const std::string& d : current.runpath) dirs.push_back(ExpandOrigin(d, origin));
        for (const char* d : kStandard) dirs.push_back(d);
        for (const std::string& d : dirs) {
          std::string candidate = d + "/" + name;
          if (IsRegularFile(candidate)) {
            found = candidate;
            break;
          }
        }
      }
      if (found.empty()) {
        Log(kDbgLogWarning, "library " + name + " not found; it is covered if the program loads it");
        continue;
      }
      found = RealPathOf(found);
      // System libraries are neither read nor recorded here.
      if (IsSystemObject(found)) continue;
      {
        // The lock is held only for the lookup and is taken again to add the object, so it is not
        // held while ReadObject reads a model.
        std::lock_guard<std::mutex> lock(objects_mutex_);
        if (known_.count(found)) continue;
      }
      ModelStatus status;
      std::string error;
      std::shared_ptr<ProgramObject> object = ReadObject(found, status, error);
      // An unreadable library is still recorded, as null, so it is not tried again, and its own
      // needed names are not followed.
      if (!object) {
        Log(kDbgLogWarning, "library " + found + " skipped: " + error);
      } else {
        queue.push_back({found, object->model.needed(), object->model.rpath(), object->model.runpath()});
      }
      std::lock_guard<std::mutex> lock(objects_mutex_);
      AddKnownObject(found, object);
    }
  }
}

// Called by the coverage engine for each object it meets. It returns false for system and
// unreadable objects; otherwise it fills out with every step address, the not_instruction_start
// count and the code blocks. A new library is read with objects_mutex_ held.
bool Session::ProvideObject(const std::string& path, ObjectAddresses& out) {
  std::shared_ptr<ProgramObject> object;
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    auto it = known_.find(path);
    if (it != known_.end()) {
      object = it->second;
    } else if (IsSystemObject(path)) {
      // Stored as null so that later calls for the same path stop at the known_ lookup.
      known_[path] = nullptr;
    } else {
      // A library the program opened itself (dlopen), or one the search at
      // load time did not find: it joins the program now, before its first
      // instruction runs.
      ModelStatus status;
      std::string error;
      object = ReadObject(path, status, error);
      if (object) {
        Log(kDbgLogInfo, "library " + path + " loaded: " + std::to_string(object->model.functions().size()) +
                             " functions, " + std::to_string(object->model.steps().size()) + " steps");
      } else {
        Log(kDbgLogWarning, "library " + path + " skipped: " + error);
      }
      AddKnownObject(path, object);
    }
  }
  if (!object) return false;
  for (const Step& step : object->model.steps())
    for (Address a : object->model.AddressesOf(step)) out.addresses.push_back(a);
  out.not_instruction_start = object->model.stats().not_instruction_start;
  out.blocks = object->blocks;
  return true;
}

// Takes pending objects under the lock, then appends to objects_, engine_index_ and symbols_
// without it. Handles follow positions: with 10 symbols already published, the next object's
// function 0 gets handle 11.
void Session::Publish() {
  std::vector<std::shared_ptr<ProgramObject>> fresh;
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    fresh.swap(pending_);
  }
  for (auto& object : fresh) {
    const uint32_t index = static_cast<uint32_t>(objects_.size());
    objects_.push_back(object);
    // -1 means the engine has not yet been asked for this object's index; EngineIndex fills it in
    // on first use.
    engine_index_.push_back(-1);
    const auto& functions = object->model.functions();
    for (uint32_t i = 0; i < functions.size(); ++i) {
      FunctionRecord record;
      record.object = index;
      record.function = i;
      symbols_.push_back(record);
      const uint32_t symbol = static_cast<uint32_t>(symbols_.size());
      symbols_.back().list.symbol = symbol;
      symbols_by_entry_.emplace_back(EncodeAddress(index, functions[i].entry), symbol);
    }
  }
  // Sorted by encoded entry address, then by handle, for the lower_bound in SymbolAt.
  if (!fresh.empty()) std::sort(symbols_by_entry_.begin(), symbols_by_entry_.end());
}

// ---- target --------------------------------------------------------------------

namespace {

// Writes text to the file `path` (created or truncated) or, without one,
// to a duplicate of `fd`; the descriptor closes with the last copy of the
// writer.
std::function<void(std::string_view)> StreamWriter(const std::string& path, int fd) {
  // The stream is duplicated so that the writer's close never closes the process's own descriptor;
  // if dup or open fails, own is -1 and every write is skipped.
  const int own = path.empty() ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto out = std::shared_ptr<int>(new int(own), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  return [out](std::string_view text) {
    // Retries after EINTR and continues after partial writes; any other error, or a zero-byte
    // write, drops the rest of the text.
    for (std::size_t done = 0; *out >= 0 && done < text.size();) {
      const ssize_t n = ::write(*out, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };
}

}  // namespace

void Session::StartTarget() {
  if (driver_ == "remote") {
    RemoteTargetOptions options;
    options.address = remote_address_;
    (void)ParseRemoteBreakpoints(remote_breakpoints_, options.breakpoints);
    // The program's console output, as the server forwards it, goes where
    // a local program's standard output would, and its standard error (where
    // the server tells it apart) where a local program's would.
    options.output = StreamWriter(stdout_path_, STDOUT_FILENO);
    options.error_output = StreamWriter(stderr_path_, STDERR_FILENO);
    options.log = [this](const std::string& text) { Log(kDbgLogError, text); };
    target_ = CreateRemoteTarget(options);
  } else {
    target_ = CreateLinuxTarget();
  }
  // The engine gets objects through ProvideObject. The pump starts last, so it sees both the
  // target and the engine in place.
  engine_ = std::make_unique<CoverageEngine>(
      *target_, [this](const std::string& path, ObjectAddresses& out) { return ProvideObject(path, out); },
      coverage_enabled_.load());
  pump_run_ = true;
  pump_ = std::thread([this] { Pump(); });
}

void Session::StopTarget() {
  // Kills first, then clears pump_run_ and wakes the waiter so WaitEvent returns and the loop sees
  // the flag. The join must come before the engine and target are reset, because Pump uses both.
  if (target_) target_->Kill();
  pump_run_ = false;
  // The pump may be waiting for an event that will never come now.
  if (target_) target_->WakeWaiter();
  if (pump_.joinable()) pump_.join();
  engine_.reset();
  target_.reset();
}

void Session::Pump() {
  while (pump_run_.load()) {
    TargetEvent event;
    // The 50 ms timeout bounds how long the loop takes to notice that pump_run_ was cleared.
    if (!target_->WaitEvent(event, std::chrono::milliseconds(50))) continue;
    switch (event.kind) {
      case TargetEventKind::kStopped:
        // The state changes before the event is seen.
        state_ = 1;
        QueueEvent(kDbgEventStopped, 0);
        break;
      case TargetEventKind::kExited: {
        bool quiet;
        {
          // Setting the state and reading quiet_end_ under the same mutex that Kill uses means an
          // end caused by Kill is always seen as quiet.
          std::lock_guard<std::mutex> lock(ended_mutex_);
          state_ = 3;
          quiet = quiet_end_;
        }
        if (!quiet && engine_) {
          // What recording cost this run, told before the end itself so a
          // front end has it when it hears of the end.
          const CoverageCounts counts = engine_->Counts();
          Log(kDbgLogInfo, "coverage: " + std::to_string(counts.addresses) + " addresses, " +
                               std::to_string(counts.armed) + " armed, " + std::to_string(counts.hit) + " hit, " +
                               std::to_string(counts.sites) + " breakpoint places, " +
                               std::to_string(counts.breakpoint_hits) + " breakpoint hits");
        }
        if (quiet)
          ;  // ended by Kill: the host asked for it and hears nothing
        else if (event.exit.kind == ExitStatus::Kind::kSignaled)
          QueueEvent(kDbgEventSignaled, event.exit.signal);
        else
          QueueEvent(kDbgEventExited, event.exit.code);
        // Wakes Reset or Kill if either is waiting for state 3.
        ended_cv_.notify_all();
        break;
      }
      case TargetEventKind::kObjectLoaded:
      case TargetEventKind::kObjectUnloaded:
        break;
    }
  }
}

// launch_ keeps the path, arguments and environment from LoadProgram; output paths and ignored
// signals are taken at each launch, so changes between runs apply at the next Reset.
bool Session::Launch(std::string& error) {
  LaunchOptions options = launch_;
  options.stdout_path = stdout_path_;
  options.stderr_path = stderr_path_;
  options.ignored_signals = ignored_signals_;
  state_ = 0;
  if (driver_ == "remote" && remote_address_.empty()) {
    WriteError("driver remote: the option remote=HOST:PORT names the server", error);
    return false;
  }
  if (!target_->Launch(options, error)) return false;
  state_ = 1;
  // A successful launch leaves the program stopped before its first instruction, so Stopped is
  // reported at once.
  QueueEvent(kDbgEventStopped, 0);
  return true;
}

// Steps in order: check the path, end the previous target, forget its models, read the executable,
// check that it is a program, find its libraries, publish, start the target and launch. A failure
// before StartTarget leaves no program loaded, and a failed launch stops the new target again.
int32_t Session::LoadProgram(const char* path, const char* const* argv, const char* const* envp, const char* cwd,
                             std::string& error) {
  if (path == nullptr || *path == '\0') {
    WriteError("no program given", error);
    return kDbgControlBadArgument;
  }
  struct stat st;
  if (::stat(path, &st) != 0) {
    WriteError(std::string("cannot run '") + path + "': " + strerror(errno), error);
    return kDbgControlLoadFailed;
  }
  // A remote server runs the program: here its file is only read.
  if (!S_ISREG(st.st_mode) || (driver_ != "remote" && ::access(path, X_OK) != 0)) {
    WriteError(std::string("cannot run '") + path + "': not an executable file", error);
    return kDbgControlLoadFailed;
  }
  const std::string real = RealPathOf(path);
  // A new program: the previous one ends and its models go before the new
  // ones are read, so that the two are never in memory at once.
  StopTarget();
  ForgetProgram();
  loaded_ = false;
  state_ = 0;
  ModelStatus status;
  std::string model_error;
  std::shared_ptr<ProgramObject> executable = ReadObject(real, status, model_error);
  if (!executable) {
    WriteError(std::string("cannot debug '") + path + "': " + model_error, error);
    return kDbgControlLoadFailed;
  }
  // A non-executable ELF type, such as a position-independent program, passes only when it names
  // an interpreter.
  if (executable->model.type() != ElfType::kExecutable && !HasInterpreter(real)) {
    WriteError(std::string("cannot run '") + path + "': a library, not a program", error);
    return kDbgControlLoadFailed;
  }

  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    AddKnownObject(real, executable);
  }

  launch_ = LaunchOptions();
  launch_.path = path;
  // argv[0] is skipped, and launch_.path stands in its place: {"app", "-v", null} gives args
  // {"-v"}.
  if (argv != nullptr && argv[0] != nullptr)
    for (const char* const* a = argv + 1; *a != nullptr; ++a) launch_.args.push_back(*a);
  launch_.working_directory = cwd ? cwd : "";
  std::vector<std::string> environment;
  // With envp the program gets exactly that environment; without it, the program inherits, and the
  // library search reads environ.
  if (envp != nullptr) {
    for (const char* const* e = envp; *e != nullptr; ++e) environment.push_back(*e);
    launch_.replace_environment = true;
    launch_.environment = environment;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.push_back(*e);
  }
  FindOwnLibraries(*executable, environment);
  Publish();
  loaded_ = true;
  Log(kDbgLogInfo, "program " + real + ": " + std::to_string(symbols_.size()) + " functions in " +
                       std::to_string(objects_.size()) + " object(s)");

  StartTarget();
  if (!Launch(error)) {
    StopTarget();
    loaded_ = false;
    state_ = 0;
    return kDbgControlTargetFailed;
  }
  return kDbgControlOk;
}

int32_t Session::Go(std::string& error) {
  if (!target_ || state_ == 0 || state_ == 3) {
    WriteError(state_ == 3 ? "the program has ended" : "no program is loaded", error);
    return kDbgControlBadState;
  }
  // Go while already running succeeds and does nothing.
  if (state_ == 2) return kDbgControlOk;
  // Running is told before the program is let go: a program that ends at
  // once must never be reported running after its end.
  state_ = 2;
  QueueEvent(kDbgEventRunning, 0);
  if (!target_->Resume(error)) {
    // Goes back to stopped only if the state is still 2, because the pump may already have set 1
    // or 3 meanwhile.
    int32_t running = 2;
    if (state_.compare_exchange_strong(running, 1)) QueueEvent(kDbgEventStopped, 0);
    return kDbgControlTargetFailed;
  }
  return kDbgControlOk;
}

int32_t Session::Stop(std::string& error) {
  if (!target_ || state_ == 0 || state_ == 3) {
    WriteError(state_ == 3 ? "the program has ended" : "no program is loaded", error);
    return kDbgControlBadState;
  }
  // Stopping a stopped program succeeds. The stop itself is reported by the pump when the target's
  // stopped event arrives.
  if (state_ != 2) return kDbgControlOk;
  if (!target_->Interrupt(error)) return kDbgControlTargetFailed;
  return kDbgControlOk;
}

int32_t Session::Reset(std::string& error) {
  if (!target_ || !loaded_) {
    WriteError("no program is loaded", error);
    return kDbgControlBadState;
  }
  // Waits at most 2 s for the pump to record the old end, then launches whether or not it came.
  if (state_ != 3) {
    target_->Kill();
    // The old process's end is reported before the new start.
    std::unique_lock<std::mutex> lock(ended_mutex_);
    ended_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return state_.load() == 3; });
  }
  if (!Launch(error)) return kDbgControlTargetFailed;
  return kDbgControlOk;
}

void Session::Kill() {
  if (!target_ || state_ == 0 || state_ == 3) return;
  // quiet_end_ is set before the kill so that the pump, reading it with the exit, queues nothing.
  // The lock is dropped during Kill because the pump takes ended_mutex_ to record the end.
  std::unique_lock<std::mutex> lock(ended_mutex_);
  quiet_end_ = true;
  lock.unlock();
  target_->Kill();
  // The end is taken by the pump (and not reported) before Kill returns, so
  // it cannot reach a later session.
  lock.lock();
  ended_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return state_.load() == 3; });
  quiet_end_ = false;
}

// After this, every earlier symbol, block and item handle is unknown; only known_, pending_ and
// next_index_ need objects_mutex_.
void Session::ForgetProgram() {
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    known_.clear();
    pending_.clear();
    next_index_ = 0;
  }
  objects_.clear();
  objects_.shrink_to_fit();
  engine_index_.clear();
  symbols_.clear();
  symbols_.shrink_to_fit();
  symbols_by_entry_.clear();
  symbols_by_entry_.shrink_to_fit();
  blocks_.Clear();
  items_.Clear();
  // The models' arrays and libdw's tables were freed in pieces; give what
  // glibc keeps of them back to the system, so that the next program's
  // peak does not stack on this one's fragments.
  ::malloc_trim(0);
}

void Session::Shutdown() {
  // Kill ends the program quietly before StopTarget; the options that follow are those a fresh
  // Session starts with.
  Kill();
  StopTarget();
  ForgetProgram();
  loaded_ = false;
  state_ = 0;
  // The next session starts from the default options.
  model_options_ = ModelOptions();
  leaders_ = kLeadersByDefault;
  stdout_path_.clear();
  stderr_path_.clear();
  ignored_signals_.clear();
  driver_ = "linux";
  remote_address_.clear();
  remote_breakpoints_ = "auto";
  coverage_enabled_ = true;
  std::lock_guard<std::mutex> lock(events_mutex_);
  events_.clear();
  if (event_fd_ >= 0) {
    uint64_t count;
    // An eventfd without EFD_SEMAPHORE returns its whole count on read and resets it to zero, so
    // the descriptor is no longer readable.
    ssize_t n = ::read(event_fd_, &count, sizeof count);
    (void)n;
  }
}

// ---- events --------------------------------------------------------------------

void Session::QueueEvent(int32_t kind, int32_t value, std::string text) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  events_.push_back(Event{kind, value, std::move(text)});
  // Each event adds 1 to the eventfd counter, which keeps the descriptor readable until NextEvent
  // drains it.
  if (event_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(event_fd_, &one, sizeof one);
    (void)n;
  }
}

int Session::EventFd() { return event_fd_; }

bool Session::NextEvent(DbgKernelEvent& event) {
  event = DbgKernelEvent{kDbgEventNone, 0, nullptr};
  std::lock_guard<std::mutex> lock(events_mutex_);
  if (events_.empty()) return false;
  Event next = std::move(events_.front());
  events_.pop_front();
  // The counter is reset only when the last event is taken, so the descriptor stays readable
  // exactly while events remain.
  if (events_.empty() && event_fd_ >= 0) {
    uint64_t count;
    ssize_t n = ::read(event_fd_, &count, sizeof count);
    (void)n;
  }
  current_text_ = std::move(next.text);
  event.kind = next.kind;
  event.value = next.value;
  // Only log events carry text, and the pointer stays valid until the next NextEvent or
  // QueueEvent... replaced on the next call, since it points into current_text_.
  event.text = next.kind == kDbgEventLog ? current_text_.c_str() : nullptr;
  return true;
}

DbgKernelCounters Session::Counters() const { return counters_; }

// ---- symbols -------------------------------------------------------------------

uint32_t Session::ListFunctions(DkHandle** out) {
  // Publish first, so libraries added by the engine since the last call get handles; handles 1..n
  // cover every symbol.
  Publish();
  if (out == nullptr || symbols_.empty()) return 0;
  auto* array = static_cast<DkHandle*>(std::malloc(symbols_.size() * sizeof(DkHandle)));
  if (array == nullptr) return 0;
  for (uint32_t i = 0; i < symbols_.size(); ++i) array[i] = i + 1;
  *out = array;
  ++counters_.arrays_out;
  return static_cast<uint32_t>(symbols_.size());
}

// An exact, case-sensitive match by a linear scan; results come in symbol order. The const_cast
// only bumps a counter.
uint32_t Session::FindFunctions(const char* name, DkHandle** out) const {
  if (name == nullptr || out == nullptr) return 0;
  std::vector<DkHandle> found;
  for (uint32_t i = 0; i < symbols_.size(); ++i)
    if (FunctionOf(symbols_[i]).name == name) found.push_back(i + 1);
  if (found.empty()) return 0;
  auto* array = static_cast<DkHandle*>(std::malloc(found.size() * sizeof(DkHandle)));
  if (array == nullptr) return 0;
  std::copy(found.begin(), found.end(), array);
  *out = array;
  ++const_cast<Session*>(this)->counters_.arrays_out;
  return static_cast<uint32_t>(found.size());
}

void Session::FreeHandleArray(DkHandle* array) {
  if (array == nullptr) return;
  std::free(array);
  ++counters_.arrays_freed;
}

const FunctionRecord* Session::Symbol(DkHandle symbol) const {
  // Handle n names symbols_[n - 1]. The returned pointer stays valid only until Publish grows
  // symbols_ or ForgetProgram clears it.
  if (symbol == 0 || symbol > symbols_.size()) return nullptr;
  return &symbols_[symbol - 1];
}

// Tries an exact entry address first. Otherwise it finds the function containing the link address
// in the object the address names, and looks up that function's entry exactly; the recursive call
// uses entry_only, so it goes at most one level deep.
DkHandle Session::SymbolAt(uint64_t address, bool entry_only) const {
  auto it = std::lower_bound(symbols_by_entry_.begin(), symbols_by_entry_.end(),
                             std::make_pair(address, uint32_t{0}));
  if (it != symbols_by_entry_.end() && it->first == address) return it->second;
  if (entry_only) return 0;
  const uint32_t object = DbgKernelObjectIndex(address);
  if (object >= objects_.size()) return 0;
  const Function* f = objects_[object]->model.FunctionContaining(DbgKernelLinkAddress(address));
  if (f == nullptr) return 0;
  return SymbolAt(EncodeAddress(object, f->entry), true);
}

char* Session::NewText(const std::string& text) {
  // Each copy is counted in texts_out and must come back through FreeText.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  ++counters_.texts_out;
  return copy;
}

void Session::FreeText(char* text) {
  if (text == nullptr) return;
  std::free(text);
  ++counters_.texts_freed;
}

// ---- code blocks and items -----------------------------------------------------
//
// One block per function. Its items: item 0 is the function's own position
// (kind 3, at the entry, the declaration's file/line/column); items 1..n are
// the steps in (file, line, column) order (kind 1, at the step's canonical
// address). DWARF gives no end positions: end = start.

DkResult Session::CodeBlocksAt(const DkLocationRecord* location, uint32_t* count, DkCodeBlockList** list) {
  if (location == nullptr || count == nullptr || list == nullptr) return 1;
  *count = 0;
  // Gives 1 for a null argument, another zone, or an address in no function. list points into
  // symbols_ and is valid until symbols_ changes.
  DkHandle symbol = location->zone == DBG_KERNEL_CODE_ZONE ? SymbolAt(location->address, false) : 0;
  if (symbol == 0) return 1;
  *list = &symbols_[symbol - 1].list;
  *count = 1;
  return 0;
}

void Session::CodeBlockHandles(DkCodeBlockList* list, DkHandle* blocks) {
  if (list == nullptr || blocks == nullptr || Symbol(list->symbol) == nullptr) return;
  // Each call allocates a new block handle for the symbol, even for a list seen before.
  blocks[0] = blocks_.Allocate(list->symbol, 0);
  ++counters_.blocks_out;
}

void Session::FirstCodeItem(DkHandle block, DkHandle* item) {
  if (item == nullptr) return;
  *item = 0;
  const HandleSlab::Slot* slot = blocks_.Find(block);
  if (slot == nullptr) return;
  *item = items_.Allocate(slot->symbol, 0);
  ++counters_.items_out;
}

DkHandle Session::NextCodeItem(DkHandle item) {
  const HandleSlab::Slot* slot = items_.Find(item);
  if (slot == nullptr) return 0;
  const FunctionRecord* f = Symbol(slot->symbol);
  // With 3 steps, items 0 to 3 exist, and the next item after 3 is 0. Each call allocates a new
  // handle, and the previous handle stays live until it is released.
  if (f == nullptr || slot->item >= FunctionOf(*f).step_count) return 0;
  const uint32_t symbol = slot->symbol, next = slot->item + 1;
  ++counters_.items_out;
  return items_.Allocate(symbol, next);  // may move the slots: nothing read from `slot` after this
}

void Session::CodeItemInfo(DkHandle item, DkCodeItemInfo* info) {
  if (info == nullptr) return;
  const HandleSlab::Slot* slot = items_.Find(item);
  const FunctionRecord* f = slot ? Symbol(slot->symbol) : nullptr;
  if (f == nullptr) {
    *info = DkCodeItemInfo{};
    return;
  }
  const ProgramObject& object = ObjectOf(*f);
  const Function& function = FunctionOf(*f);
  FileId file;
  uint32_t line, column;
  Address address;
  int32_t kind;
  if (slot->item == 0) {
    kind = 3;
    file = function.decl_file;
    line = function.decl_line;
    column = function.decl_column;
    address = function.entry;
  } else {
    // Item k, for k of 1 or more, is step k - 1 of the function.
    const Step& step = object.model.StepsOf(function)[slot->item - 1];
    kind = 1;
    file = step.file;
    line = step.line;
    column = step.column;
    address = step.canonical;
  }
  DkCodeItemInfo out{};
  out.kind = kind;
  out.location.zone = DBG_KERNEL_CODE_ZONE;
  out.location.address = EncodeAddress(f->object, address);
  out.start_line = out.end_line = line;
  out.start_column = out.end_column = column;
  // Without a file both names stay null; otherwise each is a separate copy to be freed.
  if (file != kNoFile) {
    const std::string& name = object.model.FileName(file);
    out.start_file = NewText(name);
    out.end_file = NewText(name);
  }
  *info = out;
}

void Session::ReleaseCodeItem(DkHandle item) {
  if (item == 0) return;  // "no item": nothing was handed out
  // Releasing an item twice, or releasing an unknown item, counts in bad_releases and changes
  // nothing else.
  if (items_.Release(item))
    ++counters_.items_released;
  else
    ++counters_.bad_releases;
}

void Session::ReleaseCodeBlock(DkHandle block) {
  if (block == 0) return;
  if (blocks_.Release(block))
    ++counters_.blocks_released;
  else
    ++counters_.bad_releases;
}

// ---- coverage ------------------------------------------------------------------

DkResult Session::EnableCoverage(bool on) {
  // Without an engine only the flag is kept, and the next StartTarget passes it on.
  coverage_enabled_ = on;
  if (engine_) {
    if (on)
      engine_->Enable();
    else
      engine_->Disable();
  }
  return 0;
}

DkResult Session::ResetCoverage() {
  if (engine_) engine_->Reset();
  return 0;
}

uint32_t Session::EngineIndex(uint32_t object) {
  // The engine's index for the object is asked once and cached. Without an engine it stays -1 and
  // is returned as all ones, which Executed casts back to -1.
  if (engine_index_[object] < 0 && engine_) engine_index_[object] = engine_->ObjectIndex(objects_[object]->path);
  return static_cast<uint32_t>(engine_index_[object]);
}

bool Session::Executed(const DkLocationRecord& location) {
  if (!engine_ || location.zone != DBG_KERNEL_CODE_ZONE) return false;
  const uint32_t object = DbgKernelObjectIndex(location.address);
  if (object >= objects_.size()) return false;
  const int engine_object = static_cast<int>(EngineIndex(object));
  if (engine_object < 0) return false;
  const ProgramObject& o = *objects_[object];
  const Address link = DbgKernelLinkAddress(location.address);
  // Every step whose canonical address this is: executed when any of its
  // addresses was hit. Where two steps had to share a canonical address the
  // answer covers both.
  auto it = std::lower_bound(o.by_canonical.begin(), o.by_canonical.end(), std::make_pair(link, uint32_t{0}));
  bool any_step = false;
  for (; it != o.by_canonical.end() && it->first == link; ++it) {
    any_step = true;
    const Step& step = o.model.steps()[it->second];
    for (Address a : o.model.AddressesOf(step))
      if (engine_->IsHit(engine_object, a)) return true;
  }
  // When no step has this canonical address, the address itself is checked.
  return !any_step && engine_->IsHit(engine_object, link);
}

}  // namespace kernel
}  // namespace dbg
