// Binary encoding of the debug protocol and RPC messages: tag bytes, the
// order fields are written in, repeated scalars written unpacked, ZigZag
// against plain varints, and enum numbers the schema does not define.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "tests/tdp/wire_bytes.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using tdp_test::Bytes;
using tdp_test::ExpectEncodesAs;
using tdp_test::Hex;
using tdp_test::Make;

// One row of an encoding table: `what` labels the row in failure output, `message` is the value to
// serialise and compare against, and `bytes` is its exact expected encoding. The message is held
// through its base class so rows of different message types can sit in one vector.
struct WireCase {
  const char* what;
  std::shared_ptr<const Message> message;
  std::string bytes;
};

// Runs ExpectEncodesAs on every row in order. A failed ASSERT inside ExpectEncodesAs returns only
// from that helper, so the loop still goes on to the remaining rows.
void ExpectAllEncode(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    // The trace adds the row's label to every failure reported while this iteration is in scope,
    // since the same expectations repeat for each row.
    SCOPED_TRACE(c.what);
    ExpectEncodesAs(*c.message, c.bytes);
  }
}

// One field set on an otherwise empty message: the whole encoding is the
// field's tag followed by its value, so the tag is checked byte for byte.
TEST(TdpWireFormat, TagBytesOfEveryRpcFieldAndOfTheEnvelope) {
  using tdp::DebugCommand;
  using tarnRPC::InvokeMethod;
  using tarnRPC::Parameter;
  // 1.0 in IEEE 754 is 0x3FF0000000000000, written as eight little-endian bytes after a
  // wire-type-1 tag. The float below is 0x3F800000, written as four bytes after a wire-type-5 tag:
  // for field 3 that tag is 3<<3|5 = 0x1D.
  const std::string kDoubleOne = Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F});
  const std::string kFloatOne = Bytes({0x00, 0x00, 0x80, 0x3F});

  // Each tag byte is field_number<<3 | wire_type. For example, failure_reason (field 6,
  // length-delimited) gives 6<<3|2 = 0x32. Numbers above 15 no longer fit in one byte, so the
  // payloads' tags span two varint bytes: open_session gives 100<<3|2 = 802, written as 0xA2 0x06,
  // followed by a zero length for the empty submessage.
  ExpectAllEncode({
      // Envelope fields: one-byte tags.
      {"message_type", Make<DebugCommand>([](auto& m) { m.set_message_type(DebugCommand::REPLY); }),
       Bytes({0x08, 0x01})},
      {"id", Make<DebugCommand>([](auto& m) { m.set_id(5); }), Bytes({0x10, 0x05})},
      {"reply_to", Make<DebugCommand>([](auto& m) { m.set_reply_to(7); }), Bytes({0x18, 0x07})},
      {"failed", Make<DebugCommand>([](auto& m) { m.set_failed(true); }), Bytes({0x28, 0x01})},
      {"failure_reason", Make<DebugCommand>([](auto& m) { m.set_failure_reason("x"); }),
       Bytes({0x32, 0x01, 'x'})},
      {"kernel_result_code", Make<DebugCommand>([](auto& m) { m.set_kernel_result_code(3); }),
       Bytes({0x38, 0x03})},
      {"receiver_id", Make<DebugCommand>([](auto& m) { m.set_receiver_id("r"); }),
       Bytes({0x42, 0x01, 'r'})},
      {"sender_id", Make<DebugCommand>([](auto& m) { m.set_sender_id("s"); }),
       Bytes({0x4A, 0x01, 's'})},
      {"pending_update", Make<DebugCommand>([](auto& m) { m.set_pending_update(true); }),
       Bytes({0x50, 0x01})},

      // Payload fields: two-byte tags, from 100 to 153.
      {"open_session (100)", Make<DebugCommand>([](auto& m) { m.mutable_open_session(); }),
       Bytes({0xA2, 0x06, 0x00})},
      {"log_output (102)", Make<DebugCommand>([](auto& m) { m.mutable_log_output(); }),
       Bytes({0xB2, 0x06, 0x00})},
      {"get_locations (127)", Make<DebugCommand>([](auto& m) { m.mutable_get_locations(); }),
       Bytes({0xFA, 0x07, 0x00})},
      {"get_zones (148)", Make<DebugCommand>([](auto& m) { m.add_get_zones(); }),
       Bytes({0xA2, 0x09, 0x00})},
      {"property_tree (153)", Make<DebugCommand>([](auto& m) { m.mutable_property_tree(); }),
       Bytes({0xCA, 0x09, 0x00})},

      // The RPC extension, 1003.
      {"rpc_invoke_ext",
       Make<DebugCommand>([](auto& m) {
         // Extension 1003 as a length-delimited field: 1003<<3|2 = 8026, whose low seven bits give
         // 0x5A, or 0xDA with the continuation bit set, then 8026>>7 = 62 = 0x3E. The 0x03 that
         // follows is the length of the inner InvokeMethod, whose field 1 holds "m".
         m.MutableExtension(tarnRPC::rpc_invoke_ext)->set_methodname("m");
       }),
       Bytes({0xDA, 0x3E, 0x03, 0x0A, 0x01, 'm'})},

      // Parameter.
      {"Parameter.name", Make<Parameter>([](auto& m) { m.set_name("n"); }),
       Bytes({0x0A, 0x01, 'n'})},
      {"Parameter.doubleValue", Make<Parameter>([](auto& m) { m.set_doublevalue(1.0); }),
       Bytes({0x11}) + kDoubleOne},
      {"Parameter.floatValue", Make<Parameter>([](auto& m) { m.set_floatvalue(1.0f); }),
       Bytes({0x1D}) + kFloatOne},
      {"Parameter.intValue", Make<Parameter>([](auto& m) { m.set_intvalue(1); }),
       Bytes({0x20, 0x01})},
      {"Parameter.longValue", Make<Parameter>([](auto& m) { m.set_longvalue(1); }),
       Bytes({0x28, 0x01})},
      {"Parameter.booleanValue", Make<Parameter>([](auto& m) { m.set_booleanvalue(true); }),
       Bytes({0x30, 0x01})},
      {"Parameter.stringValue", Make<Parameter>([](auto& m) { m.set_stringvalue("s"); }),
       Bytes({0x3A, 0x01, 's'})},
      {"Parameter.bytesValue", Make<Parameter>([](auto& m) { m.set_bytesvalue(std::string(1, '\0')); }),
       Bytes({0x42, 0x01, 0x00})},

      // InvokeMethod (partial: only the one field).
      {"InvokeMethod.methodName", Make<InvokeMethod>([](auto& m) { m.set_methodname("m"); }),
       Bytes({0x0A, 0x01, 'm'})},
      {"InvokeMethod.parameter", Make<InvokeMethod>([](auto& m) { m.add_parameter(); }),
       Bytes({0x12, 0x00})},
      {"InvokeMethod.doubleResult", Make<InvokeMethod>([](auto& m) { m.set_doubleresult(1.0); }),
       Bytes({0x19}) + kDoubleOne},
      {"InvokeMethod.floatResult", Make<InvokeMethod>([](auto& m) { m.set_floatresult(1.0f); }),
       Bytes({0x25}) + kFloatOne},
      {"InvokeMethod.intResult", Make<InvokeMethod>([](auto& m) { m.set_intresult(1); }),
       Bytes({0x28, 0x01})},
      {"InvokeMethod.longResult", Make<InvokeMethod>([](auto& m) { m.set_longresult(1); }),
       Bytes({0x30, 0x01})},
      {"InvokeMethod.booleanResult", Make<InvokeMethod>([](auto& m) { m.set_booleanresult(true); }),
       Bytes({0x38, 0x01})},
      {"InvokeMethod.stringResult", Make<InvokeMethod>([](auto& m) { m.set_stringresult("s"); }),
       Bytes({0x42, 0x01, 's'})},
      {"InvokeMethod.bytesResult", Make<InvokeMethod>([](auto& m) { m.set_bytesresult("b"); }),
       Bytes({0x4A, 0x01, 'b'})},
  });
}

