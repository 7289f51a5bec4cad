// Debian's qemu-system-arm running one firmware image on an emulated
// Cortex-M3 board (lm3s6965evb), halted before its first instruction, its
// GDB stub on a free loopback port and semihosting through the debugger
// (File-I/O requests to the client, the exit code in a 'W' reply):
//
//   qemu-system-arm -M lm3s6965evb -nographic -serial null -monitor none -S
//     -gdb tcp:127.0.0.1:PORT -semihosting-config enable=on,target=gdb
//     -kernel FW.elf
//
// Start connects to the stub (qemu takes one debugger) and hands the
// connection over. The emulator is killed when the object goes, and also
// when the thread that started it ends (SIGKILL as its parent-death
// signal: a test process that dies leaves no stray qemu), so start it from
// a thread that outlives its use.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_QEMU_PROCESS_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_QEMU_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debugger/target/remote/rsp_connection.h"
#include "tests/support/loopback_port.h"

namespace dbg {
namespace rsp {
namespace testing {

class QemuProcess {
 public:
  static constexpr const char* kPath = "/usr/bin/qemu-system-arm";
  static constexpr const char* kBoard = "lm3s6965evb";
  static bool Available() { return ::access(kPath, X_OK) == 0; }

  QemuProcess() = default;
  ~QemuProcess() { Stop(); }
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  // Starts qemu on `firmware` and connects to its stub within 10 s (a port
  // another process took in between is retried with a new one). Null with
  // the reason (and what qemu printed) otherwise.
  std::unique_ptr<Connection> Start(const std::string& firmware, const ConnectionOptions& options,
                                    std::string& error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Stop();
      port_ = testing_net::UnusedLoopbackPort();
      if (port_ == 0) {
        error = "no free loopback port";
        return nullptr;
      }
      if (!Spawn(firmware, error)) return nullptr;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        Drain();
        // Refused at once while qemu is not listening yet.
        std::string connect_error;
        auto connection = Connection::ConnectTcp("127.0.0.1", port_, options, connect_error);
        if (connection) return connection;
        if (Exited(std::chrono::milliseconds(50))) break;
      }
      Drain();
      error = "qemu did not serve its debugger port " + std::to_string(port_) + ": " + output_;
      if (output_.find("in use") == std::string::npos) return nullptr;
    }
    return nullptr;
  }

  // Starts qemu on `firmware` and waits up to 10 s until its stub listens
  // (seen in /proc/net/tcp), leaving the one connection qemu takes to
  // another program (a debugger started with port()). False with the
  // reason otherwise.
  bool StartListening(const std::string& firmware, std::string& error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Stop();
      port_ = testing_net::UnusedLoopbackPort();
      if (port_ == 0) {
        error = "no free loopback port";
        return false;
      }
      if (!Spawn(firmware, error)) return false;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        Drain();
        if (Listening(port_)) return true;
        if (Exited(std::chrono::milliseconds(50))) break;
      }
      Drain();
      error = "qemu did not listen on port " + std::to_string(port_) + ": " + output_;
      if (output_.find("in use") == std::string::npos) return false;
    }
    return false;
  }

  // Waits up to `timeout` for qemu to end; true with its exit status
  // (the program's semihosting exit code) when it did.
  bool WaitExit(std::chrono::milliseconds timeout, int& code) {
    if (!Exited(timeout)) return false;
    code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return true;
  }

  // What qemu printed on its standard output and error so far.
  const std::string& output() {
    Drain();
    return output_;
  }
  std::uint16_t port() const { return port_; }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    Drain();
    if (output_fd_ >= 0) ::close(output_fd_);
    output_fd_ = -1;
  }

 private:
  // Whether a socket listens on 127.0.0.1:port (state 0A in
  // /proc/net/tcp, addresses in hex).
  static bool Listening(std::uint16_t port) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
      char local[64], remote[64], state[8];
      found = std::sscanf(line, "%*d: %63s %63s %7s", local, remote, state) == 3 &&
              std::string(local) == wanted && std::string(state) == "0A";
    }
    std::fclose(table);
    return found;
  }

  bool Spawn(const std::string& firmware, std::string& error) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = "pipe failed";
      return false;
    }
    std::vector<std::string> argv_text = {kPath,      "-M",       kBoard,        "-nographic",
                                          "-serial",  "null",     "-monitor",    "none",
                                          "-S",       "-gdb",     "tcp:127.0.0.1:" + std::to_string(port_),
                                          "-semihosting-config",  "enable=on,target=gdb",
                                          "-kernel",  firmware};
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execv(kPath, argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
    if (pid_ < 0) {
      error = "fork failed";
      return false;
    }
    return true;
  }

  bool Exited(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Drain() {
    char buffer[512];
    ssize_t got;
    while (output_fd_ >= 0 && (got = ::read(output_fd_, buffer, sizeof buffer)) > 0)
      output_.append(buffer, static_cast<std::size_t>(got));
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int output_fd_ = -1;
  std::string output_;
  std::uint16_t port_ = 0;
};

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_QEMU_PROCESS_H_
