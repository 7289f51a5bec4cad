// A small remote server for the remote target's tests, over a program that
// is only a list of code addresses run in order: it serves memory (which the
// client may write breakpoint instructions into), registers (the PC), Z0
// breakpoints, continuing with or without a signal, and interrupts, and it
// stops where a breakpoint instruction or a Z0 is met, as gdbserver (x86-64)
// or qemu (Thumb) report it. Configured faults: memory that refuses or
// silently ignores writes, few Z0 places, a connection that breaks or
// garbage instead of a stop reply.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_STUB_SERVER_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_STUB_SERVER_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "debugger/target/remote/rsp_codec.h"
#include "debugger/target/remote/rsp_connection.h"

namespace dbg {
namespace rsp {
namespace testing {

class StubServer {
 public:
  enum class Writes { kTake, kRefuse, kIgnore };

  struct Step {
    std::uint64_t address = 0;
    int signal = 0;  // the protocol's number: the program gets it here
  };

  struct Config {
    bool thumb = false;   // 32-bit ARM, BKPT, PC at the breakpoint
    bool swbreak = true;  // x86: says "swbreak" with the PC at the int3 (else after it)
    Writes writes = Writes::kTake;
    std::uint64_t refuse_from = 0;  // kRefuse: writes that reach this address or beyond
    int z0_places = -1;   // Z0 that fit (-1: any number); "E0e" beyond
    bool z0 = true;       // false: Z0 unsupported (empty reply)
    int break_at_stop = 0;    // closes the connection instead of the n-th stop reply (1-based)
    int garbage_at_stop = 0;  // answers garbage instead of the n-th stop reply
    std::vector<Step> path;   // what the program runs
    std::string end = "W00";  // the reply when the path is done; "" runs until interrupted
    std::string console;      // console output ('O' packets) before the first stop
  };

  static constexpr std::uint64_t kBase = 0x400000;
  static constexpr std::size_t kSize = 0x1000;
  // Where a program that runs until interrupted loops.
  static constexpr std::uint64_t kIdle = kBase + 0xf00;

  explicit StubServer(Config config) : config_(std::move(config)) {
    memory_.assign(kSize, config_.thumb ? '\0' : '\x90');
    if (config_.thumb)
      for (std::size_t i = 1; i < kSize; i += 2) memory_[i] = '\xbf';  // Thumb NOP: 0xbf00
    pc_ = config_.path.empty() ? kBase : config_.path.front().address;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      client_fd_ = fds[0];
      fd_ = fds[1];
      thread_ = std::thread([this] {
        Serve();
        ::shutdown(fd_, SHUT_RDWR);  // the client sees the end at once
      });
    }
  }
  ~StubServer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (client_fd_ >= 0) ::close(client_fd_);
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // The client's end, once.
  std::unique_ptr<Connection> TakeConnection() {
    ConnectionOptions options;
    options.timeout = std::chrono::milliseconds(1000);
    int fd = client_fd_;
    client_fd_ = -1;
    return std::make_unique<Connection>(fd, options);
  }

  std::string breakpoint() const { return config_.thumb ? std::string("\x00\xbe", 2) : std::string("\xcc"); }
  // Puts bytes into the program's memory before the client comes.
  void Poke(std::uint64_t address, const std::string& bytes) { memory_.replace(address - kBase, bytes.size(), bytes); }

  // What the server saw, readable once the client has gone (the server's
  // thread is joined first).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Memory(std::uint64_t address, std::size_t size) const { return memory_.substr(address - kBase, size); }
  const std::vector<std::string>& resumes() const { return resumes_; }
  const std::vector<std::string>& failures() const { return failures_; }
  std::size_t z0_requests() const { return z0_requests_; }
  std::size_t max_z0_inserted() const { return max_z0_inserted_; }

