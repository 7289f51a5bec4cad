#include "platform/services/framing.h"

#include "ide/tdp/tdp.pb.h"

namespace tss {

namespace {
constexpr size_t kMaxVarintBytes = 10;
}

FrameHeader ReadFrameHeader(const char* data, size_t length, uint64_t max_size) {
  FrameHeader header;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i == length) return header;  // kNeedMore
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    const uint64_t bits = byte & 0x7Fu;
    // The tenth byte holds bit 63 only; anything more does not fit 64 bits.
    if (i == kMaxVarintBytes - 1 && (byte & 0xFEu) != 0) {
      header.status = FrameHeaderStatus::kMalformed;
      return header;
    }
    value |= bits << (7 * i);
    if ((byte & 0x80u) == 0) {
      header.size = value;
      header.prefix_bytes = i + 1;
      header.status = value > max_size ? FrameHeaderStatus::kTooLarge : FrameHeaderStatus::kComplete;
      return header;
    }
  }
  header.status = FrameHeaderStatus::kMalformed;
  return header;
}

void AppendVarint(uint64_t value, std::string& out) {
  while (value >= 0x80u) {
    out.push_back(static_cast<char>((value & 0x7Fu) | 0x80u));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void AppendFrame(const tdp::DebugCommand& command, std::string& out) {
  const size_t size = command.ByteSizeLong();
  AppendVarint(size, out);
  const size_t start = out.size();
  out.resize(start + size);
  command.SerializePartialToArray(&out[start], static_cast<int>(size));
}

}  // namespace tss
