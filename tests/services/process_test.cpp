// The host process around the channel, in a child process each: running
// out of descriptors, and a standard error nobody reads.

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/services/service_harness.h"

namespace services_test {
namespace {

using Clock = std::chrono::steady_clock;

// The child's end of the test: what it reports, then its exit.
[[noreturn]] void ChildExit(int result_fd, const std::string& report, int code) {
  if (result_fd >= 0) {
    ssize_t ignored = ::write(result_fd, report.data(), report.size());
    (void)ignored;
  }
  ::_exit(code);
}

// Waits for the child; "" when it exited with 0, else how it ended.
std::string ChildEnd(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exit code " + std::to_string(WEXITSTATUS(status));
  return "";
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[512];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(count));
  return text;
}

// The lowest descriptor limit that leaves exactly `room` descriptors free.
rlim_t LimitLeaving(int room) {
  std::set<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) open.insert(fd);
    }
    ::closedir(dir);
  }
  int free_seen = 0;
  for (int fd = 0;; ++fd) {
    if (open.count(fd) == 0 && ++free_seen == room) return static_cast<rlim_t>(fd + 1);
  }
}

TEST(ServicesProcess, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  TempDir dir;
  const std::string path = dir.path() + "/frontend.sock";
  int ready[2], stop[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ::close(result[0]);
    static int accept_lines = 0;
    static int lines = 0;
    TssFrontendService::SetLogHandler([](const std::string& line) {
      ++lines;
      if (line.find("cannot accept") != std::string::npos) ++accept_lines;
    });
    TssServerOptions options;
    options.unix_path = path;
    std::string error;
    std::unique_ptr<TssFrontendService> service = TssFrontendService::Create(options, error);
    if (!service) ChildExit(result[1], "create: " + error, 2);
    FunctionListener listener("replying", ReplyToAll());
    service->AddServiceCommandListener(&listener);
    {
      // One round trip first: the undefined-behaviour checker looks at a
      // type the first time it meets it with the help of a pipe, which it
      // cannot make once the descriptors are gone.
      std::unique_ptr<TssClient> warm = TssClient::ConnectUnix(path, error);
      tdp::DebugCommand reply;
      if (!warm || !warm->Send(MakeCall(100, "IsEnabled"))) ChildExit(result[1], "warm-up", 5);
      for (int i = 0; i < 300 && !warm->Receive(reply, 0); ++i) service->Poll(10);
      if (reply.reply_to() != 100) ChildExit(result[1], "warm-up reply", 6);
      warm->Close();
      while (service->ConnectionCount() > 0) service->Poll(10);
    }
    // Room for two connections.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = LimitLeaving(2);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildExit(result[1], "setrlimit", 3);
    if (::write(ready[1], "r", 1) != 1) ChildExit(result[1], "ready", 4);

    rusage start_usage{};
    ::getrusage(RUSAGE_SELF, &start_usage);
    const auto started = Clock::now();
    for (;;) {
      service->Poll(20);
      pollfd stop_entry{stop[0], POLLIN, 0};
      if (::poll(&stop_entry, 1, 0) > 0) break;
    }
    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    rusage end_usage{};
    ::getrusage(RUSAGE_SELF, &end_usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; };
    const long cpu_ms = ms(end_usage.ru_utime) + ms(end_usage.ru_stime) - ms(start_usage.ru_utime) -
                        ms(start_usage.ru_stime);
    ChildExit(result[1],
              std::to_string(cpu_ms) + " " + std::to_string(wall_ms) + " " + std::to_string(accept_lines) + " " +
                  std::to_string(lines),
              0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  ::close(result[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << ReadAll(result[0]);

  std::vector<std::unique_ptr<TssClient>> clients;
  std::string error;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(TssClient::ConnectUnix(path, error));
    ASSERT_NE(clients.back(), nullptr) << error;
    ASSERT_TRUE(clients.back()->Send(MakeCall(i, "IsEnabled")));
  }
  // The first two are served; the others wait in the backlog.
  tdp::DebugCommand reply;
  EXPECT_TRUE(clients[0]->Receive(reply, 3000));
  EXPECT_TRUE(clients[1]->Receive(reply, 3000));
  EXPECT_FALSE(clients[2]->Receive(reply, 1000));
  // A place that frees is taken by the next one.
  clients[0]->Close();
  EXPECT_TRUE(clients[2]->Receive(reply, 5000));
  EXPECT_EQ(reply.reply_to(), 2);

  ASSERT_EQ(::write(stop[1], "s", 1), 1);
  const std::string report = ReadAll(result[0]);
  EXPECT_EQ(ChildEnd(pid), "") << report;
  long cpu_ms = 0, wall_ms = 0;
  int accept_lines = 0, lines = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%ld %ld %d %d", &cpu_ms, &wall_ms, &accept_lines, &lines), 4) << report;
  // Waiting, not spinning: a busy loop would use the whole wall time.
  EXPECT_LT(cpu_ms, wall_ms / 3) << report;
  // One line per shortage (one before and one after the freed place), and
  // the line saying it ended.
  EXPECT_GE(accept_lines, 1) << report;
  EXPECT_LE(accept_lines, 2) << report;
  EXPECT_LE(lines, 5) << report;
  ::close(ready[0]);
  ::close(stop[1]);
  ::close(result[0]);
}

TEST(ServicesProcess, ADiagnosticToAStandardErrorNobodyReadsDoesNotKillTheHost) {
  TempDir dir;
  const std::string path = dir.path() + "/frontend.sock";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A host with SIGPIPE at its default and a pipe without reader as
    // standard error.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) ::_exit(2);
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[1]);
    TssFrontendService::SetLogHandler(nullptr);

    TssServerOptions options;
    options.unix_path = path;
    std::string error;
    std::unique_ptr<TssFrontendService> service = TssFrontendService::Create(options, error);
    if (!service) ::_exit(3);
    std::unique_ptr<TssClient> client = TssClient::ConnectUnix(path, error);
    if (!client) ::_exit(4);
    // A frame above the limit: the channel logs and closes the connection.
    client->SendRaw(Varint(UINT64_MAX));
    for (int i = 0; i < 200 && !client->WaitClosed(0); ++i) service->Poll(10);
    if (!client->WaitClosed(0)) ::_exit(5);
    // The host's signal state is as it was: not blocked, nothing pending,
    // the disposition its own.
    sigset_t blocked, pending;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    ::sigpending(&pending);
    if (sigismember(&blocked, SIGPIPE) || sigismember(&pending, SIGPIPE)) ::_exit(6);
    struct sigaction action;
    ::sigaction(SIGPIPE, nullptr, &action);
    if (action.sa_handler != SIG_DFL) ::_exit(7);
    ::_exit(0);
  }
  EXPECT_EQ(ChildEnd(pid), "");
}

}  // namespace
}  // namespace services_test
