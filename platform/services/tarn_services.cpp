// The front-end service channel: a poll(2)-driven server on a Unix domain
// socket or a loopback TCP port that reads framed tdp::DebugCommand
// envelopes, hands each to the registered command listeners and writes their
// replies back to the connection the envelope came from.

#include "platform/tarn_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/services/framing.h"
#include "platform/services/log.h"

// ---------------------------------------------------------------------------
// Logging

namespace tss {
namespace {

struct LogSlot {
  std::mutex mutex;
  TssFrontendService::LogHandler handler;
};

// Never destroyed: diagnostics may be written from static destructors.
LogSlot& TheLogSlot() {
  static LogSlot* slot = new LogSlot;
  return *slot;
}

}  // namespace

void Log(const std::string& line) {
  TssFrontendService::LogHandler handler;
  {
    LogSlot& slot = TheLogSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    handler = slot.handler;
  }
  // Called unlocked: a handler may log or replace itself.
  if (handler) {
    handler(line);
    return;
  }
  std::string text = "TarnServices: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string ErrnoText(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace tss

void TssFrontendService::SetLogHandler(LogHandler handler) {
  tss::LogSlot& slot = tss::TheLogSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.handler = std::move(handler);
}

// ---------------------------------------------------------------------------
// Listener base

namespace {
std::atomic<TssFrontendService*> g_service{nullptr};
}

TssFrontendServiceListener::TssFrontendServiceListener(const char* name) : listener_name_(name) {}

TssFrontendServiceListener::~TssFrontendServiceListener() {
  // A listener destroyed while registered must not be called again.
  if (TssFrontendService* service = g_service.load()) service->RemoveServiceCommandListener(this);
}

bool TssFrontendServiceListener::Done() { return false; }

// ---------------------------------------------------------------------------
// The channel

namespace {

using tss::ErrnoText;
using tss::Log;

// At most this much is read from one connection per Poll, so a fast sender
// cannot starve the others; the rest is read on the next Poll.
constexpr size_t kMaxReadPerPoll = 4u << 20;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Whether a server accepts connections on the Unix socket at `path`.
// A socket file left by a server that died refuses them.
bool UnixSocketIsLive(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: do not remove it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error_number = errno;
  ::close(fd);
  if (result == 0) return true;
  return !(error_number == ECONNREFUSED || error_number == ENOENT);
}

}  // namespace

class TssFrontendService::Impl : public TssCommandChannel {
 public:
  explicit Impl(const TssServerOptions& options) : options_(options) {}
  ~Impl() override;

  bool OpenUnix(std::string& error);
  bool OpenTcp(std::string& error);

  int Poll(int timeout_ms);
  void AddListener(TssFrontendServiceListener* listener);
  void RemoveListener(TssFrontendServiceListener* listener);

  void SendReply(tdp::DebugCommand& command) override;
  void SendFailureReply(tdp::DebugCommand& command, const std::string& reason, int code) override;

  uint16_t port() const { return port_; }
  const std::string& unix_path() const { return unix_path_; }
  size_t connection_count() const { return connections_.size(); }

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string input;
    size_t input_pos = 0;  // bytes of `input` already taken as frames
    std::string output;
    size_t output_pos = 0;  // bytes of `output` already sent
    bool read_closed = false;   // the peer ended its stream (or reset it)
    bool write_failed = false;  // the peer is gone; replies are dropped
    bool protocol_error = false;  // bad input: read nothing more, close
  };
  struct ListenerEntry {
    TssFrontendServiceListener* listener;
    uint64_t token;  // unique per registration
  };

  Connection* Find(uint64_t id);
  void AcceptAll(std::vector<uint64_t>& fresh);
  void ReadAvailable(Connection& connection);
  int ProcessFrames(Connection& connection);
  bool HandleFrame(Connection& connection, const char* data, size_t size);
  void Deliver(uint64_t connection_id, tdp::DebugCommand& command);
  void QueueReply(uint64_t connection_id, const tdp::DebugCommand& command);
  void Flush(Connection& connection);
  void CloseFinished();
  bool IsDelivering(const tdp::DebugCommand& command, const char* operation);

  TssServerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string unix_path_;
  // The socket file this server made, to remove exactly that file at the end.
  bool socket_file_made_ = false;
  dev_t socket_file_dev_ = 0;
  ino_t socket_file_ino_ = 0;

  std::map<uint64_t, Connection> connections_;  // by id: oldest first
  uint64_t next_connection_id_ = 1;

  std::vector<ListenerEntry> listeners_;  // registration order
  uint64_t next_listener_token_ = 1;

  // The envelope being handed to the listeners and where it came from.
  const tdp::DebugCommand* delivering_ = nullptr;
  uint64_t delivering_connection_ = 0;
  bool polling_ = false;
};

TssFrontendService::Impl::~Impl() {
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    if (!connection.write_failed) Flush(connection);  // best effort, never waits
    ::close(connection.fd);
  }
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (socket_file_made_) {
    // Remove the file only if it is still the one this server made.
    struct stat status;
    if (::lstat(unix_path_.c_str(), &status) == 0 && status.st_dev == socket_file_dev_ &&
        status.st_ino == socket_file_ino_) {
      ::unlink(unix_path_.c_str());
    }
  }
}

