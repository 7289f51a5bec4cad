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
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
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

// A diagnostic line longer than this is cut: no peer's input can make one
// line (or its copies) large.
constexpr size_t kMaxLogLine = 2048;

struct LogSlot {
  std::mutex mutex;
  TssFrontendService::LogHandler handler;
};

// Never destroyed: diagnostics may be written from static destructors.
LogSlot& TheLogSlot() {
  static LogSlot* slot = new LogSlot;
  return *slot;
}

// Writes `text` to standard error without letting a reader that is gone
// kill the process: SIGPIPE is blocked in this thread for the write, and a
// SIGPIPE the write raised (it is directed at this thread) is taken before
// the mask is restored. One that was pending already is left alone. The
// process's disposition of SIGPIPE is never changed: the host may rely on
// it for its own writes.
void WriteStandardError(const std::string& text) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  bool broken_pipe = false;
  std::fflush(stderr);  // what the host buffered goes first
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    broken_pipe = count < 0 && errno == EPIPE;
    break;
  }
  if (broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace

void Log(const std::string& line) {
  TssFrontendService::LogHandler handler;
  {
    LogSlot& slot = TheLogSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    handler = slot.handler;
  }
  std::string text = line.size() <= kMaxLogLine
                         ? line
                         : line.substr(0, kMaxLogLine) + "... (" + std::to_string(line.size() - kMaxLogLine) +
                               " more bytes cut)";
  // Called unlocked: a handler may log or replace itself.
  if (handler) {
    handler(text);
    return;
  }
  WriteStandardError("TarnServices: " + text + "\n");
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
using Clock = std::chrono::steady_clock;

// Bytes asked of recv at a time.
constexpr size_t kReadChunk = 64u << 10;
// At most this much is read from one connection per Poll, and only while it
// holds no complete frame: a fast sender cannot starve the others, and what
// one connection holds stays near one frame.
constexpr size_t kMaxReadPerPoll = 1u << 20;
// The access token: random bytes, sent as lowercase hex.
constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenChars = 2 * kTokenBytes;
// Missing required fields named in a failure text and its diagnostic.
constexpr size_t kMaxMissingNames = 8;
constexpr size_t kMaxMissingNameChars = 200;
// After accept fails for want of descriptors (or memory), the listening
// socket rests this long, doubling up to the maximum while it lasts.
constexpr int kAcceptRestFirstMs = 50;
constexpr int kAcceptRestMaxMs = 1000;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Owns a descriptor while a server part is being opened.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Whether a server accepts connections on the Unix socket at `path`.
// A socket file left by a server that died refuses them.
bool UnixSocketIsLive(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return true;  // cannot tell: do not remove it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error_number = errno;
  if (result == 0) return true;
  return !(error_number == ECONNREFUSED || error_number == ENOENT);
}

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The same file, not a newer one that got the inode number of a removed
// one: the inode's change time is taken after this side's last change.
bool SameFile(const struct stat& a, const struct stat& b) {
  return SameInode(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Removes `path` if it still is the file described by `made`.
void RemoveIfSame(const std::string& path, const struct stat& made) {
  struct stat now;
  if (::lstat(path.c_str(), &now) == 0 && SameFile(now, made)) ::unlink(path.c_str());
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool SameBytes(const char* a, const char* b, size_t size) {
  unsigned char difference = 0;
  for (size_t i = 0; i < size; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

bool RandomBytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::getrandom(out + filled, size - filled, 0);
    if (count > 0) {
      filled += static_cast<size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

int MillisUntil(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Logs without letting an allocation failure escape (used where one was
// just caught).
void LogNoThrow(const std::string& line) noexcept {
  try {
    Log(line);
  } catch (...) {
  }
}

}  // namespace

class TssFrontendService::Impl : public TssCommandChannel {
 public:
  explicit Impl(const TssServerOptions& options) : options_(options) {
    if (options_.frames_per_poll < 1) options_.frames_per_poll = 1;
    if (options_.max_connections < 1) options_.max_connections = 1;
    if (options_.partial_frame_timeout_ms < 1) options_.partial_frame_timeout_ms = 1;
  }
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
  const std::string& token_path() const { return token_path_; }
  size_t connection_count() const { return connections_.size(); }
  TssChannelStats stats() const;
  bool SendTo(uint64_t connection_id, const tdp::DebugCommand& command);
  bool IsConnected(uint64_t connection_id) const;
  void AddWakeDescriptor(int fd);
  void RemoveWakeDescriptor(int fd);

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string input;
    size_t input_pos = 0;  // bytes of `input` already taken as frames
    std::string output;
    size_t output_pos = 0;  // bytes of `output` already sent
    uint64_t bytes_queued = 0;  // reply bytes ever queued
    uint64_t bytes_sent = 0;    // and sent
    std::deque<uint64_t> reply_ends;  // bytes_queued at the end of each reply not sent whole
    bool read_closed = false;   // the peer ended its stream (or reset it)
    bool write_failed = false;  // the peer is gone; replies are dropped
    bool protocol_error = false;  // bad input: read nothing more, close
    bool authenticated = true;  // a TCP peer is not until it sent the token
    bool cut_logged = false;    // the frame cut by the peer's end is reported
    Clock::time_point accepted;
    Clock::time_point last_input;  // bytes last arrived (or reading was held back)

    size_t buffered() const { return input.size() - input_pos; }
    size_t queued() const { return output.size() - output_pos; }
    bool closing() const { return protocol_error || write_failed; }
  };
  struct ListenerEntry {
    TssFrontendServiceListener* listener;
    uint64_t token;  // unique per registration
  };

  Connection* Find(uint64_t id);
  bool AcquireLock(const std::string& path, std::string& error);
  bool WriteToken(std::string& error);
  void AcceptAll(std::vector<uint64_t>& fresh, Clock::time_point now);
  bool HasWork(const Connection& connection) const;
  bool RepliesHeld(const Connection& connection) const;
  bool WantsRead(const Connection& connection, size_t total_buffered) const;
  void ReadAvailable(Connection& connection, size_t total_buffered);
  bool CheckToken(Connection& connection);
  int ProcessFrames(Connection& connection);
  bool HandleFrame(Connection& connection, const char* data, size_t size);
  void Deliver(uint64_t connection_id, tdp::DebugCommand& command);
  void QueueReply(uint64_t connection_id, const tdp::DebugCommand& command);
  void Flush(Connection& connection);
  void ExpireIdle(Clock::time_point now);
  Clock::time_point NextDeadline(Clock::time_point now) const;
  void CloseFinished();
  void FlushAtShutdown();
  size_t TotalBuffered() const;
  bool IsDelivering(const tdp::DebugCommand& command, const char* operation);

  TssServerOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string unix_path_;
  // The socket file this server made, to remove exactly that file at the end.
  bool socket_file_made_ = false;
  struct stat socket_file_ {};
  // The lock on `<socket path>.lock`, held while the server lives.
  int lock_fd_ = -1;
  std::string lock_path_;
  struct stat lock_file_ {};
  // The TCP access token and the file it was written to.
  std::string token_;
  std::string token_path_;
  bool token_file_made_ = false;
  struct stat token_file_ {};

  std::map<uint64_t, Connection> connections_;  // by id: oldest first
  uint64_t next_connection_id_ = 1;
  uint64_t round_start_ = 0;  // the connection served first in the last round

  // Accepting rests until `accept_resume_` after it ran out of descriptors.
  bool accept_starved_ = false;
  int accept_rest_ms_ = 0;
  Clock::time_point accept_resume_{};
  // Connections refused at the connection limit in the current episode.
  bool refusing_ = false;
  uint64_t refused_ = 0;

  std::vector<ListenerEntry> listeners_;  // registration order
  uint64_t next_listener_token_ = 1;

  // The envelope being handed to the listeners and where it came from.
  const tdp::DebugCommand* delivering_ = nullptr;
  uint64_t delivering_connection_ = 0;
  bool polling_ = false;
  // The host's own descriptors that end Poll's wait (read by the host).
  std::vector<int> wake_fds_;
};

TssFrontendService::Impl::~Impl() {
  FlushAtShutdown();
  for (auto& entry : connections_) ::close(entry.second.fd);
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // Only the files this server made, and only while they still are those.
  if (socket_file_made_) RemoveIfSame(unix_path_, socket_file_);
  if (token_file_made_) RemoveIfSame(token_path_, token_file_);
  if (lock_fd_ >= 0) {
    // Removed while still locked: a server that opened it meanwhile finds
    // the name gone after taking the lock and locks the new file instead.
    RemoveIfSame(lock_path_, lock_file_);
    ::close(lock_fd_);
  }
}

void TssFrontendService::Impl::FlushAtShutdown() {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, options_.shutdown_flush_ms));
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Connection*> owners;
    for (auto& entry : connections_) {
      Connection& connection = entry.second;
      if (connection.write_failed || connection.queued() == 0) continue;
      fds.push_back(pollfd{connection.fd, POLLOUT, 0});
      owners.push_back(&connection);
    }
    if (fds.empty()) break;
    const int left = MillisUntil(deadline, Clock::now());
    if (left <= 0) break;
    const int ready = ::poll(fds.data(), fds.size(), left);
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Flush(*owners[i]);
    }
  }
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    if (connection.write_failed || connection.queued() == 0) continue;
    LogNoThrow("connection " + std::to_string(connection.id) + ": the channel closes with " +
               std::to_string(connection.queued()) + " bytes of replies unsent (" +
               std::to_string(connection.reply_ends.size()) + " replies not sent whole); dropped");
  }
}

bool TssFrontendService::Impl::AcquireLock(const std::string& path, std::string& error) {
  const std::string lock_path = path + ".lock";
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) {
      error = "cannot bind the Unix socket " + Quoted(path) + ": cannot open its lock file " + Quoted(lock_path) +
              ": " + ErrnoText(errno);
      return false;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        error = "another server uses " + Quoted(path) + " (it holds the lock " + Quoted(lock_path) + ")";
      } else {
        error = "cannot lock " + Quoted(lock_path) + ": " + ErrnoText(errno);
      }
      return false;
    }
    // The lock counts only if the name still leads to the locked file: a
    // server ending meanwhile removes it.
    struct stat held, named;
    if (::fstat(fd.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && SameFile(held, named)) {
      lock_fd_ = fd.release();
      lock_path_ = lock_path;
      lock_file_ = held;
      return true;
    }
  }
  error = "cannot lock " + Quoted(lock_path) + ": it keeps being replaced";
  return false;
}

bool TssFrontendService::Impl::OpenUnix(std::string& error) {
  const std::string& path = options_.unix_path;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    error = "Unix socket path " + Quoted(path) + " is too long (" + std::to_string(path.size()) +
            " bytes, at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + ")";
    return false;
  }
  // A server that has bound the path but does not listen yet refuses
  // connections just like a stale socket file; its lock tells them apart.
  if (!AcquireLock(path, error)) return false;
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      error = Quoted(path) + " exists and is not a socket";
      return false;
    }
    // A server of another kind (without the lock) may still listen there.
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

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = "cannot create a Unix socket: " + ErrnoText(errno);
    return false;
  }
  // On Linux the socket file takes the socket's own mode (less the umask) at
  // bind, so narrowing it first means the file never exists with wider
  // permissions.
  ::fchmod(fd.get(), S_IRUSR | S_IWUSR);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind the Unix socket " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  if (::lstat(path.c_str(), &status) != 0) {
    error = "cannot examine " + Quoted(path) + " after bind: " + ErrnoText(errno);
    return false;
  }
  // From here on the file is this server's: the destructor removes it.
  socket_file_made_ = true;
  socket_file_ = status;
  unix_path_ = path;
  // Until listen no peer can connect, so the permissions are set and checked
  // in between.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    error = "cannot restrict the permissions of " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  if (::lstat(path.c_str(), &status) != 0) {
    error = "cannot examine " + Quoted(path) + " after bind: " + ErrnoText(errno);
    return false;
  }
  if (!S_ISSOCK(status.st_mode) || (status.st_mode & 07777) != (S_IRUSR | S_IWUSR) ||
      status.st_uid != ::geteuid() || !SameInode(status, socket_file_)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    error = Quoted(path) + " is not an owner-only socket after bind (mode " + mode + ")";
    return false;
  }
  socket_file_ = status;  // as changed by chmod
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = "cannot listen on " + Quoted(path) + ": " + ErrnoText(errno);
    return false;
  }
  listen_fd_ = fd.release();
  return true;
}

