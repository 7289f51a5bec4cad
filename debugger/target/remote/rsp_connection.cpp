/*
 * Owns a non-blocking socket and turns its byte stream into protocol packets. ConnectTcp tries
 * each resolved address under one shared deadline and passes the first connected socket to the
 * constructor. Send frames a body, writes it with WriteAll and, in ack mode, waits in WaitAck for
 * '+', resending on '-'. Incoming bytes build up in input_, with input_pos_ marking what has been
 * consumed. Fill appends after Compact drops the consumed prefix, and Receive parses packets from
 * input_pos_ onwards. Fail keeps only the first failure text in failure_, and Send and Receive
 * give it back once ok() turns false.
 */
#include "debugger/target/remote/rsp_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debugger/target/remote/rsp_codec.h"

namespace dbg {
namespace rsp {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps the remaining time to 0..1000000 ms to fit poll's int timeout; once past the deadline,
// poll returns at once.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads errno when called, so it must come before any other call that could change errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns a socket while a connection attempt is made.
class SocketGuard {
 public:
  // Closes the socket when the guard goes out of scope, unless release() took it, so each failed
  // attempt's socket is closed on continue.
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

// A fcntl failure does not throw; it is stored in failure_ and reported by the first Send or
// Receive.
Connection::Connection(int fd, const ConnectionOptions& options) : fd_(fd), options_(options) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) failure_ = ErrnoText("fcntl");
}

// The connection owns fd_ and closes it exactly once.
Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Connection> Connection::ConnectTcp(const std::string& host, std::uint16_t port,
                                                   const ConnectionOptions& options, std::string& error) {
  addrinfo hints{};
  // AF_UNSPEC lets both IPv4 and IPv6 results be tried, in getaddrinfo's order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  // One deadline covers all addresses, not each attempt separately.
  Clock::time_point deadline = Clock::now() + options.timeout;
  // Returned only if the list is empty; each failed attempt overwrites it, so the last attempt's
  // reason is what the caller sees.
  error = "no address for " + host;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    SocketGuard sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.get() < 0) {
      error = ErrnoText("socket");
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS; the socket becoming writable signals
    // that the attempt has finished.
    if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        error = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
        continue;
      }
      pollfd p{sock.get(), POLLOUT, 0};
      int ready;
      do {
        // An EINTR retries with the remaining time recomputed, so interrupts do not extend the
        // deadline.
        ready = ::poll(&p, 1, MillisecondsLeft(deadline));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = "no connection to " + host + ":" + service + " within " +
                std::to_string(options.timeout.count()) + " ms";
        // The deadline is shared, so a timeout ends the search without trying the remaining
        // addresses.
        return nullptr;
      }
      int so_error = 0;
      socklen_t length = sizeof so_error;
      // Writability only means the attempt ended; SO_ERROR tells whether it succeeded.
      if (ready < 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 ||
          so_error != 0) {
        error = "cannot connect to " + host + ":" + service + ": " +
                std::strerror(so_error != 0 ? so_error : errno);
        continue;
      }
    }
    // Packets are small and each waits for an answer: send them at once.
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Released so the guard does not close the socket that the Connection now owns.
    return std::make_unique<Connection>(sock.release(), options);
  }
  return nullptr;
}

// Later failures do not replace the first, so every caller sees the original cause.
bool Connection::Fail(std::string text, std::string& error) {
  if (failure_.empty()) failure_ = std::move(text);
  error = failure_;
  return false;
}

bool Connection::WriteAll(std::string_view bytes, std::string& error) {
  // One deadline for the whole write; partial progress does not extend it.
  Clock::time_point deadline = Clock::now() + options_.timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer produce EPIPE instead of raising SIGPIPE.
    ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(std::string("connection to the remote server lost: ") + std::strerror(errno), error);
    }
    // The send buffer is full: waits for room before retrying.
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready == 0) {
      return Fail("the remote server took nothing for " + std::to_string(options_.timeout.count()) + " ms",
                  error);
    }
    // An interrupted poll just loops back to send again.
    if (ready < 0 && errno != EINTR) return Fail(ErrnoText("poll"), error);
  }
  return true;
}