bool TssFrontendService::Impl::OpenUnix(std::string& error) {
  const std::string& path = options_.unix_path;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = "Unix socket path " + Quoted(path) + " is too long (" + std::to_string(path.size()) +
            " bytes, at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
    return false;
  }
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      error = Quoted(path) + " exists and is not a socket";
      return false;
    }
    if (UnixSocketIsLive(path)) {
      error = "another server listens on " + Quoted(path);
      return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the stale socket file " + Quoted(path) + ": " + ErrnoText(errno);
      return false;
    }
    Log("removed the stale socket file " + Quoted(path));
  } else if (errno != ENOENT) {
    error = "cannot examine " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a Unix socket: " + ErrnoText(errno);
    return false;
  }
  // On Linux the socket file takes the socket's own mode (less the umask) at
  // bind, so narrowing it first means the file never exists with wider
  // permissions.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind the Unix socket " + Quoted(path) + ": " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  // Until listen no peer can connect, so the permissions are set and checked
  // in between.
  auto fail_bound = [&](const std::string& text) {
    error = text;
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  };
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
    return fail_bound("cannot restrict the permissions of " + Quoted(path) + ": " + ErrnoText(errno));
  if (::lstat(path.c_str(), &status) != 0)
    return fail_bound("cannot examine " + Quoted(path) + " after bind: " + ErrnoText(errno));
  if (!S_ISSOCK(status.st_mode) || (status.st_mode & 07777) != (S_IRUSR | S_IWUSR) ||
      status.st_uid != ::geteuid()) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return fail_bound(Quoted(path) + " is not an owner-only socket after bind (mode " + mode + ")");
  }
  if (::listen(fd, SOMAXCONN) != 0)
    return fail_bound("cannot listen on " + Quoted(path) + ": " + ErrnoText(errno));

  listen_fd_ = fd;
  unix_path_ = path;
  socket_file_made_ = true;
  socket_file_dev_ = status.st_dev;
  socket_file_ino_ = status.st_ino;
  return true;
}