std::string TssFrontendService::DefaultTokenPath(uint16_t port) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return std::string(runtime) + "/tarn-services-tcp-" + std::to_string(port) + ".token";
  return "/tmp/tarn-" + std::to_string(::geteuid()) + "/tcp-" + std::to_string(port) + ".token";
}

bool TssFrontendService::Impl::WriteToken(std::string& error) {
  const bool default_path = options_.tcp_token_path.empty();
  token_path_ = default_path ? TssFrontendService::DefaultTokenPath(port_) : options_.tcp_token_path;
  if (default_path && std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    // /tmp/tarn-<uid>: made here, and used only while no one else can
    // enter or change it.
    const std::string dir = token_path_.substr(0, token_path_.rfind('/'));
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      error = "cannot make the directory " + Quoted(dir) + ": " + ErrnoText(errno);
      return false;
    }
    struct stat status;
    if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      error = Quoted(dir) + " is not a directory that only this user can use";
      return false;
    }
  }
  unsigned char raw[kTokenBytes];
  if (!RandomBytes(raw, sizeof raw)) {
    error = "cannot make an access token: " + ErrnoText(errno);
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  token_.clear();
  for (unsigned char byte : raw) {
    token_.push_back(kHex[byte >> 4]);
    token_.push_back(kHex[byte & 0x0F]);
  }
  // A token file of this user left by a server that ended is replaced; the
  // port is this server's now.
  struct stat status;
  if (::lstat(token_path_.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
      error = Quoted(token_path_) + " exists and is not a token file of this user";
      return false;
    }
    ::unlink(token_path_.c_str());
  }
  Fd fd(::open(token_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    error = "cannot create the access token file " + Quoted(token_path_) + ": " + ErrnoText(errno);
    return false;
  }
  if (::fstat(fd.get(), &token_file_) != 0) {
    error = "cannot examine " + Quoted(token_path_) + ": " + ErrnoText(errno);
    ::unlink(token_path_.c_str());
    return false;
  }
  token_file_made_ = true;
  ::fchmod(fd.get(), S_IRUSR | S_IWUSR);  // the umask may only have narrowed it
  const std::string text = token_ + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd.get(), text.data() + written, text.size() - written);
    if (count > 0) {
      written += static_cast<size_t>(count);
    } else if (!(count < 0 && errno == EINTR)) {
      error = "cannot write the access token file " + Quoted(token_path_) + ": " + ErrnoText(errno);
      return false;
    }
  }
  ::fstat(fd.get(), &token_file_);  // as changed by fchmod and write
  return true;
}

