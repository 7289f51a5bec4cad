/*
 * Client side of the GDB remote serial protocol over a Connection it owns: Handshake learns the
 * server's features, packet size and whether acknowledgements can go, and the remaining methods
 * turn register, memory, breakpoint, qXfer, resume and kill requests into packets and check their
 * replies. Every request except Interrupt and Kill is refused while running_ is set, which Resume
 * sets and WaitStop clears when a stop reply, or a failure, arrives. Bulk work (memory reads and
 * writes, lists of breakpoints) goes through Pipeline, which keeps several packets in flight once
 * acknowledgements are off. While waiting, console output and File-I/O requests are served on the
 * program's behalf.
 */
#include "debugger/target/remote/rsp_client.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>

namespace dbg {
namespace rsp {
namespace {

// Reply bytes in flight at most while pipelining, well below what the
// sockets buffer, so the server never blocks on a reply we do not read yet.
constexpr std::size_t kReplyBytesInFlight = 64 * 1024;
// Framing around a body: '$', '#' and two checksum digits.
constexpr std::size_t kFraming = 4;

// Lowercase hex with no prefix and no leading zeros, e.g. 0x1000 gives "1000"; 24 bytes hold the
// 16 digits of any 64-bit value plus the terminator.
std::string Hex64(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIx64, value);
  return buffer;
}

// The "address,length" pair that m, M, X and qXfer take, e.g. 0x400000 and 16 give "400000,10".
std::string AddressRange(std::uint64_t address, std::size_t size) {
  return Hex64(address) + "," + Hex64(size);
}

}  // namespace

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// The value the server gave in qSupported: "+", "-" or "?" for a flag, the text after '='
// otherwise, and an empty string for a feature it did not name.
std::string Client::Feature(std::string_view name) const {
  auto found = features_.find(name);
  return found == features_.end() ? std::string() : found->second;
}

bool Client::CheckStopped(std::string& error) const {
  if (!running_) return true;
  error = "the program is running: wait for it to stop first";
  return false;
}

// Largest reply body: the server's packet size less the framing, also capped by the connection's
// own limit; a packet size of 4 or less leaves 1. E.g. PacketSize 4000 (hex, 16384) gives 16380
// unless max_packet_bytes is smaller.
std::size_t Client::ReplyBudget() const {
  std::size_t by_server = packet_size_ > kFraming ? packet_size_ - kFraming : 1;
  return std::min(by_server, connection_->options().max_packet_bytes);
}

// One packet and its one reply, strictly in turn; only callers that know the program is stopped
// get through.
bool Client::Request(std::string_view packet, std::string& reply, std::string& error) {
  if (!CheckStopped(error)) return false;
  return connection_->Send(packet, error) && connection_->ReceiveReply(reply, error);
}

// Must come first: it sets packet_size_ and may switch acknowledgements off, which the pipelining
// and write sizes below depend on. Our own offers are always swbreak, hwbreak and vContSupported
// plus extra_features_.
bool Client::Handshake(std::string& error, bool no_ack) {
  std::string reply;
  std::string features = "qSupported:swbreak+;hwbreak+;vContSupported+";
  if (!extra_features_.empty()) features += ";" + extra_features_;
  if (!Request(features, reply, error)) return false;
  // An empty reply (a server from before qSupported) leaves no features and
  // the default packet size.
  std::string_view rest = reply;
  // Items are split on ';', e.g. "PacketSize=4000;QStartNoAckMode+" stores PacketSize as "4000"
  // and QStartNoAckMode as "+"; an empty item (a trailing ';') is skipped and any item with
  // neither '=' nor a flag ends the handshake.
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    std::size_t equals = item.find('=');
    if (equals != std::string_view::npos) {
      features_[std::string(item.substr(0, equals))] = std::string(item.substr(equals + 1));
    } else if (item.back() == '+' || item.back() == '-' || item.back() == '?') {
      features_[std::string(item.substr(0, item.size() - 1))] = std::string(1, item.back());
    } else {
      error = "malformed qSupported reply from the remote server: " + Printable(reply);
      return false;
    }
  }
  // PacketSize is hex; below 8 bytes no body fits beside the framing, and the cap at 1 GiB keeps
  // the size_t cast and the arithmetic on it bounded.
  std::string size_text = Feature("PacketSize");
  if (!size_text.empty()) {
    std::uint64_t size = 0;
    if (!ParseHex(size_text, size) || size < 2 * kFraming) {
      error = "remote server names an unusable PacketSize: " + Printable(size_text);
      return false;
    }
    packet_size_ = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30));
  }
  // Acknowledgements go only when the caller asks and the server offers the feature; this side
  // stops expecting them only after the server has answered OK.
  if (no_ack && Feature("QStartNoAckMode") == "+") {
    if (!Request("QStartNoAckMode", reply, error)) return false;
    if (reply != "OK") {
      error = "remote server refused QStartNoAckMode: " + Printable(reply);
      return false;
    }
    connection_->set_ack_mode(false);
  }
  return true;
}

