// Load on the front-end channel: the stand-in host (sccp_host --serve) in a
// child process, front ends in this one over its Unix socket.
//
//   channel_load [--host PATH] [--seconds S] [--flood-seconds F] [--clients N,N...]
//
// For each client count, N front ends (one thread and one connection each)
// make remote calls (IsEnabled: a request, the plug-in's answer, the reply)
// back to back for S seconds; the calls per second and the latency
// percentiles over all calls are printed. Then one peer floods calls for F
// seconds without ever reading a reply, while another front end keeps making
// calls; the host's peak memory (VmHWM) and the other front end's latency
// are printed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = SCCP_BIN_DIR "/sccp_host";
  int seconds = 5;
  int flood_seconds = 5;
  std::vector<int> clients = {10, 100};
};

// The host's peak and current resident memory, in KiB (VmHWM, VmRSS).
long StatusKiB(pid_t pid, const char* key) {
  // Reads the /proc status file of `pid` and returns the number after "key:", which std::atol
  // parses up to the " kB" suffix. It returns -1 when the file cannot be read or has no such line,
  // for example once the process is gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

class Host {
 public:
  // The host runs in a child process and serves front ends on `dir`/frontend.sock, so every
  // connection in this benchmark goes through that one socket path.
  Host(const std::string& program, const std::string& dir) : socket_(dir + "/frontend.sock") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir + "/host.log";
    // In the child, descriptor 2 is opened on host.log, and the next action copies it onto
    // descriptor 1. Both of the host's output streams therefore end up in the log, not on this
    // program's terminal.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<std::string> args = {program, "--serve", "0", "--socket", socket_, "--max-connections", "512"};
    std::vector<char*> argv;
    // The argv pointers point into `args`, which stays alive until posix_spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid_ stays -1 when the spawn fails, and callers check pid() <= 0 to detect this.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Host() { Stop(); }
  // SIGTERM and wait; the host's exit status.
  int Stop() {
    // Setting pid_ to -1 after the wait turns a second Stop (the destructor after an explicit
    // Stop) into a no-op that returns -1.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

std::unique_ptr<TssClient> Connect(const std::string& socket) {
  std::string error;
  // The connect is retried every 20 ms, 1500 times, so the host has about 30 s to create its
  // socket.
  for (int i = 0; i < 1500; ++i) {
    if (auto client = TssClient::ConnectUnix(socket, error)) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "channel_load: cannot connect: %s\n", error.c_str());
  return nullptr;
}

bool Call(TssClient& client, int64_t id) {
  if (!client.Send(fake::MakeCall(id, "IsEnabled"))) return false;
  tdp::DebugCommand reply;
  // A call succeeds only if a reply arrives within the 10000 timeout, answers this very id, and is
  // not marked failed.
  return client.Receive(reply, 10000) && reply.reply_to() == id && !reply.failed();
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is the nearest rank on 0..size-1. For 1000 samples at p=0.99: 0.99*999 + 0.5 =
  // 989.51, which truncates to index 989.
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

struct LoadResult {
  uint64_t calls = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::vector<double> latency_ms;  // sorted
};

LoadResult RunClients(const std::string& socket, int count, int seconds) {
  std::vector<std::unique_ptr<TssClient>> clients;
  for (int i = 0; i < count; ++i) {
    // All connections are opened before any thread starts, so connect time never falls inside the
    // measured window. If any connection fails, the whole program exits.
    clients.push_back(Connect(socket));
    if (!clients.back()) std::exit(1);
  }
  std::vector<std::vector<double>> latencies(count);
  std::vector<uint64_t> failures(count, 0);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only to its own latencies slot and failures slot, so the threads share
      // no counters. The reserve keeps most reallocations out of the timed loop.
      latencies[i].reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      int64_t id = 0;
      while (!stop.load()) {
        auto start = Clock::now();
        if (!Call(*clients[i], ++id)) {
          ++failures[i];
          // After its first failed call a thread stops calling. That call is counted in failures,
          // not in calls or latencies.
          break;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  LoadResult result;
  // The elapsed time runs from `go` to the last join, so it includes the calls that were still in
  // flight when `stop` was set.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < count; ++i) {
    result.calls += latencies[i].size();
    result.failures += failures[i];
    result.latency_ms.insert(result.latency_ms.end(), latencies[i].begin(), latencies[i].end());
  }
  std::sort(result.latency_ms.begin(), result.latency_ms.end());
  return result;
}

// A peer that sends calls as fast as the host takes them and never reads.
struct FloodResult {
  uint64_t bytes_sent = 0;
  uint64_t calls_sent = 0;
  long peak_rss_kib = 0;
  LoadResult bystander;
};

FloodResult Flood(const Host& host, int seconds) {
  FloodResult result;
  // The socket is non-blocking, so a host that stops reading shows up as EAGAIN here instead of
  // stalling this thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", host.socket().c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("channel_load: flood connect");
    std::exit(1);
  }
  std::string batch;
  const int kBatch = 1000;
  for (int i = 0; i < kBatch; ++i) {
    std::string body = fake::MakeCall(i + 1, "IsEnabled").SerializeAsString();
    // Each body gets a base-128 varint length prefix, low 7 bits first, with the high bit set on
    // every byte except the last. A 300-byte body gets the prefix 0xAC 0x02.
    for (size_t size = body.size(); ; size >>= 7) {  // varint size prefix
      if (size < 0x80) {
        batch.push_back(static_cast<char>(size));
        break;
      }
      batch.push_back(static_cast<char>((size & 0x7F) | 0x80));
    }
    batch += body;
  }
  // The average encoded size per call is used later to turn bytes accepted by the host into an
  // approximate call count.
  const double bytes_per_call = static_cast<double>(batch.size()) / kBatch;

  std::atomic<bool> stop{false};
  // Another front end keeps calling meanwhile: is it still served?
  std::thread bystander([&] {
    // The bystander uses its own single connection for the same number of seconds, so its latency
    // shows whether the flooded host still serves other front ends.
    result.bystander = RunClients(host.socket(), 1, seconds);
  });
  auto end = Clock::now() + std::chrono::seconds(seconds);
  size_t offset = 0;
  while (Clock::now() < end) {
    // MSG_NOSIGNAL turns a write on a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end this process.
    ssize_t wrote = ::send(fd, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
    if (wrote > 0) {
      result.bytes_sent += static_cast<uint64_t>(wrote);
      // The offset wraps around the batch, so the stream repeats calls 1..1000 endlessly and never
      // splits a message between two passes.
      offset = (offset + static_cast<size_t>(wrote)) % batch.size();
    } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "channel_load: the host closed the flooding peer (%s)\n", std::strerror(errno));
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The host's resident size is sampled on every pass. A -1 from a host that has exited never
    // lowers the maximum.
    result.peak_rss_kib = std::max(result.peak_rss_kib, StatusKiB(host.pid(), "VmRSS"));
  }
  bystander.join();
  result.calls_sent = static_cast<uint64_t>(static_cast<double>(result.bytes_sent) / bytes_per_call);
  ::close(fd);
  return result;
}

void PrintLoad(const char* what, const LoadResult& r) {
  std::printf("| %-22s | %10.0f | %8.3f | %8.3f | %8.3f | %8.3f | %llu |\n", what,
              static_cast<double>(r.calls) / r.seconds, Percentile(r.latency_ms, 0.5),
              Percentile(r.latency_ms, 0.99), Percentile(r.latency_ms, 0.999),
              r.latency_ms.empty() ? 0.0 : r.latency_ms.back(), static_cast<unsigned long long>(r.failures));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so an option given last without its value gets the usage
    // message.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: channel_load [--host PATH] [--seconds S] [--flood-seconds F] [--clients N,N...]\n");
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--host") options.host = value;
    else if (arg == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (arg == "--flood-seconds") options.flood_seconds = std::atoi(value.c_str());
    else if (arg == "--clients") {
      options.clients.clear();
      std::stringstream list(value);
      // "--clients 10,100" gives {10, 100}. Since std::atoi is used, a non-numeric entry becomes
      // 0.
      for (std::string n; std::getline(list, n, ',');) options.clients.push_back(std::atoi(n.c_str()));
    } else {
      std::fprintf(stderr, "channel_load: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // Hundreds of descriptors: the clients' connections, in this process.
  char pattern[] = "/tmp/channel_load_XXXXXX";
  // mkdtemp replaces the XXXXXX in `pattern` and creates the directory, which holds both the
  // socket and host.log.
  const char* made = ::mkdtemp(pattern);
  if (!made) return 1;
  const std::string dir = made;
  int status = 0;
  {
    Host host(options.host, dir);
    if (host.pid() <= 0) {
      std::fprintf(stderr, "channel_load: cannot start %s\n", options.host.c_str());
      return 1;
    }
    std::unique_ptr<TssClient> probe = Connect(host.socket());
    // One call checks that the host answers before anything is measured. The probe is then closed
    // so that it does not count among the loaded connections.
    if (!probe || !Call(*probe, 1)) {
      std::fprintf(stderr, "channel_load: the host does not answer (see %s/host.log)\n", dir.c_str());
      return 1;
    }
    probe.reset();
    std::printf("host started: VmHWM %ld KiB\n\n", StatusKiB(host.pid(), "VmHWM"));
    std::printf("| %-22s | %10s | %8s | %8s | %8s | %8s | %s |\n", "clients", "calls/s", "p50 ms", "p99 ms",
                "p99.9 ms", "max ms", "failed");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (int count : options.clients) {
      LoadResult r = RunClients(host.socket(), count, options.seconds);
      PrintLoad((std::to_string(count) + " clients").c_str(), r);
      std::fflush(stdout);
    }
    // The peak is taken before the flood so that its growth during the flood can be compared with
    // it.
    const long before_flood = StatusKiB(host.pid(), "VmHWM");
    FloodResult flood = Flood(host, options.flood_seconds);
    PrintLoad("1 beside a flood", flood.bystander);
    std::printf("\nhost VmHWM before the flood: %ld KiB\n", before_flood);
    std::printf("non-reading peer: %d s, %llu bytes (~%llu calls) taken by the host\n", options.flood_seconds,
                static_cast<unsigned long long>(flood.bytes_sent), static_cast<unsigned long long>(flood.calls_sent));
    std::printf("host VmRSS peak during the flood: %ld KiB, VmHWM after: %ld KiB\n", flood.peak_rss_kib,
                StatusKiB(host.pid(), "VmHWM"));
    // The host is stopped explicitly to get its exit status. After this the destructor's Stop does
    // nothing.
    status = host.Stop();
  }
  std::printf("host exit: %s %d\n", WIFEXITED(status) ? "status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
