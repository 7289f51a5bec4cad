// The DebugCommand envelope as the front-end channel and the RPC listener
// see it: defaults of an empty envelope, the RPC extension resolved while
// parsing, payload and extension side by side, unknown fields carried
// through, the initialisation check and the single-line text form.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "tests/tdp/wire_bytes.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using tarnRPC::rpc_invoke_ext;
using tdp::DebugCommand;
using tdp_test::Bytes;
using tdp_test::Hex;

// Every case runs in a process of its own, so this parse is the first one the
// process makes: the extension is known to the generated pool from load time
// on, because linking the generated code registers it.
TEST(TdpEnvelope, ParsingResolvesTheRpcExtensionNotAnUnknownField) {
  const std::string kWire = Bytes({0x08, 0x01, 0xDA, 0x3E, 0x0B, 0x0A, 0x09, 'I', 's', 'E', 'n',
                                   'a', 'b', 'l', 'e', 'd'});
  DebugCommand envelope;
  ASSERT_TRUE(envelope.ParseFromString(kWire));

  EXPECT_EQ(envelope.unknown_fields().field_count(), 0);
  ASSERT_TRUE(envelope.HasExtension(rpc_invoke_ext));
  EXPECT_EQ(envelope.GetExtension(rpc_invoke_ext).methodname(), "IsEnabled");
  EXPECT_EQ(envelope.message_type(), DebugCommand::REPLY);

  // Reflection lists the extension as a set field of the envelope.
  std::vector<const FieldDescriptor*> set_fields;
  envelope.GetReflection()->ListFields(envelope, &set_fields);
  ASSERT_EQ(set_fields.size(), 2u);
  EXPECT_EQ(set_fields[1]->full_name(), "tarnRPC.rpc_invoke_ext");

  EXPECT_EQ(Hex(envelope.SerializeAsString()), Hex(kWire));
}

TEST(TdpEnvelope, EmptyEnvelopeReadsItsDefaults) {
  const DebugCommand envelope;
  EXPECT_FALSE(envelope.has_message_type());
  EXPECT_EQ(envelope.message_type(), DebugCommand::TIMEOUT);
  EXPECT_FALSE(envelope.failed());
  EXPECT_EQ(envelope.kernel_result_code(), 0);
  EXPECT_EQ(envelope.id(), 0);
  EXPECT_EQ(envelope.reply_to(), 0);
  EXPECT_FALSE(envelope.HasExtension(rpc_invoke_ext));

  std::vector<const FieldDescriptor*> set_fields;
  envelope.GetReflection()->ListFields(envelope, &set_fields);
  EXPECT_TRUE(set_fields.empty());  // no payload either
  EXPECT_TRUE(envelope.IsInitialized());
  EXPECT_EQ(envelope.ByteSizeLong(), 0u);
  EXPECT_EQ(envelope.ShortDebugString(), "");
}

TEST(TdpEnvelope, PayloadAndExtensionTravelTogether) {
  DebugCommand sent;
  sent.set_message_type(DebugCommand::SELF_TEST_MESSAGE);
  sent.set_id(9);
  sent.mutable_self_test_message()->set_cmd(tdp::WAIT);
  sent.mutable_self_test_message()->set_delay(5);
  tarnRPC::InvokeMethod* call = sent.MutableExtension(rpc_invoke_ext);
  call->set_methodname("Enable");
  call->add_parameter()->set_booleanvalue(true);

  const std::string kWire = Bytes({
      0x08, 0x0A,                                     // message_type SELF_TEST_MESSAGE
      0x10, 0x09,                                     // id 9
      0xE2, 0x06, 0x04, 0x08, 0x03, 0x18, 0x05,       // self_test_message {cmd WAIT, delay 5}
      0xDA, 0x3E, 0x0C,                               // rpc_invoke_ext
      0x0A, 0x06, 'E', 'n', 'a', 'b', 'l', 'e',       //   methodName
      0x12, 0x02, 0x30, 0x01,                         //   parameter {booleanValue true}
  });
  const std::string wire = sent.SerializeAsString();
  EXPECT_EQ(Hex(wire), Hex(kWire));

  DebugCommand received;
  ASSERT_TRUE(received.ParseFromString(wire));
  EXPECT_TRUE(received.has_self_test_message());
  EXPECT_EQ(received.self_test_message().cmd(), tdp::WAIT);
  ASSERT_TRUE(received.HasExtension(rpc_invoke_ext));
  EXPECT_EQ(received.GetExtension(rpc_invoke_ext).methodname(), "Enable");
  EXPECT_TRUE(MessageDifferencer::Equals(received, sent));
}

// Fields this schema does not know, at the envelope's top level or inside a
// payload, survive a parse and serialise byte for byte (they are written
// after the known fields, as they stand here).
struct UnknownCase {
  const char* what;
  std::string wire;
  int top_level_unknown;
};