bool Client::QueryStopReason(StopReply& stop, std::string& error) {
  std::string reply;
  return Request("?", reply, error) && ParseStopReply(reply, stop, error);
}

bool Client::ReadRegisters(std::vector<std::uint8_t>& bytes, std::string& error) {
  std::string reply;
  if (!Request("g", reply, error)) return false;
  // A reply starting as an error, a reply that is not hex, or one with no bytes at all is refused;
  // on success bytes holds the server's whole register block.
  if (IsErrorReply(reply) || !HexDecode(reply, bytes, true) || bytes.empty()) {
    error = "cannot read the registers: " + Printable(reply);
    return false;
  }
  return true;
}

bool Client::ReadRegister(unsigned number, std::vector<std::uint8_t>& bytes, std::string& error) {
  std::string reply;
  if (!Request("p" + Hex64(number), reply, error)) return false;
  // An empty reply is the protocol's answer for a packet the server does not know.
  if (reply.empty()) {
    error = "the remote server does not read single registers ('p')";
    return false;
  }
  if (IsErrorReply(reply) || !HexDecode(reply, bytes, true) || bytes.empty()) {
    error = "cannot read register " + std::to_string(number) + ": " + Printable(reply);
    return false;
  }
  return true;
}

bool Client::WriteRegisters(const std::vector<std::uint8_t>& bytes, std::string& error) {
  std::string reply;
  // The whole register block goes back as hex in one 'G' packet; only OK counts as written.
  if (!Request("G" + HexEncode(bytes.data(), bytes.size()), reply, error)) return false;
  if (reply != "OK") {
    error = "cannot write the registers: " + (reply.empty() ? std::string("not supported") : Printable(reply));
    return false;
  }
  return true;
}

bool Client::WriteRegister(unsigned number, const std::vector<std::uint8_t>& bytes, std::string& error) {
  std::string reply;
  if (!Request("P" + Hex64(number) + "=" + HexEncode(bytes.data(), bytes.size()), reply, error)) return false;
  if (reply.empty()) {
    error = "the remote server does not write single registers ('P')";
    return false;
  }
  if (reply != "OK") {
    error = "cannot write register " + std::to_string(number) + ": " + Printable(reply);
    return false;
  }
  return true;
}

// Runs count request/reply pairs: make(i) builds packet i and take(i, reply) consumes its reply,
// replies arriving in the order of the packets. Up to `window` packets are sent before the first
// reply is read. E.g. with expected_reply_bytes 4000 the limit is 65536 / 4004 = 16 in flight, or
// window_ if that is smaller. A connection failure returns false at once; a refusal by take
// returns false after the replies in flight have been read.
bool Client::Pipeline(std::size_t count, std::size_t expected_reply_bytes,
                      const std::function<std::string(std::size_t)>& make,
                      const std::function<bool(std::size_t, const std::string&)>& take, std::string& error) {
  if (!CheckStopped(error)) return false;
  // With acknowledgements each packet is confirmed before the next one, and
  // a resend must not overtake packets already sent: one at a time.
  std::size_t window = connection_->ack_mode() ? 1 : window_;
  std::size_t per_reply = expected_reply_bytes + kFraming;
  // Never less than one packet in flight, even when a single reply alone exceeds the 64 KiB bound.
  window = std::max<std::size_t>(1, std::min(window, kReplyBytesInFlight / per_reply));
  std::size_t sent = 0;
  std::size_t answered = 0;
  std::string reply;
  bool all_taken = true;
  std::string take_error;
  // After a refused answer nothing more is sent, but what is in flight is
  // read, so that no answer is left behind to be taken for a later one.
  while (answered < sent || (all_taken && sent < count)) {
    while (all_taken && sent < count && sent - answered < window) {
      if (!connection_->Send(make(sent), error)) return false;
      ++sent;
    }
    if (!connection_->ReceiveReply(reply, error)) return false;
    // Once take has refused, later replies are read and dropped so the error it set stays the one
    // reported.
    if (all_taken && !take(answered, reply)) all_taken = false;
    ++answered;
  }
  return all_taken;
}

