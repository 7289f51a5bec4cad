// Framing of envelopes on a byte stream, shared by the channel's server side
// and by TssClient: every frame is a varint size (protobuf's base-128 form,
// at most 10 bytes for a 64-bit value) followed by that many bytes of one
// serialised tdp::DebugCommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
class Descriptor;
class Message;
}  // namespace protobuf
}  // namespace google

namespace tdp {
class DebugCommand;
}

namespace tss {

enum class FrameHeaderStatus {
  kNeedMore,   // the size prefix is not complete yet
  kComplete,   // size and prefix_bytes are valid (the body may still be short)
  kMalformed,  // more than 10 prefix bytes, or a value beyond 64 bits
  kTooLarge,   // size is above the caller's limit
};

struct FrameHeader {
  FrameHeaderStatus status = FrameHeaderStatus::kNeedMore;
  uint64_t size = 0;          // the announced body size (also for kTooLarge)
  size_t prefix_bytes = 0;    // bytes taken by the size prefix
};

// Reads the size prefix at the start of `data`. The limit is checked as soon
// as the prefix is complete, so an oversized frame is refused before its body
// arrives.
FrameHeader ReadFrameHeader(const char* data, size_t length, uint64_t max_size);

// Appends the varint form of `value` to `out`.
void AppendVarint(uint64_t value, std::string& out);

// Appends `command` as one frame. Serialises without the initialisation
// check: a failed reply to an envelope that lacks required fields still
// lacks them.
void AppendFrame(const tdp::DebugCommand& command, std::string& out);

// An estimate of the memory the message of type `type` parsed from `data`
// takes: every message object at its in-memory size, every repeated element
// and unknown field at its slot, strings at their length plus a header.
// Only the wire form is walked, nothing is allocated per field, and the walk
// stops as soon as the estimate passes `limit` (the result is then above
// `limit`). Bytes that are not well-formed wire data are left to the parser
// to refuse: their estimate is what was counted up to the fault.
uint64_t EstimateParsedBytes(const char* data, size_t size, const google::protobuf::Descriptor* type,
                             uint64_t limit);

// The required fields `message` lacks, as protobuf names them
// ("a.b[3].c", "(pkg.ext).field"), comma-separated: at most `max_names`
// of them, each cut at `max_name_chars`, followed by " and more" when there
// are others. Stops walking once it has found one more than it shows, so the
// cost does not grow with the number of faults.
std::string MissingFieldsSummary(const google::protobuf::Message& message, size_t max_names,
                                 size_t max_name_chars);

}  // namespace tss