// Fields go out in number order whatever order they were set or declared
// in: ordinary fields, then extensions, then unknown fields.
TEST(TdpWireFormat, FieldsAreWrittenInNumberOrder) {
  // The expected bytes are sorted by field number: fields 1, 2, 10, 100 and 153, then the
  // extension at 1003.
  ExpectAllEncode({
      {"envelope fields, payloads, then the extension",
       Make<tdp::DebugCommand>([](auto& m) {
         // The setters run in roughly the reverse of the output order, so a serialiser that
         // followed the order of setting would fail this row.
         m.MutableExtension(tarnRPC::rpc_invoke_ext)->set_methodname("m");
         m.mutable_property_tree();
         m.mutable_open_session();
         m.set_pending_update(true);
         m.set_id(5);
         m.set_message_type(tdp::DebugCommand::REPLY);
       }),
       Bytes({0x08, 0x01, 0x10, 0x05, 0x50, 0x01, 0xA2, 0x06, 0x00, 0xCA, 0x09, 0x00,
              0xDA, 0x3E, 0x03, 0x0A, 0x01, 'm'})},
      {"Disassemble, declared 1, 3, 2",
       Make<tdp::Disassemble>([](auto& m) {
         // The setters run in the order 1, 3, 2, but the expected tags 0x0A, 0x12 and 0x1A are
         // fields 1, 2 and 3. Each holds a two-byte submessage whose field 1 carries the value.
         m.mutable_context()->set_handle(1);
         m.mutable_end_location()->set_address(2);
         m.mutable_start_location()->set_address(1);
       }),
       Bytes({0x0A, 0x02, 0x08, 0x01, 0x12, 0x02, 0x08, 0x02, 0x1A, 0x02, 0x08, 0x01})},
  });

  // A stream with an unknown payload (154) first and the extension before
  // message_type comes back reordered: known, extension, unknown.
  tdp::DebugCommand received;
  // The input starts with 0xD2 0x09, which is 154<<3|2 = 1234. Field 154 has no known field here,
  // so the parser stores it among the unknown fields. This uses the full ParseFromString, not the
  // partial form, so the parse must pass the required-field check too.
  ASSERT_TRUE(received.ParseFromString(
      Bytes({0xD2, 0x09, 0x00, 0xDA, 0x3E, 0x03, 0x0A, 0x01, 'm', 0x08, 0x01})));
  // On output, message_type (field 1) moves to the front, the extension follows, and the unknown
  // 154 goes last even though it arrived first.
  EXPECT_EQ(Hex(received.SerializeAsString()),
            Hex(Bytes({0x08, 0x01, 0xDA, 0x3E, 0x03, 0x0A, 0x01, 'm', 0xD2, 0x09, 0x00})));
}

