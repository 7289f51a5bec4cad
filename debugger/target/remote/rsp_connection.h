// One connection to a GDB remote serial protocol server: the transport.
//
// Frames packets ("$data#cs"), checks checksums, handles the '+'/'-'
// acknowledgements while they are on (resending a packet the server
// answers with '-', answering '-' to a packet with a bad checksum), skips
// '%' notifications and expands run-length encoding in what it receives.
// Every wait has a deadline; a received packet longer than
// max_packet_bytes is refused, so a broken or hostile server costs bounded
// memory and time.
//
// A failure that leaves the byte stream in an unknown state (the server
// closed the connection, sent bytes outside any packet, a packet that is
// too long or fails its checksum without acknowledgements, no answer in
// time to a request) breaks the connection: that call and every later one
// fail with the first failure's text.
//
// Threading: one thread at a time, except SendInterrupt, which another
// thread may call while one waits in Receive (never while one sends).
#ifndef SCCP_DEBUGGER_TARGET_REMOTE_RSP_CONNECTION_H_
#define SCCP_DEBUGGER_TARGET_REMOTE_RSP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dbg {
namespace rsp {

struct ConnectionOptions {
  // Longest wait for the server (an acknowledgement, a reply, a write).
  std::chrono::milliseconds timeout{5000};
  // Longest packet body accepted from the server, before and after
  // run-length expansion.
  std::size_t max_packet_bytes = 1 << 20;
  // How often one packet is sent again after a '-', and how many packets
  // with a bad checksum in a row are asked for again, before giving up.
  int max_retries = 3;
};

// Owns a connected stream socket.
class Connection {
 public:
  enum class ReceiveResult { kPacket, kTimeout, kFailed };

  // Takes ownership of fd (a connected stream socket, e.g. one end of a
  // socketpair), closed when the connection goes.
  Connection(int fd, const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects over TCP (host name or address, port) within options.timeout;
  // null with a text on failure.
  static std::unique_ptr<Connection> ConnectTcp(const std::string& host, std::uint16_t port,
                                                const ConnectionOptions& options, std::string& error);

  // False once broken; failure() then tells why.
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const ConnectionOptions& options() const { return options_; }

  // Acknowledgements are on at first; the client turns them off once the
  // server has accepted QStartNoAckMode.
  bool ack_mode() const { return ack_mode_; }
  void set_ack_mode(bool on) { ack_mode_ = on; }

  // Sends one packet (data already escaped where binary). With
  // acknowledgements on, waits for the server's '+' and resends on '-'.
  [[nodiscard]] bool Send(std::string_view data, std::string& error);

  // Waits up to timeout for the next packet and gives its body, run-length
  // expanded. kTimeout leaves the connection usable (a stop reply may just
  // take long); kFailed breaks it.
  ReceiveResult Receive(std::string& body, std::chrono::milliseconds timeout, std::string& error);
  // The answer to a request: Receive with options.timeout, where a timeout
  // breaks the connection (a late answer would be taken for the next one).
  [[nodiscard]] bool ReceiveReply(std::string& body, std::string& error);

  // Writes the interrupt byte 0x03 outside any packet.
  [[nodiscard]] bool SendInterrupt(std::string& error);

 private:
  using Clock = std::chrono::steady_clock;

  bool Fail(std::string text, std::string& error);
  bool WriteAll(std::string_view bytes, std::string& error);
  // Reads what has arrived (waiting until deadline for at least one byte).
  ReceiveResult Fill(Clock::time_point deadline, std::string& error);
  bool WaitAck(std::string_view frame, std::string& error);
  void Compact();

  int fd_ = -1;
  ConnectionOptions options_;
  bool ack_mode_ = true;
  std::string failure_;
  std::string input_;      // received, not yet consumed from input_pos_
  std::size_t input_pos_ = 0;
};

}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_REMOTE_RSP_CONNECTION_H_
