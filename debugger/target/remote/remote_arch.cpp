/*
 * Reads the few ELF header fields the remote target needs, picks a processor description from
 * them, pulls single entries out of an auxiliary vector, and converts signal numbers between the
 * protocol and Linux. ReadElfHeader fills an ElfHeaderFacts that ArchForElf then turns into a
 * RemoteArch. Every multi-byte field is decoded with Little, so the host's own byte order never
 * matters. Signal conversion looks in the fixed pair table first and only then tries the real-time
 * ranges.
 */
#include "debugger/target/remote/remote_arch.h"

#include <elf.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <utility>

namespace dbg {
namespace rsp {
namespace {

// (remote, Linux) pairs for the signals both have; the remote numbers are
// the protocol's fixed ones.
constexpr std::pair<int, int> kSignals[] = {
    {1, SIGHUP},     {2, SIGINT},     {3, SIGQUIT},   {4, SIGILL},    {5, SIGTRAP},   {6, SIGABRT},
    {8, SIGFPE},     {9, SIGKILL},    {10, SIGBUS},   {11, SIGSEGV},  {12, SIGSYS},   {13, SIGPIPE},
    {14, SIGALRM},   {15, SIGTERM},   {16, SIGURG},   {17, SIGSTOP},  {18, SIGTSTP},  {19, SIGCONT},
    {20, SIGCHLD},   {21, SIGTTIN},   {22, SIGTTOU},  {23, SIGIO},    {24, SIGXCPU},  {25, SIGXFSZ},
    {26, SIGVTALRM}, {27, SIGPROF},   {28, SIGWINCH}, {30, SIGUSR1},  {31, SIGUSR2},  {32, SIGPWR},
};
// Real-time signals: Linux 33..63 are the protocol's 45..75, 32 is 77 and
// 64 is 78.
constexpr int kRemoteRealtime33 = 45;
constexpr int kRemoteRealtime32 = 77;
constexpr int kRemoteRealtime64 = 78;

// Builds the value from the last byte down: bytes {0x34, 0x12} with size 2 give 0x1234. The size
// must be at most 8, or the high bytes are shifted out.
std::uint64_t Little(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

bool ReadElfHeader(const std::string& path, ElfHeaderFacts& facts, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  // Zeroed and sized for the larger 64-bit header. A 32-bit file passes with just
  // sizeof(Elf32_Ehdr) bytes; the 64-bit length is checked only once the class is known.
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got < sizeof(Elf32_Ehdr) || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    error = "'" + path + "' is not an ELF file";
    return false;
  }
  if (header[EI_DATA] != ELFDATA2LSB) {
    error = "'" + path + "' is a big-endian ELF file, which the remote target does not read";
    return false;
  }
  facts.is_64 = header[EI_CLASS] == ELFCLASS64;
  if (!facts.is_64 && header[EI_CLASS] != ELFCLASS32) {
    error = "'" + path + "' has an unknown ELF class";
    return false;
  }
  if (facts.is_64 && got < sizeof(Elf64_Ehdr)) {
    error = "'" + path + "' is cut short inside its ELF header";
    return false;
  }
  // e_type and e_machine lie at the same offsets in both classes, so the Elf64_Ehdr offsets serve
  // 32-bit files too. e_entry differs in width, so it is read as 4 or 8 bytes by class.
  facts.dynamic = Little(header + offsetof(Elf64_Ehdr, e_type), 2) == ET_DYN;
  facts.machine = static_cast<std::uint16_t>(Little(header + offsetof(Elf64_Ehdr, e_machine), 2));
  facts.entry = facts.is_64 ? Little(header + offsetof(Elf64_Ehdr, e_entry), 8)
                            : Little(header + offsetof(Elf32_Ehdr, e_entry), 4);
  return true;
}

bool ArchForElf(const ElfHeaderFacts& facts, RemoteArch& arch, std::string& error) {
  if (facts.machine == EM_X86_64 && facts.is_64) {
    arch.name = "x86-64";
    // int3, a single byte.
    arch.breakpoint = std::string(1, '\xcc');
    // rax..r15 (16 registers of 8 bytes), then rip.
    arch.pc_register = 16;
    arch.pc_offset = 16 * 8;
    arch.pc_size = 8;
    arch.pc_at_breakpoint = false;
    arch.thumb = false;
    return true;
  }
  if (facts.machine == EM_ARM && !facts.is_64) {
    arch.name = "arm";
    // BKPT #0 in Thumb, little endian.
    arch.breakpoint = std::string("\x00\xbe", 2);
    arch.pc_register = 15;
    // r0..r15 of 4 bytes each, so the PC (r15) starts at byte 60.
    arch.pc_offset = 15 * 4;
    arch.pc_size = 4;
    arch.pc_at_breakpoint = true;
    arch.thumb = true;
    return true;
  }
  error = "the remote target runs x86-64 and 32-bit ARM programs, not ELF machine " +
          std::to_string(facts.machine) + (facts.is_64 ? " (64-bit)" : " (32-bit)");
  return false;
}

bool AuxvValue(std::string_view auxv, bool is_64, std::uint64_t type, std::uint64_t& value) {
  const std::size_t word = is_64 ? 8 : 4;
  const auto* bytes = reinterpret_cast<const unsigned char*>(auxv.data());
  // Each entry is a type word followed by a value word, so with 8-byte words the third entry's
  // type is at byte 32. A partial trailing entry is never read, and AT_NULL ends the search early.
  for (std::size_t at = 0; at + 2 * word <= auxv.size(); at += 2 * word) {
    const std::uint64_t entry_type = Little(bytes + at, word);
    if (entry_type == AT_NULL) return false;
    if (entry_type == type) {
      value = Little(bytes + at + word, word);
      return true;
    }
  }
  return false;
}

int HostSignalFromRemote(int remote) {
  for (const auto& [r, h] : kSignals)
    if (r == remote) return h;
  // Remote 45..75 become Linux 33..63: remote 50 gives 33 + 5 = 38.
  if (remote >= kRemoteRealtime33 && remote < kRemoteRealtime33 + 31) return 33 + (remote - kRemoteRealtime33);
  if (remote == kRemoteRealtime32) return 32;
  if (remote == kRemoteRealtime64) return 64;
  return 0;
}

int RemoteSignalFromHost(int host) {
  for (const auto& [r, h] : kSignals)
    if (h == host) return r;
  // The inverse of the range above: host 40 gives 45 + 7 = 52.
  if (host >= 33 && host <= 63) return kRemoteRealtime33 + (host - 33);
  if (host == 32) return kRemoteRealtime32;
  if (host == 64) return kRemoteRealtime64;
  return 0;
}

}  // namespace rsp
}  // namespace dbg