// Repeated scalars are written one tag per element; the packed form of the
// same field (one length-delimited run) is still accepted on input.
struct RepeatedCase {
  // Used only for its descriptor and New(), so the default instance is enough.
  const char* what;
  const Message* prototype;
  // A field name looked up through reflection, so one loop can drive int32 and int64 fields alike.
  const char* field;
  std::string unpacked;
  std::string packed;
};

// Each case builds the values through reflection, checks the unpacked encoding both ways, then
// parses the packed form and checks that it reads the same values and re-serialises unpacked.
TEST(TdpWireFormat, RepeatedScalarsAreUnpackedButPackedInputIsAccepted) {
  // Elements 1, -1 and 300: -1 is sign-extended to ten bytes in both int32
  // and int64, 300 takes two.
  const std::string kOne = Bytes({0x01});
  // A negative varint is sign-extended to 64 bits before encoding, so -1 gives nine 0xFF bytes and
  // a final 0x01, whether the field is int32 or int64.
  const std::string kMinusOne =
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // 300 is 0b1_0010_1100: the low seven bits 0x2C gain the continuation bit, giving 0xAC, and
  // 300>>7 = 2 follows.
  const std::string kThreeHundred = Bytes({0xAC, 0x02});
  // 1 + 10 + 2 = 13 bytes, so the packed length fits in the single byte written below.
  const std::string kRun = kOne + kMinusOne + kThreeHundred;
  // In the unpacked form every element repeats the varint tag (wire type 0).
  auto unpacked = [&](uint8_t tag) {
    return Bytes({tag}) + kOne + Bytes({tag}) + kMinusOne + Bytes({tag}) + kThreeHundred;
  };
  // The packed form is one wire-type-2 tag, the length 0x0D and then the raw run. Its tag is the
  // unpacked tag plus 2, because both share the same field number.
  auto packed = [&](uint8_t tag) {
    return Bytes({tag, static_cast<uint8_t>(kRun.size())}) + kRun;
  };
  // The tags 0x38, 0x30 and 0x10 are fields 7, 6 and 2 with wire type 0.
  const std::vector<RepeatedCase> cases = {
      {"ReadMemory.data", &tdp::ReadMemory::default_instance(), "data", unpacked(0x38),
       packed(0x3A)},
      {"WriteMemory.data", &tdp::WriteMemory::default_instance(), "data", unpacked(0x30),
       packed(0x32)},
      {"StructureType.field_offsets", &tdp::StructureType::default_instance(), "field_offsets",
       unpacked(0x10), packed(0x12)},
  };
  // Held as int64 so a single expected vector serves both element widths; every value also fits in
  // int32.
  const std::vector<int64_t> kValues = {1, -1, 300};

  for (const RepeatedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const FieldDescriptor* field = c.prototype->GetDescriptor()->FindFieldByName(c.field);
    // Stops this test if a field name in the table does not exist in the descriptor, before any
    // reflection call uses the null pointer.
    ASSERT_NE(field, nullptr);
    // Reads the repeated field back as int64, widening int32 elements, so the result compares
    // directly with kValues.
    auto read = [field](const Message& m) {
      const Reflection* r = m.GetReflection();
      std::vector<int64_t> values;
      for (int i = 0; i < r->FieldSize(m, field); ++i) {
        values.push_back(field->cpp_type() == FieldDescriptor::CPPTYPE_INT32
                             ? r->GetRepeatedInt32(m, field, i)
                             : r->GetRepeatedInt64(m, field, i));
      }
      return values;
    };

    // New() on the default instance gives a fresh, empty message of the same concrete type.
    std::unique_ptr<Message> written(c.prototype->New());
    for (int64_t v : kValues) {
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        written->GetReflection()->AddInt32(written.get(), field, static_cast<int32_t>(v));
      } else {
        written->GetReflection()->AddInt64(written.get(), field, v);
      }
    }
    // This checks that written values serialise one tag per element, and that those bytes parse
    // back into an equal message.
    ExpectEncodesAs(*written, c.unpacked);

    std::unique_ptr<Message> from_packed(c.prototype->New());
    // Partial parsing because these messages are checked with only one field set.
    ASSERT_TRUE(from_packed->ParsePartialFromString(c.packed));
    EXPECT_EQ(read(*from_packed), kValues);
    // Re-serialising the packed input must give the unpacked bytes, so packing is not kept from
    // input to output.
    EXPECT_EQ(Hex(from_packed->SerializePartialAsString()), Hex(c.unpacked));
  }
}

