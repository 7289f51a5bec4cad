// The remote method call as a receiver handles it: arguments read by
// position and type, the answer written into the received object, and the
// text forms printed in the call log.

#include <gtest/gtest.h>

#include <string>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "tests/tdp/wire_bytes.h"

namespace {

using tarnRPC::InvokeMethod;
using tarnRPC::Parameter;
using tarnRPC::rpc_invoke_ext;
using tdp_test::Bytes;
using tdp_test::ExpectEncodesAs;
using tdp_test::Hex;

TEST(TdpRpcMessage, FalseBooleanResultIsPresentOnTheWire) {
  InvokeMethod answer;
  answer.set_methodname("IsEnabled");
  EXPECT_FALSE(answer.has_booleanresult());
  answer.set_booleanresult(false);
  EXPECT_TRUE(answer.has_booleanresult());
  ExpectEncodesAs(answer, Bytes({0x0A, 0x09, 'I', 's', 'E', 'n', 'a', 'b', 'l', 'e', 'd',
                                 0x38, 0x00}));
}

// The answer is the received object: the result the method sets replaces
// one the call already carried, any other result and any field unknown to
// the receiver go back exactly as they came.
TEST(TdpRpcMessage, AnswerIsWrittenIntoTheReceivedCall) {
  const std::string kReceived = Bytes({
      0x0A, 0x01, 'm',        // methodName
      0x38, 0x01,             // booleanResult true, sent along by the caller
      0x42, 0x01, 'a',        // stringResult "a"
      0x50, 0x07,             // field 10, from a later version of the front end
  });
  InvokeMethod call;
  ASSERT_TRUE(call.ParseFromString(kReceived));
  ASSERT_EQ(call.unknown_fields().field_count(), 1);
  EXPECT_EQ(call.unknown_fields().field(0).number(), 10);

  call.set_booleanresult(false);
  EXPECT_EQ(Hex(call.SerializeAsString()),
            Hex(Bytes({0x0A, 0x01, 'm', 0x38, 0x00, 0x42, 0x01, 'a', 0x50, 0x07})));
}

TEST(TdpRpcMessage, AnswerInsideTheEnvelopeKeepsEverythingElse) {
  // An envelope with a payload, the call and an unknown top-level field.
  const std::string kReceived = Bytes({
      0x10, 0x04,                                          // id 4
      0xE2, 0x06, 0x02, 0x08, 0x03,                        // self_test_message {cmd WAIT}
      0xDA, 0x3E, 0x0C, 0x0A, 0x0A, 'G', 'e', 't', 'X', 'M', 'L', 'D', 'a', 't', 'a',
      0xD2, 0x09, 0x00,                                    // field 154
  });
  tdp::DebugCommand envelope;
  ASSERT_TRUE(envelope.ParseFromString(kReceived));
  ASSERT_TRUE(envelope.HasExtension(rpc_invoke_ext));
  envelope.MutableExtension(rpc_invoke_ext)->set_stringresult("<x/>");

  EXPECT_EQ(Hex(envelope.SerializeAsString()),
            Hex(Bytes({0x10, 0x04, 0xE2, 0x06, 0x02, 0x08, 0x03,
                       0xDA, 0x3E, 0x12, 0x0A, 0x0A, 'G', 'e', 't', 'X', 'M', 'L', 'D', 'a',
                       't', 'a', 0x42, 0x04, '<', 'x', '/', '>',
                       0xD2, 0x09, 0x00})));
}

TEST(TdpRpcMessage, ParametersKeepEveryTypedValueTheyCarry) {
  InvokeMethod call;
  call.set_methodname("Enable");
  Parameter* several = call.add_parameter();
  several->set_intvalue(3);
  several->set_booleanvalue(true);
  several->set_stringvalue("s");
  call.add_parameter();  // carries nothing
  call.add_parameter()->set_booleanvalue(false);

  InvokeMethod received;
  ASSERT_TRUE(received.ParseFromString(call.SerializeAsString()));
  ASSERT_EQ(received.parameter_size(), 3);
  EXPECT_TRUE(received.parameter(0).has_intvalue());
  EXPECT_EQ(received.parameter(0).intvalue(), 3);
  EXPECT_TRUE(received.parameter(0).has_booleanvalue());
  EXPECT_TRUE(received.parameter(0).booleanvalue());
  EXPECT_EQ(received.parameter(0).stringvalue(), "s");

  EXPECT_FALSE(received.parameter(1).has_booleanvalue());

  // A false argument is present, not absent.
  EXPECT_TRUE(received.parameter(2).has_booleanvalue());
  EXPECT_FALSE(received.parameter(2).booleanvalue());
}

TEST(TdpRpcMessage, CallWithoutMethodNameIsNotInitialised) {
  InvokeMethod call;
  call.add_parameter()->set_booleanvalue(true);
  EXPECT_FALSE(call.IsInitialized());
  EXPECT_EQ(call.InitializationErrorString(), "methodName");

  const std::string kWire = Bytes({0x12, 0x02, 0x30, 0x01});
  InvokeMethod checked;
  EXPECT_FALSE(checked.ParseFromString(kWire));
  InvokeMethod partial;
  EXPECT_TRUE(partial.ParsePartialFromString(kWire));
  EXPECT_EQ(partial.parameter_size(), 1);
}

// The multi-line text form of the call log prints the mixed-case names.
TEST(TdpRpcMessage, MultiLineTextFormOfCallAndParameter) {
  InvokeMethod call;
  call.set_methodname("Enable");
  Parameter* argument = call.add_parameter();
  argument->set_name("on");
  argument->set_booleanvalue(true);
  call.set_booleanresult(false);

  EXPECT_EQ(call.DebugString(),
            "methodName: \"Enable\"\n"
            "parameter {\n"
            "  name: \"on\"\n"
            "  booleanValue: true\n"
            "}\n"
            "booleanResult: false\n");
  EXPECT_EQ(argument->DebugString(), "name: \"on\"\nbooleanValue: true\n");
}

}  // namespace