 private:
  int ReadByte(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char c;
    return ::read(fd_, &c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
  }

  // The next packet body; "\x03" for an interrupt; "" at the end.
  std::string Read(int timeout_ms) {
    int c;
    while ((c = ReadByte(timeout_ms)) != '$') {
      if (c < 0) return "";
      if (c == 3) return "\x03";
    }
    std::string body;
    while ((c = ReadByte(1000)) != '#') {
      if (c < 0) return "";
      body += static_cast<char>(c);
    }
    ReadByte(1000);
    ReadByte(1000);
    if (acks_) Write("+");
    std::string raw;
    if (!body.empty() && body[0] == 'X' && UnescapeBinary(body, raw)) return raw;
    return body;
  }

  void Write(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void Reply(const std::string& body) { Write(FramePacket(body)); }
  void Fail(const std::string& what) { failures_.push_back(what); }

  static std::string Hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return buffer;
  }

  std::string PcBytes() const {
    std::string bytes;
    for (std::size_t i = 0; i < (config_.thumb ? 4u : 8u); ++i) bytes += static_cast<char>(pc_ >> (8 * i));
    return bytes;
  }
  std::size_t PcOffset() const { return config_.thumb ? 15 * 4 : 16 * 8; }
  std::size_t RegistersSize() const { return config_.thumb ? 17 * 4 : 17 * 8; }

  bool Inside(std::uint64_t address, std::uint64_t length) const {
    return address >= kBase && length <= kSize && address - kBase <= kSize - length;
  }
  bool BreakpointAt(std::uint64_t address) const {
    return z0_.count(address) != 0 || memory_.compare(address - kBase, breakpoint().size(), breakpoint()) == 0;
  }

  // The stop reply for the program's next stop from pos_ on (or its end).
  std::string Run() {
    for (; pos_ < config_.path.size(); ++pos_) {
      const Step& step = config_.path[pos_];
      if (BreakpointAt(step.address)) {
        const bool after = !config_.thumb && !config_.swbreak;
        pc_ = step.address + (after ? breakpoint().size() : 0);
        std::string reply = "T05thread:p1.1;" + Hex(config_.thumb ? 15 : 16) + ":" + HexEncode(PcBytes()) + ";";
        if (config_.swbreak || config_.thumb) reply += "swbreak:;";
        return reply;
      }
      if (step.signal != 0 && !signal_told_) {
        signal_told_ = true;
        pc_ = step.address;
        char sig[4];
        std::snprintf(sig, sizeof sig, "%02x", step.signal);
        return std::string("T") + sig + "thread:p1.1;";
      }
      signal_told_ = false;
    }
    if (config_.end.empty()) pc_ = kIdle;  // runs on in a loop there
    return config_.end;
  }

  // Where the client left the PC decides where the program goes on.
  void Resume() {
    if (pos_ >= config_.path.size()) return;
    const std::uint64_t at = config_.path[pos_].address;
    if (pc_ == at + breakpoint().size()) {
      // Only a breakpoint instruction still there ran (the program's own);
      // past anything else, the program would skip an instruction.
      if (memory_.compare(at - kBase, breakpoint().size(), breakpoint()) != 0)
        Fail("resumed after the instruction at " + Hex(at) + ", which never ran");
      ++pos_;
      signal_told_ = false;
    } else if (pc_ != at) {
      Fail("resumed at " + Hex(pc_) + " where the program stood at " + Hex(at));
    }
  }

  void Serve() {
    bool running = false;
    int stops = 0;
    for (;;) {
      std::string packet = Read(3000);
      if (packet.empty()) return;
      if (packet == "\x03") {
        if (running) {
          running = false;
          Reply("T02thread:p1.1;");
        }
        continue;
      }
      const char kind = packet[0];
      if (packet.rfind("qSupported", 0) == 0) {
        Reply("PacketSize=1000;QStartNoAckMode+;swbreak+;vContSupported+");
      } else if (packet == "QStartNoAckMode") {
        Reply("OK");
        acks_ = false;
      } else if (packet == "?") {
        Reply("T05thread:p1.1;");
      } else if (packet == "vCont?") {
        Reply("vCont;c;C;s;S");
      } else if (packet.rfind("vCont;", 0) == 0 || kind == 'c' || kind == 'C') {
        resumes_.push_back(packet);
        Resume();
        const std::string reply = Run();
        if (reply.empty()) {
          running = true;
          continue;
        }
        ++stops;
        if (stops == 1 && !config_.console.empty()) Reply("O" + HexEncode(config_.console));
        if (stops == config_.break_at_stop) return;
        Reply(stops == config_.garbage_at_stop ? std::string("Zgarbage") : reply);
      } else if (kind == 'g') {
        std::string registers(RegistersSize(), '\0');
        registers.replace(PcOffset(), PcBytes().size(), PcBytes());
        Reply(HexEncode(registers));
      } else if (kind == 'G') {
        std::vector<std::uint8_t> bytes;
        if (!HexDecode(packet.substr(1), bytes) || bytes.size() < RegistersSize()) {
          Reply("E01");
          continue;
        }
        pc_ = 0;
        for (std::size_t i = config_.thumb ? 4 : 8; i-- > 0;) pc_ = (pc_ << 8) | bytes[PcOffset() + i];
        Reply("OK");
      } else if (kind == 'H') {
        Reply("OK");
      } else if (kind == 'm' || kind == 'X' || kind == 'M') {
        Memory(packet);
      } else if (kind == 'Z' || kind == 'z') {
        Breakpoint(packet);
      } else if (kind == 'k') {
        return;
      } else {
        Reply("");
      }
    }
  }

  void Memory(const std::string& packet) {
    const std::size_t comma = packet.find(',');
    const std::size_t colon = packet.find(':');
    std::uint64_t address = 0, length = 0;
    if (comma == std::string::npos ||
        !ParseHex(packet.substr(1, comma - 1), address) ||
        !ParseHex(packet.substr(comma + 1, colon == std::string::npos ? std::string::npos : colon - comma - 1),
                  length) ||
        !Inside(address, length)) {
      Reply("E01");
      return;
    }
    if (packet[0] == 'm') {
      Reply(HexEncode(memory_.substr(address - kBase, length)));
      return;
    }
    if (config_.writes == Writes::kRefuse && address + length > config_.refuse_from) {
      Reply("E0e");
      return;
    }
    std::string data = packet.substr(colon + 1);
    if (packet[0] == 'M') {
      std::vector<std::uint8_t> bytes;
      HexDecode(data, bytes);
      data.assign(bytes.begin(), bytes.end());
    }
    if (data.size() != length) {
      Reply("E02");
      return;
    }
    if (config_.writes != Writes::kIgnore) memory_.replace(address - kBase, length, data);
    Reply("OK");
  }

  void Breakpoint(const std::string& packet) {
    if (packet.size() < 2 || packet[1] != '0' || !config_.z0) {
      Reply("");
      return;
    }
    ++z0_requests_;
    std::uint64_t address = 0;
    const std::size_t second = packet.find(',', 3);
    if (!ParseHex(packet.substr(3, second - 3), address) || !Inside(address, 1)) {
      Reply("E01");
      return;
    }
    if (packet[0] == 'z') {
      z0_.erase(address);
      Reply("OK");
      return;
    }
    if (config_.z0_places >= 0 && z0_.size() >= static_cast<std::size_t>(config_.z0_places)) {
      Reply("E0e");
      return;
    }
    z0_.insert(address);
    max_z0_inserted_ = std::max(max_z0_inserted_, z0_.size());
    Reply("OK");
  }

  Config config_;
  std::string memory_;
  std::set<std::uint64_t> z0_;
  std::uint64_t pc_ = 0;
  std::size_t pos_ = 0;
  bool signal_told_ = false;
  bool acks_ = true;
  int fd_ = -1;
  int client_fd_ = -1;
  std::thread thread_;
  std::vector<std::string> resumes_;
  std::vector<std::string> failures_;
  std::size_t z0_requests_ = 0;
  std::size_t max_z0_inserted_ = 0;
};

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_STUB_SERVER_H_
