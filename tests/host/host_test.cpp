// The built stand-in host (sccp_host --serve) as a child process, driven
// over its Unix socket: it survives a standard error nobody reads, and it
// shuts down in order on SIGTERM and SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/tarn_services.h"
#include "tests/support/channel_session.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using testing_files::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Where the child's standard error goes.
enum class Stderr {
  kFile,        // a file, with standard output, that the test reads
  kDeadReader,  // a pipe whose read end is already closed (standard output
                // goes to /dev/null)
};

// The host serving on `socket` until a signal, as a child process. Killed
// and reaped at destruction if still running.
class HostProcess {
 public:
  HostProcess(const std::string& socket, Stderr stderr_mode, const std::string& log_path) : log_path_(log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (stderr_mode == Stderr::kDeadReader) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<std::string> args = {SCCP_HOST_PATH, "--serve", "0", "--socket", socket};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (stderr_mode == Stderr::kDeadReader) ::close(pipe_fds[0]);  // gone before the child writes
    if (posix_spawn(&pid_, SCCP_HOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  }
  ~HostProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (reaped_) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return !reaped_;
  }
  // Waits up to `timeout` for the child to end; its wait status, or -1.
  int WaitExit(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reaped_ ? status_ : -1;
  }
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Connects once the host listens (it loads the module and starts up first).
std::unique_ptr<TssClient> ConnectWhenReady(HostProcess& host, const std::string& socket) {
  auto end = Clock::now() + std::chrono::seconds(30);
  std::string error;
  while (Clock::now() < end && host.Running()) {
    if (Exists(socket))
      if (auto client = TssClient::ConnectUnix(socket, error)) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// A remote call the plug-in answers; true when the reply to it came.
bool Answers(TssClient& client, int64_t id) {
  if (!client.Send(fake::MakeCall(id, "HasMetaDataSupport"))) return false;
  tdp::DebugCommand reply;
  if (!client.Receive(reply, 10000)) return false;
  return reply.reply_to() == id && !reply.failed() &&
         reply.GetExtension(tarnRPC::rpc_invoke_ext).has_booleanresult();
}

std::string DescribeStatus(int status) {
  if (status == -1) return "still running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(Host, SurvivesAStandardErrorNobodyReads) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/frontend.sock";
  HostProcess host(socket, Stderr::kDeadReader, "");
  ASSERT_GT(host.pid(), 0);

  // Its start-up line already met the closed pipe.
  std::unique_ptr<TssClient> front_end = ConnectWhenReady(host, socket);
  ASSERT_NE(front_end, nullptr) << DescribeStatus(host.WaitExit(std::chrono::milliseconds(0)));
  ASSERT_TRUE(Answers(*front_end, 1));

  // A frame that does not parse: the host logs a line and closes that peer.
  std::string error;
  std::unique_ptr<TssClient> bad = TssClient::ConnectUnix(socket, error);
  ASSERT_NE(bad, nullptr) << error;
  ASSERT_TRUE(bad->SendRaw(std::string("\x04\xff\xff\xff\xff", 5)));
  EXPECT_TRUE(bad->WaitClosed(10000));

  EXPECT_TRUE(Answers(*front_end, 2));
  EXPECT_TRUE(host.Running()) << DescribeStatus(host.WaitExit(std::chrono::milliseconds(0)));
}

class HostStopSignal : public testing::TestWithParam<int> {};

TEST_P(HostStopSignal, ShutsDownInOrderAndRemovesTheSocket) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string socket = dir.path() + "/frontend.sock";
  HostProcess host(socket, Stderr::kFile, dir.path() + "/host.log");
  ASSERT_GT(host.pid(), 0);
  std::unique_ptr<TssClient> front_end = ConnectWhenReady(host, socket);
  ASSERT_NE(front_end, nullptr) << host.Log();
  ASSERT_TRUE(Answers(*front_end, 1)) << host.Log();
  ASSERT_TRUE(Exists(socket + ".lock"));

  // A front end still connected does not hold the host up.
  ASSERT_EQ(::kill(host.pid(), GetParam()), 0);
  int status = host.WaitExit(std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status) << "\n" << host.Log();
  EXPECT_FALSE(Exists(socket)) << host.Log();
  EXPECT_FALSE(Exists(socket + ".lock")) << host.Log();
  EXPECT_TRUE(front_end->WaitClosed(1000));
  // The plug-in was shut down (its listener says so when it goes).
  const std::string log = host.Log();
  const size_t stopping = log.find("shutting down");
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("Destroying RPCMessageListener", stopping), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