bool Client::ReadMemory(std::uint64_t address, void* out, std::size_t size, std::string& error) {
  if (size == 0) return true;
  // Half the reply budget, since each byte comes back as two hex digits. E.g. a budget of 16380
  // gives chunks of 8190: 20000 bytes take 3 packets of 8190, 8190 and 3620.
  std::size_t chunk = std::max<std::size_t>(1, ReplyBudget() / 2);
  std::size_t count = (size + chunk - 1) / chunk;
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::vector<std::uint8_t> decoded;
  auto part = [&](std::size_t i) { return std::min(chunk, size - i * chunk); };
  return Pipeline(
      count, 2 * std::min(chunk, size),
      [&](std::size_t i) { return "m" + AddressRange(address + i * chunk, part(i)); },
      [&](std::size_t i, const std::string& reply) {
        std::uint64_t at = address + i * chunk;
        // An empty reply means the server does not take 'm'; either case fails the whole read.
        if (IsErrorReply(reply) || reply.empty()) {
          error = "cannot read memory at 0x" + Hex64(at) + ": " + (reply.empty() ? "not supported" : reply);
          return false;
        }
        if (!HexDecode(reply, decoded)) {
          error = "malformed memory read reply for 0x" + Hex64(at) + ": " + Printable(reply);
          return false;
        }
        // A reply shorter than asked means the memory stops being readable partway; the error
        // names the first byte not returned.
        if (decoded.size() != part(i)) {
          error = "memory readable only up to 0x" + Hex64(at + std::min(decoded.size(), part(i)));
          return false;
        }
        std::memcpy(bytes + i * chunk, decoded.data(), decoded.size());
        return true;
      },
      error);
}

bool Client::WriteMemory(std::uint64_t address, const void* data, std::size_t size, std::string& error) {
  // A single range is the vector form with one entry.
  return WriteMemory({MemoryWrite{address, std::string_view(static_cast<const char*>(data), size)}}, error);
}

bool Client::WriteMemory(const std::vector<MemoryWrite>& writes, std::string& error) {
  if (!CheckStopped(error)) return false;
  struct Part {
    std::uint64_t address;
    std::string_view bytes;
  };
  // Packets to the server are bounded by its PacketSize alone, not by the connection's reply
  // limit.
  std::size_t budget = packet_size_ > kFraming ? packet_size_ - kFraming : 1;
  // Cuts every write into packets that fit the server's packet size.
  auto cut = [&](bool binary, const std::vector<MemoryWrite>& ranges) {
    std::vector<Part> parts;
    for (const MemoryWrite& write : ranges) {
      std::size_t offset = 0;
      while (offset < write.bytes.size()) {
        std::size_t left = write.bytes.size() - offset;
        // The header is the letter, the ':' and the range with the whole remaining length, whose
        // digits are at least as many as those of the part's own length, so the estimate never
        // falls short. E.g. 10 bytes at 0x400000 give 2 + 8 = 10.
        std::size_t header = 2 + AddressRange(write.address + offset, left).size();
        std::size_t room = budget > header ? budget - header : 0;
        std::size_t length = 0;
        if (binary) {
          // Binary bytes '#', '$', '}' and '*' go out escaped as two, so the part ends at the
          // first byte that would not fit.
          for (std::size_t used = 0; length < left; ++length) {
            char c = write.bytes[offset + length];
            used += (c == '#' || c == '$' || c == '}' || c == '*') ? 2 : 1;
            if (used > room) break;
          }
        } else {
          length = std::min(room / 2, left);
        }
        // At least one byte per part, so the loop moves on even when the header leaves no room; an
        // empty write gives no parts.
        length = std::max<std::size_t>(length, 1);
        parts.push_back(Part{write.address + offset, write.bytes.substr(offset, length)});
        offset += length;
      }
    }
    return parts;
  };
  auto make = [](bool binary, const Part& part) {
    std::string range = AddressRange(part.address, part.bytes.size());
    return binary ? "X" + range + ":" + EscapeBinary(part.bytes)
                  : "M" + range + ":" + HexEncode(part.bytes.data(), part.bytes.size());
  };
  auto written = [&](const Part& part, const std::string& reply) {
    if (reply == "OK") return true;
    error = "cannot write memory at 0x" + Hex64(part.address) + ": " + Printable(reply);
    return false;
  };
  std::vector<MemoryWrite> rest = writes;
  // Whether the server takes X is learnt once, on the first call that has bytes to write; a call
  // with only empty writes returns and leaves it unknown.
  if (binary_write_ == Binary::kUnknown) {
    std::vector<Part> parts = cut(true, writes);
    if (parts.empty()) return true;
    // The first part tells whether the server takes X: an empty reply means
    // it does not, and everything goes as M.
    std::string reply;
    if (!Request(make(true, parts[0]), reply, error)) return false;
    // Only an empty reply means X is unknown to the server; any other reply, an error included,
    // means it takes X, and written then judges that reply.
    binary_write_ = reply.empty() ? Binary::kNo : Binary::kYes;
    if (binary_write_ == Binary::kYes) {
      if (!written(parts[0], reply)) return false;
      // The first write continues after what went out.
      auto first = std::find_if(rest.begin(), rest.end(), [](const MemoryWrite& w) { return !w.bytes.empty(); });
      first->address += parts[0].bytes.size();
      first->bytes.remove_prefix(parts[0].bytes.size());
    }
  }
  bool binary = binary_write_ == Binary::kYes;
  std::vector<Part> parts = cut(binary, rest);
  // Every reply expected is "OK", hence 2 bytes each for the window.
  return Pipeline(
      parts.size(), 2, [&](std::size_t i) { return make(binary, parts[i]); },
      [&](std::size_t i, const std::string& reply) { return written(parts[i], reply); }, error);
}

