/*
 * Implements Target on Linux with ptrace. One tracer thread makes every ptrace call and owns all
 * process state; the public methods hand it work through RunOnTracer and wait for the result. The
 * tracer loop alternates between running posted commands and waitpid, and HandleStatus dispatches
 * each status to the handlers for breakpoints, new threads and processes, exec, group stops,
 * signals and exits. Breakpoints are one-shot int3 bytes kept per address space in Slot records. A
 * separate internal breakpoint on the loader's _dl_debug_state lets SyncLoaderObjects report
 * objects as they are loaded and unloaded.
 */
#include "debugger/target/linux/linux_target.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "debugger/target/event_queue.h"
#include "debugger/target/linux/elf_image.h"

namespace dbg {
namespace {

using linux_target::ElfImage;
using linux_target::ReadElfImage;

// The one-byte x86 breakpoint instruction; after it runs, rip points one byte past it.
constexpr std::uint8_t kInt3 = 0xCC;
constexpr std::uint64_t kPage = 4096;
// Thread exits are traced so that a thread's pc is read at its end (a
// listener cuts its last block there).
constexpr long kTraceOptions = PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                               PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
// __WALL also reports clone threads, and __WNOTHREAD limits the wait to children of the tracer
// thread, which is the thread that seizes every task.
constexpr int kWaitFlags = __WALL | __WNOTHREAD;

// Sent to the tracer thread to break it out of a blocking waitpid when work
// is posted. The handler does nothing: the interrupted wait is the point.
int WakeSignal() { return SIGRTMAX - 3; }
void OnWakeSignal(int) {}

// The kernel thread id, which tgkill needs in order to aim the wake signal at the tracer thread
// alone.
pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Owns one descriptor and closes it on destruction or reassignment; a move leaves the source at
// -1.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string ErrnoText(int err) { return std::strerror(err); }

// Resolves symbolic links and relative parts. It returns an empty string when the path cannot be
// resolved, and callers treat that as not found.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// The signals whose default action is a group stop.
bool IsStopSignal(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// One breakpoint location of ours in one address space. own_trap: the
// program's own int3 was there already; it is never armed, but running it is
// reported as a hit.
struct Slot {
  // The byte the int3 replaced, written back when the breakpoint is hit or disarmed.
  std::uint8_t original;
  // True while the int3 is in memory.
  bool armed;
  ObjectId object;
  // The link-time address; the runtime pc minus this gives the object's bias.
  std::uint64_t link;
  bool own_trap = false;
};

// Whether a signal with its default action ends the process.
bool KillsByDefault(int sig) {
  return !(sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH || IsStopSignal(sig));
}

// Synchronous faults: the instruction at the reported pc began.
bool IsFault(int sig, const siginfo_t& info) {
  // A positive si_code marks a signal the kernel raised for the instruction; signals sent with
  // kill or sigqueue carry zero or less.
  return (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) && info.si_code > 0;
}

struct SpaceObject {
  // Added to the object's link-time addresses to get runtime addresses.
  std::uint64_t bias;
  bool from_loader;  // found in the loader's list (may be unloaded again)
};

// The memory of one process image: shared by its threads and by a vfork
// child until that child execs; a fork child gets a copy.
struct AddressSpace {
  pid_t pid = 0;  // a process whose /proc/PID/mem reaches this memory
  ScopedFd mem;
  // Set for the space of the launched or attached process. Only its objects post events and count
  // in DisarmAll.
  bool main = false;
  std::unordered_map<std::uint64_t, Slot> slots;  // by runtime address
  std::map<ObjectId, SpaceObject> objects;
  std::uint64_t loader_break = 0;  // runtime address of the internal breakpoint
  std::uint8_t loader_break_original = 0;
  // The runtime address of _r_debug, or 0 until the loader breakpoint is placed; SyncLoaderObjects
  // does nothing while it is 0.
  std::uint64_t r_debug = 0;
};

struct Task {
  pid_t tid = 0;
  pid_t tgid = 0;
  std::shared_ptr<AddressSpace> space;
  bool stopped = false;      // in a ptrace stop we have not ended yet
  bool listen = false;       // end it with PTRACE_LISTEN (group stop)
  int signal = 0;            // signal to deliver when ending it
  // A new task whose first PTRACE_EVENT_STOP has not arrived yet; StopAll sends it no interrupt.
  bool awaiting_start = false;
  // A PTRACE_INTERRUPT is outstanding, so StopAll does not send another one.
  bool interrupt_sent = false;
  // The task is in a group stop, so stops that interrupt it are ended with PTRACE_LISTEN to keep
  // it stopped.
  bool group_stopped = false;
  // The last breakpoint this thread hit, until a cut has been told for it.
  bool has_last = false;
  ObjectId last_object = 0;
  std::uint64_t last_bias = 0;
};

// Work posted to the tracer thread by a caller that waits for it.
struct Command {
  // Lives on the caller's stack until done is set; picked and done are only touched under mutex_.
  std::function<void()> work;
  bool picked = false;
  bool done = false;
};

class LinuxTarget final : public Target {
 public:
  // Installs the wake handler once per process, starts the tracer thread and blocks until that
  // thread has published its id, so RunOnTracer and the destructor can aim tgkill at it.
  explicit LinuxTarget(const LinuxTargetOptions& options) : options_(options) {
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnWakeSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no SA_RESTART: the wait must return EINTR
      sigaction(WakeSignal(), &sa, nullptr);
    });
    std::promise<pid_t> started;
    auto tid = started.get_future();
    thread_ = std::thread([this, &started] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, WakeSignal());
      // The wake signal is unblocked on the tracer thread, so a knock interrupts the waitpid
      // there.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      started.set_value(CurrentTid());
      TracerMain();
    });
    tracer_tid_ = tid.get();
  }

  // Kills the process first and then asks the loop to quit. The tracer may be blocked in waitpid,
  // so it is knocked every millisecond until finished_ is set, and only then joined.
  ~LinuxTarget() override {
    Kill();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    while (!finished_.load()) {
      ::syscall(SYS_tgkill, ::getpid(), tracer_tid_, WakeSignal());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }

  void SetListener(TargetListener* listener) override {
    // listener_ is read only on the tracer thread, so it is swapped there.
    RunOnTracer([&] { listener_ = listener; });
  }

  bool Launch(const LaunchOptions& options, std::string& error) override {
    bool ok = false;
    RunOnTracer([&] { ok = LaunchOnTracer(options, error); });
    return ok;
  }

  bool Attach(int pid, std::string& error) override {
    bool ok = false;
    RunOnTracer([&] { ok = AttachOnTracer(pid, error); });
    return ok;
  }

  bool Resume(std::string& error) override {
    bool ok = false;
    RunOnTracer([&] {
      if (tasks_.empty()) {
        error = "no process";
        return;
      }
      // Clearing all_stop_ first lets ResumeAll, and later stops, continue the threads instead of
      // keeping them held.
      all_stop_ = false;
      ResumeAll();
      ok = true;
    });
    return ok;
  }

  bool Interrupt(std::string& error) override {
    bool ok = false;
    RunOnTracer([&] {
      if (tasks_.empty()) {
        error = "no process";
        return;
      }
      // Every thread is now stopped and all_stop_ stays set, so all of them stay held until
      // Resume.
      StopAll();
      TargetEvent event;
      event.kind = TargetEventKind::kStopped;
      PostEvent(event);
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
    RunOnTracer([&] {
      // Bytes under armed slots and under the loader breakpoint are replaced with what the int3
      // covered, so callers see the program's code: an armed slot at 0x401000 over 0x55 reads back
      // as 0x55.
      AddressSpace* space = MainSpace();
      if (space == nullptr || !ReadSpace(*space, address, out, size)) return;
      auto* bytes = static_cast<std::uint8_t*>(out);
      for (std::size_t i = 0; i < size; ++i) {
        auto it = space->slots.find(address + i);
        if (it != space->slots.end() && it->second.armed) bytes[i] = it->second.original;
        if (space->loader_break != 0 && address + i == space->loader_break)
          bytes[i] = space->loader_break_original;
      }
      ok = true;
    });
    return ok;
  }

  bool WriteCode(std::uint64_t address, const void* data, std::size_t size) override {
    bool ok = false;
    RunOnTracer([&] {
      AddressSpace* space = MainSpace();
      if (space == nullptr) return;
      // A new byte that lands on an armed slot becomes that slot's original and the int3 stays, so
      // the breakpoint survives a code write.
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data),
                                      static_cast<const std::uint8_t*>(data) + size);
      for (std::size_t i = 0; i < size; ++i) {
        auto it = space->slots.find(address + i);
        if (it != space->slots.end() && it->second.armed) {
          it->second.original = bytes[i];
          bytes[i] = kInt3;
        }
      }
      ok = WriteSpace(*space, address, bytes.data(), bytes.size());
    });
    return ok;
  }

  std::vector<LoadedObject> Objects() override {
    std::vector<LoadedObject> out;
    RunOnTracer([&] {
      AddressSpace* space = MainSpace();
      if (space == nullptr) return;
      for (const auto& [id, object] : space->objects) out.push_back({id, object_paths_[id], object.bias});
    });
    return out;
  }

  void Arm(std::vector<ArmRequest>& requests) override {
    RunOnTracer([&] { ArmOnTracer(requests); });
  }

  std::size_t DisarmAll() override {
    std::size_t removed = 0;
    RunOnTracer([&] { removed = DisarmAllOnTracer(); });
    return removed;
  }

  void Kill() override {
    RunOnTracer([&] { KillOnTracer(); });
  }

  bool IsAlive() override { return live_tasks_.load() != 0; }

  ExitStatus GetExitStatus() override {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    return exit_;
  }

 private:
  // ---- posting work to the tracer thread ----

  void RunOnTracer(const std::function<void()>& work) {
    // Work posted from the tracer thread itself, such as a listener arming from a callback, runs
    // at once, because queueing it would wait for the thread that is doing the waiting.
    if (CurrentTid() == tracer_tid_) {
      work();
      return;
    }
    // The Command stays on this stack; the caller returns only after done is set, so the tracer
    // never touches it afterwards.
    Command command{work};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&command);
    commands_pending_.store(true);
    cv_.notify_all();
    while (!command.done) {
      if (!command.picked) {
        // The tracer may be blocked in waitpid: knock until it takes the work.
        ::syscall(SYS_tgkill, ::getpid(), tracer_tid_, WakeSignal());
        done_cv_.wait_for(lock, std::chrono::milliseconds(1));
      } else {
        // Once the command is picked, the tracer sets done and notifies done_cv_, so no further
        // knocks are needed.
        done_cv_.wait(lock);
      }
    }
  }

  // Takes commands in the order they were posted. Each one runs without mutex_ held, so it may
  // itself wait on the tracees, and done is set under the lock before waking the callers.
  void RunPendingCommands() {
    for (;;) {
      Command* command = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) {
          // Cleared under the lock when the queue is found empty, so a command posted afterwards
          // sets the flag again and the next poll notices it.
          commands_pending_.store(false);
          return;
        }
        command = queue_.front();
        queue_.pop_front();
        command->picked = true;
      }
      command->work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        command->done = true;
      }
      done_cv_.notify_all();
    }
  }

  void TracerMain() {
    for (;;) {
      RunPendingCommands();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Quits only once the queue is drained, so the Kill posted by the destructor has run.
        if (quit_ && queue_.empty()) break;
        if (tasks_.empty()) {
          // With nothing traced, waitpid would fail at once, so the loop sleeps until work is
          // posted or quit is set.
          cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
          continue;
        }
      }
      int status = 0;
      pid_t pid = WaitAny(status);
      if (pid > 0) {
        HandleStatus(pid, status);
      } else if (pid < 0 && errno == ECHILD) {
        // ECHILD means no children remain, so every task record is stale.
        ForgetAllTasks();
      }
    }
    finished_.store(true);
  }

  // ---- waiting ----

  pid_t WaitAny(int& status) {
    // In poll mode a WNOHANG waitpid spins for up to poll_microseconds, returning early with EINTR
    // when a command is posted, and then falls back to a blocking waitpid that the wake signal
    // interrupts. With kPin, polling happens only while the tasks are not pinned. With
    // poll_microseconds 0 it always blocks.
    bool poll = options_.wake_policy == WakePolicy::kPoll ||
                (options_.wake_policy == WakePolicy::kPin && !pinned_);
    if (poll && options_.poll_microseconds > 0) {
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      for (;;) {
        pid_t pid = ::waitpid(-1, &status, kWaitFlags | WNOHANG);
        if (pid != 0) return pid;
        if (commands_pending_.load(std::memory_order_relaxed)) {
          errno = EINTR;
          return -1;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Elapsed microseconds. A negative nanosecond difference is made up by the seconds term:
        // 1.9 s to 2.1 s gives 1000000 - 800000 = 200000.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
        if (elapsed >= options_.poll_microseconds) break;
      }
    }
    return ::waitpid(-1, &status, kWaitFlags);
  }

  // Blocks until the given task (or, with pid -1, any task) reports.
  pid_t WaitBlocking(pid_t pid, int& status, int extra_flags = 0) {
    for (;;) {
      pid_t got = ::waitpid(pid, &status, kWaitFlags | extra_flags);
      // Unlike WaitAny, it retries after a wake signal, so queued commands wait until the awaited
      // task reports.
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  // ---- events to callers ----

  void PostEvent(const TargetEvent& event) { events_.Post(event); }

  // ---- tasks ----

  Task* FindTask(pid_t tid) {
    auto it = tasks_.find(tid);
    return it == tasks_.end() ? nullptr : &it->second;
  }

  AddressSpace* MainSpace() {
    Task* task = FindTask(main_pid_);
    return task == nullptr ? nullptr : task->space.get();
  }

  Task& AddTask(pid_t tid, pid_t tgid, std::shared_ptr<AddressSpace> space) {
    Task& task = tasks_[tid];
    task.tid = tid;
    task.tgid = tgid;
    task.space = std::move(space);
    // live_tasks_ mirrors the count so that IsAlive can read it from any thread.
    live_tasks_.store(tasks_.size());
    UpdatePinning();
    return task;
  }

  void RemoveTask(pid_t tid) {
    tasks_.erase(tid);
    live_tasks_.store(tasks_.size());
    UpdatePinning();
  }

  void ForgetAllTasks() {
    tasks_.clear();
    held_.clear();
    live_tasks_.store(0);
    UpdatePinning();
  }

  // Ends a stop now, or keeps the task stopped while everything is held.
  void Finish(Task& task, bool listen, int signal) {
    // The way the stop should end is stored in the task, so ResumeAll can carry it out later while
    // all_stop_ holds every task.
    task.stopped = true;
    task.listen = listen;
    task.signal = signal;
    if (!all_stop_) ResumeTask(task);
  }

  void ResumeTask(Task& task) {
    if (!task.stopped) return;
    task.stopped = false;
    // PTRACE_LISTEN keeps a group-stopped thread stopped while letting it report further events,
    // such as its wake-up.
    if (task.listen) {
      ::ptrace(PTRACE_LISTEN, task.tid, nullptr, nullptr);
    } else {
      ::ptrace(PTRACE_CONT, task.tid, nullptr, reinterpret_cast<void*>(static_cast<long>(task.signal)));
    }
    task.signal = 0;
    task.listen = false;
  }

  void ResumeAll() {
    for (auto& [tid, task] : tasks_) ResumeTask(task);
  }

  bool AllStopped() const {
    for (const auto& [tid, task] : tasks_) {
      if (!task.stopped) return false;
    }
    return true;
  }

  // Stops every traced thread of every traced process; they stay stopped
  // until ResumeAll (with all_stop_ cleared).
  void StopAll() {
    // Interrupts each running thread once, then handles statuses until every task is stopped.
    // Other statuses met on the way, such as exits, clones or breakpoint hits, go through
    // HandleStatus, and because all_stop_ is set, their threads stay held.
    all_stop_ = true;
    for (auto& [tid, task] : tasks_) {
      if (!task.stopped && !task.interrupt_sent && !task.awaiting_start) {
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) task.interrupt_sent = true;
      }
    }
    while (!tasks_.empty() && !AllStopped()) {
      int status = 0;
      pid_t pid = WaitBlocking(-1, status);
      if (pid < 0) {
        if (errno == ECHILD) ForgetAllTasks();
        break;
      }
      HandleStatus(pid, status);
    }
  }

  // ---- CPU pinning ----

  void UpdatePinning() {
    if (options_.wake_policy != WakePolicy::kPin) return;
    // Pins only while exactly one task is traced and it belongs to the main process. The tracer
    // and that task are moved to the CPU the tracer is running on. The tracer's own mask is saved
    // once and is given back to the tracer and to every task when that condition ends.
    bool want = tasks_.size() == 1 && tasks_.begin()->second.tgid == main_pid_;
    if (want == pinned_) return;
    if (want) {
      if (!have_saved_mask_) {
        CPU_ZERO(&saved_mask_);
        if (sched_getaffinity(0, sizeof saved_mask_, &saved_mask_) != 0) return;
        have_saved_mask_ = true;
      }
      int cpu = sched_getcpu();
      // When the current CPU cannot be read, pinned_ stays false and the next change of tasks
      // tries again.
      if (cpu < 0) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
      sched_setaffinity(tasks_.begin()->first, sizeof one, &one);
      pinned_ = true;
    } else {
      if (have_saved_mask_) {
        sched_setaffinity(0, sizeof saved_mask_, &saved_mask_);
        for (auto& [tid, task] : tasks_) sched_setaffinity(tid, sizeof saved_mask_, &saved_mask_);
      }
      pinned_ = false;
    }
  }

  // ---- memory ----

  int Mem(AddressSpace& space) {
    // Opened on first use and kept open; a vfork child that shares the space uses this same file.
    // Returns -1 when the process cannot be opened.
    if (!space.mem.valid()) {
      std::string path = "/proc/" + std::to_string(space.pid) + "/mem";
      space.mem = ScopedFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }
    return space.mem.get();
  }

  bool ReadSpace(AddressSpace& space, std::uint64_t address, void* out, std::size_t size) {
    int fd = Mem(space);
    if (fd < 0) return false;
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      // pread may transfer fewer bytes, and the loop carries on from there. A return of zero or an
      // error, as for unmapped memory, fails the whole request.
      ssize_t n = ::pread(fd, p, size, static_cast<off_t>(address));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      address += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool WriteSpace(AddressSpace& space, std::uint64_t address, const void* data, std::size_t size) {
    int fd = Mem(space);
    if (fd < 0) return false;
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(address));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      address += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads each run of pages holding the given runtime addresses once, lets
  // patch change the byte of each address, and writes back the pages that
  // changed, one page at a time. addresses must be sorted; patch gets the
  // index into addresses and a pointer to its byte, failed the index of an
  // address whose page could not be read or written.
  void PatchPages(AddressSpace& space, const std::vector<std::uint64_t>& addresses,
                  const std::function<void(std::size_t, std::uint8_t*)>& patch,
                  const std::function<void(std::size_t)>& failed) {
    std::vector<std::uint8_t> buffer;
    std::size_t i = 0;
    while (i < addresses.size()) {
      // A run grows while the next address lies in the run's last page or in the page after it.
      // For 0x1008, 0x2010 and 0x4000 this gives one run 0x1000-0x3000, read in one call, and a
      // second run at 0x4000, because the empty page 0x3000 ends the first.
      std::uint64_t run_start = addresses[i] & ~(kPage - 1);
      std::size_t j = i;
      std::uint64_t run_end = run_start + kPage;
      while (j < addresses.size() && addresses[j] < run_end + kPage) {
        run_end = (addresses[j] & ~(kPage - 1)) + kPage;
        ++j;
      }
      buffer.resize(run_end - run_start);
      if (!ReadSpace(space, run_start, buffer.data(), buffer.size())) {
        for (std::size_t k = i; k < j; ++k) failed(k);
        i = j;
        continue;
      }
      // The copy taken before patching lets only the changed pages be written, so arming an
      // already armed slot writes nothing.
      std::vector<std::uint8_t> before = buffer;
      for (std::size_t k = i; k < j; ++k) patch(k, &buffer[addresses[k] - run_start]);
      for (std::uint64_t page = run_start; page < run_end; page += kPage) {
        std::size_t off = page - run_start;
        if (std::memcmp(&buffer[off], &before[off], kPage) == 0) continue;
        // A failed page write marks only the addresses on that page as failed; the other pages of
        // the run keep their patches.
        if (!WriteSpace(space, page, &buffer[off], kPage)) {
          for (std::size_t k = i; k < j; ++k) {
            if ((addresses[k] & ~(kPage - 1)) == page) failed(k);
          }
        }
      }
      i = j;
    }
  }

  // ---- breakpoints ----

  void ArmInSpace(AddressSpace& space, ObjectId object, std::uint64_t bias,
                  const std::vector<std::uint64_t>& link, std::vector<ArmOutcome>* outcomes) {
    // Addresses are sorted for PatchPages through an index permutation; order[k] maps a sorted
    // position back to the caller's index for both the outcome and the link address.
    std::vector<std::size_t> order(link.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return link[a] < link[b]; });
    std::vector<std::uint64_t> runtime(link.size());
    for (std::size_t i = 0; i < order.size(); ++i) runtime[i] = link[order[i]] + bias;
    auto set = [&](std::size_t k, ArmOutcome outcome) {
      if (outcomes != nullptr) (*outcomes)[order[k]] = outcome;
    };
    PatchPages(
        space, runtime,
        [&](std::size_t k, std::uint8_t* byte) {
          std::uint64_t at = runtime[k];
          // The loader's internal breakpoint already holds an int3 and is never taken over by a
          // slot.
          if (at == space.loader_break) {
            set(k, ArmOutcome::kSkippedTrap);
            return;
          }
          auto it = space.slots.find(at);
          if (it != space.slots.end() && it->second.own_trap) {
            set(k, ArmOutcome::kSkippedTrap);
            return;
          }
          // A known slot, whether still armed or disarmed by a hit, is armed again over the byte
          // it saved when it was created.
          if (it != space.slots.end()) {
            it->second.armed = true;
            *byte = kInt3;
            set(k, ArmOutcome::kArmed);
            return;
          }
          // An int3 already in memory without a slot belongs to the program. It is recorded as
          // own_trap so that running it counts as a hit, and it is never overwritten.
          if (*byte == kInt3) {
            space.slots.emplace(at, Slot{*byte, false, object, link[order[k]], true});
            set(k, ArmOutcome::kSkippedTrap);
            return;
          }
          space.slots.emplace(at, Slot{*byte, true, object, link[order[k]]});
          *byte = kInt3;
          set(k, ArmOutcome::kArmed);
        },
        [&](std::size_t k) {
          // The slot is marked disarmed, so reads and hits no longer treat the address as holding
          // our int3.
          auto it = space.slots.find(runtime[k]);
          if (it != space.slots.end() && it->second.armed) it->second.armed = false;
          set(k, ArmOutcome::kFailed);
        });
  }

  void ArmOnTracer(std::vector<ArmRequest>& requests) {
    // Running threads are stopped while code is patched and then resumed; if the caller already
    // holds everything, the threads stay held. Each space that holds the object is patched with
    // its own bias. The outcomes returned are those of the main space, or of the last space
    // patched when there is no main process.
    bool hold = !all_stop_ && !tasks_.empty();
    if (hold) StopAll();
    std::set<AddressSpace*> spaces;
    for (auto& [tid, task] : tasks_) spaces.insert(task.space.get());
    AddressSpace* main = MainSpace();
    for (ArmRequest& request : requests) {
      // An address keeps kNotLoaded when no traced space holds the object.
      request.outcomes.assign(request.link_addresses.size(), ArmOutcome::kNotLoaded);
      for (AddressSpace* space : spaces) {
        auto it = space->objects.find(request.object);
        if (it == space->objects.end()) continue;
        std::vector<ArmOutcome> local(request.link_addresses.size(), ArmOutcome::kNotLoaded);
        ArmInSpace(*space, request.object, it->second.bias, request.link_addresses, &local);
        if (space == main || main == nullptr) request.outcomes = std::move(local);
      }
    }
    if (hold) {
      all_stop_ = false;
      ResumeAll();
    }
  }

  // Restores the saved byte of every armed slot. The slots stay recorded, own traps included, so
  // they can be armed again. Failed pages are ignored and are not counted as removed.
  std::size_t DisarmInSpace(AddressSpace& space) {
    std::vector<std::uint64_t> armed;
    for (const auto& [at, slot] : space.slots) {
      if (slot.armed) armed.push_back(at);
    }
    std::sort(armed.begin(), armed.end());
    std::size_t removed = 0;
    PatchPages(
        space, armed,
        [&](std::size_t k, std::uint8_t* byte) {
          Slot& slot = space.slots.at(armed[k]);
          *byte = slot.original;
          slot.armed = false;
          ++removed;
        },
        [](std::size_t) {});
    return removed;
  }

  std::size_t DisarmAllOnTracer() {
    bool hold = !all_stop_ && !tasks_.empty();
    if (hold) StopAll();
    std::set<AddressSpace*> spaces;
    for (auto& [tid, task] : tasks_) spaces.insert(task.space.get());
    std::size_t removed = 0;
    for (AddressSpace* space : spaces) {
      std::size_t n = DisarmInSpace(*space);
      // Only the main space's count is returned.
      if (space->main) removed = n;
    }
    if (hold) {
      all_stop_ = false;
      ResumeAll();
    }
    return removed;
  }

  // ---- objects ----

  ObjectId IdOf(const std::string& path) {
    // Ids are indices into object_paths_, given out in order of first sighting and never reused,
    // so a resolved path keeps its id across processes and reloads.
    auto it = object_ids_.find(path);
    if (it != object_ids_.end()) return it->second;
    ObjectId id = static_cast<ObjectId>(object_paths_.size());
    object_paths_.push_back(path);
    object_ids_.emplace(path, id);
    return id;
  }

  void ReportLoaded(AddressSpace& space, ObjectId id) {
    // Only the main space posts events, while the listener hears about every space, forked
    // children included.
    LoadedObject object{id, object_paths_[id], space.objects.at(id).bias};
    if (space.main) {
      TargetEvent event;
      event.kind = TargetEventKind::kObjectLoaded;
      event.object = object;
      PostEvent(event);
    }
    if (listener_ != nullptr) listener_->OnObjectLoaded(*this, object);
  }

  void Unload(AddressSpace& space, ObjectId id) {
    LoadedObject object{id, object_paths_[id], space.objects.at(id).bias};
    // The object's slots are forgotten without writing anything back to memory.
    space.objects.erase(id);
    for (auto it = space.slots.begin(); it != space.slots.end();) {
      if (it->second.object == id) {
        it = space.slots.erase(it);
      } else {
        ++it;
      }
    }
    if (space.main) {
      TargetEvent event;
      event.kind = TargetEventKind::kObjectUnloaded;
      event.object = object;
      PostEvent(event);
    }
    if (listener_ != nullptr) listener_->OnObjectUnloaded(*this, object);
  }

  bool ReadWord(AddressSpace& space, std::uint64_t address, std::uint64_t& out) {
    return ReadSpace(space, address, &out, sizeof out);
  }

  std::string ReadString(AddressSpace& space, std::uint64_t address) {
    std::string out;
    char chunk[256];
    // Reads chunks of at most 256 bytes until a NUL, an unreadable page or PATH_MAX characters; a
    // string at 0x1ff0 is read 16 bytes first, then from 0x2000.
    while (out.size() < PATH_MAX) {
      // Stay inside the page: the next one may be unmapped.
      std::size_t n = std::min<std::uint64_t>(sizeof chunk, kPage - (address % kPage));
      if (!ReadSpace(space, address, chunk, n)) break;
      std::size_t len = strnlen(chunk, n);
      out.append(chunk, len);
      if (len < n) break;
      address += n;
    }
    return out;
  }

  // Walks the dynamic loader's list of objects (when it is consistent) and
  // reports what appeared and what went away.
  void SyncLoaderObjects(AddressSpace& space, pid_t pid) {
    // Only snapshots taken while the loader reports RT_CONSISTENT are compared, so a list that is
    // halfway through a change is never read.
    if (space.r_debug == 0) return;
    std::uint64_t map = 0, state = 0;
    if (!ReadWord(space, space.r_debug + offsetof(r_debug, r_map), map)) return;
    if (!ReadWord(space, space.r_debug + offsetof(r_debug, r_state), state)) return;
    // Only the low 32 bits of the word read at r_state hold its value.
    if (static_cast<int>(state & 0xffffffff) != r_debug::RT_CONSISTENT) return;
    std::map<ObjectId, std::uint64_t> seen;
    // The guard bounds the walk should the list loop back on itself.
    for (int guard = 0; map != 0 && guard < 100000; ++guard) {
      std::uint64_t l_addr = 0, l_name = 0, l_next = 0;
      if (!ReadWord(space, map + offsetof(link_map, l_addr), l_addr) ||
          !ReadWord(space, map + offsetof(link_map, l_name), l_name) ||
          !ReadWord(space, map + offsetof(link_map, l_next), l_next)) {
        break;
      }
      std::string name = l_name != 0 ? ReadString(space, l_name) : std::string();
      if (!name.empty()) {
        // Relative names are resolved against the process's working directory through /proc.
        if (name[0] != '/') name = "/proc/" + std::to_string(pid) + "/cwd/" + name;
        std::string path = RealPath(name);
        if (!path.empty()) seen[IdOf(path)] = l_addr;
      }
      map = l_next;
    }
    std::vector<ObjectId> gone;
    for (const auto& [id, object] : space.objects) {
      // Only objects found in the loader's list can go away; the executable and the loader set up
      // by SetUpImage stay.
      if (object.from_loader && seen.count(id) == 0) gone.push_back(id);
    }
    for (ObjectId id : gone) Unload(space, id);
    for (const auto& [id, bias] : seen) {
      // Objects already known keep their bias and are not reported again.
      if (space.objects.count(id) != 0) continue;
      space.objects[id] = SpaceObject{bias, true};
      ReportLoaded(space, id);
    }
  }

  // Reads the new image of the main process at its exec stop (or at attach):
  // the executable's and the dynamic loader's load biases, and places the
  // internal breakpoint on the loader's _dl_debug_state.
  bool SetUpImage(Task& task, std::string& error) {
    // Gives the task's whole thread group one fresh main AddressSpace, so that every thread of it
    // patches and reads the same memory.
    auto space = std::make_shared<AddressSpace>();
    space->pid = task.tgid;
    space->main = true;
    task.space = space;
    for (auto& [tid, other] : tasks_) {
      if (other.tgid == task.tgid) other.space = space;
    }
    if (Mem(*space) < 0) {
      error = "cannot open the memory of process " + std::to_string(task.tgid) + ": " + ErrnoText(errno);
      return false;
    }
    std::uint64_t at_entry = 0, at_base = 0;
    {
      std::ifstream auxv("/proc/" + std::to_string(task.tgid) + "/auxv", std::ios::binary);
      Elf64_auxv_t entry;
      while (auxv.read(reinterpret_cast<char*>(&entry), sizeof entry)) {
        if (entry.a_type == AT_ENTRY) at_entry = entry.a_un.a_val;
        if (entry.a_type == AT_BASE) at_base = entry.a_un.a_val;
        if (entry.a_type == AT_NULL) break;
      }
    }
    std::string exe = RealPath("/proc/" + std::to_string(task.tgid) + "/exe");
    ElfImage image;
    if (exe.empty() || !ReadElfImage(exe, image, error)) {
      if (error.empty()) error = "cannot find the program of process " + std::to_string(task.tgid);
      return false;
    }
    std::vector<ObjectId> loaded;
    ObjectId exe_id = IdOf(exe);
    // AT_ENTRY 0x555555555040 with e_entry 0x1040 gives a bias of 0x555555554000; for an
    // executable not built position independent the two are equal and the bias is 0.
    space->objects[exe_id] = SpaceObject{at_entry - image.entry, false};
    loaded.push_back(exe_id);
    if (at_base != 0 && !image.interpreter.empty()) {
      std::string interp = RealPath(image.interpreter);
      ElfImage loader;
      std::string ignored;
      if (!interp.empty() && ReadElfImage(interp, loader, ignored)) {
        // The loader's bias is its load base minus its lowest page-aligned p_vaddr.
        std::uint64_t bias = at_base - loader.first_load;
        ObjectId id = IdOf(interp);
        space->objects[id] = SpaceObject{bias, false};
        loaded.push_back(id);
        std::uint64_t state = loader.DynamicSymbol("_dl_debug_state");
        std::uint64_t rdebug = loader.DynamicSymbol("_r_debug");
        std::uint8_t code[5] = {};
        if (state != 0 && rdebug != 0 && ReadSpace(*space, state + bias, code, sizeof code)) {
          // The function is a bare return (after an optional endbr64): the
          // breakpoint sits on the ret, which the tracer then performs.
          static const std::uint8_t kEndbrRet[5] = {0xf3, 0x0f, 0x1e, 0xfa, 0xc3};
          std::uint64_t at = 0;
          if (code[0] == 0xc3) at = state + bias;
          if (std::memcmp(code, kEndbrRet, 5) == 0) at = state + bias + 4;
          // The byte at `at` is the ret in both shapes accepted above.
          std::uint8_t original = 0xc3;
          // Without this breakpoint, r_debug stays 0 and later loads and unloads are never
          // reported.
          if (at != 0 && WriteSpace(*space, at, &kInt3, 1)) {
            space->loader_break = at;
            space->loader_break_original = original;
            space->r_debug = rdebug + bias;
          }
        }
      }
    }
    UpdatePinning();
    // Reported only after the space is complete, so a listener that arms from OnObjectLoaded finds
    // the objects and their biases.
    for (ObjectId id : loaded) ReportLoaded(*space, id);
    return true;
  }

  // ---- launching ----

  bool LaunchOnTracer(const LaunchOptions& options, std::string& error) {
    if (!tasks_.empty()) {
      error = "a process is already under control";
      return false;
    }
    struct stat st;
    if (::stat(options.path.c_str(), &st) != 0) {
      error = "cannot run '" + options.path + "': " + ErrnoText(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = "cannot run '" + options.path + "': not a regular file";
      return false;
    }
    if (::access(options.path.c_str(), X_OK) != 0) {
      error = "cannot run '" + options.path + "': not executable (" + ErrnoText(errno) + ")";
      return false;
    }
    std::string path = RealPath(options.path);
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> arg_text{options.path};
    arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv and envp point into strings that stay alive across the fork, so the child builds
    // nothing after it.
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.environment;
    std::vector<char*> envp;
    if (options.replace_environment) {
      for (std::string& e : env_text) envp.push_back(e.data());
    } else {
      for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    int fds[2];
    // With O_CLOEXEC a successful execve closes the child's write end and the parent reads
    // nothing, so child_failure returns empty; a failing stage writes {stage, errno} first.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "cannot create a pipe: " + ErrnoText(errno);
      return false;
    }
    ScopedFd report_read(fds[0]), report_write(fds[1]);
    const char* wd = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    const char* out_path = options.stdout_path.empty() ? nullptr : options.stdout_path.c_str();
    const char* err_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();
    // Prepared before the fork: the child only reads it.
    bool ignored[NSIG] = {};
    for (int s : options.ignored_signals)
      if (s > 0 && s < NSIG) ignored[s] = true;
    pid_t pid = ::fork();
    if (pid < 0) {
      error = "cannot fork: " + ErrnoText(errno);
      return false;
    }
    if (pid == 0) {
      // Child: report {stage, errno} through the pipe on failure.
      auto fail = [&](int stage) {
        int report[2] = {stage, errno};
        ssize_t ignored = ::write(report_write.get(), report, sizeof report);
        (void)ignored;
        ::_exit(127);
      };
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // The program starts with the dispositions it would have had from the
      // shell, not the debugger's (which ignores SIGPIPE, among others).
      for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        ::signal(s, ignored[s] ? SIG_IGN : SIG_DFL);
      }
      if (out_path != nullptr) {
        int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0) fail(1);
        ::close(fd);
      }
      if (err_path != nullptr) {
        int fd = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 2) < 0) fail(2);
        ::close(fd);
      }
      if (wd != nullptr && ::chdir(wd) != 0) fail(3);
      ::raise(SIGSTOP);
      ::execve(path.c_str(), argv.data(), envp.data());
      fail(4);
    }
    report_write.Close();
    auto child_failure = [&]() {
      int report[2] = {0, 0};
      if (::read(report_read.get(), report, sizeof report) != sizeof report) return std::string();
      std::string what;
      switch (report[0]) {
        case 1: what = "cannot open the output file '" + options.stdout_path + "'"; break;
        case 2: what = "cannot open the error file '" + options.stderr_path + "'"; break;
        case 3: what = "cannot change to the working directory '" + options.working_directory + "'"; break;
        default: what = "cannot execute '" + options.path + "'"; break;
      }
      return what + ": " + ErrnoText(report[1]);
    };
    int status = 0;
    // Waits with WUNTRACED for the child's self-stop before execve, since it is not traced yet; an
    // exit instead means a stage failed before that point.
    if (WaitBlocking(pid, status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        error = child_failure();
        if (error.empty()) error = "the program ended before it started";
      } else {
        error = "cannot wait for the new process: " + ErrnoText(errno);
      }
      return false;
    }
    // Seized while stopped, before any of the program has run; PTRACE_O_EXITKILL kills it if the
    // tracer goes away.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
      error = "cannot trace the new process: " + ErrnoText(errno);
      ::kill(pid, SIGKILL);
      WaitBlocking(pid, status);
      return false;
    }
    main_pid_ = pid;
    {
      std::lock_guard<std::mutex> lock(exit_mutex_);
      exit_ = ExitStatus{};
    }
    events_.Clear();
    // The only task starts held and runs when the caller calls Resume after SetUpImage.
    all_stop_ = true;
    Task& task = AddTask(pid, pid, std::make_shared<AddressSpace>());
    task.space->pid = pid;
    ::kill(pid, SIGCONT);
    // After SIGCONT the child continues into execve. Stops reported before the exec event are
    // continued, with SIGSTOP swallowed and other signals passed on.
    for (;;) {
      if (WaitBlocking(pid, status) != pid) {
        error = "lost the new process: " + ErrnoText(errno);
        ForgetAllTasks();
        return false;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        RemoveTask(pid);
        error = child_failure();
        if (error.empty()) error = "cannot execute '" + options.path + "'";
        return false;
      }
      // The upper bits hold the PTRACE_EVENT_* number of an event stop, and 0 for a signal stop.
      int event = status >> 16;
      if (event == PTRACE_EVENT_EXEC) break;
      int sig = event == 0 ? WSTOPSIG(status) : 0;
      if (sig == SIGSTOP) sig = 0;
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
    Task* started = FindTask(pid);
    // Stopped at the exec event; since all_stop_ is set, it stays stopped until Resume.
    started->stopped = true;
    if (!SetUpImage(*started, error)) {
      KillOnTracer();
      return false;
    }
    return true;
  }

  bool AttachOnTracer(int pid, std::string& error) {
    if (!tasks_.empty()) {
      error = "a process is already under control";
      return false;
    }
    std::set<pid_t> seized;
    main_pid_ = pid;
    all_stop_ = true;
    auto space = std::make_shared<AddressSpace>();
    space->pid = pid;
    // Seizes each thread in /proc/PID/task and scans again while a pass seized anything new, so
    // threads created during the attach are caught too.
    for (bool more = true; more;) {
      more = false;
      std::string dir = "/proc/" + std::to_string(pid) + "/task";
      std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
      if (!d) {
        error = "no process " + std::to_string(pid);
        break;
      }
      while (dirent* e = ::readdir(d.get())) {
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0 || seized.count(tid) != 0) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
          error = "cannot trace process " + std::to_string(pid) + ": " + ErrnoText(errno);
          // A thread that cannot be seized is skipped; its error survives only if no thread at all
          // was seized.
          continue;
        }
        seized.insert(tid);
        more = true;
        AddTask(tid, pid, space);
      }
    }
    if (tasks_.empty()) {
      if (error.empty()) error = "cannot trace process " + std::to_string(pid);
      return false;
    }
    error.clear();
    StopAll();
    Task* task = FindTask(pid);
    if (task == nullptr || !SetUpImage(*task, error)) {
      if (error.empty()) error = "the main thread of " + std::to_string(pid) + " is gone";
      for (auto& [tid, t] : tasks_) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      ForgetAllTasks();
      return false;
    }
    // Unlike a launch, the libraries are already loaded, so the loader's list is read at once.
    SyncLoaderObjects(*task->space, pid);
    return true;
  }

  // ---- killing ----

  void KillOnTracer() {
    if (tasks_.empty()) return;
    // Every thread that hit a breakpoint is cut where it stands, before it
    // is gone.
    bool any_last = false;
    // Threads that hit a breakpoint are cut before the kill, with the pc each one holds while
    // stopped.
    for (const auto& [tid, task] : tasks_) any_last = any_last || task.has_last;
    if (any_last && listener_ != nullptr) {
      if (!all_stop_) StopAll();
      std::vector<pid_t> tids;
      for (const auto& [tid, task] : tasks_) tids.push_back(tid);
      for (pid_t tid : tids)
        if (Task* task = FindTask(tid)) ReportCut(*task, CutKind::kBefore, true);
    }
    // Processes forked while this runs are killed as they appear.
    std::set<pid_t> killed;
    // `killed` records each pid already signalled, so every process gets one SIGKILL, while the
    // wait loop also kills the tasks and held pids that show up later.
    auto kill_new = [&] {
      for (auto& [tid, task] : tasks_) {
        if (killed.insert(task.tgid).second) ::kill(task.tgid, SIGKILL);
      }
      for (auto& [pid, status] : held_) {
        if (killed.insert(pid).second) ::kill(pid, SIGKILL);
      }
    };
    kill_new();
    // With all_stop_ cleared, stops met while dying are continued so that every task reaches its
    // exit status.
    all_stop_ = false;
    while (!tasks_.empty()) {
      int status = 0;
      pid_t pid = WaitBlocking(-1, status);
      if (pid < 0) {
        ForgetAllTasks();
        break;
      }
      HandleStatus(pid, status);
      kill_new();
    }
    held_.clear();
  }

  // ---- the stop handler ----

  void HandleStatus(pid_t pid, int status) {
    Task* task = FindTask(pid);
    if (task == nullptr) {
      // A new task can report before its parent's clone event: hold it.
      if (WIFSTOPPED(status)) held_[pid] = status;
      return;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // Gone without an exit stop (killed): where it stood is not known.
      ReportCut(*task, CutKind::kUnknown, true);
      // Only the main process's exit is recorded and posted; other exits just drop the task.
      if (pid == main_pid_) {
        ExitStatus exit;
        if (WIFEXITED(status)) {
          exit.kind = ExitStatus::Kind::kExited;
          exit.code = WEXITSTATUS(status);
        } else {
          exit.kind = ExitStatus::Kind::kSignaled;
          exit.signal = WTERMSIG(status);
        }
        {
          std::lock_guard<std::mutex> lock(exit_mutex_);
          exit_ = exit;
        }
        RemoveTask(pid);
        TargetEvent event;
        event.kind = TargetEventKind::kExited;
        event.exit = exit;
        PostEvent(event);
        return;
      }
      RemoveTask(pid);
      return;
    }
    if (!WIFSTOPPED(status)) return;
    HandleStop(*task, status);
  }

  void HandleStop(Task& task, int status) {
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    switch (event) {
      case 0:
        break;
      case PTRACE_EVENT_CLONE:
      case PTRACE_EVENT_FORK:
      case PTRACE_EVENT_VFORK:
        OnNewTask(task, event);
        return;
      case PTRACE_EVENT_EXEC:
        OnExec(task);
        return;
      case PTRACE_EVENT_STOP:
        OnEventStop(task, sig);
        return;
      case PTRACE_EVENT_EXIT:
        ReportCut(task, CutKind::kBefore, true);
        Finish(task, false, 0);
        return;
      default:
        Finish(task, false, 0);
        return;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const bool have_info = ::ptrace(PTRACE_GETSIGINFO, task.tid, nullptr, &info) == 0;
    // An int3 reports si_code SI_KERNEL; a SIGTRAP sent with kill has another code and is handled
    // as an ordinary signal.
    if (sig == SIGTRAP && have_info && info.si_code == SI_KERNEL) {
      if (OnTrap(task)) return;
    }
    // Without a breakpoint hit since the last cut, the signal is simply passed on.
    if (!task.has_last || listener_ == nullptr) {
      Finish(task, false, sig);
      return;
    }
    // A fault is cut at the faulting instruction (kAt), and any other signal before the current pc
    // (kBefore).
    OnSignal(task, sig, have_info && IsFault(sig, info) ? CutKind::kAt : CutKind::kBefore);
  }

  // A signal is about to be delivered to a thread that hit a breakpoint:
  // its straight run ends here (a handler runs, or the process dies). When
  // the signal ends the process, the other threads of it are stopped and cut
  // where they stand first: they die without a stop of their own.
  void OnSignal(Task& task, int sig, CutKind kind) {
    const pid_t tid = task.tid, tgid = task.tgid;
    task.stopped = true;  // held for the listener, which may arm
    task.listen = false;
    task.signal = sig;
    bool others = false;
    for (const auto& [other, t] : tasks_) others = others || (other != tid && t.tgid == tgid && t.has_last);
    const bool fatal = WouldEndProcess(tgid, sig);
    if (fatal && others) {
      const bool hold = !all_stop_;
      if (hold) StopAll();
      // all_stop_ stays set during the cuts, so a listener that arms from OnThreadCut does not
      // resume the held threads.
      all_stop_ = true;
      std::vector<pid_t> tids;
      for (const auto& [other, t] : tasks_)
        if (t.tgid == tgid) tids.push_back(other);
      for (pid_t other : tids)
        if (Task* t = FindTask(other)) ReportCut(*t, other == tid ? kind : CutKind::kBefore, true);
      if (hold) {
        all_stop_ = false;
        ResumeAll();
      }
      return;
    }
    ReportCut(task, kind, fatal);
    // The task is looked up again because the listener may have changed tasks_.
    Task* again = FindTask(tid);
    if (again != nullptr && !all_stop_) ResumeTask(*again);
  }

  // Whether delivering `sig` ends the process: neither caught nor ignored,
  // and its default action is to terminate.
  static bool WouldEndProcess(pid_t tgid, int sig) {
    if (!KillsByDefault(sig)) return false;
    std::ifstream in("/proc/" + std::to_string(tgid) + "/status");
    std::string line;
    // SIGTERM (15) tests bit 0x4000 of the hexadecimal SigIgn and SigCgt masks; a set bit means
    // the signal is ignored or caught.
    const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
    while (std::getline(in, line)) {
      if (line.compare(0, 7, "SigIgn:") == 0 || line.compare(0, 7, "SigCgt:") == 0) {
        if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return false;
      }
    }
    // When the status file cannot be read, the signal counts as fatal.
    return true;
  }

  // Tells the listener where the thread's run since its last hit was cut.
  void ReportCut(Task& task, CutKind kind, bool ended) {
    if (!task.has_last || listener_ == nullptr) return;
    // Cleared first, so each hit gets at most one cut.
    task.has_last = false;
    ThreadCut cut;
    cut.thread = task.tid;
    cut.object = task.last_object;
    cut.kind = kind;
    cut.ended = ended;
    if (kind != CutKind::kUnknown) {
      errno = 0;
      // PEEKUSER returns the register value itself, so only errno can tell a failure apart from a
      // register that holds -1.
      long rip = ::ptrace(PTRACE_PEEKUSER, task.tid,
                          reinterpret_cast<void*>(offsetof(user_regs_struct, rip)), nullptr);
      if (errno != 0)
        cut.kind = CutKind::kUnknown;
      else
        cut.link_pc = static_cast<std::uint64_t>(rip) - task.last_bias;
    }
    listener_->OnThreadCut(*this, cut);
  }

  // A SIGTRAP from an int3: ours (one-shot or the loader's) or the program's.
  bool OnTrap(Task& task) {
    errno = 0;
    long rip = ::ptrace(PTRACE_PEEKUSER, task.tid, reinterpret_cast<void*>(offsetof(user_regs_struct, rip)),
                        nullptr);
    if (errno != 0) return false;
    // The int3 leaves rip one byte past itself, so the breakpoint's address is rip - 1.
    std::uint64_t pc = static_cast<std::uint64_t>(rip) - 1;
    AddressSpace& space = *task.space;
    if (pc == space.loader_break && pc != 0) {
      OnLoaderBreak(task);
      return true;
    }
    auto it = space.slots.find(pc);
    if (it == space.slots.end()) return false;
    Slot& slot = it->second;
    if (slot.own_trap) {
      // The program's own int3 ran: a hit, and the program gets its SIGTRAP.
      task.has_last = true;
      task.last_object = slot.object;
      // The bias is the runtime pc minus the slot's link-time address.
      task.last_bias = pc - slot.link;
      if (listener_ != nullptr) listener_->OnBreakpointHit(task.tid, slot.object, slot.link);
      return false;
    }
    // One-shot: the saved byte goes back and the slot is disarmed. In every case rip is moved back
    // to pc, so the original instruction runs when the thread continues.
    if (slot.armed) {
      // Another thread that met the same int3 before this restore finds it
      // disarmed and only has its pc set back.
      WriteSpace(space, pc, &slot.original, 1);
      slot.armed = false;
      task.has_last = true;
      task.last_object = slot.object;
      task.last_bias = pc - slot.link;
      if (listener_ != nullptr) listener_->OnBreakpointHit(task.tid, slot.object, slot.link);
    }
    ::ptrace(PTRACE_POKEUSER, task.tid, reinterpret_cast<void*>(offsetof(user_regs_struct, rip)),
             reinterpret_cast<void*>(pc));
    Finish(task, false, 0);
    return true;
  }

  void OnLoaderBreak(Task& task) {
    // Perform the ret the breakpoint replaced.
    user_regs_struct regs;
    // Emulates the replaced ret: rip takes the return address from the top of the stack and rsp
    // rises by 8. If the registers or the stack cannot be read, the thread is left as it is.
    if (::ptrace(PTRACE_GETREGS, task.tid, nullptr, &regs) == 0) {
      std::uint64_t ret = 0;
      if (ReadWord(*task.space, regs.rsp, ret)) {
        regs.rip = ret;
        regs.rsp += 8;
        ::ptrace(PTRACE_SETREGS, task.tid, nullptr, &regs);
      }
    }
    task.stopped = true;
    task.listen = false;
    task.signal = 0;
    bool hold = !all_stop_;
    // Other threads stay stopped while the new objects are armed.
    if (hold && tasks_.size() > 1) StopAll();
    all_stop_ = true;
    // The loader's list is read with every thread held, so objects can be armed before the threads
    // run on.
    SyncLoaderObjects(*task.space, task.tgid);
    if (hold) {
      all_stop_ = false;
      ResumeAll();
    }
  }

  void OnNewTask(Task& parent, int event) {
    unsigned long message = 0;
    ::ptrace(PTRACE_GETEVENTMSG, parent.tid, nullptr, &message);
    pid_t child = static_cast<pid_t>(message);
    std::shared_ptr<AddressSpace> space;
    pid_t tgid = child;
    if (event == PTRACE_EVENT_CLONE) {
      space = parent.space;
      // A clone is counted as a thread of the parent only when /proc reports the parent's Tgid;
      // otherwise the child is its own process that shares the parent's space.
      if (TgidOf(child) == parent.tgid) tgid = parent.tgid;
    } else if (event == PTRACE_EVENT_VFORK) {
      // A vfork child shares the parent's memory until it execs, so it gets the same AddressSpace.
      space = parent.space;
    } else {
      space = std::make_shared<AddressSpace>();
      space->pid = child;
      // A fork child's memory is a copy, int3 bytes included, so it gets copies of the slots,
      // biases and loader breakpoint; its mem file is opened later for its own pid.
      space->slots = parent.space->slots;
      space->objects = parent.space->objects;
      space->loader_break = parent.space->loader_break;
      space->loader_break_original = parent.space->loader_break_original;
      space->r_debug = parent.space->r_debug;
    }
    Task& task = AddTask(child, tgid, std::move(space));
    task.awaiting_start = true;
    auto held = held_.find(child);
    // A stop that arrived before this event was held, and is replayed now that the task exists.
    if (held != held_.end()) {
      int status = held->second;
      held_.erase(held);
      HandleStop(task, status);
    }
    Task* again = FindTask(parent.tid);
    // The parent is looked up again, because replaying the held stop can change tasks_.
    if (again != nullptr) Finish(*again, false, 0);
  }

  static pid_t TgidOf(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 5, "Tgid:") == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
    }
    return 0;
  }

  void OnExec(Task& task) {
    unsigned long former = 0;
    ::ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &former);
    // The event message holds the id the thread had before the exec; a different id means a thread
    // other than the leader ran the exec.
    if (static_cast<pid_t>(former) != task.tid) {
      // The exec'ing thread took over the leader's id; forget its old one.
      if (Task* old = FindTask(static_cast<pid_t>(former))) {
        if (old != &task) RemoveTask(static_cast<pid_t>(former));
      }
    }
    Task* current = FindTask(task.tid);
    if (current == nullptr) return;
    current->has_last = false;  // its last hit was in the image that is gone
    if (current->tgid != main_pid_) {
      // A child's new image is not ours.
      pid_t tid = current->tid;
      ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      RemoveTask(tid);
      return;
    }
    // The program replaced itself: the new image is not covered.
    AddressSpace* old_space = current->space.get();
    std::vector<ObjectId> ids;
    for (const auto& [id, object] : old_space->objects) ids.push_back(id);
    // Every object of the old image is reported unloaded. The new space has no r_debug, so the
    // loader's list is not read for it.
    for (ObjectId id : ids) Unload(*old_space, id);
    auto space = std::make_shared<AddressSpace>();
    space->pid = current->tgid;
    space->main = true;
    current->space = space;
    Finish(*current, false, 0);
  }

  void OnEventStop(Task& task, int sig) {
    // The first stop of a new thread or process is consumed here and ended like any other stop.
    if (task.awaiting_start) {
      task.awaiting_start = false;
      Finish(task, false, 0);
      return;
    }
    bool interrupted = task.interrupt_sent;
    task.interrupt_sent = false;
    // With PTRACE_SEIZE a group stop reports its stop signal; an interrupt
    // and the wake-up from a group stop report SIGTRAP.
    if (IsStopSignal(sig)) {
      task.group_stopped = true;
      Finish(task, true, 0);
    } else if (interrupted && task.group_stopped) {
      Finish(task, true, 0);
    } else {
      task.group_stopped = false;
      Finish(task, false, 0);
    }
  }

  const LinuxTargetOptions options_;
  std::thread thread_;
  pid_t tracer_tid_ = 0;
  std::atomic<bool> finished_{false};

  std::mutex mutex_;  // queue_, quit_, Command fields
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  // Pointers to Commands that live on the callers' stacks.
  std::deque<Command*> queue_;
  bool quit_ = false;
  // Read without the lock by WaitAny's polling loop.
  std::atomic<bool> commands_pending_{false};

  std::mutex exit_mutex_;  // exit_
  TargetEventQueue events_;
  ExitStatus exit_;

  std::atomic<std::size_t> live_tasks_{0};

  // Tracer thread only.
  TargetListener* listener_ = nullptr;
  std::map<pid_t, Task> tasks_;
  // Stop statuses of pids that reported before their parent's clone or fork event; KillOnTracer
  // kills these pids too.
  std::map<pid_t, int> held_;
  pid_t main_pid_ = 0;
  // While set, Finish records how a stop should end but leaves the task stopped.
  bool all_stop_ = false;
  // Indexed by ObjectId; object_ids_ maps each resolved path back to its id.
  std::vector<std::string> object_paths_;
  std::map<std::string, ObjectId> object_ids_;
  bool pinned_ = false;
  bool have_saved_mask_ = false;
  // The tracer's CPU mask from before the first pin, valid once have_saved_mask_ is set.
  cpu_set_t saved_mask_;
};

}  // namespace

std::unique_ptr<Target> CreateLinuxTarget(const LinuxTargetOptions& options) {
  return std::make_unique<LinuxTarget>(options);
}

}  // namespace dbg