Connection::ReceiveResult Connection::Fill(Clock::time_point deadline, std::string& error) {
  // Drops consumed bytes first so input_ does not grow with data already parsed.
  Compact();
  char buffer[65536];
  for (;;) {
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got > 0) {
      input_.append(buffer, static_cast<std::size_t>(got));
      // Returns after a single read with any data; kPacket here only means that bytes arrived, and
      // callers scan again for a whole packet.
      return ReceiveResult::kPacket;
    }
    // recv returns 0 only when the peer has closed its side.
    if (got == 0) {
      Fail("the remote server closed the connection", error);
      return ReceiveResult::kFailed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(std::string("connection to the remote server lost: ") + std::strerror(errno), error);
      return ReceiveResult::kFailed;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    // A timeout is not recorded in failure_, so the connection stays usable afterwards.
    if (ready == 0) return ReceiveResult::kTimeout;
    if (ready < 0 && errno != EINTR) {
      Fail(ErrnoText("poll"), error);
      return ReceiveResult::kFailed;
    }
  }
}

// Shifts the buffer, which invalidates any string_view into input_; it is called only at the top
// of Fill, where none is held.
void Connection::Compact() {
  if (input_pos_ == 0) return;
  if (input_pos_ >= input_.size()) {
    input_.clear();
  } else {
    input_.erase(0, input_pos_);
  }
  input_pos_ = 0;
}

bool Connection::Send(std::string_view data, std::string& error) {
  // Repeats the stored failure without touching the socket.
  if (!ok()) return Fail(failure_, error);
  std::string frame = FramePacket(data);
  if (!WriteAll(frame, error)) return false;
  // Without acknowledgements the packet counts as sent once written.
  return !ack_mode_ || WaitAck(frame, error);
}

bool Connection::WaitAck(std::string_view frame, std::string& error) {
  // Renewed after each resend at the continue below, so each attempt gets the full timeout.
  Clock::time_point deadline = Clock::now() + options_.timeout;
  int resends = 0;
  for (;;) {
    while (input_pos_ < input_.size()) {
      char c = input_[input_pos_];
      if (c == '+') {
        ++input_pos_;
        return true;
      }
      if (c == '-') {
        ++input_pos_;
        // With max_retries 3, for example, the fourth '-' fails instead of resending.
        if (++resends > options_.max_retries) {
          return Fail("the remote server refused a packet " + std::to_string(resends) + " times: " +
                          Printable(frame),
                      error);
        }
        if (!WriteAll(frame, error)) return false;
        deadline = Clock::now() + options_.timeout;
        continue;
      }
      // A reply with the acknowledgement left out; Receive takes it.
      if (c == '$' || c == '%') return true;
      return Fail("garbage from the remote server while waiting for an acknowledgement: " +
                      Printable(std::string_view(input_).substr(input_pos_)),
                  error);
    }
    // Nothing left to examine: waits for more bytes under the same deadline.
    ReceiveResult filled = Fill(deadline, error);
    if (filled == ReceiveResult::kFailed) return false;
    if (filled == ReceiveResult::kTimeout) {
      return Fail("no acknowledgement from the remote server within " +
                      std::to_string(options_.timeout.count()) + " ms",
                  error);
    }
  }
}