bool Client::ReadXfer(std::string_view object, std::string_view annex, std::string& data, std::string& error) {
  data.clear();
  // Half the room: the server escapes some bytes of the reply as two.
  std::size_t length = std::max<std::size_t>(1, (ReplyBudget() - 1) / 2);
  std::string prefix = "qXfer:" + std::string(object) + ":read:" + std::string(annex) + ":";
  std::string reply;
  std::string part;
  for (;;) {
    // The offset is what has arrived so far, so each request continues where the last reply ended.
    if (!Request(prefix + AddressRange(data.size(), length), reply, error)) return false;
    if (reply.empty()) {
      error = "the remote server does not offer qXfer:" + std::string(object) + ":read";
      return false;
    }
    if ((reply[0] != 'm' && reply[0] != 'l') || !UnescapeBinary(std::string_view(reply).substr(1), part)) {
      error = "cannot read " + std::string(object) + " from the remote server: " + Printable(reply);
      return false;
    }
    // The whole object is bounded at 16 times the connection's packet limit.
    if (data.size() + part.size() > connection_->options().max_packet_bytes * 16) {
      error = "the remote server's " + std::string(object) + " is too long";
      return false;
    }
    data += part;
    if (reply[0] == 'l') return true;
    // An empty part that is not the last would ask for the same offset again and again.
    if (part.empty()) {
      error = "the remote server sent an empty part of " + std::string(object) + " that is not the last";
      return false;
    }
  }
}

// One Z or z packet per address, e.g. type 0, address 0x401000, kind 1 give "Z0,401000,1". Results
// start as kError; OK gives kOk, an empty reply kUnsupported and an error reply kError, none of
// which stops the others. Any other answer ends the run and returns false.
bool Client::Breakpoints(char letter, int type, const std::vector<std::uint64_t>& addresses, int kind,
                         std::vector<BreakpointResult>& results, std::string& error) {
  results.assign(addresses.size(), BreakpointResult::kError);
  std::string prefix = std::string(1, letter) + std::to_string(type) + ",";
  std::string suffix = "," + Hex64(static_cast<std::uint64_t>(kind));
  return Pipeline(
      addresses.size(), 3, [&](std::size_t i) { return prefix + Hex64(addresses[i]) + suffix; },
      [&](std::size_t i, const std::string& reply) {
        if (reply == "OK") {
          results[i] = BreakpointResult::kOk;
        } else if (reply.empty()) {
          results[i] = BreakpointResult::kUnsupported;
        } else if (IsErrorReply(reply)) {
          results[i] = BreakpointResult::kError;
        } else {
          // The packet's letter and type, e.g. "Z0", name what was answered.
          error = "unexpected answer to " + prefix.substr(0, 2) + " from the remote server: " + Printable(reply);
          return false;
        }
        return true;
      },
      error);
}

bool Client::InsertBreakpoints(int type, const std::vector<std::uint64_t>& addresses, int kind,
                               std::vector<BreakpointResult>& results, std::string& error) {
  return Breakpoints('Z', type, addresses, kind, results, error);
}

