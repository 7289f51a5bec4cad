// A scripted remote server on one end of a socketpair: the script runs on
// its own thread and reads the client's packets and answers with any bytes,
// including what real servers never send.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_FAKE_SERVER_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_FAKE_SERVER_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "debugger/target/remote/rsp_codec.h"
#include "debugger/target/remote/rsp_connection.h"

namespace dbg {
namespace rsp {
namespace testing {

// The server's view of the link.
class FakeEnd {
 public:
  explicit FakeEnd(int fd) : fd_(fd) {}
  ~FakeEnd() { Close(); }

  // Whether the fake acknowledges each packet it reads with '+'.
  bool acks = true;
  int interrupts = 0;  // 0x03 bytes seen
  int naks = 0;        // '-' bytes seen
  int plus = 0;        // '+' bytes seen

  // One byte from the client, or -1 after 2 s / at the end.
  int ReadByte(int timeout_ms = 2000) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char c;
    return ::read(fd_, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }

  // The body of the client's next packet (counting acknowledgements and
  // interrupts on the way); "<none>" when nothing comes in time.
  std::string Read(int timeout_ms = 2000) {
    int c;
    while ((c = ReadByte(timeout_ms)) != '$') {
      if (c < 0) return "<none>";
      if (c == 3) ++interrupts;
      if (c == '-') ++naks;
      if (c == '+') ++plus;
    }
    std::string body;
    while ((c = ReadByte()) != '#') {
      if (c < 0) return "<cut>";
      body += static_cast<char>(c);
    }
    char sum[2] = {static_cast<char>(ReadByte()), static_cast<char>(ReadByte())};
    EXPECT_EQ(std::string(sum, 2), FramePacket(body).substr(body.size() + 2)) << "checksum of " << body;
    if (acks) Write("+");
    return body;
  }

  void Expect(const std::string& body) { EXPECT_EQ(Read(), body); }
  void Write(const std::string& bytes) {
    // A client that has gone must fail the test, not end the process.
    if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Reply(const std::string& body) { Write(FramePacket(body)); }
  // Reads one request and answers it.
  void Answer(const std::string& request, const std::string& reply) {
    Expect(request);
    Reply(reply);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Runs the script against a client connection made with options.
class FakeServer {
 public:
  FakeServer(std::function<void(FakeEnd&)> script, const ConnectionOptions& options = Options()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    connection_ = std::make_unique<Connection>(fds[0], options);
    thread_ = std::thread([script = std::move(script), fd = fds[1]] {
      FakeEnd end(fd);
      script(end);
    });
  }
  ~FakeServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<Connection> TakeConnection() { return std::move(connection_); }

  static ConnectionOptions Options() {
    ConnectionOptions options;
    options.timeout = std::chrono::milliseconds(1000);
    options.max_packet_bytes = 4096;
    return options;
  }

 private:
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_FAKE_SERVER_H_