TEST(TdpEnvelope, UnknownFieldsSurviveParseAndSerialise) {
  const std::vector<UnknownCase> cases = {
      {"a later payload field (154)", Bytes({0x08, 0x01, 0xD2, 0x09, 0x02, 0x08, 0x07}), 1},
      {"an unregistered extension (1004)", Bytes({0x08, 0x01, 0xE0, 0x3E, 0x05}), 1},
      {"fixed32 (11), fixed64 (12) and a group (13)",
       Bytes({0x5D, 0x01, 0x02, 0x03, 0x04, 0x61, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
              0x6B, 0x08, 0x01, 0x6C}),
       3},
      {"field 7 inside self_test_message", Bytes({0xE2, 0x06, 0x02, 0x38, 0x05}), 0},
      {"field 10 inside the RPC call",
       Bytes({0xDA, 0x3E, 0x05, 0x0A, 0x01, 'm', 0x50, 0x07}), 0},
  };
  for (const UnknownCase& c : cases) {
    SCOPED_TRACE(c.what);
    DebugCommand envelope;
    ASSERT_TRUE(envelope.ParseFromString(c.wire));
    EXPECT_EQ(envelope.unknown_fields().field_count(), c.top_level_unknown);
    EXPECT_EQ(Hex(envelope.SerializeAsString()), Hex(c.wire));
  }

  // The nested unknown field stays with its own message.
  DebugCommand envelope;
  ASSERT_TRUE(envelope.ParseFromString(Bytes({0xE2, 0x06, 0x02, 0x38, 0x05})));
  const auto& nested = envelope.self_test_message().unknown_fields();
  ASSERT_EQ(nested.field_count(), 1);
  EXPECT_EQ(nested.field(0).number(), 7);
  EXPECT_EQ(nested.field(0).varint(), 5u);
}

// An envelope is initialised when every payload and extension present is.
struct InitCase {
  const char* what;
  std::function<void(DebugCommand&)> fill;
  std::string missing;  // InitializationErrorString(); empty when initialised
};

TEST(TdpEnvelope, InitialisationCoversPayloadsAndTheExtension) {
  const std::vector<InitCase> cases = {
      {"empty", [](DebugCommand&) {}, ""},
      {"call with methodName",
       [](DebugCommand& m) { m.MutableExtension(rpc_invoke_ext)->set_methodname("Enable"); }, ""},
      {"call without methodName",
       [](DebugCommand& m) { m.MutableExtension(rpc_invoke_ext)->add_parameter(); },
       "(tarnRPC.rpc_invoke_ext).methodName"},
      {"payload missing its required fields", [](DebugCommand& m) { m.mutable_read_memory(); },
       "read_memory.location, read_memory.num_units, read_memory.word_size"},
      {"required field missing in a repeated element",
       [](DebugCommand& m) {
         m.mutable_get_callstack()->add_context()->set_handle(1);
         m.mutable_get_callstack()->add_context();
       },
       "get_callstack.context[1].handle"},
      {"payloads without required fields",
       [](DebugCommand& m) {
         m.add_get_zones();
         m.mutable_property_tree();
         m.mutable_self_test_message();
       },
       ""},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    DebugCommand envelope;
    c.fill(envelope);
    EXPECT_EQ(envelope.IsInitialized(), c.missing.empty());
    EXPECT_EQ(envelope.InitializationErrorString(), c.missing);
  }
}

TEST(TdpEnvelope, CallWithoutMethodNameFailsTheCheckedParse) {
  const std::string kWire = Bytes({0x08, 0x01, 0xDA, 0x3E, 0x00});  // an empty call

  DebugCommand checked;
  EXPECT_FALSE(checked.ParseFromString(kWire));

  DebugCommand partial;
  ASSERT_TRUE(partial.ParsePartialFromString(kWire));
  EXPECT_TRUE(partial.HasExtension(rpc_invoke_ext));
  EXPECT_FALSE(partial.IsInitialized());
  EXPECT_EQ(Hex(partial.SerializePartialAsString()), Hex(kWire));
}

// The single-line text form, used to log an envelope that is ignored: the
// extension appears under its full name in square brackets.
TEST(TdpEnvelope, SingleLineTextFormNamesTheExtensionInBrackets) {
  DebugCommand envelope;
  envelope.set_message_type(DebugCommand::REPLY);
  envelope.set_id(3);
  tarnRPC::InvokeMethod* call = envelope.MutableExtension(rpc_invoke_ext);
  call->set_methodname("Enable");
  call->add_parameter()->set_booleanvalue(true);

  const std::string text = envelope.ShortDebugString();
  EXPECT_EQ(text,
            "message_type: REPLY id: 3 [tarnRPC.rpc_invoke_ext] { methodName: \"Enable\" "
            "parameter { booleanValue: true } }");

  // The text names the extension well enough to be read back.
  DebugCommand reread;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &reread));
  EXPECT_TRUE(MessageDifferencer::Equals(reread, envelope));
}

TEST(TdpEnvelope, UndefinedMessageTypeIsWrittenBackAfterTheKnownFields) {
  // 18 is unassigned: kept as unknown field 1, it follows the fields the
  // schema knows when the envelope is written again.
  DebugCommand envelope;
  ASSERT_TRUE(envelope.ParseFromString(Bytes({0x08, 0x12, 0x10, 0x05})));
  EXPECT_FALSE(envelope.has_message_type());
  EXPECT_EQ(envelope.message_type(), DebugCommand::TIMEOUT);
  EXPECT_EQ(envelope.id(), 5);
  EXPECT_EQ(Hex(envelope.SerializeAsString()), Hex(Bytes({0x10, 0x05, 0x08, 0x12})));
}

}  // namespace