bool TssFrontendService::Impl::OpenTcp(std::string& error) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = "cannot create a TCP socket: " + ErrnoText(errno);
    return false;
  }
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options_.tcp_port);
  const std::string where = "127.0.0.1:" + std::to_string(options_.tcp_port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind " + where + ": " + ErrnoText(errno);
    return false;
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot read the port of " + where + ": " + ErrnoText(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  // The token is in place before any peer can connect.
  if (!WriteToken(error)) return false;
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + ErrnoText(errno);
    return false;
  }
  listen_fd_ = fd.release();
  return true;
}

TssFrontendService::Impl::Connection* TssFrontendService::Impl::Find(uint64_t id) {
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : &found->second;
}

size_t TssFrontendService::Impl::TotalBuffered() const {
  size_t total = 0;
  for (const auto& entry : connections_) total += entry.second.buffered();
  return total;
}

TssChannelStats TssFrontendService::Impl::stats() const {
  TssChannelStats stats;
  stats.connections = connections_.size();
  for (const auto& entry : connections_) {
    stats.buffered_input_bytes += entry.second.buffered();
    stats.queued_reply_bytes += entry.second.queued();
  }
  return stats;
}

// Whether the connection's buffered input holds something to act on: the
// token, a whole frame, or a size prefix that is bad already.
bool TssFrontendService::Impl::HasWork(const Connection& connection) const {
  if (connection.closing()) return false;
  const size_t available = connection.buffered();
  if (!connection.authenticated) return available >= kTokenChars;
  if (available == 0) return false;
  const tss::FrameHeader header =
      tss::ReadFrameHeader(connection.input.data() + connection.input_pos, available, options_.max_frame_bytes);
  switch (header.status) {
    case tss::FrameHeaderStatus::kNeedMore:
      return false;
    case tss::FrameHeaderStatus::kComplete:
      return available - header.prefix_bytes >= header.size;
    default:
      return true;
  }
}