// The three `index` fields are sint32 (ZigZag: -1 is 0x01); int32 fields
// holding a negative number take ten bytes.
TEST(TdpWireFormat, SignedIndexesUseZigZagWhileInt32NegativesTakeTenBytes) {
  // The same ten-byte sign extension as above, for int32 fields that hold -1.
  const std::string kTenByteMinusOne =
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // ZigZag maps n to (n<<1) ^ (n>>31): -1 gives 1, 1 gives 2, -2 gives 3, and INT32_MIN gives
  // 0xFFFFFFFF, a five-byte varint ending in 0x0F. NamedLocationInfo.index carries tag 0x60, which
  // is field 12 with wire type 0.
  ExpectAllEncode({
      {"NamedLocationInfo.index -1",
       Make<tdp::NamedLocationInfo>([](auto& m) { m.set_index(-1); }), Bytes({0x60, 0x01})},
      {"NamedLocationInfo.index 1",
       Make<tdp::NamedLocationInfo>([](auto& m) { m.set_index(1); }), Bytes({0x60, 0x02})},
      {"NamedLocationInfo.index INT32_MIN",
       Make<tdp::NamedLocationInfo>([](auto& m) { m.set_index(INT32_MIN); }),
       Bytes({0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"QueryNamedLocations.index -1",
       Make<tdp::QueryNamedLocations>([](auto& m) { m.set_index(-1); }), Bytes({0x08, 0x01})},
      {"RegisterGrouping.index -2",
       Make<tdp::RegisterGrouping>([](auto& m) { m.set_index(-2); }), Bytes({0x08, 0x03})},
      {"DebugCommand.kernel_result_code -1",
       Make<tdp::DebugCommand>([](auto& m) { m.set_kernel_result_code(-1); }),
       Bytes({0x38}) + kTenByteMinusOne},
      {"Parameter.intValue -1", Make<tarnRPC::Parameter>([](auto& m) { m.set_intvalue(-1); }),
       Bytes({0x20}) + kTenByteMinusOne},
      {"InvokeMethod.intResult -1",
       Make<tarnRPC::InvokeMethod>([](auto& m) { m.set_intresult(-1); }),
       Bytes({0x28}) + kTenByteMinusOne},
  });
}

// An enum field that receives a number its enum does not define reads as
// unset (its getter gives the default) and keeps the number as an unknown
// varint under the same field number, written back unchanged.
struct EnumCase {
  // One enum value fed through the parser. `number` is the value that the varint in `bytes`
  // carries, and `defined` is whether the test expects the parser to accept it as a member of the
  // field's enum.
  const char* what;
  const Message* prototype;
  // Looked up by number rather than name, and must match the field number encoded in the tag.
  int field_number;
  std::string bytes;  // the tag and varint of one value
  int64_t number;
  bool defined;
};

// Each case parses one tag and varint, then checks either the field value or the single unknown
// entry. It finally checks that serialising gives the input bytes back.
TEST(TdpWireFormat, UndefinedEnumNumbersAreKeptAsUnknownVarints) {
  const Message* envelope = &tdp::DebugCommand::default_instance();
  const Message* self_test = &tdp::SelfTestMessage::default_instance();
  const std::vector<EnumCase> cases = {
      {"message_type 17", envelope, 1, Bytes({0x08, 0x11}), 17, true},
      {"message_type 18", envelope, 1, Bytes({0x08, 0x12}), 18, false},
      {"message_type 19", envelope, 1, Bytes({0x08, 0x13}), 19, false},
      {"message_type 34", envelope, 1, Bytes({0x08, 0x22}), 34, false},
      {"message_type 40", envelope, 1, Bytes({0x08, 0x28}), 40, false},
      {"message_type 60", envelope, 1, Bytes({0x08, 0x3C}), 60, true},
      {"message_type 61", envelope, 1, Bytes({0x08, 0x3D}), 61, false},
      {"message_type 200", envelope, 1, Bytes({0x08, 0xC8, 0x01}), 200, false},
      {"message_type -1", envelope, 1,
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), -1, false},
      {"SelfTestMessage.cmd ASSERT", self_test, 1, Bytes({0x08, 0x08}), 8, true},
      {"SelfTestMessage.cmd 9", self_test, 1, Bytes({0x08, 0x09}), 9, false},
      {"SelfTestMessage.cmd 0", self_test, 1, Bytes({0x08, 0x00}), 0, false},
      {"OpenDialog.type 0", &tdp::OpenDialog::default_instance(), 1, Bytes({0x08, 0x00}), 0,
       true},
      {"OpenDialog.type 2", &tdp::OpenDialog::default_instance(), 1, Bytes({0x08, 0x02}), 2,
       false},
      {"GetContext.contextType 0", &tdp::GetContext::default_instance(), 1, Bytes({0x08, 0x00}),
       0, false},
      {"SetBreakpointOnUle.access_type 5", &tdp::SetBreakpointOnUle::default_instance(), 2,
       Bytes({0x10, 0x05}), 5, false},
      {"RecordEntry.direction 0", &tdp::RecordEntry::default_instance(), 3, Bytes({0x18, 0x00}),
       0, false},
      {"RecordEntry.direction 2", &tdp::RecordEntry::default_instance(), 3, Bytes({0x18, 0x02}),
       2, true},
  };

  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> parsed(c.prototype->New());
    ASSERT_TRUE(parsed->ParsePartialFromString(c.bytes));
    const Reflection* r = parsed->GetReflection();
    const FieldDescriptor* field = parsed->GetDescriptor()->FindFieldByNumber(c.field_number);
    ASSERT_NE(field, nullptr);
    // Guards the table: the remaining checks only make sense for an enum field.
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_ENUM);

    // The test expects presence only for defined numbers; an undefined number leaves the field
    // unset.
    EXPECT_EQ(r->HasField(*parsed, field), c.defined);
    const UnknownFieldSet& unknown = r->GetUnknownFields(*parsed);
    if (c.defined) {
      EXPECT_EQ(r->GetEnumValue(*parsed, field), c.number);
      EXPECT_EQ(unknown.field_count(), 0);
    } else {
      // For an unset field the reflection getter returns the enum's default value, not the number
      // that was received.
      EXPECT_EQ(r->GetEnumValue(*parsed, field), field->default_value_enum()->number());
      ASSERT_EQ(unknown.field_count(), 1);
      EXPECT_EQ(unknown.field(0).number(), c.field_number);
      ASSERT_EQ(unknown.field(0).type(), UnknownField::TYPE_VARINT);
      // For the -1 row, the cast gives 0xFFFFFFFFFFFFFFFF, which is what the ten-byte varint
      // decodes to.
      EXPECT_EQ(unknown.field(0).varint(), static_cast<uint64_t>(c.number));
    }
    // Each message holds exactly one field, whether known or unknown, so re-serialising has
    // nothing to reorder and must reproduce the input exactly.
    EXPECT_EQ(Hex(parsed->SerializePartialAsString()), Hex(c.bytes));
  }
}

// String fields carry whatever bytes they hold; nothing is rejected for not
// being UTF-8, neither when writing nor when parsing.
TEST(TdpWireFormat, StringFieldsCarryArbitraryBytes) {
  // The explicit length of 4 keeps the embedded NUL, which the char-pointer constructor alone
  // would treat as the end of the string.
  const std::string kNotUtf8("\xFF\xFE\x00\xC3", 4);
  ExpectAllEncode({
      {"DebugCommand.failure_reason",
       Make<tdp::DebugCommand>([&](auto& m) { m.set_failure_reason(kNotUtf8); }),
       Bytes({0x32, 0x04}) + kNotUtf8},
      {"InvokeMethod.stringResult",
       Make<tarnRPC::InvokeMethod>([&](auto& m) {
         // Both fields are set, so the expected bytes put methodName (field 1) ahead of
         // stringResult (field 8, tag 0x42).
         m.set_methodname("m");
         m.set_stringresult(kNotUtf8);
       }),
       Bytes({0x0A, 0x01, 'm', 0x42, 0x04}) + kNotUtf8},
  });
}

}  // namespace
