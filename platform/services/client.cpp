// TssClient: a blocking front-end connection for tests and tools.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>

#include "ide/tdp/tdp.pb.h"
#include "platform/services/framing.h"
#include "platform/services/log.h"
#include "platform/tarn_services.h"

namespace {

using Clock = std::chrono::steady_clock;

// A send that the server does not drain within this time fails instead of
// hanging the caller.
constexpr int kSendTimeoutSeconds = 10;

// Sets SO_SNDTIMEO so a send the server does not drain returns an error after kSendTimeoutSeconds,
// which SendRaw reports as failure; the setsockopt result is not checked.
void LimitSendTime(int fd) {
  timeval limit{};
  limit.tv_sec = kSendTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Milliseconds left until `deadline`, for poll: -1 when there is no
// deadline, 0 once it has passed.
int RemainingMs(bool has_deadline, Clock::time_point deadline) {
  if (!has_deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Clamps the value so a far deadline cannot overflow poll's int timeout.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

enum class ReadResult { kData, kTimeout, kClosed };

// Waits up to `timeout_ms` for bytes and appends what one recv returns.
ReadResult ReadSome(int fd, std::string& buffer, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, timeout_ms);
  // An interrupted poll counts as a timeout, so callers loop and recheck their deadline instead of
  // giving up.
  if (ready < 0) return errno == EINTR ? ReadResult::kTimeout : ReadResult::kClosed;
  if (ready == 0) return ReadResult::kTimeout;
  char chunk[64 * 1024];
  // MSG_DONTWAIT stops recv from blocking if the readiness poll reported no longer holds; one call
  // takes at most 64 KiB.
  ssize_t count = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (count > 0) {
    buffer.append(chunk, static_cast<size_t>(count));
    return ReadResult::kData;
  }
  // No data after all reads as a timeout; a count of zero means end of stream.
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadResult::kTimeout;
  return ReadResult::kClosed;  // end of stream, reset or another error
}

}  // namespace

TssClient::~TssClient() { Close(); }

std::unique_ptr<TssClient> TssClient::ConnectUnix(const std::string& path, std::string& error) {
  error.clear();
  sockaddr_un address{};
  // sun_path also needs room for the terminating null, which the memcpy below copies, so a path of
  // exactly its size is rejected.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "bad Unix socket path '" + path + "'";
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a Unix socket: " + tss::ErrnoText(errno);
    return nullptr;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to '" + path + "': " + tss::ErrnoText(errno);
    ::close(fd);
    return nullptr;
  }
  LimitSendTime(fd);
  return std::unique_ptr<TssClient>(new TssClient(fd));
}

std::unique_ptr<TssClient> TssClient::ConnectTcp(uint16_t port, std::string& error) {
  // Reads the token from the file path TssFrontendService gives by default for this port.
  return ConnectTcp(port, TssFrontendService::DefaultTokenPath(port), error);
}

std::unique_ptr<TssClient> TssClient::ConnectTcp(uint16_t port, const std::string& token_path, std::string& error) {
  error.clear();
  // The token file holds the 64 hex characters and a line end.
  std::string token;
  {
    std::ifstream file(token_path);
    if (!file) {
      error = "cannot read the access token file '" + token_path + "'";
      return nullptr;
    }
    std::getline(file, token);
  }
  // Accepts only a first line of exactly 64 lowercase hex digits, checked before any socket is
  // opened.
  if (token.size() != 64 ||
      token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = "'" + token_path + "' does not hold an access token";
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a TCP socket: " + tss::ErrnoText(errno);
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + tss::ErrnoText(errno);
    ::close(fd);
    return nullptr;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  LimitSendTime(fd);
  std::unique_ptr<TssClient> client(new TssClient(fd));
  // The token goes first, raw and unframed, before any command; on failure the client is
  // destroyed, closing the socket.
  if (!client->SendRaw(token)) {
    error = "cannot send the access token to 127.0.0.1:" + std::to_string(port);
    return nullptr;
  }
  return client;
}

bool TssClient::Send(const tdp::DebugCommand& command) {
  std::string frame;
  tss::AppendFrame(command, frame);
  return SendRaw(frame);
}

bool TssClient::SendRaw(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE; partial
    // sends loop on.
    ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;  // closed by the server, or the send timed out
  }
  return true;
}

bool TssClient::Receive(tdp::DebugCommand& command, int timeout_ms) {
  if (fd_ < 0) return false;
  const bool has_deadline = timeout_ms >= 0;
  // A negative timeout means no limit; the deadline is then never consulted.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
  for (;;) {
    // Each pass first tries to take a whole frame from the buffer, so one left over from an
    // earlier read is returned without touching the socket.
    const tss::FrameHeader header = tss::ReadFrameHeader(buffer_.data(), buffer_.size(), INT32_MAX);
    // The buffer is left untouched, so every later Receive meets the same prefix and fails again.
    if (header.status == tss::FrameHeaderStatus::kMalformed || header.status == tss::FrameHeaderStatus::kTooLarge)
      return false;
    if (header.status == tss::FrameHeaderStatus::kComplete &&
        buffer_.size() - header.prefix_bytes >= header.size) {
      const size_t size = static_cast<size_t>(header.size);
      command.Clear();
      // Partial: a failed reply may answer an envelope that lacks fields.
      const bool parsed = command.ParsePartialFromArray(buffer_.data() + header.prefix_bytes, static_cast<int>(size));
      // The frame is consumed even when parsing fails, so the next call starts at the following
      // frame.
      buffer_.erase(0, header.prefix_bytes + size);
      return parsed;
    }
    ReadResult result = ReadSome(fd_, buffer_, RemainingMs(has_deadline, deadline));
    if (result == ReadResult::kClosed) return false;
    // A timeout before the deadline, such as from EINTR, retries; without a deadline only a closed
    // stream ends the loop.
    if (result == ReadResult::kTimeout && has_deadline && Clock::now() >= deadline) return false;
  }
}

bool TssClient::WaitClosed(int timeout_ms) {
  if (fd_ < 0) return true;
  const bool has_deadline = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
  for (;;) {
    // Bytes that arrive meanwhile stay available to Receive.
    ReadResult result = ReadSome(fd_, buffer_, RemainingMs(has_deadline, deadline));
    // Only end of stream or a socket error counts as closed; incoming data keeps the wait going.
    if (result == ReadResult::kClosed) return true;
    if (result == ReadResult::kTimeout && has_deadline && Clock::now() >= deadline) return false;
  }
}

void TssClient::Close() {
  // With fd_ at -1, Close can be called again, Send and Receive fail at once and WaitClosed
  // answers true.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