// While a peer leaves too many replies unread, nothing more is taken from it.
bool TssFrontendService::Impl::RepliesHeld(const Connection& connection) const {
  return connection.queued() > options_.max_queued_reply_bytes;
}

bool TssFrontendService::Impl::WantsRead(const Connection& connection, size_t total_buffered) const {
  if (connection.read_closed || connection.closing() || RepliesHeld(connection) || HasWork(connection))
    return false;
  return connection.buffered() == 0 || total_buffered < options_.max_buffered_input_bytes;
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

  Clock::time_point now = Clock::now();
  ExpireIdle(now);
  CloseFinished();

  size_t total_buffered = TotalBuffered();
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;  // ids[i] belongs to fds[i + 1]
  std::vector<bool> read_wanted;
  fds.reserve(connections_.size() + 1);
  // A negative descriptor is skipped by poll: the listening socket rests.
  const bool accepting = now >= accept_resume_;
  fds.push_back(pollfd{accepting ? listen_fd_ : -1, POLLIN, 0});
  bool work_ready = false;
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    const bool wants_read = WantsRead(connection, total_buffered);
    // While its replies hold it back, its partial frame does not age. One
    // held back by the input budget does: what it holds is what the budget
    // is short of.
    if (RepliesHeld(connection)) connection.last_input = now;
    if (HasWork(connection) && !RepliesHeld(connection)) work_ready = true;
    short events = wants_read ? POLLIN : 0;
    if (connection.queued() > 0 && !connection.write_failed) events |= POLLOUT;
    fds.push_back(pollfd{connection.fd, events, 0});
    ids.push_back(connection.id);
    read_wanted.push_back(wants_read);
  }
  // The host's descriptors come last, so fds[i + 1] still belongs to ids[i];
  // they only end the wait, nothing is read from them here.
  for (int fd : wake_fds_) fds.push_back(pollfd{fd, POLLIN, 0});
  int wait = work_ready ? 0 : timeout_ms;
  if (wait != 0) {
    const Clock::time_point deadline = NextDeadline(now);
    if (deadline != Clock::time_point::max()) {
      const int until = MillisUntil(deadline, now);
      wait = wait < 0 ? until : std::min(wait, until);
    }
  }
  int ready = ::poll(fds.data(), fds.size(), wait);
  if (ready < 0) {
    if (errno != EINTR) Log("poll failed: " + ErrnoText(errno));
    if (!work_ready) return 0;
    for (pollfd& fd : fds) fd.revents = 0;
  }
  now = Clock::now();

  // Pending replies first: it makes room for the replies produced below.
  std::vector<uint64_t> readable;
  for (size_t i = 0; i < ids.size(); ++i) {
    const short revents = fds[i + 1].revents;
    Connection* connection = Find(ids[i]);
    if (connection == nullptr || revents == 0) continue;
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && !connection->write_failed && connection->queued() > 0) {
      Flush(*connection);
    }
    if ((revents & (POLLIN | POLLERR | POLLHUP)) && read_wanted[i]) readable.push_back(ids[i]);
  }
  // A new connection's first bytes often arrive with it.
  if (fds[0].revents & POLLIN) AcceptAll(readable, now);
  std::sort(readable.begin(), readable.end());

  // One round: every connection may read and gets at most frames_per_poll
  // envelopes delivered; the round starts one connection further each time.
  std::vector<uint64_t> order;
  order.reserve(connections_.size());
  for (auto it = connections_.upper_bound(round_start_); it != connections_.end(); ++it) order.push_back(it->first);
  for (auto it = connections_.begin(); it != connections_.end() && it->first <= round_start_; ++it)
    order.push_back(it->first);
  if (!order.empty()) round_start_ = order.front();

  int delivered = 0;
  for (uint64_t id : order) {
    Connection* connection = Find(id);
    if (connection == nullptr || connection->closing()) continue;
    const size_t before = connection->buffered();
    try {
      if (std::binary_search(readable.begin(), readable.end(), id)) ReadAvailable(*connection, total_buffered);
      delivered += ProcessFrames(*connection);
    } catch (const std::bad_alloc&) {
      // What one peer's input needed could not be had: that peer goes, the
      // host and the others stay.
      connection = Find(id);
      if (connection == nullptr) continue;
      connection->protocol_error = true;
      LogNoThrow("connection " + std::to_string(id) +
                 ": out of memory while handling its input; closing the connection");
    }
    connection = Find(id);
    if (connection != nullptr) total_buffered = total_buffered - before + connection->buffered();
  }
  CloseFinished();
  return delivered;
}

