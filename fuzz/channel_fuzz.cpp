// Fuzzes the server side of the front-end channel with the bytes a peer
// sends.
//
// Each input is one peer's byte stream. It goes, in one process, through a
// real Unix socket to a TssFrontendService whose listener answers every
// delivered envelope (a reply or a failed reply, in turn), written in chunks
// with a Poll after each so frames arrive split at every place; then the
// peer half-closes and the channel runs until it has dropped the connection.
// The same bytes are also walked frame by frame through the framing
// functions directly: the size prefix against its own encoding, the parse
// cost estimate against the memory the parsed envelope really takes, and
// the summary of missing required fields.
//
// Input layout: byte 0 is the chunk size (0: all at once), the rest is the
// stream.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/services/framing.h"
#include "platform/tarn_services.h"

namespace {

constexpr uint32_t kMaxFrameBytes = 64u << 10;
constexpr size_t kMaxFrameMemory = 1u << 20;

class AnsweringListener : public TssFrontendServiceListener {
 public:
  explicit AnsweringListener(TssFrontendService& channel)
      : TssFrontendServiceListener("channel_fuzz"), channel_(channel) {}
  void HandleServiceCommand(const TssCommandOrigin&, tdp::DebugCommand& command) override {
    if (++count_ % 2 == 0)
      channel_.CommandChannel().SendFailureReply(command, "refused by the fuzzer", 7);
    else
      channel_.CommandChannel().SendReply(command);
  }

 private:
  TssFrontendService& channel_;
  uint64_t count_ = 0;
};

struct Server {
  std::string dir;
  std::unique_ptr<TssFrontendService> channel;
  std::unique_ptr<AnsweringListener> listener;
};

Server* g_server = nullptr;

void RemoveServer() {
  if (!g_server) return;
  g_server->channel->RemoveServiceCommandListener(g_server->listener.get());
  g_server->channel.reset();
  std::error_code ignored;
  std::filesystem::remove_all(g_server->dir, ignored);
  delete g_server;
  g_server = nullptr;
}

int ConnectPeer(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // A non-blocking connect to a listening Unix socket completes at once
  // (or fails with EAGAIN when the backlog is full).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void DrainReplies(int fd) {
  char buffer[65536];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

void ThroughTheChannel(const uint8_t* data, size_t size) {
  TssFrontendService& channel = *g_server->channel;
  size_t chunk = size > 0 && data[0] != 0 ? data[0] : SIZE_MAX;
  const char* stream = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
  size_t left = size > 0 ? size - 1 : 0;

  int fd = ConnectPeer(channel.UnixPath());
  if (fd < 0) abort();
  channel.Poll(0);  // accept
  // Bounded: each round writes or drains something, or the channel has
  // stopped reading (backpressure, closed connection).
  for (int rounds = 0; left > 0 && rounds < 100000; ++rounds) {
    ssize_t wrote = ::send(fd, stream, std::min(chunk, left), MSG_NOSIGNAL);
    if (wrote > 0) {
      stream += wrote;
      left -= static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;  // the channel closed the connection
    }
    channel.Poll(0);
    DrainReplies(fd);
  }
  ::shutdown(fd, SHUT_WR);
  for (int rounds = 0; channel.ConnectionCount() > 0 && rounds < 10000; ++rounds) {
    channel.Poll(0);
    DrainReplies(fd);
  }
  ::close(fd);
  channel.Poll(0);
  if (channel.ConnectionCount() != 0) {
    // A peer that has sent everything and half-closed must not be kept.
    std::fprintf(stderr, "channel_fuzz: connection still open after end of input\n");
    abort();
  }
}

void ThroughTheFraming(const uint8_t* data, size_t size) {
  const char* stream = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
  size_t left = size > 0 ? size - 1 : 0;
  while (left > 0) {
    tss::FrameHeader header = tss::ReadFrameHeader(stream, left, kMaxFrameBytes);
    if (header.status != tss::FrameHeaderStatus::kComplete) {
      if (header.status == tss::FrameHeaderStatus::kTooLarge && header.size <= kMaxFrameBytes) abort();
      return;
    }
    // The announced size survives its own encoding.
    std::string encoded;
    tss::AppendVarint(header.size, encoded);
    tss::FrameHeader again = tss::ReadFrameHeader(encoded.data(), encoded.size(), UINT64_MAX);
    if (again.status != tss::FrameHeaderStatus::kComplete || again.size != header.size ||
        again.prefix_bytes != encoded.size() || encoded.size() > header.prefix_bytes)
      abort();
    stream += header.prefix_bytes;
    left -= header.prefix_bytes;
    if (header.size > left) return;
    const size_t body = static_cast<size_t>(header.size);

    const uint64_t estimate =
        tss::EstimateParsedBytes(stream, body, tdp::DebugCommand::descriptor(), kMaxFrameMemory);
    tdp::DebugCommand command;
    if (estimate <= kMaxFrameMemory && command.ParsePartialFromArray(stream, static_cast<int>(body))) {
      // The estimate bounds what the channel lets a frame cost; the parsed
      // envelope must not take many times more than it said.
      const size_t used = command.SpaceUsedLong();
      if (used > 4 * estimate + 4096) {
        std::fprintf(stderr, "channel_fuzz: frame of %zu bytes estimated %llu, parsed to %zu\n", body,
                     static_cast<unsigned long long>(estimate), used);
        abort();
      }
      std::string summary = tss::MissingFieldsSummary(command, 4, 64);
      if (command.IsInitialized() != summary.empty()) abort();
      if (summary.size() > 4 * (64 + 2) + 16) abort();
      std::string frame;
      tss::AppendFrame(command, frame);
      tss::FrameHeader written = tss::ReadFrameHeader(frame.data(), frame.size(), UINT64_MAX);
      if (written.status != tss::FrameHeaderStatus::kComplete ||
          written.prefix_bytes + written.size != frame.size())
        abort();
    }
    stream += body;
    left -= body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/channel_fuzz_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (!dir) abort();
  // Diagnostics for bad frames are expected by the thousand.
  TssFrontendService::SetLogHandler([](const std::string&) {});
  TssServerOptions options;
  options.unix_path = std::string(dir) + "/frontend.sock";
  options.max_frame_bytes = kMaxFrameBytes;
  options.max_frame_memory_bytes = kMaxFrameMemory;
  options.shutdown_flush_ms = 0;
  std::string error;
  auto server = std::make_unique<Server>();
  server->dir = dir;
  server->channel = TssFrontendService::Create(options, error);
  if (!server->channel) {
    std::fprintf(stderr, "channel_fuzz: %s\n", error.c_str());
    abort();
  }
  server->listener = std::make_unique<AnsweringListener>(*server->channel);
  server->channel->AddServiceCommandListener(server->listener.get());
  g_server = server.release();
  std::atexit(RemoveServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ThroughTheFraming(data, size);
  ThroughTheChannel(data, size);
  return 0;
}
