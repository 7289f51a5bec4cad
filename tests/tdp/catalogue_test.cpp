// Behaviour of the catalogue messages that peers rely on: declared and
// implicit defaults, required fields and the initialisation check, and a
// self-nesting PropertyTree carried through the wire intact.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "ide/tdp/tdp.pb.h"
#include "tests/tdp/wire_bytes.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;
using tdp_test::Bytes;
using tdp_test::ExpectEncodesAs;
using tdp_test::Hex;
using tdp_test::Make;

// What an unset scalar or enum field reads, through reflection, as an
// integer (bools as 0 and 1, enums as their number).
int64_t ReadUnset(const Message& m, const FieldDescriptor* field) {
  // Covers only int32, int64, bool and enum fields; any other type fails the test and returns
  // -999, a value no expected case uses.
  const Reflection* r = m.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, field);
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, field);
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, field) ? 1 : 0;
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, field);
    default: ADD_FAILURE() << "unexpected field type"; return -999;
  }
}

// One unset field to read: the message type's default instance, the field's proto name and the
// integer it should read.
struct DefaultCase {
  const Message* prototype;
  const char* field;
  int64_t reads;
};

// Each case checks both that the field is unset and what it reads, through reflection rather than
// generated accessors.
TEST(TdpCatalogue, UnsetFieldsReadTheirDefaults) {
  const std::vector<DefaultCase> cases = {
      // Declared defaults.
      {&tdp::ReadMemory::default_instance(), "word_size", 1},
      {&tdp::WriteMemory::default_instance(), "word_size", 1},
      {&tdp::QueryNamedLocations::default_instance(), "only_visible", 1},
      {&tdp::ProgressBar::default_instance(), "value", 0},
      {&tdp::ProgressBar::default_instance(), "min", 0},
      {&tdp::ProgressBar::default_instance(), "max", 100},
      {&tdp::DebugCommand::default_instance(), "failed", 0},
      {&tdp::DebugCommand::default_instance(), "kernel_result_code", 0},
      // Enum fields read their first declared value.
      {&tdp::SelfTestMessage::default_instance(), "cmd", tdp::EXIT},
      {&tdp::OpenDialog::default_instance(), "type", tdp::MESSAGE_BOX},
      {&tdp::ExecuteRequest::default_instance(), "execute_request_type", tdp::GO},
      {&tdp::GetContext::default_instance(), "contextType", tdp::TARGET},
      {&tdp::SetBreakpointOnUle::default_instance(), "access_type", tdp::FETCH_INSTR},
      {&tdp::RecordEntry::default_instance(), "direction", tdp::RecordEntry::INCOMING},
      {&tdp::DebugCommand::default_instance(), "message_type", tdp::DebugCommand::TIMEOUT},
  };
  for (const DefaultCase& c : cases) {
    // The name is looked up as declared in the proto, such as the mixed-case "contextType"; a
    // misspelled name gives null and the ASSERT ends the test.
    const FieldDescriptor* field = c.prototype->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    SCOPED_TRACE(field->full_name());
    // New() gives an empty message of the same type, so the check reads a freshly built message
    // rather than the shared default instance.
    std::unique_ptr<Message> fresh(c.prototype->New());
    EXPECT_FALSE(fresh->GetReflection()->HasField(*fresh, field));
    EXPECT_EQ(ReadUnset(*fresh, field), c.reads);
  }

  // The generated accessors give the same values.
  EXPECT_EQ(tdp::ReadMemory().word_size(), 1);
  // The accessor gives the declared default true, not the bool zero value.
  EXPECT_TRUE(tdp::QueryNamedLocations().only_visible());
  EXPECT_EQ(tdp::ProgressBar().max(), 100);
  EXPECT_EQ(tdp::SelfTestMessage().cmd(), tdp::EXIT);
  EXPECT_EQ(tdp::OpenDialog().type(), tdp::MESSAGE_BOX);
}