Clock::time_point TssFrontendService::Impl::NextDeadline(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (now < accept_resume_) next = accept_resume_;
  const auto limit = std::chrono::milliseconds(options_.partial_frame_timeout_ms);
  for (const auto& entry : connections_) {
    const Connection& connection = entry.second;
    if (connection.closing()) continue;
    if (!connection.authenticated) {
      next = std::min(next, connection.accepted + limit);
    } else if (connection.buffered() > 0 && !connection.read_closed) {
      next = std::min(next, connection.last_input + limit);
    }
  }
  return next;
}

void TssFrontendService::Impl::ExpireIdle(Clock::time_point now) {
  const auto limit = std::chrono::milliseconds(options_.partial_frame_timeout_ms);
  for (auto& entry : connections_) {
    Connection& connection = entry.second;
    if (connection.closing()) continue;
    const auto name = [&connection] { return "connection " + std::to_string(connection.id); };
    if (!connection.authenticated) {
      if (now - connection.accepted >= limit) {
        Log(name() + ": no access token within " + std::to_string(options_.partial_frame_timeout_ms) +
            " ms; closing the connection");
        connection.protocol_error = true;
      }
    } else if (connection.buffered() > 0 && !connection.read_closed && !HasWork(connection) &&
               now - connection.last_input >= limit) {
      Log(name() + ": an incomplete frame (" + std::to_string(connection.buffered()) + " bytes) got nothing more for " +
          std::to_string(options_.partial_frame_timeout_ms) + " ms; closing the connection");
      connection.protocol_error = true;
    }
  }
}