Connection::ReceiveResult Connection::Receive(std::string& body, std::chrono::milliseconds timeout,
                                              std::string& error) {
  if (!ok()) {
    Fail(failure_, error);
    return ReceiveResult::kFailed;
  }
  auto failed = [&](std::string text) {
    Fail(std::move(text), error);
    return ReceiveResult::kFailed;
  };
  Clock::time_point deadline = Clock::now() + timeout;
  int bad_checksums = 0;
  for (;;) {
    // Acknowledgements outside a packet carry nothing here (a late '+' to
    // our last packet, or one sent just before no-ack mode began).
    while (input_pos_ < input_.size() && (input_[input_pos_] == '+' || input_[input_pos_] == '-')) {
      ++input_pos_;
    }
    if (input_pos_ < input_.size()) {
      char start = input_[input_pos_];
      // After stray acks are skipped, anything but a packet start is unrecoverable.
      if (start != '$' && start != '%') {
        return failed("garbage from the remote server outside a packet: " +
                      Printable(std::string_view(input_).substr(input_pos_)));
      }
      std::string_view rest = std::string_view(input_).substr(input_pos_ + 1);
      std::size_t hash = rest.find('#');
      // While '#' has not arrived, the body so far counts against the limit, so an endless packet
      // is cut off early.
      std::size_t body_size = hash == std::string_view::npos ? rest.size() : hash;
      if (body_size > options_.max_packet_bytes) {
        return failed("packet from the remote server longer than " +
                      std::to_string(options_.max_packet_bytes) + " bytes");
      }
      // Because binary data escapes '$', a raw '$' inside a body means the earlier packet was
      // truncated and a new one began.
      std::size_t restart = rest.substr(0, body_size).find('$');
      if (restart != std::string_view::npos) {
        return failed("garbage from the remote server: a packet cut by another: " +
                      Printable(rest.substr(0, restart + 1)));
      }
      // Only a packet with '#' and both checksum digits present is taken; otherwise input_pos_
      // stays put and the scan restarts from it after Fill.
      if (hash != std::string_view::npos && rest.size() >= hash + 3) {
        std::string_view raw = rest.substr(0, hash);
        int high = HexDigit(rest[hash + 1]);
        int low = HexDigit(rest[hash + 2]);
        if (high < 0 || low < 0) {
          return failed("garbage from the remote server: checksum " + Printable(rest.substr(hash, 3)));
        }
        // Consumes the start character, body, '#' and the two digits before the checksum is
        // judged, so a bad packet is never read twice.
        input_pos_ += 1 + hash + 3;
        // Notifications are dropped without an acknowledgement or checksum check.
        if (start == '%') continue;  // a notification: nothing asked for it
        if (Checksum(raw) != (high << 4 | low)) {
          // Without acknowledgements there is no way to ask for a resend.
          if (!ack_mode_) return failed("packet from the remote server fails its checksum: " + Printable(raw));
          if (++bad_checksums > options_.max_retries) {
            return failed("the remote server sent " + std::to_string(bad_checksums) +
                          " packets with bad checksums in a row");
          }
          // '-' asks the server to resend; bad_checksums counts only within this Receive call.
          if (!WriteAll("-", error)) return ReceiveResult::kFailed;
          continue;
        }
        // The packet stands even when its acknowledgement cannot go out (a
        // server that closes right after its last reply): the failure is
        // kept for the next call.
        std::string ack_error;
        if (ack_mode_) (void)WriteAll("+", ack_error);
        std::string expand_error;
        // raw still points into input_, which nothing has compacted since the scan began.
        if (!ExpandRunLength(raw, options_.max_packet_bytes, body, expand_error)) {
          return failed("bad packet from the remote server: " + expand_error);
        }
        return ReceiveResult::kPacket;
      }
    }
    ReceiveResult filled = Fill(deadline, error);
    // A timeout leaves any partial packet in input_ for the next call to finish.
    if (filled != ReceiveResult::kPacket) return filled;
  }
}

// Unlike Receive, this turns a timeout into a stored failure, so a missing reply ends the
// connection.
bool Connection::ReceiveReply(std::string& body, std::string& error) {
  switch (Receive(body, options_.timeout, error)) {
    case ReceiveResult::kPacket:
      return true;
    case ReceiveResult::kTimeout:
      return Fail("no reply from the remote server within " + std::to_string(options_.timeout.count()) + " ms",
                  error);
    case ReceiveResult::kFailed:
      break;
  }
  return false;
}

bool Connection::SendInterrupt(std::string& error) {
  // Touches nothing but the socket: another thread may be in Receive.
  static constexpr char kInterrupt = '\x03';
  for (;;) {
    // A single raw byte, outside any packet framing.
    ssize_t written = ::send(fd_, &kInterrupt, 1, MSG_NOSIGNAL);
    if (written == 1) return true;
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Each wait gets the full timeout rather than a shared deadline.
      if (::poll(&p, 1, static_cast<int>(options_.timeout.count())) > 0) continue;
      error = "the remote server took nothing for " + std::to_string(options_.timeout.count()) + " ms";
      return false;
    }
    // Sets only error and never failure_, so the waiting thread's state is left alone.
    error = std::string("connection to the remote server lost: ") + std::strerror(errno);
    return false;
  }
}

}  // namespace rsp
}  // namespace dbg
