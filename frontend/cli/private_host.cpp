/*
 * Runs a private debugger host as a child process that serves on a Unix socket inside a fresh
 * temporary folder, and ends it again. Start makes the folder, forks and execs the host with its
 * socket (and optionally a log) in that folder, and learns of a failed exec through a
 * close-on-exec pipe. Connect then polls for the socket until the host serves, ends or the
 * deadline passes. Running, WaitExit, Stop and EndText share pid_, reaped_ and status_, so the
 * child is reaped once and its end can be described. The destructor kills a child that was not
 * reaped and removes the folder.
 */
#include "frontend/cli/private_host.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fe {
namespace {

using Clock = std::chrono::steady_clock;

// Set from main before Start forks, because main itself then ignores SIGPIPE, and an ignored
// disposition carries over through exec into the host.
bool g_sigpipe_inherited_ignored = false;

std::string ErrnoText(int error) { return strerror(error); }

}  // namespace

// A blocking waitpid after SIGKILL reaps the child, so no zombie is left behind.
PrivateHost::~PrivateHost() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void PrivateHost::SetInheritedSigpipeIgnored(bool ignored) { g_sigpipe_inherited_ignored = ignored; }

bool PrivateHost::Start(const std::string& host_path, const std::vector<std::string>& extra_args, bool log_to_file,
                        std::string& error) {
  const char* tmp = ::getenv("TMPDIR");
  // A relative or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place.
  std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/tarncov-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a private folder " + pattern + ": " + ErrnoText(errno) + " (set TMPDIR to a writable folder)";
    return false;
  }
  dir_ = pattern;
  socket_ = dir_ + "/host.sock";
  log_ = dir_ + "/host.log";
  std::vector<std::string> args = {host_path, "--socket", socket_};
  if (log_to_file) {
    args.push_back("--log");
    args.push_back(log_);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // The argv pointers point into args, which stays alive until execv in the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child reports a failed exec through this pipe (closed on a good one).
  int report[2];
  // With O_CLOEXEC a successful exec closes the child's write end, so the parent's read sees end
  // of file; a failed exec sends its errno instead.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + ErrnoText(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // A host outliving the command (killed without a chance to clean up)
    // would keep the program under debug; it is told to stop instead.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died before prctl took effect, when no death signal would arrive.
    if (::getppid() != parent) ::_exit(125);
    ::signal(SIGPIPE, g_sigpipe_inherited_ignored ? SIG_IGN : SIG_DFL);
    ::execv(host_path.c_str(), argv.data());
    const int e = errno;
    [[maybe_unused]] const ssize_t told = ::write(report[1], &e, sizeof e);  // nothing to do if it fails
    ::_exit(125);
  }
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    error = "cannot start a process: " + ErrnoText(errno);
    return false;
  }
  int e = 0;
  ssize_t n;
  // Retries reads interrupted by a signal. A full errno-sized read means exec failed; 0 bytes
  // means it succeeded.
  do n = ::read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    error = "cannot start the debugger host " + host_path + ": " + ErrnoText(e) +
            " (tarn-host belongs next to tarncov; rebuild, or use --connect with a running host)";
    return false;
  }
  return true;
}

std::unique_ptr<TssClient> PrivateHost::Connect(int timeout_ms, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Short waits first: the host usually serves within a few milliseconds.
  int wait_us = 200;
  for (;;) {
    if (::access(socket_.c_str(), F_OK) == 0) {
      // The socket file can exist before the host accepts connections, so a failed connect just
      // leads to another try.
      if (auto client = TssClient::ConnectUnix(socket_, error)) return client;
    }
    if (!Running()) {
      error = "the debugger host " + EndText() + " before it served";
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      error = "the debugger host did not serve within " + std::to_string(timeout_ms / 1000) + " s";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    wait_us = std::min(wait_us * 2, 20000);
  }
}

bool PrivateHost::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means the child can no longer be waited for and is treated as ended, with status left
  // at 0.
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

bool PrivateHost::WaitExit(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string PrivateHost::EndText() const {
  if (!reaped_) return "is still running";
  if (WIFSIGNALED(status_)) {
    const int sig = WTERMSIG(status_);
    // sigabbrev_np returns the name without "SIG", for example "KILL" for 9, giving "was killed by
    // signal 9 (SIGKILL)".
    const char* name = ::sigabbrev_np(sig);
    return "was killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "exited with code " + std::to_string(WEXITSTATUS(status_));
}

// SIGTERM first gives the host grace_ms to clean up; after that SIGKILL and a blocking wait end
// it.
void PrivateHost::Stop(int grace_ms) {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(grace_ms)) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  reaped_ = true;
}

std::string PrivateHost::LogTail(size_t max_bytes) const {
  std::ifstream in(log_);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Keeps the last max_bytes, then drops the cut first line. For "abc\ndef\ngh\n" with 6 it keeps
  // "ef\ngh\n" and returns "gh\n"; a tail with no newline is kept whole.
  if (all.size() > max_bytes) {
    all.erase(0, all.size() - max_bytes);
    const size_t line = all.find('\n');
    if (line != std::string::npos) all.erase(0, line + 1);
  }
  return all;
}

}  // namespace fe
