/*
 * Encodes and decodes the varint-prefixed frames that carry serialised envelopes, and checks an
 * untrusted frame body before or after it is parsed. ReadFrameHeader decodes the size prefix one
 * byte at a time and checks it against the caller's limit. AppendVarint and AppendFrame write
 * frames in that same form. CostScan walks the raw wire data against a message descriptor and adds
 * up an in-memory cost until the limit is passed; EstimateParsedBytes runs it over one body.
 * MissingFinder walks a parsed message through reflection and collects the paths of unset required
 * fields, stopping at a cap; MissingFieldsSummary turns them into one line.
 */
#include "platform/services/framing.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <vector>

#include "ide/tdp/tdp.pb.h"

namespace tss {

namespace {
// A 64-bit value needs ceil(64 / 7) = 10 groups of seven bits.
constexpr size_t kMaxVarintBytes = 10;
}

// Example: the bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300, with prefix_bytes 2. If only 0xAC is
// present, the loop reaches i == length at i = 1 and returns kNeedMore. An empty buffer returns
// kNeedMore at once.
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
    // At i = 9 the shift is 63, and the check above leaves at most that one bit to place.
    value |= bits << (7 * i);
    if ((byte & 0x80u) == 0) {
      header.size = value;
      header.prefix_bytes = i + 1;
      // A kTooLarge header still carries size and prefix_bytes, so the caller can report the
      // announced size.
      header.status = value > max_size ? FrameHeaderStatus::kTooLarge : FrameHeaderStatus::kComplete;
      return header;
    }
  }
  header.status = FrameHeaderStatus::kMalformed;
  return header;
}

// Emits the low seven bits first and sets the high bit on every byte but the last. Example: 300
// becomes 0xAC 0x02, and 0 becomes a single zero byte.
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
  // The body starts right after the prefix, so the serialised bytes are written in place into the
  // grown buffer.
  const size_t start = out.size();
  out.resize(start + size);
  command.SerializePartialToArray(&out[start], static_cast<int>(size));
}

// ---------------------------------------------------------------------------
// Parse cost estimate

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// Slots of the in-memory forms the estimate counts.
constexpr uint64_t kRepeatedSlot = 16;     // element pointer, with the array's growth
constexpr uint64_t kScalarSlot = 8;        // a scalar field or repeated scalar element
constexpr uint64_t kStringHeader = 32;     // a std::string (or its pointer) besides its bytes
constexpr uint64_t kUnknownField = 32;     // an UnknownField entry
constexpr int kMaxDepth = 100;             // protobuf's own recursion limit

// cost_ accumulates across the recursive Message calls for one scan, and over() is checked after
// every field so that the walk stops early.
class CostScan {
 public:
  explicit CostScan(uint64_t limit) : limit_(limit) {}

  // Walks one message body up to the stream's current limit (or to the end
  // tag of its group). False on malformed data or when over the limit.
  bool Message(CodedInputStream& in, const Descriptor* type, int depth, uint32_t end_tag) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      const uint32_t tag = in.ReadTag();
      // Tag 0 means the end of the data or the pushed limit. It ends a length-delimited body but
      // not a group, which must end with its own end tag.
      if (tag == 0) return end_tag == 0;
      if (tag == end_tag) return true;
      const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
      // Null for an unknown field number, and always null inside an unknown group, where type is
      // null.
      const FieldDescriptor* field = Field(type, number);
      bool ok = true;
      switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_VARINT: {
          uint64_t ignored;
          ok = in.ReadVarint64(&ignored);
          // A known singular scalar adds nothing: its slot is already counted in the parent's
          // ObjectSize.
          Add(field ? Slot(field) : kUnknownField);
          break;
        }
        case WireFormatLite::WIRETYPE_FIXED64:
          ok = in.Skip(8);
          Add(field ? Slot(field) : kUnknownField);
          break;
        case WireFormatLite::WIRETYPE_FIXED32:
          ok = in.Skip(4);
          Add(field ? Slot(field) : kUnknownField);
          break;
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
          uint32_t length;
          if (!in.ReadVarint32(&length)) return false;
          if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
            // Example: a repeated message field whose type has 3 fields adds 16 + 24 + 3*8 = 64.
            Add((field->is_repeated() ? kRepeatedSlot : 0) + ObjectSize(field->message_type()));
            if (over()) return false;
            // The limit confines the nested walk to `length` bytes. ConsumedEntireMessage then
            // confirms that the body ended at that limit and not at a stray end tag.
            const CodedInputStream::Limit previous = in.PushLimit(static_cast<int>(length));
            ok = Message(in, field->message_type(), depth + 1, 0) && in.ConsumedEntireMessage();
            in.PopLimit(previous);
          } else if (field != nullptr && field->is_repeated() && field->is_packable()) {
            // Each element takes at least one byte on the wire.
            Add(static_cast<uint64_t>(length) * kScalarSlot);
            ok = in.Skip(static_cast<int>(length));
          } else {
            // Example: a 5-byte unknown field adds 5 + 32 + 32 = 69, a known singular string 5 +
            // 32 = 37, and a repeated one 16 more.
            Add(length + kStringHeader + (field == nullptr ? kUnknownField : 0) +
                (field != nullptr && field->is_repeated() ? kRepeatedSlot : 0));
            ok = in.Skip(static_cast<int>(length));
          }
          break;
        }
        case WireFormatLite::WIRETYPE_START_GROUP: {
          const uint32_t group_end = WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_END_GROUP);
          if (field != nullptr && field->type() == FieldDescriptor::TYPE_GROUP) {
            Add((field->is_repeated() ? kRepeatedSlot : 0) + ObjectSize(field->message_type()));
            ok = Message(in, field->message_type(), depth + 1, group_end);
          } else {
            // An unknown group is kept as a nested set of unknown fields.
            Add(kUnknownField + kStringHeader);
            ok = Message(in, nullptr, depth + 1, group_end);
          }
          break;
        }
        default:
          // An end-group tag that matches no open group, and any wire type outside the four above,
          // ends the walk as malformed.
          return false;
      }
      // The walk stops at the first field that passes the limit, so a result above the limit
      // exceeds it by at most that field's addition.
      if (!ok || over()) return false;
    }
  }

  bool over() const { return cost_ > limit_; }
  uint64_t cost() const { return cost_; }
  void Add(uint64_t bytes) { cost_ += bytes; }

 private:
  static const FieldDescriptor* Field(const Descriptor* type, int number) {
    if (type == nullptr) return nullptr;
    const FieldDescriptor* field = type->FindFieldByNumber(number);
    // A registered extension is costed as the known field it parses into, not as an unknown field.
    if (field == nullptr && type->IsExtensionNumber(number)) {
      field = type->file()->pool()->FindExtensionByNumber(type, number);
    }
    return field;
  }
  static uint64_t Slot(const FieldDescriptor* field) { return field->is_repeated() ? kScalarSlot : 0; }

  // The size of one object of `type`, from its descriptor: the object's
  // header (virtual table, arena and field-presence words) and a slot of at
  // most 8 bytes per field.
  static uint64_t ObjectSize(const Descriptor* type) {
    // Example: a type with 5 fields gives 24 + 40 = 64.
    return 24 + 8 * static_cast<uint64_t>(type->field_count());
  }

  uint64_t limit_;
  uint64_t cost_ = 0;
};

}  // namespace