bool Client::RemoveBreakpoints(int type, const std::vector<std::uint64_t>& addresses, int kind,
                               std::vector<BreakpointResult>& results, std::string& error) {
  return Breakpoints('z', type, addresses, kind, results, error);
}

bool Client::Resume(std::string& error, int signal, std::string_view thread) {
  if (!CheckStopped(error)) return false;
  // vCont? is asked only on the first Resume; the answer is kept for every later one.
  if (vcont_ == VCont::kUnknown) {
    std::string reply;
    if (!Request("vCont?", reply, error)) return false;
    // "vCont;c;C;s;S": the actions the server takes.
    vcont_ = VCont::kNo;
    if (reply.rfind("vCont", 0) == 0) {
      std::string_view actions = std::string_view(reply).substr(5);
      while (!actions.empty()) {
        // The search starts at 1 so that each action keeps its leading ';', e.g. "vCont;c;C;s;S"
        // gives ";c", ";C", ";s" and ";S".
        std::size_t end = actions.find(';', 1);
        std::string_view action = actions.substr(0, end);
        actions = end == std::string_view::npos ? std::string_view() : actions.substr(end);
        if (action == ";c") vcont_ = VCont::kYes;
        if (action == ";C") vcont_signal_ = true;
      }
    }
  }
  std::string packet = vcont_ == VCont::kYes ? "vCont;c" : "c";
  // A signal goes to the named thread with vCont;C while the other threads continue; without
  // vCont;C support or a thread it goes as plain C. The number is two hex digits of its low byte,
  // e.g. 5 gives "05".
  if (signal != 0) {
    char number[8];
    std::snprintf(number, sizeof number, "%02x", signal & 0xff);
    if (vcont_ == VCont::kYes && vcont_signal_ && !thread.empty())
      packet = std::string("vCont;C") + number + ":" + std::string(thread) + ";c";
    else
      packet = std::string("C") + number;
  }
  // No reply is read here: the stop reply is what WaitStop waits for, and running_ keeps other
  // requests out until then.
  if (!connection_->Send(packet, error)) return false;
  running_ = true;
  return true;
}