void TssFrontendService::Impl::AcceptAll(std::vector<uint64_t>& fresh, Clock::time_point now) {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error_number = errno;
      if (error_number == EINTR || error_number == ECONNABORTED) continue;
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) return;
      // Out of descriptors (or memory): the pending connection stays ready,
      // so polling the socket again at once would spin. It rests a while,
      // longer while the shortage lasts; connected peers are served.
      accept_rest_ms_ = accept_starved_ ? std::min(2 * accept_rest_ms_, kAcceptRestMaxMs) : kAcceptRestFirstMs;
      accept_resume_ = now + std::chrono::milliseconds(accept_rest_ms_);
      if (!accept_starved_) {
        Log("cannot accept connections: " + ErrnoText(error_number) +
            "; new connections wait while connected peers are served");
        accept_starved_ = true;
      }
      return;
    }
    if (accept_starved_) {
      Log("accepting connections again");
      accept_starved_ = false;
      accept_rest_ms_ = 0;
    }
    if (connections_.size() >= options_.max_connections) {
      ::close(fd);
      ++refused_;
      if (!refusing_) {
        Log("connection limit of " + std::to_string(options_.max_connections) +
            " reached; refusing new connections");
        refusing_ = true;
      }
      continue;
    }
    if (refusing_) {
      Log("below the connection limit again; " + std::to_string(refused_) + " connections were refused");
      refusing_ = false;
      refused_ = 0;
    }
    if (options_.use_tcp) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    Connection connection;
    connection.id = next_connection_id_++;
    connection.fd = fd;
    connection.authenticated = !options_.use_tcp;
    connection.accepted = now;
    connection.last_input = now;
    fresh.push_back(connection.id);
    connections_.emplace(connection.id, std::move(connection));
  }
}