bool TssFrontendService::Impl::OpenTcp(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a TCP socket: " + ErrnoText(errno);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.tcp_port);
  const std::string where = "127.0.0.1:" + std::to_string(options_.tcp_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind " + where + ": " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + where + ": " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot read the port of " + where + ": " + ErrnoText(errno);
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

TssFrontendService::Impl::Connection* TssFrontendService::Impl::Find(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : &found->second;
}

int TssFrontendService::Impl::Poll(int timeout_ms) {
  if (polling_) {
    Log("Poll called while an envelope is being delivered; ignored");
    return 0;
  }
  struct PollingGuard {
    bool& flag;
    explicit PollingGuard(bool& f) : flag(f) { flag = true; }
    ~PollingGuard() { flag = false; }
  } guard(polling_);

  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;  // ids[i] belongs to fds[i + 1]
  fds.reserve(connections_.size() + 1);
  fds.push_back(pollfd{listen_fd_, POLLIN, 0});
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    short events = 0;
    if (!connection.read_closed) events |= POLLIN;
    if (connection.output_pos < connection.output.size()) events |= POLLOUT;
    fds.push_back(pollfd{connection.fd, events, 0});
    ids.push_back(connection.id);
  }
  int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) {
    if (errno != EINTR) Log("poll failed: " + ErrnoText(errno));
    return 0;
  }

  // Pending replies first: it makes room for the replies produced below.
  std::vector<uint64_t> readable;
  for (size_t i = 0; i < ids.size(); ++i) {
    const short revents = fds[i + 1].revents;
    Connection* connection = Find(ids[i]);
    if (connection == nullptr || revents == 0) continue;
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && !connection->write_failed &&
        connection->output_pos < connection->output.size()) {
      Flush(*connection);
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && !connection->read_closed) readable.push_back(ids[i]);
  }
  // A new connection's first bytes often arrive with it.
  if (fds[0].revents & POLLIN) AcceptAll(readable);

  int delivered = 0;
  for (uint64_t id : readable) {
    Connection* connection = Find(id);
    if (connection == nullptr) continue;
    ReadAvailable(*connection);
    delivered += ProcessFrames(*connection);
  }
  CloseFinished();
  return delivered;
}

void TssFrontendService::Impl::AcceptAll(std::vector<uint64_t>& fresh) {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Log("accept failed: " + ErrnoText(errno));
      return;
    }
    if (options_.use_tcp) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Connection connection;
    connection.id = next_connection_id_++;
    connection.fd = fd;
    fresh.push_back(connection.id);
    connections_.emplace(connection.id, std::move(connection));
  }
}