// A declared default is what an unset field reads, not a value on the wire:
// only a field that was set is written, also when it holds the default.
TEST(TdpCatalogue, DefaultsAreWrittenOnlyWhenSet) {
  // Each message is built by Make through its lambda and paired with its exact expected encoding;
  // the empty lambda expects no bytes at all.
  const std::vector<std::pair<std::shared_ptr<const Message>, std::string>> cases = {
      {Make<tdp::ReadMemory>([](auto&) {}), ""},
      {Make<tdp::ReadMemory>([](auto& m) { m.set_word_size(1); }), Bytes({0x28, 0x01})},
      {Make<tdp::ProgressBar>([](auto& m) { m.set_max(100); }), Bytes({0x38, 0x64})},
      {Make<tdp::QueryNamedLocations>([](auto& m) { m.set_only_visible(true); }),
       Bytes({0x28, 0x01})},
      {Make<tdp::QueryNamedLocations>([](auto& m) { m.set_only_visible(false); }),
       Bytes({0x28, 0x00})},
      {Make<tdp::SelfTestMessage>([](auto& m) { m.set_cmd(tdp::EXIT); }), Bytes({0x08, 0x01})},
  };
  // The trace names the type and its set fields, so a failing case can be told apart.
  for (const auto& [message, bytes] : cases) {
    SCOPED_TRACE(message->GetTypeName() + " {" + message->ShortDebugString() + "}");
    ExpectEncodesAs(*message, bytes);
  }

  // Cleared again, the field reads its declared default once more.
  tdp::QueryNamedLocations query;
  query.set_only_visible(false);
  // Clearing drops the has-bit, so the field reads its declared default true again, not the false
  // set just before.
  query.clear_only_visible();
  EXPECT_TRUE(query.only_visible());
}

// One message with the initialisation error string it should give.
struct InitCase {
  const char* what;
  std::shared_ptr<const Message> message;
  std::string missing;  // InitializationErrorString(); empty when initialised
};

// The error string lists missing required fields as comma-separated paths, dotted into submessages
// and indexed into repeated fields; IsInitialized holds exactly when it is empty.
TEST(TdpCatalogue, RequiredFieldsDecideInitialisation) {
  const std::vector<InitCase> cases = {
      // word_size reads 1 but is required and unset.
      {"ReadMemory empty", Make<tdp::ReadMemory>([](auto&) {}),
       "location, num_units, word_size"},
      {"ReadMemory, location without address",
       Make<tdp::ReadMemory>([](auto& m) {
         // mutable_location() creates an empty submessage, which makes its required address count
         // as missing.
         m.mutable_location();
         m.set_num_units(4);
         m.set_word_size(1);
       }),
       "location.address"},
      {"ReadMemory complete",
       Make<tdp::ReadMemory>([](auto& m) {
         m.mutable_location()->set_address(0x1000);
         m.set_num_units(4);
         m.set_word_size(1);
       }),
       ""},
      {"ReadMemory, optional context present without handle",
       Make<tdp::ReadMemory>([](auto& m) {
         // An optional submessage that is present is checked too, so its empty handle is reported.
         m.mutable_context();
         m.mutable_location()->set_address(0x1000);
         m.set_num_units(4);
         m.set_word_size(1);
       }),
       "context.handle"},
      {"WriteMemory complete",
       Make<tdp::WriteMemory>([](auto& m) {
         m.mutable_location()->set_address(0x1000);
         m.set_word_size(2);
       }),
       ""},
      {"OpenDialog without type", Make<tdp::OpenDialog>([](auto&) {}), "type"},
      {"OpenDialog with type MESSAGE_BOX",
       Make<tdp::OpenDialog>([](auto& m) { m.set_type(tdp::MESSAGE_BOX); }), ""},
      {"OpenDialog, property without value",
       Make<tdp::OpenDialog>([](auto& m) {
         m.set_type(tdp::PROGRESS_BAR);
         // The missing value is reported under the repeated field with its index, property[0].
         m.add_property()->set_name("title");
       }),
       "property[0].value"},
      {"RegisterType, nested function type incomplete",
       Make<tdp::RegisterType>([](auto& m) { m.mutable_type()->mutable_function_type(); }),
       "type.function_type.num_params, type.function_type.return_type"},
      {"ExecuteRequest without a request type", Make<tdp::ExecuteRequest>([](auto&) {}),
       "execute_request_type"},
      {"SetContext without context",
       Make<tdp::SetContext>([](auto& m) { m.set_contexttype(tdp::INSPECTION); }), "context"},
      {"StructureType without tag_name",
       Make<tdp::StructureType>([](auto& m) { m.add_field_names("x"); }), "tag_name"},
  };
  // Both checks run per case, so a wrong list and a wrong flag are reported apart.
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.message->IsInitialized(), c.missing.empty());
    EXPECT_EQ(c.message->InitializationErrorString(), c.missing);
  }
}

