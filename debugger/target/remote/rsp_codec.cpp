/*
 * Implements the stateless encoding helpers: framing with a modulo-256 checksum, binary escaping
 * and its inverse, run-length expansion bounded by a caller's limit, hex conversion, and the
 * parsing of stop replies into StopReply. ParseStopReply switches on the first letter. S, W, X and
 * N replies are handled within the switch, while T falls through to a loop over
 * semicolon-separated name:value pairs, where an all-hex name marks a register. The small helpers
 * in the anonymous namespace are shared by these steps, and ParseHex bounds every number read.
 */
#include "debugger/target/remote/rsp_codec.h"

#include <cstdio>

namespace dbg {
namespace rsp {
namespace {

// Lowercase digits only, so FramePacket checksums and HexEncode output are always lowercase.
constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for any non-hex character; callers test for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These four bytes would otherwise read as packet start, checksum start, escape or run-length
// marker.
bool NeedsEscape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

// Splits "name:value" (value may be empty); a pair without ':' is all name.
std::pair<std::string_view, std::string_view> SplitPair(std::string_view pair) {
  // Only the first colon splits, so "a:b:c" gives name "a" and value "b:c".
  std::size_t colon = pair.find(':');
  if (colon == std::string_view::npos) return {pair, {}};
  return {pair.substr(0, colon), pair.substr(colon + 1)};
}

// Reads the two hex digits after the reply letter, e.g. "T05thread:1;" gives 5; it only checks for
// at least three characters, so the S case checks the exact length itself.
bool ParseSignal(std::string_view reply, int& signal) {
  std::uint64_t value = 0;
  if (reply.size() < 3 || !ParseHex(reply.substr(1, 2), value)) return false;
  signal = static_cast<int>(value);
  return true;
}

// The ";process:pid" tail of W and X replies.
bool ParseProcessTail(std::string_view tail, StopReply& out) {
  // No tail is fine and leaves process at 0.
  if (tail.empty()) return true;
  if (tail.front() != ';') return false;
  // Exactly one pair after the ';' is accepted and it must be named "process", e.g. ";process:1a2"
  // sets process to 0x1a2.
  auto [name, value] = SplitPair(tail.substr(1));
  return name == "process" && ParseHex(value, out.process);
}

}  // namespace

std::uint8_t Checksum(std::string_view data) {
  // Summed in an unsigned and masked, e.g. "OK" is 0x4f + 0x4b = 0x9a.
  unsigned sum = 0;
  for (char c : data) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum & 0xff);
}

std::string FramePacket(std::string_view data) {
  std::string packet;
  // Room for '$', '#' and the two checksum digits.
  packet.reserve(data.size() + 4);
  packet += '$';
  packet.append(data.data(), data.size());
  std::uint8_t sum = Checksum(data);
  packet += '#';
  // High nibble first, so a sum of 0x9a is written "9a".
  packet += kHexDigits[sum >> 4];
  packet += kHexDigits[sum & 0xf];
  return packet;
}

std::string EscapeBinary(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  for (char c : raw) {
    if (NeedsEscape(c)) {
      out += '}';
      // E.g. '#' (0x23) goes out as '}' followed by 0x03.
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  return out;
}

bool UnescapeBinary(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '}') {
      out += escaped[i];
      continue;
    }
    // A '}' as the last character has no byte to unescape.
    if (++i == escaped.size()) return false;
    out += static_cast<char>(escaped[i] ^ 0x20);
  }
  return true;
}

bool ExpandRunLength(std::string_view body, std::size_t max_size, std::string& out,
                     std::string& error) {
  out.clear();
  // Capped by max_size so a hostile body cannot make the reserve huge.
  out.reserve(body.size() < max_size ? body.size() : max_size);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '*') {
      // Checked before appending, so out never grows past max_size.
      if (out.size() >= max_size) {
        error = "reply longer than " + std::to_string(max_size) + " bytes once expanded";
        return false;
      }
      out += c;
      continue;
    }
    // Tests the expanded output, so a '*' right after a previous run repeats that run's character.
    if (out.empty()) {
      error = "run-length marker '*' with no character before it";
      return false;
    }
    if (i + 1 == body.size()) {
      error = "run-length marker '*' at the end of the packet";
      return false;
    }
    // The count character minus 29: ' ' (32) gives 3 repeats and '~' (126) gives 97, so "0* "
    // expands to "0000".
    int repeat = static_cast<unsigned char>(body[++i]) - 29;
    if (repeat < 3 || repeat > 97) {
      error = "run-length count " + Printable(body.substr(i, 1)) + " out of range";
      return false;
    }
    // Checked before appending, so a run that would cross max_size fails instead of being cut.
    if (out.size() + static_cast<std::size_t>(repeat) > max_size) {
      error = "reply longer than " + std::to_string(max_size) + " bytes once expanded";
      return false;
    }
    // Repeats the last output character, which is the one just before the '*'.
    out.append(static_cast<std::size_t>(repeat), out.back());
  }
  return true;
}