void TssFrontendService::Impl::ReadAvailable(Connection& connection) {
  char buffer[64 * 1024];
  size_t total = 0;
  while (total < kMaxReadPerPoll) {
    ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (count > 0) {
      connection.input.append(buffer, static_cast<size_t>(count));
      total += static_cast<size_t>(count);
      continue;
    }
    if (count == 0) {
      connection.read_closed = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Reset by the peer: what arrived before still counts.
    connection.read_closed = true;
    if (errno != ECONNRESET)
      Log("connection " + std::to_string(connection.id) + ": read failed: " + ErrnoText(errno));
    return;
  }
}

int TssFrontendService::Impl::ProcessFrames(Connection& connection) {
  const std::string name = "connection " + std::to_string(connection.id);
  int delivered = 0;
  while (!connection.protocol_error && connection.input_pos < connection.input.size()) {
    const char* data = connection.input.data() + connection.input_pos;
    const size_t available = connection.input.size() - connection.input_pos;
    const tss::FrameHeader header = tss::ReadFrameHeader(data, available, options_.max_frame_bytes);
    if (header.status == tss::FrameHeaderStatus::kMalformed) {
      Log(name + ": malformed frame size prefix (not a varint of at most 10 bytes); closing the connection");
      connection.protocol_error = true;
      break;
    }
    if (header.status == tss::FrameHeaderStatus::kTooLarge) {
      Log(name + ": frame size " + std::to_string(header.size) + " bytes exceeds the limit of " +
          std::to_string(options_.max_frame_bytes) + " bytes; closing the connection");
      connection.protocol_error = true;
      break;
    }
    if (header.status == tss::FrameHeaderStatus::kNeedMore ||
        available - header.prefix_bytes < header.size) {
      if (connection.read_closed) {
        if (header.status == tss::FrameHeaderStatus::kNeedMore) {
          Log(name + " closed in the middle of a frame size prefix (" + std::to_string(available) +
              " bytes); the frame was cut and is dropped");
        } else {
          Log(name + " closed in the middle of a frame: " +
              std::to_string(available - header.prefix_bytes) + " of " + std::to_string(header.size) +
              " bytes received; the frame was cut and is dropped");
        }
      }
      break;
    }
    const size_t size = static_cast<size_t>(header.size);
    connection.input_pos += header.prefix_bytes + size;
    // The body stays valid during delivery: nothing appends to `input` then.
    if (HandleFrame(connection, data + header.prefix_bytes, size)) ++delivered;
  }
  if (connection.protocol_error || connection.input_pos == connection.input.size()) {
    connection.input.clear();
    connection.input_pos = 0;
  } else if (connection.input_pos > 0) {
    connection.input.erase(0, connection.input_pos);
    connection.input_pos = 0;
  }
  return delivered;
}

bool TssFrontendService::Impl::HandleFrame(Connection& connection, const char* data, size_t size) {
  const std::string name = "connection " + std::to_string(connection.id);
  tdp::DebugCommand command;
  if (size > static_cast<size_t>(INT32_MAX) || !command.ParsePartialFromArray(data, static_cast<int>(size))) {
    Log(name + ": a frame of " + std::to_string(size) +
        " bytes is not a debug command envelope; closing the connection");
    connection.protocol_error = true;
    return false;
  }
  if (!command.IsInitialized()) {
    // The envelope can be read, so its sender gets an answer naming what
    // is missing; the connection stays usable.
    const std::string missing = command.InitializationErrorString();
    Log(name + ": envelope id " + std::to_string(command.id()) + " lacks required fields (" + missing +
        "); answered with a failure");
    command.set_message_type(tdp::DebugCommand::REPLY);
    command.set_reply_to(command.id());
    command.set_failed(true);
    command.set_failure_reason("Envelope lacks required fields: " + missing);
    command.set_kernel_result_code(-1);
    QueueReply(connection.id, command);
    return false;
  }
  Deliver(connection.id, command);
  return true;
}

void TssFrontendService::Impl::Deliver(uint64_t connection_id, tdp::DebugCommand& command) {
  if (listeners_.empty()) {
    Log("no command listener for envelope id " + std::to_string(command.id()) + " from connection " +
        std::to_string(connection_id) + "; dropped");
    return;
  }
  // The listeners registered now, in order. Each is looked up again before
  // its call: a listener removed (or destroyed) by an earlier one is skipped.
  std::vector<uint64_t> tokens;
  tokens.reserve(listeners_.size());
  for (const ListenerEntry& entry : listeners_) tokens.push_back(entry.token);

  const TssCommandOrigin origin{connection_id};
  for (uint64_t token : tokens) {
    auto found = std::find_if(listeners_.begin(), listeners_.end(),
                              [token](const ListenerEntry& entry) { return entry.token == token; });
    if (found == listeners_.end()) continue;
    TssFrontendServiceListener* listener = found->listener;
    if (listener->Done()) {
      listeners_.erase(found);
      continue;
    }
    delivering_ = &command;
    delivering_connection_ = connection_id;
    try {
      listener->HandleServiceCommand(origin, command);
    } catch (const std::exception& exception) {
      Log(std::string("command listener ") + listener->ListenerName() + " failed on envelope id " +
          std::to_string(command.id()) + ": " + exception.what());
    } catch (...) {
      Log(std::string("command listener ") + listener->ListenerName() + " failed on envelope id " +
          std::to_string(command.id()));
    }
    delivering_ = nullptr;
    delivering_connection_ = 0;
  }
}

void TssFrontendService::Impl::AddListener(TssFrontendServiceListener* listener) {
  if (listener == nullptr) return;
  for (const ListenerEntry& entry : listeners_) {
    if (entry.listener == listener) return;  // registered once
  }
  listeners_.push_back(ListenerEntry{listener, next_listener_token_++});
}

void TssFrontendService::Impl::RemoveListener(TssFrontendServiceListener* listener) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [listener](const ListenerEntry& entry) { return entry.listener == listener; }),
                   listeners_.end());
}

bool TssFrontendService::Impl::IsDelivering(const tdp::DebugCommand& command, const char* operation) {
  if (&command == delivering_) return true;
  Log(std::string(operation) + " for envelope id " + std::to_string(command.id()) +
      " dropped: that envelope is not being delivered");
  return false;
}

void TssFrontendService::Impl::SendReply(tdp::DebugCommand& command) {
  if (!IsDelivering(command, "SendReply")) return;
  command.set_message_type(tdp::DebugCommand::REPLY);
  command.set_reply_to(command.id());
  QueueReply(delivering_connection_, command);
}

