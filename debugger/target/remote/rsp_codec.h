// Encoding of the GDB remote serial protocol: framing, checksums, binary
// escapes, run-length expansion, hex, and the parsing of stop replies.
//
// Pure functions without state or I/O, shared by the connection (framing)
// and the client (packet contents). None of them throws on bad input: a
// malformed text yields false (with a reason where one is asked for).
#ifndef SCCP_DEBUGGER_TARGET_REMOTE_RSP_CODEC_H_
#define SCCP_DEBUGGER_TARGET_REMOTE_RSP_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbg {
namespace rsp {

// Modulo-256 sum of the bytes, the checksum after '#'.
std::uint8_t Checksum(std::string_view data);

// "$data#cs" with data as given (already escaped where the packet is binary).
std::string FramePacket(std::string_view data);

// Escapes '#', '$', '}' and '*' as '}' followed by the byte xor 0x20, for
// the binary parts of packets (X, and the data of qXfer replies).
std::string EscapeBinary(std::string_view raw);
// Undoes EscapeBinary; false when the text ends inside an escape.
bool UnescapeBinary(std::string_view escaped, std::string& out);

// Expands run-length encoding ("c*n": the character c repeated n - 29 more
// times) in a received packet body. Fails with a reason for a '*' with
// nothing before it, a repeat count outside 3..97 or an expansion beyond
// max_size bytes.
bool ExpandRunLength(std::string_view body, std::size_t max_size, std::string& out,
                     std::string& error);

// Two lowercase hex digits per byte.
std::string HexEncode(const void* data, std::size_t size);
inline std::string HexEncode(std::string_view text) { return HexEncode(text.data(), text.size()); }
// Two hex digits per byte (either case). With allow_unavailable, "xx" (a
// register the server cannot read) decodes as 0. False on any other text.
bool HexDecode(std::string_view hex, std::vector<std::uint8_t>& out, bool allow_unavailable = false);
// A hex number of at most 16 digits; false on an empty text or other chars.
bool ParseHex(std::string_view text, std::uint64_t& value);

// "E nn" and "E.text" replies.
bool IsErrorReply(std::string_view reply);

// A stop reply (answer to '?', 'c', 'vCont' and friends).
struct StopReply {
  enum class Kind {
    kSignal,      // 'S' or 'T': the program stopped with a signal
    kExited,      // 'W': the process ended with exit_code
    kTerminated,  // 'X': the process was ended by signal
    kNoResumed,   // 'N': no thread was left to resume
  };
  Kind kind = Kind::kSignal;
  int signal = 0;     // kSignal, kTerminated (target signal number)
  int exit_code = 0;  // kExited
  // 'T' only: the "thread" value as sent ("p<pid>.<tid>" or "<tid>", hex),
  // empty when absent; core -1 when absent.
  std::string thread;
  int core = -1;
  std::uint64_t process = 0;  // W/X ";process:pid", 0 when absent
  struct Register {
    unsigned number = 0;
    std::vector<std::uint8_t> bytes;  // target byte order
  };
  std::vector<Register> registers;
  bool software_breakpoint = false;  // "swbreak"
  bool hardware_breakpoint = false;  // "hwbreak"
  // Every other "name:value" pair of a 'T' reply (watch, library, fork...).
  std::vector<std::pair<std::string, std::string>> other;
};

// Parses S, T, W, X and N replies; false with a reason otherwise.
bool ParseStopReply(std::string_view reply, StopReply& out, std::string& error);

// Shows a received text in an error message: printable ASCII as is, other
// bytes as \xNN, cut after max_chars with "...".
std::string Printable(std::string_view text, std::size_t max_chars = 64);

}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_REMOTE_RSP_CODEC_H_