TEST(TdpCatalogue, MissingRequiredFieldFailsOnlyTheCheckedParse) {
  // An OpenDialog carrying one property and no type.
  const std::string kWire = Bytes({0x12, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'});

  tdp::OpenDialog checked;
  // The checked parse rejects the message because a required field is missing.
  EXPECT_FALSE(checked.ParseFromString(kWire));

  tdp::OpenDialog partial;
  // The partial parse skips the required-field check and keeps what was on the wire.
  ASSERT_TRUE(partial.ParsePartialFromString(kWire));
  EXPECT_FALSE(partial.has_type());
  // The unset enum still reads its first declared value.
  EXPECT_EQ(partial.type(), tdp::MESSAGE_BOX);  // read anyway
  ASSERT_EQ(partial.property_size(), 1);
  EXPECT_EQ(partial.property(0).value(), "v");
}

// A tree several levels deep, with a leaf beside every inner node so that
// `children` is exercised as a list and not just a chain.
void Grow(tdp::PropertyTree* node, int level, int depth) {
  // Each level above depth adds a leaf first and then the next inner node, so the inner node is
  // always children(1); for depth 2, "level 1" gets "leaf 1" and "level 2" with value "vv" and no
  // children.
  node->set_name("level " + std::to_string(level));
  node->set_value(std::string(static_cast<size_t>(level), 'v'));
  // The deepest node gets no children, which ends the walk below.
  if (level == depth) return;
  tdp::PropertyTree* leaf = node->add_children();
  leaf->set_name("leaf " + std::to_string(level));
  Grow(node->add_children(), level + 1, depth);
}

TEST(TdpCatalogue, DeeplyNestedPropertyTreeSurvivesTheWire) {
  constexpr int kDepth = 40;
  tdp::DebugCommand sent;
  Grow(sent.mutable_property_tree(), 1, kDepth);

  // A full parse is used, so the tree must also pass the initialisation check.
  const std::string wire = sent.SerializeAsString();
  tdp::DebugCommand received;
  ASSERT_TRUE(received.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(received, sent));
  // Serialising the parsed copy again must give the same bytes, not just an equal message.
  EXPECT_EQ(Hex(received.SerializeAsString()), Hex(wire));

  // Walk down the inner nodes to the deepest one.
  const tdp::PropertyTree* node = &received.property_tree();
  int level = 1;
  // Leaves are never entered, so the walk stops only at the deepest inner node, which has no
  // children.
  while (node->children_size() == 2) {
    EXPECT_EQ(node->children(0).name(), "leaf " + std::to_string(level));
    node = &node->children(1);
    ++level;
  }
  // One step per inner node from level 1 leaves the count at kDepth when the tree came through
  // whole.
  EXPECT_EQ(level, kDepth);
  EXPECT_EQ(node->name(), "level " + std::to_string(kDepth));
  EXPECT_EQ(node->children_size(), 0);
}

}  // namespace