void TssFrontendService::Impl::ReadAvailable(Connection& connection, size_t total_buffered) {
  const bool held_input = connection.buffered() > 0;
  size_t taken = 0;
  while (taken < kMaxReadPerPoll && !HasWork(connection)) {
    // Over the budget a connection that holds nothing may still bring one
    // chunk (a small call); one that holds part of a frame waits.
    if (total_buffered >= options_.max_buffered_input_bytes && (held_input || taken > 0)) return;
    // Before its token is checked a peer gets no more room than the token.
    const size_t want = connection.authenticated ? kReadChunk : kTokenChars - connection.buffered();
    if (connection.input_pos == connection.input.size()) {
      connection.input.clear();
      connection.input_pos = 0;
    }
    const size_t old_size = connection.input.size();
    connection.input.resize(old_size + want);
    const ssize_t count = ::recv(connection.fd, &connection.input[old_size], want, 0);
    connection.input.resize(old_size + (count > 0 ? static_cast<size_t>(count) : 0));
    if (count > 0) {
      taken += static_cast<size_t>(count);
      total_buffered += static_cast<size_t>(count);
      connection.last_input = Clock::now();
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

bool TssFrontendService::Impl::CheckToken(Connection& connection) {
  const std::string name = "connection " + std::to_string(connection.id);
  if (connection.buffered() < kTokenChars) {
    if (connection.read_closed) {
      Log(name + " closed before it sent the access token; nothing from it is delivered");
      connection.protocol_error = true;
    }
    return false;
  }
  if (!SameBytes(connection.input.data() + connection.input_pos, token_.data(), kTokenChars)) {
    Log(name + ": wrong access token; closing the connection, nothing from it is delivered");
    connection.protocol_error = true;
    return false;
  }
  connection.input_pos += kTokenChars;
  connection.authenticated = true;
  return true;
}

int TssFrontendService::Impl::ProcessFrames(Connection& connection) {
  if (!connection.authenticated && !CheckToken(connection)) return 0;
  const std::string name = "connection " + std::to_string(connection.id);
  int delivered = 0;
  int handled = 0;
  while (!connection.closing() && handled < options_.frames_per_poll && !RepliesHeld(connection) &&
         connection.input_pos < connection.input.size()) {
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
      if (connection.read_closed && !connection.cut_logged) {
        connection.cut_logged = true;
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
    ++handled;
    // The body stays valid during delivery: nothing appends to `input` then.
    if (HandleFrame(connection, data + header.prefix_bytes, size)) ++delivered;
  }
  if (connection.protocol_error || connection.input_pos == connection.input.size()) {
    connection.input.clear();
    connection.input_pos = 0;
    // The room a large frame needed is given back.
    if (connection.input.capacity() > 4 * kReadChunk) std::string().swap(connection.input);
  } else if (connection.input_pos >= kReadChunk || 2 * connection.input_pos >= connection.input.size()) {
    connection.input.erase(0, connection.input_pos);
    connection.input_pos = 0;
  }
  return delivered;
}

bool TssFrontendService::Impl::HandleFrame(Connection& connection, const char* data, size_t size) {
  const std::string name = "connection " + std::to_string(connection.id);
  // Tiny entries parse to many times their size: the cost is estimated from
  // the bytes before anything is built.
  const uint64_t estimate =
      tss::EstimateParsedBytes(data, size, tdp::DebugCommand::descriptor(), options_.max_frame_memory_bytes);
  if (estimate > options_.max_frame_memory_bytes) {
    Log(name + ": a frame of " + std::to_string(size) + " bytes would take more than " +
        std::to_string(options_.max_frame_memory_bytes) + " bytes of memory once parsed; closing the connection");
    connection.protocol_error = true;
    return false;
  }
  tdp::DebugCommand command;
  if (size > static_cast<size_t>(INT32_MAX) || !command.ParsePartialFromArray(data, static_cast<int>(size))) {
    Log(name + ": a frame of " + std::to_string(size) +
        " bytes is not a debug command envelope; closing the connection");
    connection.protocol_error = true;
    return false;
  }
  if (!command.IsInitialized()) {
    // The envelope can be read, so its sender gets an answer naming what
    // is missing (the first few fields); the connection stays usable.
    const std::string missing = tss::MissingFieldsSummary(command, kMaxMissingNames, kMaxMissingNameChars);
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
      LogNoThrow(std::string("command listener ") + listener->ListenerName() + " failed on envelope id " +
                 std::to_string(command.id()) + ": " + exception.what());
    } catch (...) {
      LogNoThrow(std::string("command listener ") + listener->ListenerName() + " failed on envelope id " +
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
  const size_t before = connection->output.size();
  tss::AppendFrame(command, connection->output);
  connection->bytes_queued += connection->output.size() - before;
  connection->reply_ends.push_back(connection->bytes_queued);
  Flush(*connection);
}

bool TssFrontendService::Impl::SendTo(uint64_t connection_id, const tdp::DebugCommand& command) {
  Connection* connection = Find(connection_id);
  if (connection == nullptr || connection->closing()) {
    Log("connection " + std::to_string(connection_id) + " is gone; envelope id " + std::to_string(command.id()) +
        " dropped");
    return false;
  }
  QueueReply(connection_id, command);
  return !connection->write_failed;
}

bool TssFrontendService::Impl::IsConnected(uint64_t connection_id) const {
  auto found = connections_.find(connection_id);
  return found != connections_.end() && !found->second.closing();
}

void TssFrontendService::Impl::AddWakeDescriptor(int fd) {
  if (fd < 0 || std::find(wake_fds_.begin(), wake_fds_.end(), fd) != wake_fds_.end()) return;
  wake_fds_.push_back(fd);
}

void TssFrontendService::Impl::RemoveWakeDescriptor(int fd) {
  wake_fds_.erase(std::remove(wake_fds_.begin(), wake_fds_.end(), fd), wake_fds_.end());
}

void TssFrontendService::Impl::Flush(Connection& connection) {
  while (connection.output_pos < connection.output.size()) {
    ssize_t count = ::send(connection.fd, connection.output.data() + connection.output_pos,
                           connection.output.size() - connection.output_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      connection.output_pos += static_cast<size_t>(count);
      connection.bytes_sent += static_cast<uint64_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest goes on POLLOUT
    Log("connection " + std::to_string(connection.id) + ": the peer is gone, " +
        std::to_string(connection.queued()) + " bytes of replies dropped (" +
        std::to_string(connection.reply_ends.size()) + " replies not sent whole; " +
        ErrnoText(count < 0 ? errno : EPIPE) + ")");
    connection.write_failed = true;
    connection.output.clear();
    connection.output_pos = 0;
    connection.reply_ends.clear();
    return;
  }
  while (!connection.reply_ends.empty() && connection.reply_ends.front() <= connection.bytes_sent)
    connection.reply_ends.pop_front();
  if (connection.output_pos == connection.output.size()) {
    connection.output.clear();
    connection.output_pos = 0;
    if (connection.output.capacity() > (1u << 20)) std::string().swap(connection.output);
  } else if (connection.output_pos >= (1u << 20)) {
    connection.output.erase(0, connection.output_pos);
    connection.output_pos = 0;
  }
}

void TssFrontendService::Impl::CloseFinished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& connection = it->second;
    // A peer that only ended its sending side still gets its replies, and
    // the whole frames it sent before are still handled.
    if (connection.closing() || (connection.read_closed && connection.queued() == 0 && !HasWork(connection))) {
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

TssChannelStats TssFrontendService::Stats() const { return impl_->stats(); }

const std::string& TssFrontendService::TokenPath() const { return impl_->token_path(); }

bool TssFrontendService::SendTo(uint64_t connection, const tdp::DebugCommand& command) {
  return impl_->SendTo(connection, command);
}

bool TssFrontendService::IsConnected(uint64_t connection) const { return impl_->IsConnected(connection); }

void TssFrontendService::AddWakeDescriptor(int fd) { impl_->AddWakeDescriptor(fd); }

void TssFrontendService::RemoveWakeDescriptor(int fd) { impl_->RemoveWakeDescriptor(fd); }
