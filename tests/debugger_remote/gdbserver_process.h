// Debian's gdbserver serving one program on a loopback port it picks:
// started with "--once 127.0.0.1:0", its port read from the "Listening on
// port N" line on its standard error. Ended (with its program) when the
// object goes.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_GDBSERVER_PROCESS_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_GDBSERVER_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace dbg {
namespace rsp {
namespace testing {

class GdbserverProcess {
 public:
  static constexpr const char* kPath = "/usr/bin/gdbserver";
  static bool Available() { return ::access(kPath, X_OK) == 0; }

  GdbserverProcess() = default;
  ~GdbserverProcess() { Stop(); }
  GdbserverProcess(const GdbserverProcess&) = delete;
  GdbserverProcess& operator=(const GdbserverProcess&) = delete;

  // Starts gdbserver on program (its output, and the program's, to
  // stdout_path, else to /dev/null) and waits up to 10 s for its port;
  // false with the text it printed otherwise.
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string& error,
             const std::string& stdout_path = "") {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    std::vector<std::string> argv_text = {kPath, "--once", "127.0.0.1:0", program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      int out = stdout_path.empty() ? null : ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 0);
      ::dup2(out < 0 ? null : out, 1);
      ::dup2(pipe_fds[1], 2);
      ::execv(kPath, argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
    if (pid_ < 0) {
      error = "fork failed";
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string marker = "Listening on port ";
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t at = text_.find(marker);
      if (at != std::string::npos && text_.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text_.c_str() + at + marker.size()));
        return port_ != 0;
      }
      pollfd p{stderr_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t got = ::read(stderr_fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    error = "gdbserver did not start listening: " + text_;
    return false;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    stderr_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string text_;
  std::uint16_t port_ = 0;
};

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_GDBSERVER_PROCESS_H_
