#include "debugger/target/remote/remote_target.h"

#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "debugger/target/event_queue.h"
#include "debugger/target/linux/elf_image.h"
#include "debugger/target/remote/remote_arch.h"
#include "debugger/target/remote/rsp_client.h"
#include "debugger/target/remote/rsp_codec.h"

namespace dbg {
namespace {

using rsp::StopReply;

// Protocol signal numbers the target itself looks at.
constexpr int kRemoteSigint = 2;
constexpr int kRemoteSigill = 4;
constexpr int kRemoteSigtrap = 5;
constexpr int kRemoteSigfpe = 8;
constexpr int kRemoteSigbus = 10;
constexpr int kRemoteSigsegv = 11;

// The x86 ret under the loader's internal breakpoint.
constexpr std::uint8_t kRet = 0xc3;
// Addresses closer than this are read and written as one span.
constexpr std::uint64_t kSpanGap = 256;
// How long the target's thread waits for a stop before it looks for work.
constexpr std::chrono::milliseconds kPollStop{20};

std::string Hex(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIx64, value);
  return buffer;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// "p<pid>.<tid>" or "<tid>" (hex; -1 and 0 are "any") to the thread's
// number and its process's; 1 when nothing usable is named.
void ParseThread(const std::string& text, std::uint64_t& pid, ThreadId& tid) {
  pid = 0;
  tid = 1;
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'p') {
    std::size_t dot = rest.find('.');
    std::uint64_t value = 0;
    if (rsp::ParseHex(rest.substr(1, dot == std::string_view::npos ? std::string_view::npos : dot - 1), value))
      pid = value;
    if (dot == std::string_view::npos) return;
    rest = rest.substr(dot + 1);
  }
  std::uint64_t value = 0;
  if (rsp::ParseHex(rest, value) && value != 0 && value <= INT32_MAX) tid = static_cast<ThreadId>(value);
}

// A value in the target's byte order (little endian) from bytes.
std::uint64_t LittleValue(const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// One breakpoint place of ours, by runtime address.
struct Slot {
  std::string original;  // the bytes under the breakpoint instruction
  bool armed = false;
  bool z0 = false;        // armed with the server's Z0 (else written by us)
  bool own_trap = false;  // the program's own breakpoint instruction: never armed
  ObjectId object = 0;
  std::uint64_t link = 0;
};

struct Command {
  std::function<void()> work;
  bool done = false;
};

class RemoteTarget final : public Target {
 public:
  explicit RemoteTarget(const RemoteTargetOptions& options) : options_(options) {
    thread_ = std::thread([this] { Main(); });
  }

  ~RemoteTarget() override {
    Kill();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void SetListener(TargetListener* listener) override {
    Run([&] { listener_ = listener; });
  }

  bool Launch(const LaunchOptions& options, std::string& error) override {
    bool ok = false;
    Run([&] { ok = LaunchHere(options, error); });
    return ok;
  }

  bool Attach(int pid, std::string& error) override {
    (void)pid;
    error = "the remote target cannot attach to a process: the server holds the program";
    return false;
  }

  bool Resume(std::string& error) override {
    bool ok = false;
    Run([&] {
      if (!Connected(error)) return;
      user_stopped_ = false;
      ok = running_ || ResumeHere(error);
    });
    return ok;
  }

  bool Interrupt(std::string& error) override {
    bool ok = false;
    Run([&] {
      if (!Connected(error)) return;
      if (running_ && !Hold()) {
        error = "the program did not stop";
        return;
      }
      if (!alive_.load()) {
        error = "the program has ended";
        return;
      }
      user_stopped_ = true;
      TargetEvent event;
      event.kind = TargetEventKind::kStopped;
      Post(event);
      ok = true;
    });
    return ok;
  }

  bool WaitEvent(TargetEvent& event, std::chrono::milliseconds timeout) override {
    return events_.Wait(event, timeout);
  }

  void WakeWaiter() override { events_.Wake(); }

  bool ReadMemory(std::uint64_t address, void* out, std::size_t size) override {
    bool ok = false;
    Run([&] {
      std::string error;
      if (!Connected(error)) return;
      const bool held = Hold();
      ok = alive_.load() && client_->ReadMemory(address, out, size, error);
      if (ok) {
        auto* bytes = static_cast<std::uint8_t*>(out);
        for (const auto& [at, slot] : slots_) {
          if (!slot.armed || slot.z0) continue;
          for (std::size_t i = 0; i < slot.original.size(); ++i) {
            if (at + i >= address && at + i < address + size)
              bytes[at + i - address] = static_cast<std::uint8_t>(slot.original[i]);
          }
        }
        if (loader_break_ >= address && loader_break_ < address + size && loader_break_ != 0)
          bytes[loader_break_ - address] = kRet;
      }
      Release(held);
    });
    return ok;
  }

  bool WriteCode(std::uint64_t address, const void* data, std::size_t size) override {
    bool ok = false;
    Run([&] {
      std::string error;
      if (!Connected(error)) return;
      const bool held = Hold();
      std::string bytes(static_cast<const char*>(data), size);
      // Armed places keep their breakpoint; what was written becomes their
      // original.
      for (auto& [at, slot] : slots_) {
        if (!slot.armed || slot.z0 || suspended_) continue;
        for (std::size_t i = 0; i < slot.original.size(); ++i) {
          if (at + i >= address && at + i < address + size) {
            slot.original[i] = bytes[at + i - address];
            bytes[at + i - address] = arch_.breakpoint[i];
          }
        }
      }
      ok = alive_.load() && client_->WriteMemory(address, bytes.data(), bytes.size(), error);
      Release(held);
    });
    return ok;
  }

  std::vector<LoadedObject> Objects() override {
    std::vector<LoadedObject> out;
    Run([&] {
      for (const auto& [id, object] : objects_) out.push_back(object);
    });
    return out;
  }

  void Arm(std::vector<ArmRequest>& requests) override {
    Run([&] {
      std::string error;
      const bool connected = Connected(error);
      const bool held = connected && Hold();
      for (ArmRequest& request : requests) {
        request.outcomes.assign(request.link_addresses.size(), ArmOutcome::kNotLoaded);
        auto object = objects_.find(request.object);
        if (!connected || !alive_.load() || object == objects_.end()) continue;
        ArmHere(request, object->second.bias);
      }
      if (connected) Release(held);
    });
  }

  std::size_t DisarmAll() override {
    std::size_t removed = 0;
    Run([&] {
      std::string error;
      if (!Connected(error)) return;
      const bool held = Hold();
      if (alive_.load()) removed = DisarmHere();
      Release(held);
    });
    return removed;
  }

  void Kill() override {
    Run([&] { KillHere(); });
  }

  bool IsAlive() override { return alive_.load(); }

  ExitStatus GetExitStatus() override {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    return exit_;
  }

 private:
  // ---- the target's own thread ----

  void Run(const std::function<void()>& work) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      work();
      return;
    }
    Command command{work};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&command);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return command.done; });
  }

  // Runs queued work; false when there was none.
  bool RunPending() {
    bool any = false;
    for (;;) {
      Command* command = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return any;
        command = queue_.front();
        queue_.pop_front();
      }
      any = true;
      command->work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        command->done = true;
      }
      done_cv_.notify_all();
    }
  }

  void Main() {
    for (;;) {
      RunPending();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (quit_ && queue_.empty()) break;
        if (!running_) {
          cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
          continue;
        }
        if (!queue_.empty()) continue;
      }
      StopReply stop;
      std::string error;
      switch (client_->WaitStop(stop, kPollStop, error)) {
        case rsp::Client::WaitResult::kTimeout:
          break;
        case rsp::Client::WaitResult::kFailed:
          running_ = false;
          Lost(error);
          break;
        case rsp::Client::WaitResult::kStopped:
          running_ = false;
          if (HandleStop(stop) && !user_stopped_ && alive_.load()) {
            std::string resume_error;
            if (!ResumeHere(resume_error)) Lost(resume_error);
          }
          break;
      }
    }
  }

  bool Connected(std::string& error) {
    if (client_ && alive_.load()) return true;
    error = launched_ ? "the program has ended" : "no program";
    return false;
  }

  // Stops the program if it runs; true when it did (Release lets it go on).
  bool Hold() {
    if (!running_) return false;
    std::string error;
    if (!client_->Interrupt(error)) {
      Lost(error);
      return false;
    }
    interrupt_pending_ = true;
    // The program may stop on its own before the interrupt reaches it: that
    // stop is handled and counts as the stop asked for.
    StopReply stop;
    switch (client_->WaitStop(stop, options_.timeout, error)) {
      case rsp::Client::WaitResult::kTimeout:
        Lost("the program did not stop within " + std::to_string(options_.timeout.count()) + " ms of an interrupt");
        return false;
      case rsp::Client::WaitResult::kFailed:
        running_ = false;
        Lost(error);
        return false;
      case rsp::Client::WaitResult::kStopped:
        break;
    }
    running_ = false;
    HandleStop(stop);
    return alive_.load();
  }

  void Release(bool held) {
    if (!held || !alive_.load() || running_ || user_stopped_) return;
    std::string error;
    if (!ResumeHere(error)) Lost(error);
  }

  bool ResumeHere(std::string& error) {
    const int signal = resume_signal_;
    const std::string thread = resume_thread_;
    resume_signal_ = 0;
    resume_thread_.clear();
    if (!client_->Resume(error, signal, thread)) return false;
    running_ = true;
    return true;
  }

  // ---- launching and ending ----

  bool LaunchHere(const LaunchOptions& options, std::string& error) {
    if (client_) {
      error = "the remote target has a program already";
      return false;
    }
    rsp::ElfHeaderFacts elf;
    if (!rsp::ReadElfHeader(options.path, elf, error) || !rsp::ArchForElf(elf, arch_, error)) return false;
    std::unique_ptr<rsp::Connection> connection;
    if (options_.connect) {
      connection = options_.connect(error);
    } else {
      std::string host;
      std::uint16_t port = 0;
      if (!ParseAddress(options_.address, host, port, error)) return false;
      rsp::ConnectionOptions connection_options;
      connection_options.timeout = options_.timeout;
      std::string reason;
      connection = rsp::Connection::ConnectTcp(host, port, connection_options, reason);
      if (!connection) error = "remote: " + reason;
    }
    if (!connection) return false;
    auto client = std::make_unique<rsp::Client>(std::move(connection));
    client->set_pipeline_window(options_.pipeline_window);
    if (options_.output) client->set_output_sink(options_.output);
    if (options_.error_output) client->set_error_sink(options_.error_output);
    client->set_extra_features("multiprocess+;fork-events+;vfork-events+;exec-events+");
    StopReply stop;
    std::string reason;
    if (!client->Handshake(reason) || !client->QueryStopReason(stop, reason)) {
      error = "remote: " + options_.address + ": " + reason;
      return false;
    }
    if (stop.kind != StopReply::Kind::kSignal) {
      error = "remote: the program at " + options_.address + " has ended already";
      return false;
    }
    std::uint64_t bias = 0;
    auxv_.clear();
    if (client->Feature("qXfer:auxv:read") == "+") {
      std::uint64_t entry = 0;
      if (!client->ReadXfer("auxv", "", auxv_, reason)) auxv_.clear();
      if (rsp::AuxvValue(auxv_, elf.is_64, AT_ENTRY, entry)) bias = entry - elf.entry;
    }
    client_ = std::move(client);
    launched_ = true;
    resume_thread_.clear();
    resume_signal_ = 0;
    stop_thread_ = stop.thread;
    // A BKPT written into Thumb (M-profile) code halts the core only where a
    // probe has switched on halting debug; an emulator without it (qemu)
    // takes it as a fault. There the server's own breakpoints come first.
    const bool z0_first = options_.breakpoints == RemoteBreakpoints::kZ0 ||
                          (options_.breakpoints == RemoteBreakpoints::kAuto && arch_.thumb);
    method_ = z0_first ? Method::kZ0 : Method::kWrite;
    writes_checked_ = false;
    job_control_told_ = false;
    running_ = false;
    user_stopped_ = true;
    interrupt_pending_ = false;
    suspended_ = false;
    alive_.store(true);
    {
      std::lock_guard<std::mutex> lock(exit_mutex_);
      exit_ = ExitStatus();
    }
    objects_.clear();
    from_loader_.clear();
    loader_break_ = 0;
    r_debug_ = 0;
    // The executable is object 0, whatever else is found.
    const ObjectId program = IdOf(RealPath(options.path));
    ObjectId loader = 0;
    const std::uint64_t loader_bias = FindLoader(options.path, loader);
    Loaded(LoadedObject{program, RealPath(options.path), bias});
    if (loader_break_ != 0) {
      Loaded(LoadedObject{loader, object_paths_[loader], loader_bias});
      SyncLoaderObjects();
    }
    return true;
  }

  // ---- objects ----

  ObjectId IdOf(const std::string& path) {
    auto it = object_ids_.find(path);
    if (it != object_ids_.end()) return it->second;
    const ObjectId id = static_cast<ObjectId>(object_paths_.size());
    object_paths_.push_back(path);
    object_ids_.emplace(path, id);
    return id;
  }

  void Loaded(const LoadedObject& object) {
    objects_[object.id] = object;
    TargetEvent event;
    event.kind = TargetEventKind::kObjectLoaded;
    event.object = object;
    Post(event);
    if (listener_ != nullptr) listener_->OnObjectLoaded(*this, object);
  }

  void Unloaded(ObjectId id) {
    auto it = objects_.find(id);
    if (it == objects_.end()) return;
    const LoadedObject object = it->second;
    objects_.erase(it);
    from_loader_.erase(id);
    for (auto slot = slots_.begin(); slot != slots_.end();) {
      if (slot->second.object == id) {
        slot = slots_.erase(slot);
      } else {
        ++slot;
      }
    }
    TargetEvent event;
    event.kind = TargetEventKind::kObjectUnloaded;
    event.object = object;
    Post(event);
    if (listener_ != nullptr) listener_->OnObjectUnloaded(*this, object);
  }

  // A dynamically linked x86-64 program under a server on this machine
  // (gdbserver): finds the dynamic loader (its file named by the program's
  // PT_INTERP, its base from the auxiliary vector) and places an internal
  // breakpoint on the ret of its _dl_debug_state, where the loader reports
  // every change of its list of objects, as a debugger does. Gives the
  // loader's bias (and its id); loader_break_ stays 0 where any of it is
  // missing, and only the executable is covered.
  std::uint64_t FindLoader(const std::string& program, ObjectId& id) {
    if (arch_.name != "x86-64" || auxv_.empty()) return 0;
    linux_target::ElfImage image, loader;
    std::string error;
    if (!linux_target::ReadElfImage(program, image, error) || image.interpreter.empty()) return 0;
    std::uint64_t base = 0;
    if (!rsp::AuxvValue(auxv_, true, AT_BASE, base) || base == 0) return 0;
    const std::string interpreter = RealPath(image.interpreter);
    if (!linux_target::ReadElfImage(interpreter, loader, error)) return 0;
    const std::uint64_t bias = base - loader.first_load;
    const std::uint64_t state = loader.DynamicSymbol("_dl_debug_state");
    const std::uint64_t rdebug = loader.DynamicSymbol("_r_debug");
    std::uint8_t code[5] = {};
    if (state == 0 || rdebug == 0 || !client_->ReadMemory(state + bias, code, sizeof code, error)) return 0;
    // The function is a bare return (after an optional endbr64): the
    // breakpoint sits on the ret, which the target then performs.
    static const std::uint8_t kEndbrRet[5] = {0xf3, 0x0f, 0x1e, 0xfa, 0xc3};
    std::uint64_t at = 0;
    if (code[0] == 0xc3) at = state + bias;
    if (std::memcmp(code, kEndbrRet, 5) == 0) at = state + bias + 4;
    if (at == 0 || !client_->WriteMemory(at, arch_.breakpoint.data(), arch_.breakpoint.size(), error)) return 0;
    loader_break_ = at;
    r_debug_ = rdebug + bias;
    id = IdOf(interpreter);
    return bias;
  }

  bool ReadWord(std::uint64_t address, std::uint64_t& value) {
    std::string error;
    std::uint8_t bytes[8];
    if (!client_->ReadMemory(address, bytes, sizeof bytes, error)) return false;
    value = LittleValue(bytes, sizeof bytes);
    return true;
  }

  std::string ReadString(std::uint64_t address) {
    std::string out;
    std::string error;
    while (out.size() < PATH_MAX) {
      // Up to the end of the page, which is surely readable when the
      // string goes on into it.
      char chunk[256];
      const std::size_t n = std::min<std::uint64_t>(sizeof chunk, 4096 - (address % 4096));
      if (!client_->ReadMemory(address, chunk, n, error)) break;
      const std::size_t length = strnlen(chunk, n);
      out.append(chunk, length);
      if (length < n) break;
      address += n;
    }
    return out;
  }

  // Walks the dynamic loader's list of objects (when it is consistent) and
  // reports what appeared and what went away.
  void SyncLoaderObjects() {
    if (r_debug_ == 0) return;
    std::uint64_t map = 0, state = 0;
    if (!ReadWord(r_debug_ + offsetof(r_debug, r_map), map) || !ReadWord(r_debug_ + offsetof(r_debug, r_state), state))
      return;
    if (static_cast<int>(state & 0xffffffff) != r_debug::RT_CONSISTENT) return;
    std::uint64_t pid = 0;
    ThreadId tid = 0;
    ParseThread(stop_thread_, pid, tid);
    std::map<ObjectId, std::uint64_t> seen;
    for (int guard = 0; map != 0 && guard < 100000; ++guard) {
      std::uint64_t l_addr = 0, l_name = 0, l_next = 0;
      if (!ReadWord(map + offsetof(link_map, l_addr), l_addr) || !ReadWord(map + offsetof(link_map, l_name), l_name) ||
          !ReadWord(map + offsetof(link_map, l_next), l_next))
        break;
      std::string name = l_name != 0 ? ReadString(l_name) : std::string();
      if (!name.empty()) {
        if (name[0] != '/' && pid != 0) name = "/proc/" + std::to_string(pid) + "/cwd/" + name;
        char buffer[PATH_MAX];
        if (::realpath(name.c_str(), buffer) != nullptr) seen[IdOf(buffer)] = l_addr;
      }
      map = l_next;
    }
    std::vector<ObjectId> gone;
    for (ObjectId id : from_loader_)
      if (seen.count(id) == 0) gone.push_back(id);
    for (ObjectId id : gone) Unloaded(id);
    for (const auto& [id, bias] : seen) {
      if (objects_.count(id) != 0) continue;
      from_loader_.insert(id);
      Loaded(LoadedObject{id, object_paths_[id], bias});
    }
  }

  // The loader's internal breakpoint: the ret it replaced is performed
  // (the return address popped into the PC), then its list is read.
  bool OnLoaderBreak(const std::string& thread) {
    std::vector<std::uint8_t> registers;
    std::string error;
    constexpr std::size_t kRspOffset = 7 * 8;  // rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp
    std::uint64_t ret = 0;
    if (!SelectThread(thread) || !client_->ReadRegisters(registers, error) ||
        registers.size() < arch_.pc_offset + arch_.pc_size) {
      Lost("cannot read the registers at the loader's breakpoint: " + error);
      return false;
    }
    const std::uint64_t rsp = LittleValue(registers.data() + kRspOffset, 8);
    if (!ReadWord(rsp, ret)) {
      Lost("cannot read the return address at the loader's breakpoint");
      return false;
    }
    for (std::size_t i = 0; i < 8; ++i) {
      registers[arch_.pc_offset + i] = static_cast<std::uint8_t>(ret >> (8 * i));
      registers[kRspOffset + i] = static_cast<std::uint8_t>((rsp + 8) >> (8 * i));
    }
    if (!client_->WriteRegisters(registers, error)) {
      Lost("cannot leave the loader's breakpoint: " + error);
      return false;
    }
    SyncLoaderObjects();
    return true;
  }

  static bool ParseAddress(const std::string& address, std::string& host, std::uint16_t& port, std::string& error) {
    const std::size_t colon = address.rfind(':');
    std::uint64_t number = 0;
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() ||
        address.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
        (number = std::strtoull(address.c_str() + colon + 1, nullptr, 10)) == 0 || number > 65535) {
      error = "remote: expected HOST:PORT, not \"" + address + "\"";
      return false;
    }
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(number);
    return true;
  }

  void Ended(const ExitStatus& exit) {
    if (!alive_.load()) return;
    last_hit_.clear();
    slots_.clear();
    running_ = false;
    alive_.store(false);
    // Nothing more to ask the server: the link goes (gdbserver --once ends
    // with it).
    client_.reset();
    {
      std::lock_guard<std::mutex> lock(exit_mutex_);
      exit_ = exit;
    }
    TargetEvent event;
    event.kind = TargetEventKind::kExited;
    event.exit = exit;
    Post(event);
  }

  // The link is gone or unusable: the run ends, told as killed.
  void Lost(const std::string& reason) {
    if (!alive_.load()) return;
    Log("remote: the run ended, the connection to the server is lost: " + reason);
    client_.reset();
    ExitStatus exit;
    exit.kind = ExitStatus::Kind::kSignaled;
    exit.signal = SIGKILL;
    Ended(exit);
  }

  void KillHere() {
    if (!client_) return;
    if (alive_.load()) {
      const bool stopped = !running_ || Hold();
      // Every thread that hit a breakpoint is cut where it stands, before
      // it is gone.
      if (client_ && stopped) CutAll();
      std::string error;
      if (client_ && stopped) (void)client_->Kill(error);
    }
    client_.reset();
    running_ = false;
    ExitStatus exit;
    exit.kind = ExitStatus::Kind::kSignaled;
    exit.signal = SIGKILL;
    Ended(exit);
  }

  void CutAll() {
    std::vector<std::pair<ThreadId, std::string>> threads;
    for (const auto& [tid, last] : last_hit_) threads.emplace_back(tid, last.thread);
    for (const auto& [tid, thread] : threads) {
      std::vector<std::uint8_t> registers;
      std::string error;
      if (SelectThread(thread) && client_->ReadRegisters(registers, error) &&
          registers.size() >= arch_.pc_offset + arch_.pc_size)
        Cut(tid, CutKind::kBefore, LittleValue(registers.data() + arch_.pc_offset, arch_.pc_size), true);
      else
        Cut(tid, CutKind::kUnknown, 0, true);
    }
  }

  void Log(const std::string& text) {
    if (options_.log) options_.log(text);
  }

  void Post(const TargetEvent& event) { events_.Post(event); }

  // ---- stops ----

  // Deals with a stop; true when the program should go on (with
  // resume_signal_ for resume_thread_ where a signal goes back to it).
  bool HandleStop(const StopReply& stop) {
    switch (stop.kind) {
      case StopReply::Kind::kExited: {
        ExitStatus exit;
        exit.kind = ExitStatus::Kind::kExited;
        exit.code = stop.exit_code;
        Ended(exit);
        return false;
      }
      case StopReply::Kind::kTerminated: {
        ExitStatus exit;
        exit.kind = ExitStatus::Kind::kSignaled;
        exit.signal = rsp::HostSignalFromRemote(stop.signal);
        Ended(exit);
        return false;
      }
      case StopReply::Kind::kNoResumed:
        Lost("the server has no thread left to run");
        return false;
      case StopReply::Kind::kSignal:
        break;
    }
    stop_thread_ = stop.thread;
    std::uint64_t pid = 0;
    ThreadId tid = 1;
    ParseThread(stop.thread, pid, tid);
    for (const auto& [name, value] : stop.other) {
      if (name == "fork" || name == "vfork") return OnFork(name == "vfork", value);
      if (name == "vforkdone") return OnVforkDone();
      if (name == "exec") return OnExec();
    }
    if (stop.signal == kRemoteSigtrap && OnTrap(stop, tid)) return true;
    if (stop.signal == kRemoteSigint && interrupt_pending_) {
      // Our interrupt, arriving after the stop it was sent for.
      interrupt_pending_ = false;
      return true;
    }
    // Not ours: the signal goes to the program, and the thread's straight
    // run ends here.
    if (last_hit_.count(tid) != 0) {
      const bool fault = stop.signal == kRemoteSigsegv || stop.signal == kRemoteSigbus ||
                         stop.signal == kRemoteSigfpe || stop.signal == kRemoteSigill;
      std::uint64_t pc = 0;
      const bool have_pc = Pc(stop, pc);
      Cut(tid, have_pc ? (fault ? CutKind::kAt : CutKind::kBefore) : CutKind::kUnknown, pc);
    }
    const int host_signal = rsp::HostSignalFromRemote(stop.signal);
    if ((host_signal == SIGSTOP || host_signal == SIGTSTP || host_signal == SIGTTIN || host_signal == SIGTTOU) &&
        !job_control_told_) {
      // gdbserver traces without PTRACE_SEIZE: the group stop the signal
      // starts ends as soon as the server lets the thread go on (and the
      // server may report it once more). Told once a run.
      job_control_told_ = true;
      Log(std::string("remote: the program was stopped by SIG") + ::sigabbrev_np(host_signal) +
          "; under a remote server it goes on at once instead of waiting for SIGCONT");
    }
    resume_signal_ = stop.signal;
    resume_thread_ = stop.thread;
    return true;
  }

  void Cut(ThreadId tid, CutKind kind, std::uint64_t pc, bool ended = false) {
    auto it = last_hit_.find(tid);
    if (it == last_hit_.end()) return;
    ThreadCut cut;
    cut.thread = tid;
    cut.object = it->second.object;
    cut.kind = kind;
    auto object = objects_.find(it->second.object);
    cut.link_pc = kind == CutKind::kUnknown ? 0 : pc - (object != objects_.end() ? object->second.bias : 0);
    cut.ended = ended;
    last_hit_.erase(it);
    if (listener_ != nullptr) listener_->OnThreadCut(*this, cut);
  }

  // The PC of the stopped thread: from the reply's registers, else read.
  bool Pc(const StopReply& stop, std::uint64_t& pc) {
    for (const auto& reg : stop.registers) {
      if (reg.number == arch_.pc_register && reg.bytes.size() >= arch_.pc_size) {
        pc = LittleValue(reg.bytes.data(), arch_.pc_size);
        return true;
      }
    }
    std::vector<std::uint8_t> registers;
    std::string error;
    if (!SelectThread(stop.thread) || !client_->ReadRegisters(registers, error) ||
        registers.size() < arch_.pc_offset + arch_.pc_size)
      return false;
    pc = LittleValue(registers.data() + arch_.pc_offset, arch_.pc_size);
    return true;
  }

  bool SetPc(const std::string& thread, std::uint64_t pc) {
    std::string error;
    std::vector<std::uint8_t> value(arch_.pc_size);
    for (std::size_t i = 0; i < arch_.pc_size; ++i) value[i] = static_cast<std::uint8_t>(pc >> (8 * i));
    if (!SelectThread(thread)) return false;
    if (have_p_ && client_->WriteRegister(arch_.pc_register, value, error)) return true;
    have_p_ = false;
    std::vector<std::uint8_t> registers;
    if (!client_->ReadRegisters(registers, error) || registers.size() < arch_.pc_offset + arch_.pc_size) return false;
    std::copy(value.begin(), value.end(), registers.begin() + static_cast<std::ptrdiff_t>(arch_.pc_offset));
    return client_->WriteRegisters(registers, error);
  }

  bool SelectThread(const std::string& thread) {
    if (thread.empty()) return true;
    std::string reply, error;
    return client_->Request("Hg" + thread, reply, error) && reply == "OK";
  }

  // A SIGTRAP: ours when a breakpoint of ours (or the program's own one we
  // know) is where it stopped. True when handled.
  bool OnTrap(const StopReply& stop, ThreadId tid) {
    std::uint64_t pc = 0;
    if (!Pc(stop, pc)) return false;
    const bool at = stop.software_breakpoint || arch_.pc_at_breakpoint;
    const std::size_t length = arch_.breakpoint.size();
    const std::uint64_t address = at ? pc : pc - length;
    if (address == loader_break_ && loader_break_ != 0) {
      OnLoaderBreak(stop.thread);
      return true;
    }
    auto it = slots_.find(address);
    if (it == slots_.end()) {
      // A breakpoint instruction of the program's own that the server
      // stopped on: step over it so that the program's SIGTRAP does not
      // run it again.
      if (!at || suspended_) return false;
      std::string bytes(length, '\0');
      std::string error;
      if (!client_->ReadMemory(address, bytes.data(), length, error) || bytes != arch_.breakpoint) return false;
      SetPc(stop.thread, address + length);
      resume_signal_ = kRemoteSigtrap;
      resume_thread_ = stop.thread;
      return true;
    }
    Slot& slot = it->second;
    if (slot.own_trap) {
      Hit(tid, stop.thread, slot);
      if (at) SetPc(stop.thread, address + length);
      resume_signal_ = kRemoteSigtrap;
      resume_thread_ = stop.thread;
      return true;
    }
    if (slot.armed) {
      // Another thread that met it before this restore finds it gone and
      // only has its PC put back.
      std::string error;
      bool restored = false;
      if (slot.z0) {
        std::vector<rsp::BreakpointResult> results;
        restored = client_->RemoveBreakpoints(0, {address}, static_cast<int>(length), results, error);
      } else {
        restored = suspended_ || client_->WriteMemory(address, slot.original.data(), length, error);
      }
      if (!restored) {
        Lost("cannot take out the breakpoint at 0x" + Hex(address) + ": " + error);
        return false;
      }
      slot.armed = false;
      Hit(tid, stop.thread, slot);
    }
    if (!at) SetPc(stop.thread, address);
    return true;
  }

  void Hit(ThreadId tid, const std::string& thread, const Slot& slot) {
    last_hit_[tid] = LastHit{slot.object, thread};
    if (listener_ != nullptr) listener_->OnBreakpointHit(tid, slot.object, slot.link);
  }

  // A child the program forked: it gets the original bytes back and is let
  // go. A vfork child shares the memory, so the breakpoints leave it until
  // the parent is told the child is done with it.
  bool OnFork(bool vfork, const std::string& child) {
    std::uint64_t child_pid = 0;
    ThreadId child_tid = 0;
    ParseThread(child, child_pid, child_tid);
    std::string reply, error;
    if (vfork) {
      if (!RemoveFromMemory(stop_thread_)) return false;
      suspended_ = true;
    } else {
      if (!SelectThread(child)) {
        Lost("cannot select the forked child " + child);
        return false;
      }
      if (!RemoveFromMemory(child)) return false;
    }
    if (!client_->Request("D;" + Hex(child_pid), reply, error) || reply != "OK") {
      Lost("cannot let the forked child " + child + " go: " + (error.empty() ? rsp::Printable(reply) : error));
      return false;
    }
    SelectThread(stop_thread_);
    return true;
  }

  bool OnVforkDone() {
    if (!suspended_) return true;
    suspended_ = false;
    std::vector<std::uint64_t> written, z0;
    for (const auto& [at, slot] : slots_) {
      if (slot.armed) (slot.z0 ? z0 : written).push_back(at);
    }
    std::string error;
    if (!WriteSpans(written, true, error) ||
        (loader_break_ != 0 && !client_->WriteMemory(loader_break_, arch_.breakpoint.data(), 1, error))) {
      Lost("cannot put the breakpoints back after a vfork: " + error);
      return false;
    }
    if (!z0.empty()) {
      std::vector<rsp::BreakpointResult> results;
      const int kind = static_cast<int>(arch_.breakpoint.size());
      if (!client_->InsertBreakpoints(0, z0, kind, results, error)) {
        Lost("cannot put the breakpoints back after a vfork: " + error);
        return false;
      }
      for (std::size_t i = 0; i < z0.size(); ++i)
        if (results[i] != rsp::BreakpointResult::kOk) slots_[z0[i]].armed = false;
    }
    return true;
  }

  // Takes every armed breakpoint out of the memory the selected thread sees
  // (the slots stay armed: for a child or while a vfork child runs).
  bool RemoveFromMemory(const std::string& thread) {
    std::vector<std::uint64_t> written, z0;
    for (const auto& [at, slot] : slots_) {
      if (slot.armed) (slot.z0 ? z0 : written).push_back(at);
    }
    std::string error;
    if (!suspended_ && !WriteSpans(written, false, error)) {
      Lost("cannot take the breakpoints out of " + thread + ": " + error);
      return false;
    }
    const char ret = static_cast<char>(kRet);
    if (!suspended_ && loader_break_ != 0 && !client_->WriteMemory(loader_break_, &ret, 1, error)) {
      Lost("cannot take the loader's breakpoint out of " + thread + ": " + error);
      return false;
    }
    if (!z0.empty()) {
      std::vector<rsp::BreakpointResult> results;
      if (!client_->RemoveBreakpoints(0, z0, static_cast<int>(arch_.breakpoint.size()), results, error)) {
        Lost("cannot take the breakpoints out of " + thread + ": " + error);
        return false;
      }
    }
    return true;
  }

  bool OnExec() {
    // The program replaced itself: what was loaded is gone, the new image is
    // not covered.
    slots_.clear();
    suspended_ = false;
    last_hit_.clear();
    loader_break_ = 0;
    r_debug_ = 0;
    std::vector<ObjectId> ids;
    for (const auto& [id, object] : objects_) ids.push_back(id);
    for (ObjectId id : ids) Unloaded(id);
    return true;
  }

  // ---- arming ----

  struct Span {
    std::uint64_t start = 0;
    std::string bytes;
  };

  // Sorted addresses grouped into spans that cover each address's
  // breakpoint length.
  std::vector<Span> Spans(const std::vector<std::uint64_t>& sorted) const {
    std::vector<Span> spans;
    const std::uint64_t length = arch_.breakpoint.size();
    for (std::uint64_t at : sorted) {
      if (!spans.empty() && at <= spans.back().start + spans.back().bytes.size() + kSpanGap) {
        const std::uint64_t end = std::max<std::uint64_t>(spans.back().start + spans.back().bytes.size(), at + length);
        spans.back().bytes.resize(end - spans.back().start);
      } else {
        spans.push_back(Span{at, std::string(length, '\0')});
      }
    }
    return spans;
  }

  // Reads the spans; a span that cannot be read whole is read address by
  // address, and the addresses that still fail are put in failed.
  void ReadSpans(std::vector<Span>& spans, const std::vector<std::uint64_t>& sorted,
                 std::set<std::uint64_t>& failed) {
    const std::size_t length = arch_.breakpoint.size();
    std::size_t next = 0;
    for (Span& span : spans) {
      std::string error;
      const bool whole = client_->ReadMemory(span.start, span.bytes.data(), span.bytes.size(), error);
      for (; next < sorted.size() && sorted[next] < span.start + span.bytes.size(); ++next) {
        if (whole) continue;
        const std::uint64_t at = sorted[next];
        if (!client_->ReadMemory(at, span.bytes.data() + (at - span.start), length, error)) failed.insert(at);
      }
    }
  }

  // Writes the breakpoint instruction (arm) or the original bytes at every
  // address (sorted, all in slots_), as whole spans of what memory holds.
  bool WriteSpans(const std::vector<std::uint64_t>& sorted, bool arm, std::string& error) {
    if (sorted.empty()) return true;
    std::vector<Span> spans = Spans(sorted);
    std::set<std::uint64_t> failed;
    ReadSpans(spans, sorted, failed);
    if (!failed.empty()) {
      error = "cannot read the code at 0x" + Hex(*failed.begin());
      return false;
    }
    Patch(spans, sorted, arm);
    std::vector<rsp::MemoryWrite> writes;
    for (const Span& span : spans) writes.push_back({span.start, span.bytes});
    return client_->WriteMemory(writes, error);
  }

  void Patch(std::vector<Span>& spans, const std::vector<std::uint64_t>& sorted, bool arm) const {
    std::size_t s = 0;
    for (std::uint64_t at : sorted) {
      while (at >= spans[s].start + spans[s].bytes.size()) ++s;
      const std::string& bytes = arm ? arch_.breakpoint : slots_.at(at).original;
      std::copy(bytes.begin(), bytes.end(), spans[s].bytes.begin() + static_cast<std::ptrdiff_t>(at - spans[s].start));
    }
  }

  void ArmHere(ArmRequest& request, std::uint64_t bias) {
    const std::size_t length = arch_.breakpoint.size();
    // Runtime address -> indexes of the request that name it.
    std::map<std::uint64_t, std::vector<std::size_t>> todo;
    for (std::size_t i = 0; i < request.link_addresses.size(); ++i) {
      const std::uint64_t at = arch_.CodeAddress(request.link_addresses[i]) + bias;
      auto it = slots_.find(at);
      if ((it != slots_.end() && it->second.own_trap) || (at == loader_break_ && at != 0)) {
        request.outcomes[i] = ArmOutcome::kSkippedTrap;
      } else if (it != slots_.end() && it->second.armed) {
        request.outcomes[i] = ArmOutcome::kArmed;
      } else {
        todo[at].push_back(i);
      }
    }
    if (todo.empty()) return;
    std::vector<std::uint64_t> sorted;
    for (const auto& [at, indexes] : todo) sorted.push_back(at);
    auto set = [&](std::uint64_t at, ArmOutcome outcome) {
      for (std::size_t i : todo[at]) request.outcomes[i] = outcome;
    };
    // The originals of places not seen before.
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t at : sorted)
      if (slots_.count(at) == 0) fresh.push_back(at);
    if (!fresh.empty()) {
      std::vector<Span> spans = Spans(fresh);
      std::set<std::uint64_t> failed;
      ReadSpans(spans, fresh, failed);
      std::size_t s = 0;
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        const std::uint64_t at = fresh[k];
        while (at >= spans[s].start + spans[s].bytes.size()) ++s;
        if (failed.count(at) != 0) continue;
        Slot slot;
        slot.original = spans[s].bytes.substr(at - spans[s].start, length);
        slot.object = request.object;
        slot.link = request.link_addresses[todo[at].front()];
        slot.own_trap = slot.original == arch_.breakpoint;
        slots_.emplace(at, std::move(slot));
      }
      if (!failed.empty())
        Log("remote: the server cannot read the code at " + std::to_string(failed.size()) + " of " +
            std::to_string(fresh.size()) + " breakpoint places, the first at 0x" + Hex(*failed.begin()) +
            ": they are not armed");
    }
    std::vector<std::uint64_t> place;
    for (std::uint64_t at : sorted) {
      auto it = slots_.find(at);
      if (it == slots_.end()) {
        set(at, ArmOutcome::kFailed);
      } else if (it->second.own_trap) {
        set(at, ArmOutcome::kSkippedTrap);
      } else {
        place.push_back(at);
      }
    }
    if (method_ == Method::kWrite) place = ArmByWriting(place, set);
    if (!place.empty()) ArmWithZ0(place, set);
  }

  // Writes breakpoint instructions at the places; gives back those left for
  // Z0 (all of them when memory does not take writes and Z0 may be used).
  template <typename Set>
  std::vector<std::uint64_t> ArmByWriting(const std::vector<std::uint64_t>& place, const Set& set) {
    if (place.empty()) return {};
    const bool fallback = options_.breakpoints == RemoteBreakpoints::kAuto;
    if (suspended_) {
      // A vfork child shares the memory now: written when it has left.
      for (std::uint64_t at : place) {
        slots_.at(at).armed = true;
        slots_.at(at).z0 = false;
        set(at, ArmOutcome::kArmed);
      }
      return {};
    }
    std::string error;
    bool ok = WriteSpans(place, true, error);
    if (ok && !writes_checked_) {
      // Once: does code memory take the writes (flash may not)?
      std::string back(arch_.breakpoint.size(), '\0');
      ok = client_->ReadMemory(place.front(), back.data(), back.size(), error);
      if (ok && back != arch_.breakpoint) {
        ok = false;
        error = "the code memory at 0x" + Hex(place.front()) + " does not take writes";
      }
      if (ok) writes_checked_ = true;
    }
    if (ok) {
      for (std::uint64_t at : place) {
        slots_.at(at).armed = true;
        slots_.at(at).z0 = false;
        set(at, ArmOutcome::kArmed);
      }
      return {};
    }
    // Whatever part went in comes out again.
    std::string ignored;
    (void)WriteSpans(place, false, ignored);
    if (fallback) {
      Log("remote: breakpoints cannot be written into the program's memory (" + error +
          "); the server's breakpoints (Z0) are used instead");
      method_ = Method::kZ0;
      return place;
    }
    Log("remote: breakpoints cannot be written into the program's memory: " + error);
    for (std::uint64_t at : place) set(at, ArmOutcome::kFailed);
    return {};
  }

  template <typename Set>
  void ArmWithZ0(const std::vector<std::uint64_t>& place, const Set& set) {
    std::vector<rsp::BreakpointResult> results;
    std::string error;
    if (!client_->InsertBreakpoints(0, place, static_cast<int>(arch_.breakpoint.size()), results, error)) {
      for (std::uint64_t at : place) set(at, ArmOutcome::kFailed);
      Lost(error);
      return;
    }
    std::size_t refused = 0;
    bool unsupported = false;
    for (std::size_t i = 0; i < place.size(); ++i) {
      if (results[i] == rsp::BreakpointResult::kOk) {
        slots_.at(place[i]).armed = true;
        slots_.at(place[i]).z0 = true;
        set(place[i], ArmOutcome::kArmed);
      } else {
        ++refused;
        unsupported = unsupported || results[i] == rsp::BreakpointResult::kUnsupported;
        set(place[i], ArmOutcome::kFailed);
      }
    }
    if (refused == 0) return;
    if (unsupported)
      Log("remote: the server has no software breakpoints (Z0): " + std::to_string(refused) + " of " +
          std::to_string(place.size()) + " breakpoints are not armed");
    else
      Log("remote: the server refused " + std::to_string(refused) + " of " + std::to_string(place.size()) +
          " breakpoints (Z0), the first at 0x" + Hex(place[place.size() - refused]) +
          "; its breakpoints have run out (a target with a few hardware breakpoints): only " +
          std::to_string(place.size() - refused) + " are armed");
  }

  std::size_t DisarmHere() {
    std::vector<std::uint64_t> written, z0;
    for (const auto& [at, slot] : slots_) {
      if (slot.armed) (slot.z0 ? z0 : written).push_back(at);
    }
    std::sort(written.begin(), written.end());
    std::sort(z0.begin(), z0.end());
    std::size_t removed = 0;
    std::string error;
    if (!written.empty() && (suspended_ || WriteSpans(written, false, error))) {
      for (std::uint64_t at : written) slots_[at].armed = false;
      removed += written.size();
    } else if (!written.empty()) {
      Log("remote: cannot take the breakpoints out: " + error);
    }
    if (!z0.empty()) {
      std::vector<rsp::BreakpointResult> results;
      if (client_->RemoveBreakpoints(0, z0, static_cast<int>(arch_.breakpoint.size()), results, error)) {
        for (std::size_t i = 0; i < z0.size(); ++i) {
          if (results[i] != rsp::BreakpointResult::kOk) continue;
          slots_[z0[i]].armed = false;
          ++removed;
        }
      } else {
        Lost(error);
      }
    }
    return removed;
  }

  enum class Method { kWrite, kZ0 };

  const RemoteTargetOptions options_;
  std::thread thread_;

  std::mutex mutex_;  // queue_, quit_, Command::done
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Command*> queue_;
  bool quit_ = false;

  std::mutex exit_mutex_;  // exit_
  TargetEventQueue events_;
  ExitStatus exit_;
  std::atomic<bool> alive_{false};

  // The target's own thread only.
  TargetListener* listener_ = nullptr;
  std::unique_ptr<rsp::Client> client_;
  rsp::RemoteArch arch_;
  std::map<ObjectId, LoadedObject> objects_;  // loaded now, by id
  std::set<ObjectId> from_loader_;             // found in the loader's list
  std::vector<std::string> object_paths_;      // by id, for the target's life
  std::map<std::string, ObjectId> object_ids_;
  std::string auxv_;
  std::uint64_t loader_break_ = 0;  // runtime address of the internal breakpoint
  std::uint64_t r_debug_ = 0;
  bool launched_ = false;
  bool running_ = false;
  bool user_stopped_ = true;
  bool interrupt_pending_ = false;
  bool suspended_ = false;  // a vfork child shares the memory: nothing written
  bool have_p_ = true;
  bool job_control_told_ = false;
  bool writes_checked_ = false;
  Method method_ = Method::kWrite;
  std::string stop_thread_;
  int resume_signal_ = 0;
  std::string resume_thread_;
  std::map<std::uint64_t, Slot> slots_;
  // Each thread's last hit, until a cut has been told for it.
  struct LastHit {
    ObjectId object = 0;
    std::string thread;  // as the server names it
  };
  std::map<ThreadId, LastHit> last_hit_;
};

}  // namespace

bool ParseRemoteBreakpoints(std::string_view text, RemoteBreakpoints& out) {
  if (text == "auto") out = RemoteBreakpoints::kAuto;
  else if (text == "write") out = RemoteBreakpoints::kWrite;
  else if (text == "z0") out = RemoteBreakpoints::kZ0;
  else return false;
  return true;
}

std::unique_ptr<Target> CreateRemoteTarget(const RemoteTargetOptions& options) {
  return std::make_unique<RemoteTarget>(options);
}

}  // namespace dbg