// The walk's result is ignored: malformed data yields the cost counted up to the fault, and an
// over-limit walk yields a value above the limit.
uint64_t EstimateParsedBytes(const char* data, size_t size, const Descriptor* type, uint64_t limit) {
  CostScan scan(limit);
  // CodedInputStream takes an int size, so a larger body is reported as over the limit without
  // being walked.
  if (size > static_cast<size_t>(INT32_MAX)) return limit + 1;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(data), static_cast<int>(size));
  in.SetRecursionLimit(kMaxDepth + 1);
  scan.Message(in, type, 0, 0);
  return scan.cost();
}

// ---------------------------------------------------------------------------
// Missing required fields

namespace {

class MissingFinder {
 public:
  MissingFinder(size_t max_names, size_t max_name_chars) : max_names_(max_names), max_chars_(max_name_chars) {}

  // False once enough is found.
  bool Walk(const Message& message, const std::string& prefix) {
    const Descriptor* type = message.GetDescriptor();
    const Reflection* reflection = message.GetReflection();
    // The message's own unset required fields come first, then set submessages are walked for
    // theirs.
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->is_required() && !reflection->HasField(message, field)) {
        if (!Found(prefix + field->name())) return false;
      }
    }
    std::vector<const FieldDescriptor*> fields;
    // ListFields lists only fields that are set, extensions included, so unset submessages are
    // never descended into.
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      const std::string name = prefix + (field->is_extension() ? "(" + field->full_name() + ")" : field->name());
      if (field->is_repeated()) {
        const int count = reflection->FieldSize(message, field);
        for (int j = 0; j < count; ++j) {
          const Message& element = reflection->GetRepeatedMessage(message, field, j);
          // Initialized elements are skipped, so only the subtrees that hold faults are walked; a
          // path looks like "a[3].c".
          if (element.IsInitialized()) continue;
          if (!Walk(element, name + "[" + std::to_string(j) + "].")) return false;
        }
      } else {
        const Message& element = reflection->GetMessage(message, field);
        if (!element.IsInitialized() && !Walk(element, name + ".")) return false;
      }
    }
    return true;
  }

  // Example: names a and b with more_ set give "a, b and more".
  std::string Text() const {
    std::string text;
    for (const std::string& name : names_) {
      if (!text.empty()) text += ", ";
      text += name;
    }
    if (more_) text += " and more";
    return text;
  }

 private:
  // The first name found after max_names is reached sets more_ and returns false, which ends the
  // whole walk. With max_names 0 the text is only " and more".
  bool Found(std::string name) {
    if (names_.size() == max_names_) {
      more_ = true;
      return false;
    }
    // Example: with max_chars 3, "abcdef" becomes "abc...".
    if (name.size() > max_chars_) name = name.substr(0, max_chars_) + "...";
    names_.push_back(std::move(name));
    return true;
  }

  size_t max_names_;
  size_t max_chars_;
  std::vector<std::string> names_;
  bool more_ = false;
};

}  // namespace

std::string MissingFieldsSummary(const Message& message, size_t max_names, size_t max_name_chars) {
  MissingFinder finder(max_names, max_name_chars);
  // The walk's result is not needed: Text reads what was collected. A message with no missing
  // fields gives an empty string.
  finder.Walk(message, "");
  return finder.Text();
}

}  // namespace tss
