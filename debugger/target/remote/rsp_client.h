// A typed client of a GDB remote serial protocol server, above one
// Connection: feature negotiation, registers and memory as raw bytes,
// software breakpoints, resuming and stop replies, kill and detach.
//
// Requests that may be many (breakpoints, memory chunks) are pipelined once
// acknowledgements are off: up to pipeline_window packets go out before
// their answers are read (a server answers in order), so arming N
// breakpoints costs about N / window round trips. With acknowledgements on,
// each packet waits for its answer.
//
// All-stop model: after Resume only WaitStop and Interrupt are allowed
// until a stop reply has arrived.
//
// Threading: one thread at a time, except Interrupt, which another thread
// may call while one waits in WaitStop.
#ifndef SCCP_DEBUGGER_TARGET_REMOTE_RSP_CLIENT_H_
#define SCCP_DEBUGGER_TARGET_REMOTE_RSP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "debugger/target/remote/rsp_codec.h"
#include "debugger/target/remote/rsp_connection.h"

namespace dbg {
namespace rsp {

// One range of memory to write; the bytes stay the caller's until the
// write returns.
struct MemoryWrite {
  std::uint64_t address = 0;
  std::string_view bytes;
};

// What one Z or z packet achieved.
enum class BreakpointResult : std::uint8_t {
  kOk,           // "OK"
  kUnsupported,  // empty reply: the server has no such breakpoint kind
  kError,        // "E nn": supported, but this one failed (bad address...)
};

class Client {
 public:
  enum class WaitResult { kStopped, kTimeout, kFailed };

  // REQUIRES: connection not null.
  explicit Client(std::unique_ptr<Connection> connection);

  // Exchanges qSupported (keeping the server's PacketSize and features),
  // then turns acknowledgements off when the server offers QStartNoAckMode
  // and no_ack is true.
  [[nodiscard]] bool Handshake(std::string& error, bool no_ack = true);
  // Features the client claims in qSupported besides the ones it always
  // does (e.g. "multiprocess+;fork-events+"); set before Handshake.
  void set_extra_features(std::string features) { extra_features_ = std::move(features); }

  // The longest packet the server takes, framing included (400 when it
  // names none), and what it said about a feature: "+", "-", "?", a value,
  // or "" when it did not name it.
  std::size_t packet_size() const { return packet_size_; }
  std::string Feature(std::string_view name) const;
  bool no_ack() const { return !connection_->ack_mode(); }
  Connection& connection() { return *connection_; }

  // Packets in flight at most when pipelining (at least 1).
  void set_pipeline_window(std::size_t window) { window_ = window == 0 ? 1 : window; }

  // Receives the console output ('O' packets, decoded) that arrives while
  // the program runs, and what the program writes to its standard output
  // and error through File-I/O requests (see WaitStop). Without a sink it
  // is dropped. With an error sink, what the program writes to its
  // standard error goes there instead.
  void set_output_sink(std::function<void(std::string_view)> sink) { output_sink_ = std::move(sink); }
  void set_error_sink(std::function<void(std::string_view)> sink) { error_sink_ = std::move(sink); }

  // One request and its reply, as raw text (run-length expanded).
  [[nodiscard]] bool Request(std::string_view packet, std::string& reply, std::string& error);

  // '?': why the program is stopped.
  [[nodiscard]] bool QueryStopReason(StopReply& reply, std::string& error);

  // 'g': all registers in the server's order and target byte order
  // (unavailable ones read as 0). 'p': one register by its number.
  [[nodiscard]] bool ReadRegisters(std::vector<std::uint8_t>& bytes, std::string& error);
  [[nodiscard]] bool ReadRegister(unsigned number, std::vector<std::uint8_t>& bytes, std::string& error);
  // 'G': all registers, laid out as 'g' gives them. 'P': one register (not
  // every server has it; gdbserver on x86-64 has neither 'p' nor 'P', so a
  // PC is moved with 'g' and 'G').
  [[nodiscard]] bool WriteRegisters(const std::vector<std::uint8_t>& bytes, std::string& error);
  [[nodiscard]] bool WriteRegister(unsigned number, const std::vector<std::uint8_t>& bytes, std::string& error);

  // 'm', split so that every reply fits the packet size, pipelined. Fails
  // when any part cannot be read (a short read included).
  [[nodiscard]] bool ReadMemory(std::uint64_t address, void* out, std::size_t size, std::string& error);
  // 'X' (binary) where the server takes it, else 'M'; split and pipelined.
  [[nodiscard]] bool WriteMemory(std::uint64_t address, const void* data, std::size_t size, std::string& error);
  // Many ranges at once, all their packets pipelined (breakpoint
  // instructions written by the client, for one). Fails at the first part
  // the server refuses, naming its address: no part goes out after that
  // answer (those already in flight are written and their answers read).
  [[nodiscard]] bool WriteMemory(const std::vector<MemoryWrite>& writes, std::string& error);