void TssFrontendService::Impl::SendFailureReply(tdp::DebugCommand& command, const std::string& reason, int code) {
  if (!IsDelivering(command, "SendFailureReply")) return;
  command.set_message_type(tdp::DebugCommand::REPLY);
  command.set_reply_to(command.id());
  command.set_failed(true);
  command.set_failure_reason(reason);
  command.set_kernel_result_code(code);
  QueueReply(delivering_connection_, command);
}

void TssFrontendService::Impl::QueueReply(uint64_t connection_id, const tdp::DebugCommand& command) {
  Connection* connection = Find(connection_id);
  if (connection == nullptr || connection->write_failed) {
    Log("connection " + std::to_string(connection_id) + " is gone; reply to envelope id " +
        std::to_string(command.id()) + " dropped");
    return;
  }
  tss::AppendFrame(command, connection->output);
  Flush(*connection);
}

void TssFrontendService::Impl::Flush(Connection& connection) {
  while (connection.output_pos < connection.output.size()) {
    ssize_t count = ::send(connection.fd, connection.output.data() + connection.output_pos,
                           connection.output.size() - connection.output_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      connection.output_pos += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest goes on POLLOUT
    Log("connection " + std::to_string(connection.id) + ": the peer is gone, " +
        std::to_string(connection.output.size() - connection.output_pos) + " bytes of replies dropped (" +
        ErrnoText(count < 0 ? errno : EPIPE) + ")");
    connection.write_failed = true;
    connection.output.clear();
    connection.output_pos = 0;
    return;
  }
  if (connection.output_pos == connection.output.size()) {
    connection.output.clear();
    connection.output_pos = 0;
  } else if (connection.output_pos >= (1u << 20)) {
    connection.output.erase(0, connection.output_pos);
    connection.output_pos = 0;
  }
}

void TssFrontendService::Impl::CloseFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = it->second;
    const bool output_pending = connection.output_pos < connection.output.size();
    // A peer that only ended its sending side still gets its replies.
    if (connection.protocol_error || connection.write_failed || (connection.read_closed && !output_pending)) {
      ::close(connection.fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// Public face

TssFrontendService::TssFrontendService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TssFrontendService::~TssFrontendService() {
  TssFrontendService* self = this;
  g_service.compare_exchange_strong(self, nullptr);
  impl_.reset();
}

TssFrontendService* TssFrontendService::GetFrontendService() { return g_service.load(); }

std::unique_ptr<TssFrontendService> TssFrontendService::Create(const TssServerOptions& options, std::string& error) {
  error.clear();
  if (g_service.load() != nullptr) {
    error = "a front-end service channel already exists in this process";
    return nullptr;
  }
  if (options.use_tcp == !options.unix_path.empty()) {
    error = "give either a Unix socket path or use_tcp, not both and not neither";
    return nullptr;
  }
  // Envelopes must be parsed with the RPC call known as extension, not kept
  // as an unknown field; linking the generated code registers it.
  if (google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
          tdp::DebugCommand::descriptor(), tarnRPC::rpc_invoke_ext.number()) == nullptr) {
    error = "the RPC extension of the debug command envelope is not registered";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(options);
  if (!(options.use_tcp ? impl->OpenTcp(error) : impl->OpenUnix(error))) return nullptr;
  std::unique_ptr<TssFrontendService> service(new TssFrontendService(std::move(impl)));
  TssFrontendService* expected = nullptr;
  if (!g_service.compare_exchange_strong(expected, service.get())) {
    error = "a front-end service channel already exists in this process";
    return nullptr;
  }
  return service;
}

void TssFrontendService::AddServiceCommandListener(TssFrontendServiceListener* listener) {
  impl_->AddListener(listener);
}

void TssFrontendService::RemoveServiceCommandListener(TssFrontendServiceListener* listener) {
  impl_->RemoveListener(listener);
}

TssCommandChannel& TssFrontendService::CommandChannel() { return *impl_; }

int TssFrontendService::Poll(int timeout_ms) { return impl_->Poll(timeout_ms); }

uint16_t TssFrontendService::Port() const { return impl_->port(); }

const std::string& TssFrontendService::UnixPath() const { return impl_->unix_path(); }

size_t TssFrontendService::ConnectionCount() const { return impl_->connection_count(); }