// The deadline covers the whole wait, not each packet. A timeout leaves running_ set, so the
// caller may wait again or interrupt; a failure or any stop reply clears it.
Client::WaitResult Client::WaitStop(StopReply& stop, std::chrono::milliseconds timeout, std::string& error) {
  if (!running_) {
    error = "the program was not resumed";
    return WaitResult::kFailed;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string packet;
  std::vector<std::uint8_t> text;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the wait is zero rather than negative, so only what has already
    // arrived is taken.
    switch (connection_->Receive(packet, std::max(left, std::chrono::milliseconds(0)), error)) {
      case Connection::ReceiveResult::kTimeout:
        return WaitResult::kTimeout;
      case Connection::ReceiveResult::kFailed:
        running_ = false;
        return WaitResult::kFailed;
      case Connection::ReceiveResult::kPacket:
        break;
    }
    // 'O' packets carry console output as hex; "OK" also starts with 'O' but is not output.
    if (!packet.empty() && packet[0] == 'O' && packet != "OK") {
      if (!HexDecode(std::string_view(packet).substr(1), text)) {
        error = "malformed console output from the remote server: " + Printable(packet);
        running_ = false;
        return WaitResult::kFailed;
      }
      if (output_sink_) output_sink_(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      // Output without end must not hold the caller beyond its timeout.
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
      continue;
    }
    if (!packet.empty() && packet[0] == 'F') {
      if (!ServeFileIo(std::string_view(packet).substr(1), error)) {
        running_ = false;
        return WaitResult::kFailed;
      }
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
      continue;
    }
    running_ = false;
    return ParseStopReply(packet, stop, error) ? WaitResult::kStopped : WaitResult::kFailed;
  }
}

// Serves one File-I/O request of the form "name,arg,...", answering "F<result>" or "F-1,<errno>"
// in hex. Only the console descriptors 0 to 2 are served, and any other call is answered with
// EPERM. A false return means the connection failed, not that the call did.
bool Client::ServeFileIo(std::string_view request, std::string& error) {
  // The protocol's errno values (hex in the answer).
  constexpr int kEperm = 1, kEbadf = 9, kEfault = 14, kEinval = 22;
  constexpr std::uint64_t kMaxWrite = 64 * 1024;
  std::vector<std::string_view> fields;
  // Splits on every comma, e.g. "write,1,20000/c,c" gives the name and then the arguments 1,
  // 0x20000 and 0xc.
  while (true) {
    std::size_t comma = request.find(',');
    fields.push_back(request.substr(0, comma));
    if (comma == std::string_view::npos) break;
    request.remove_prefix(comma + 1);
  }
  auto fail = [](int errno_value) {
    char text[24];
    std::snprintf(text, sizeof text, "F-1,%x", errno_value);
    return std::string(text);
  };
  std::vector<std::uint64_t> args;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::uint64_t value = 0;
    // Pointer arguments come as "address/length"; the address is enough.
    if (!ParseHex(fields[i].substr(0, fields[i].find('/')), value)) return connection_->Send(fail(kEinval), error);
    args.push_back(value);
  }
  std::string answer = fail(kEperm);
  if (fields[0] == "write" && args.size() == 3) {
    if (args[0] != 1 && args[0] != 2) {
      answer = fail(kEbadf);
    } else {
      // At most 64 KiB is taken per call; the answer reports that count, so a longer write is seen
      // by the program as a short one.
      const std::uint64_t count = std::min(args[2], kMaxWrite);
      std::string text(static_cast<std::size_t>(count), '\0');
      std::string read_error;
      // The program stays held until it gets the answer, so running_ is cleared only for this read
      // to pass CheckStopped, then set again since the program runs on afterwards.
      running_ = false;  // the program waits for this answer: memory may be read
      const bool read = ReadMemory(args[1], text.data(), text.size(), read_error);
      running_ = true;
      // A read that fails on a working connection is answered with EFAULT; a broken connection
      // ends the serving instead.
      if (!read && !connection_->ok()) {
        error = read_error;
        return false;
      }
      if (read) {
        const auto& sink = args[0] == 2 && error_sink_ ? error_sink_ : output_sink_;
        if (sink && !text.empty()) sink(text);
        answer = "F" + Hex64(count);
      } else {
        answer = fail(kEfault);
      }
    }
  } else if (fields[0] == "read" && args.size() == 3) {
    // Reading from fd 0 always answers 0 bytes, an end of file; any other fd gets EBADF.
    answer = args[0] == 0 ? "F0" : fail(kEbadf);
  } else if (fields[0] == "isatty" && args.size() == 1) {
    answer = args[0] <= 2 ? "F1" : "F0";
  } else if (fields[0] == "close" && args.size() == 1) {
    answer = args[0] <= 2 ? "F0" : fail(kEbadf);
  } else if (fields[0] == "fstat" && args.size() == 2) {
    if (args[0] > 2) {
      answer = fail(kEbadf);
    } else {
      // The protocol's struct stat (64 bytes, big endian): the console is
      // a character device (st_mode at offset 8), readable for fd 0,
      // writable for 1 and 2, blocks of 512 bytes (st_blksize at 36), one
      // link (st_nlink at 12), as a debugger's own console answers.
      std::uint8_t stat[64] = {};
      auto put = [&stat](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) stat[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
      };
      put(8, 0020000u | (args[0] == 0 ? 0400u : 0200u));  // S_IFCHR | S_IRUSR or S_IWUSR
      put(12, 1);
      put(40, 512);  // the low half of the 8-byte st_blksize at 36
      std::string write_error;
      // As for the read above, running_ is cleared only for the length of this write into the
      // program's buffer.
      running_ = false;
      const bool written = WriteMemory(args[1], stat, sizeof stat, write_error);
      running_ = true;
      if (!written && !connection_->ok()) {
        error = write_error;
        return false;
      }
      answer = written ? "F0" : fail(kEfault);
    }
  }
  return connection_->Send(answer, error);
}

// Needs no stopped program: it does not check running_, so it can stop a program that WaitStop is
// waiting on.
bool Client::Interrupt(std::string& error) { return connection_->SendInterrupt(error); }

bool Client::Kill(std::string& error) {
  // Cleared first, so the client takes requests again even when the send fails.
  running_ = false;
  if (!connection_->Send("k", error)) return false;
  std::string reply;
  std::string ignored;
  // Whatever comes (a reply, the end of the connection) or nothing: the
  // program is gone.
  (void)connection_->Receive(reply, std::min(connection_->options().timeout, std::chrono::milliseconds(500)),
                             ignored);
  return true;
}

bool Client::Detach(std::string& error) {
  std::string reply;
  if (!Request("D", reply, error)) return false;
  // Anything but OK, an empty reply included, leaves the program attached.
  if (reply != "OK") {
    error = "the remote server did not detach: " + Printable(reply);
    return false;
  }
  return true;
}

}  // namespace rsp
}  // namespace dbg