std::string HexEncode(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Pre-sized, so each digit pair is written in place.
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xf];
  }
  return out;
}

bool HexDecode(std::string_view hex, std::vector<std::uint8_t>& out, bool allow_unavailable) {
  out.clear();
  // An odd length cannot be whole bytes and fails before any decoding.
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Only lowercase "xx" as a whole byte counts as unavailable; "x5" falls through and fails in
    // HexValue.
    if (allow_unavailable && hex[i] == 'x' && hex[i + 1] == 'x') {
      out.push_back(0);
      continue;
    }
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

bool ParseHex(std::string_view text, std::uint64_t& value) {
  // More than 16 digits could overflow 64 bits, and leading zeros count towards that limit.
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    int digit = HexValue(c);
    if (digit < 0) return false;
    result = result << 4 | static_cast<std::uint64_t>(digit);
  }
  value = result;
  return true;
}

bool IsErrorReply(std::string_view reply) {
  // "E." is accepted with any text after it, but the numeric form must be exactly 'E' and two hex
  // digits, so "E1" and "E001" are not errors.
  if (reply.size() < 2 || reply[0] != 'E') return false;
  if (reply[1] == '.') return true;
  return reply.size() == 3 && HexValue(reply[1]) >= 0 && HexValue(reply[2]) >= 0;
}

bool ParseStopReply(std::string_view reply, StopReply& out, std::string& error) {
  // Resetting first means no field from an earlier parse survives, on success or failure.
  out = StopReply();
  auto fail = [&](const char* what) {
    error = std::string(what) + ": " + Printable(reply);
    return false;
  };
  if (reply.empty()) return fail("empty stop reply");
  switch (reply[0]) {
    case 'S':
      out.kind = StopReply::Kind::kSignal;
      // An S reply is only the letter and the signal, exactly three characters.
      if (reply.size() != 3 || !ParseSignal(reply, out.signal)) return fail("malformed S stop reply");
      return true;
    case 'W':
    case 'X': {
      out.kind = reply[0] == 'W' ? StopReply::Kind::kExited : StopReply::Kind::kTerminated;
      // The code sits between the letter and the first ';'. substr(1, end - 1) takes exactly those
      // characters, e.g. "W00;process:1f" gives exit code 0 and process 0x1f.
      std::size_t end = reply.find(';');
      std::uint64_t value = 0;
      if (!ParseHex(reply.substr(1, end == std::string_view::npos ? end : end - 1), value) ||
          value > 0xff ||
          !ParseProcessTail(end == std::string_view::npos ? std::string_view() : reply.substr(end), out)) {
        return fail(reply[0] == 'W' ? "malformed W exit reply" : "malformed X exit reply");
      }
      (out.kind == StopReply::Kind::kExited ? out.exit_code : out.signal) = static_cast<int>(value);
      return true;
    }
    case 'N':
      // Anything after the 'N' is ignored.
      out.kind = StopReply::Kind::kNoResumed;
      return true;
    case 'T':
      break;
    default:
      return fail("not a stop reply");
  }
  // Pairs start after the letter and the two signal digits.
  out.kind = StopReply::Kind::kSignal;
  if (!ParseSignal(reply, out.signal)) return fail("malformed T stop reply");
  std::string_view rest = reply.substr(3);
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    // A missing final ';' ends the loop; empty pairs from ";;" or a trailing ';' are skipped next.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair.empty()) continue;
    auto [name, value] = SplitPair(pair);
    std::uint64_t number = 0;
    if (name == "thread") {
      if (value.empty()) return fail("empty thread in T stop reply");
      // Kept as text; "p<pid>.<tid>" forms are not parsed here.
      out.thread = std::string(value);
    } else if (name == "core") {
      if (!ParseHex(value, number) || number > 0xffff) return fail("malformed core in T stop reply");
      out.core = static_cast<int>(number);
    } else if (name == "swbreak") {
      // The values of swbreak and hwbreak are ignored; only the names matter.
      out.software_breakpoint = true;
    } else if (name == "hwbreak") {
      out.hardware_breakpoint = true;
    } else if (ParseHex(name, number)) {
      // A register number (names of other pairs are never all hex digits
      // except these, which the protocol reserves for registers).
      StopReply::Register reg;
      reg.number = static_cast<unsigned>(number);
      // An empty value or a number above 0xffff fails the whole reply, not just this pair.
      if (number > 0xffff || !HexDecode(value, reg.bytes, true) || reg.bytes.empty()) {
        return fail("malformed register value in T stop reply");
      }
      out.registers.push_back(std::move(reg));
    } else {
      // Unknown pairs are kept in arrival order, with name and value as text.
      out.other.emplace_back(std::string(name), std::string(value));
    }
  }
  return true;
}

// max_chars counts output characters, so a \xNN escape adds four and can overshoot the limit by up
// to three before "..." is added.
std::string Printable(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() >= max_chars) {
      out += "...";
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      // Always four characters: a backslash, 'x' and two hex digits.
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}

}  // namespace rsp
}  // namespace dbg