  // "qXfer:<object>:read:<annex>:offset,length" until the last part.
  [[nodiscard]] bool ReadXfer(std::string_view object, std::string_view annex, std::string& data,
                              std::string& error);

  // 'Z<type>' / 'z<type>' for every address (kind: the breakpoint length,
  // 1 for x86's int3), pipelined; results get one entry per address. False
  // only for a failed connection or an answer that is none of OK, empty or
  // an error.
  [[nodiscard]] bool InsertBreakpoints(int type, const std::vector<std::uint64_t>& addresses, int kind,
                                       std::vector<BreakpointResult>& results, std::string& error);
  [[nodiscard]] bool RemoveBreakpoints(int type, const std::vector<std::uint64_t>& addresses, int kind,
                                       std::vector<BreakpointResult>& results, std::string& error);

  // Lets every thread continue: "vCont;c" when the server's "vCont?" lists
  // 'c', plain 'c' otherwise. Does not wait. With a signal (the protocol's
  // number), that thread (as a stop reply names it) gets it as it goes on:
  // "vCont;C<sig>:<thread>;c", or "C<sig>" where the server has no vCont;C
  // or no thread was named.
  [[nodiscard]] bool Resume(std::string& error, int signal = 0, std::string_view thread = {});
  // The stop reply after Resume (console output goes to the sink meanwhile).
  // kTimeout leaves the program running and the client usable.
  //
  // File-I/O requests that come meanwhile ('F' packets: an emulator's
  // semihosting with its console on the debugger, e.g. qemu's
  // "-semihosting-config target=gdb") are answered here, and the program
  // goes on: "Fwrite,fd,address,count" to fd 1 or 2 reads the text from
  // target memory (at most 64 KiB a request; a shorter count tells the
  // program to write the rest again) into the output sink and answers the
  // count; "Fread" from fd 0 answers end of input; fds 0, 1 and 2 are the
  // console, as a debugger's own: "Fisatty" says 1 for them (0 for
  // others), "Fclose" succeeds, "Ffstat" writes a character device's
  // stat; every other call, fd, unreadable text or malformed request gets
  // an error (-1 and EPERM, EBADF, EFAULT or EINVAL as the protocol numbers
  // them). A program's exit through semihosting arrives as an ordinary 'W'
  // stop reply with its code.
  WaitResult WaitStop(StopReply& reply, std::chrono::milliseconds timeout, std::string& error);
  // The interrupt byte; a stop reply follows (see WaitStop).
  [[nodiscard]] bool Interrupt(std::string& error);

  // 'k': ends the program. Servers differ in what follows (nothing, a
  // closed connection, "OK", an X reply); all count as done.
  [[nodiscard]] bool Kill(std::string& error);
  // 'D': the server lets the program go on alone.
  [[nodiscard]] bool Detach(std::string& error);

 private:
  // Sends make(i) for i in [0, count) with up to window_ requests (and
  // reply_budget expected reply bytes) in flight, handing each reply to
  // take(i, reply), which may fail the whole exchange by returning false.
  bool Pipeline(std::size_t count, std::size_t expected_reply_bytes,
                const std::function<std::string(std::size_t)>& make,
                const std::function<bool(std::size_t, const std::string&)>& take, std::string& error);
  bool Breakpoints(char letter, int type, const std::vector<std::uint64_t>& addresses, int kind,
                   std::vector<BreakpointResult>& results, std::string& error);
  bool CheckStopped(std::string& error) const;
  // Answers one File-I/O request (the body after 'F'); false only when the
  // answer cannot be sent or the memory read fails on the connection.
  bool ServeFileIo(std::string_view request, std::string& error);
  // Largest reply body a request may ask for.
  std::size_t ReplyBudget() const;

  std::unique_ptr<Connection> connection_;
  std::size_t packet_size_ = 400;
  std::map<std::string, std::string, std::less<>> features_;
  std::size_t window_ = 64;
  std::function<void(std::string_view)> output_sink_;
  std::function<void(std::string_view)> error_sink_;
  enum class Binary { kUnknown, kYes, kNo } binary_write_ = Binary::kUnknown;
  enum class VCont { kUnknown, kYes, kNo } vcont_ = VCont::kUnknown;
  bool vcont_signal_ = false;  // "vCont?" lists 'C'
  std::string extra_features_;
  bool running_ = false;
};

}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_REMOTE_RSP_CLIENT_H_
