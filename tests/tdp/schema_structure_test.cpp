// Structure of the compiled debug protocol and RPC schemas, read back from
// the generated descriptors. A slip in the schema text (a field number, a
// label, a type, a declared default, the order of declarations) changes the
// wire format or the text form that peers depend on, so it is checked here
// against the protocol's tables rather than trusted.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptor;
using google::protobuf::FileOptions;
using google::protobuf::util::MessageDifferencer;

// Each file's descriptor is reached through a message generated from it, so no file name is needed
// here. The pointer returned is the generated pool's own object, which is why the later checks can
// compare these pointers with `==` against `FindFileByName` and `dependency(0)`.
const FileDescriptor* TdpFile() { return tdp::DebugCommand::descriptor()->file(); }
const FileDescriptor* RpcFile() { return tarnRPC::InvokeMethod::descriptor()->file(); }

// Collects field numbers by index, which is declaration order, not number order. Comparing the
// vector therefore checks both the set of numbers and their order; `Disassemble`, for example,
// yields {1, 3, 2, 4, 5}. A message without fields yields an empty vector.
std::vector<int> FieldNumbers(const Descriptor* message) {
  std::vector<int> numbers;
  for (int i = 0; i < message->field_count(); ++i) {
    numbers.push_back(message->field(i)->number());
  }
  return numbers;
}

// Pins the identity of both compiled files: name, package, proto2 syntax, options and the single
// import edge between them.
TEST(TdpSchemaStructure, FilesPackagesOptionsAndDependency) {
  const FileDescriptor* tdp_file = TdpFile();
  const FileDescriptor* rpc_file = RpcFile();

  // The file name is the key under which the generated pool registers the file, the same string
  // that `FindFileByName` is given at the end of this test.
  EXPECT_EQ(tdp_file->name(), "tdp.proto");
  EXPECT_EQ(tdp_file->package(), "tdp");
  EXPECT_EQ(tdp_file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The debug protocol imports nothing, so it can be built into the pool on its own.
  EXPECT_EQ(tdp_file->dependency_count(), 0);

  EXPECT_EQ(rpc_file->name(), "tarnRPC.proto");
  EXPECT_EQ(rpc_file->package(), "tarnRPC");
  EXPECT_EQ(rpc_file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  // The RPC schema extends the envelope, so it depends on the debug
  // protocol and is built into the pool after it.
  ASSERT_EQ(rpc_file->dependency_count(), 1);
  // Compares descriptor pointers: the import must resolve to the very object that `TdpFile()`
  // returns, not to a second copy of the schema.
  EXPECT_EQ(rpc_file->dependency(0), tdp_file);

  // Exactly the two Java options each; nothing else (in particular the
  // optimisation mode stays the default, full code generation).
  FileOptions tdp_options;
  // The expected options are built as a whole message and compared with `MessageDifferencer`. Any
  // extra option in the schema, such as an `optimize_for` setting, makes `Equals` fail, and the
  // streamed `ShortDebugString` then shows every option actually set.
  tdp_options.set_java_package("com.kelp.ide.debugger.tdp.proto");
  tdp_options.set_java_outer_classname("TDP");
  EXPECT_TRUE(MessageDifferencer::Equals(tdp_file->options(), tdp_options))
      << tdp_file->options().ShortDebugString();
  FileOptions rpc_options;
  rpc_options.set_java_package("com.kelp.ide.debugger.tarnRPC.proto");
  rpc_options.set_java_outer_classname("TarnRPC");
  EXPECT_TRUE(MessageDifferencer::Equals(rpc_file->options(), rpc_options))
      << rpc_file->options().ShortDebugString();

  // Both files are reachable by name in the generated pool.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("tdp.proto"), tdp_file);
  // A null result or a different pointer would mean the name under which the schema was compiled
  // differs from the one the pool is queried with.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("tarnRPC.proto"), rpc_file);
}

// Every message of tdp.proto in declaration order, each with its field
// numbers in declaration order: the catalogue, then the envelope, LogOutput
// and RecordEntry.
struct MessageShape {
  // Simple name, without the package, compared with `Descriptor::name()`.
  const char* name;
  // Field numbers in declaration order, as `FieldNumbers` returns them.
  std::vector<int> field_numbers;
};

// Built once on first call as a function-local static. Rows are matched to messages purely by
// position, so a new message must be inserted here at the same place it takes in the schema.
const std::vector<MessageShape>& TdpMessages() {
  static const std::vector<MessageShape> kMessages = {
      {"VersionInfo", {1, 2}},
      {"OpenSession", {1, 2, 3, 4, 6, 7}},
      {"CloseSession", {1}},
      {"NotifyEvent", {1, 3}},
      {"LoadModule", {1, 2}},
      {"FlashModule", {1, 2, 3}},
      {"LoadPlugin", {1}},
      {"IncompleteMessage", {1}},
      {"AddVariableMapping", {1, 2}},
      {"GetCycleCounter", {1}},
      {"ExecuteRequest", {1, 2}},
      {"TargetIsRunning", {1}},
      {"SetExecLocation", {1, 2}},
      {"Location", {1, 2}},
      {"SourceLocation", {1, 2, 3, 4}},
      {"SourceRange", {1, 2, 3}},
      {"GetSourceLocation", {1, 2}},
      {"Zone", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"GetDefaultZone", {1, 2, 3}},
      {"Context", {1, 2, 3, 4, 5}},
      {"GetContext", {1, 2}},
      {"SetContext", {1, 2}},
      {"GetCallstack", {1, 2, 3}},
      {"ReleaseCallstack", {1}},
      {"TaskInfo", {1, 2, 3}},
      {"GetTaskInfo", {1}},
      {"GetTaskContext", {1, 2}},
      {"BreakpointInfo", {1, 2, 3, 4, 5}},
      {"SetBreakpointOnUle", {1, 2, 3, 4}},
      {"SetBreakpointFromDescriptor", {1, 2}},
      {"QueryBreakpoint", {1}},
      {"DeleteBreakpoint", {1}},
      {"EnableBreakpoint", {1}},
      {"DisableBreakpoint", {1}},
      {"BreakpointHit", {1}},
      {"GetAllUserBreakpoints", {1}},
      {"GetRecentlyHitBreaks", {1}},
      {"ReadMemory", {1, 2, 4, 5, 7}},
      {"WriteMemory", {1, 2, 5, 6}},
      {"NamedLocationInfo", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"QueryNamedLocations", {1, 2, 3, 4, 5, 6, 8}},
      {"RegisterGrouping", {1, 2}},
      {"DisassemblyText", {1, 2, 3, 4}},
      {"Disassemble", {1, 3, 2, 4, 5}},  // declared out of number order
      {"Symbol", {1, 2, 3, 4, 5}},
      {"SymbolList", {1}},
      {"GetSymbols", {1, 2}},
      {"Value", {1, 2, 3, 4, 5, 6}},
      {"EvaluateExpression", {1, 2, 3, 4}},
      {"AssignExpression", {1, 2, 3, 4}},
      {"Type", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"FunctionType", {1, 2, 3}},
      {"ArrayType", {1, 2}},
      {"StructureType", {1, 2, 3, 4}},
      {"PointerType", {1, 2, 3}},
      {"RegisterType", {1}},
      {"Service", {1, 2}},
      {"GetServices", {1}},
      {"MacroDescription", {1, 2, 3, 4}},
      {"LoadMacroFile", {1}},
      {"UnloadMacroFile", {1}},
      {"GetMacroFiles", {1}},
      {"GetMacros", {1}},
      {"DialogProperty", {1, 2}},
      {"OpenDialog", {1, 2}},
      {"ProgressBar", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"GenericDialogServiceMessage", {1}},
      {"PropertyTree", {1, 2, 3}},
      {"SelfTestMessage", {1, 2, 3, 4, 5, 6}},
      {"DebugCommand",
       {1,   2,   3,   5,   6,   7,   8,   9,   10,  100, 102, 103, 104, 105, 106,
        107, 108, 109, 110, 111, 112, 113, 115, 118, 119, 120, 121, 122, 123, 124,
        125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139,
        140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153}},
      {"LogOutput", {1, 2}},
      {"RecordEntry", {1, 2, 3}},
  };
  // The reference stays valid for the rest of the process because it points at the static table.
  return kMessages;
}

// Both sizes are asserted before the loop. A message added on either side alone stops the test
// there, before `expected[i]` could be read past its end.
TEST(TdpSchemaStructure, MessagesInDeclarationOrderWithTheirFieldNumbers) {
  const FileDescriptor* file = TdpFile();
  const std::vector<MessageShape>& expected = TdpMessages();
  // Guards the table itself against an accidental extra or missing row.
  ASSERT_EQ(expected.size(), 72u);
  ASSERT_EQ(file->message_type_count(), 72);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    // Every failure inside this iteration is tagged with the message's full name, such as
    // `tdp.ReadMemory`.
    SCOPED_TRACE(message->full_name());
    EXPECT_EQ(message->name(), expected[i].name) << "position " << i;
    // Vector equality fails on a changed number, a dropped or added field, or a reordered
    // declaration.
    EXPECT_EQ(FieldNumbers(message), expected[i].field_numbers);
  }
}

// One expected enum value, matched to the descriptor by position in declaration order.
struct EnumValueRow {
  int number;
  const char* name;
};

// A failed `ASSERT` on the count returns from this helper only, not from the calling test. The
// test still goes on to check its other enums, and the loop below never indexes `expected` past
// its size.
void ExpectEnumValues(const EnumDescriptor* e, const std::vector<EnumValueRow>& expected) {
  SCOPED_TRACE(e->full_name());
  ASSERT_EQ(e->value_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), expected[i].number) << "position " << i;
    EXPECT_EQ(e->value(i)->name(), expected[i].name) << "position " << i;
  }
}

// Checks the five top-level enums of the debug protocol, plus one enum nested in a message, by
// order, number and name.
TEST(TdpSchemaStructure, TopLevelEnumsInDeclarationOrder) {
  const FileDescriptor* file = TdpFile();
  // A sixth enum declared at file scope would fail here even if every listed one still matched.
  ASSERT_EQ(file->enum_type_count(), 5);
  const char* const kNames[] = {"ExecuteRequestType", "AccessType", "ContextType",
                                "SelfTestCommand", "DialogType"};
  // Position matters because `enum_type(i)` follows declaration order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file->enum_type(i)->name(), kNames[i]);

  // Numbering starts at 1 with no zero value. In proto2, an unset field of this type therefore
  // reads as `GO`, the first declared value.
  ExpectEnumValues(tdp::ExecuteRequestType_descriptor(),
                   {{1, "GO"}, {2, "STEP"}, {3, "STEP_INSTR"}, {4, "STEP_OVER"},
                    {5, "STEP_OVER_INSTR"}, {6, "STEP_OUT"}, {7, "STOP"},
                    {8, "NEXT_STATEMENT"}, {9, "RESET"}});
  // Also numbered from 1, so the implicit default of an access-type field is `FETCH_INSTR`.
  ExpectEnumValues(tdp::AccessType_descriptor(),
                   {{1, "FETCH_INSTR"}, {2, "READ"}, {3, "WRITE"}, {4, "READ_WRITE"}});
  // Implicit default is `TARGET`, the first declared value.
  ExpectEnumValues(tdp::ContextType_descriptor(),
                   {{1, "TARGET"}, {2, "INSPECTION"}, {3, "BASE"}});
  // Declared out of numeric order; the first declared value is the default.
  ExpectEnumValues(tdp::SelfTestCommand_descriptor(),
                   {{1, "EXIT"}, {2, "CRASH"}, {7, "GE_DBG_ASSERT"}, {8, "ASSERT"},
                    {3, "WAIT"}, {4, "REPLY"}, {5, "REPLY_BARE"}, {6, "EXPAND_VAR"}});
  // The only top-level enum here with a zero value; it is also its first, so `MESSAGE_BOX` is the
  // default.
  ExpectEnumValues(tdp::DialogType_descriptor(), {{0, "MESSAGE_BOX"}, {1, "PROGRESS_BAR"}});

  // A nested enum's generated accessor joins the message and enum names with an underscore. Its
  // full name is `tdp.RecordEntry.Direction`, as the field table further down expects.
  ExpectEnumValues(tdp::RecordEntry_Direction_descriptor(), {{1, "INCOMING"}, {2, "OUTGOING"}});
}

// Each kind of command, and whether a payload field of the same name (the
// kind in lower case) exists in the envelope.
struct MessageTypeRow {
  // Wire value of the `MessageType` entry.
  int number;
  // Upper-case enum name; lower-casing it gives the candidate payload field name.
  const char* name;
  // True when the envelope has a field whose name equals the lower-cased kind, whatever that
  // field's type.
  bool has_payload_of_same_name;
};

// Pins every command kind, including the gaps in numbering (18, 19, 34 and 40 are unused), and
// ties each kind to the presence of a same-named payload field.
TEST(TdpSchemaStructure, MessageTypeValuesAndTheirPayloadFields) {
  static const std::vector<MessageTypeRow> kKinds = {
      {0, "TIMEOUT", false},
      {1, "REPLY", false},
      {2, "OPEN_SESSION", true},
      {3, "CLOSE_SESSION", false},
      {4, "LOG_OUTPUT", true},
      {5, "NOTIFY_EVENT", true},
      {6, "LOAD_MODULE", true},
      {7, "GET_CYCLE_COUNTER", true},
      {8, "TARGET_IS_RUNNING", true},
      {9, "SET_BREAKPOINT_ON_ULE", true},
      {10, "SELF_TEST_MESSAGE", true},
      {11, "QUERY_BREAKPOINT", true},
      {12, "DELETE_BREAKPOINT", true},
      {13, "EXECUTE_REQUEST", true},
      {14, "GET_CALLSTACK", true},
      {15, "RELEASE_CALLSTACK", true},
      {16, "GET_CONTEXT", true},
      {17, "BREAKPOINT_HIT", true},
      {20, "DISASSEMBLE", true},
      {21, "RESET_SERVER", false},
      {22, "GET_SOURCE_LOCATION", true},
      {23, "READ_MEMORY", true},
      {24, "WRITE_MEMORY", true},
      {25, "QUERY_NAMED_LOCATIONS", true},
      {26, "EVALUATE_EXPRESSION", true},
      {27, "LOAD_PLUGIN", true},
      {28, "GET_SERVICES", true},
      {29, "ASSIGN_EXPRESSION", true},
      {30, "GET_LOCATIONS", true},
      {31, "GET_LOCALS", false},
      {32, "GET_PARAMETERS", false},
      {33, "REGISTER_TYPE", true},
      {35, "TERMINATE_SERVER", false},
      {36, "END_OF_STREAM", false},
      {37, "INCOMPLETE_MESSAGE", true},
      {38, "FLASH_MODULE", true},
      {39, "SET_CONTEXT", true},
      {41, "ADD_VARIABLE_MAPPING", true},
      {42, "ENABLE_BREAKPOINT", true},
      {43, "DISABLE_BREAKPOINT", true},
      {44, "LOAD_MACRO_FILE", true},
      {45, "UNLOAD_MACRO_FILE", true},
      {46, "UNLOAD_ALL_MACRO_FILES", false},
      {47, "GET_MACRO_FILES", true},
      {48, "GET_MACROS", true},
      {49, "GET_ALL_USER_BREAKPOINTS", true},
      {50, "GET_RECENTLY_HIT_BREAKS", true},
      {51, "SET_BREAKPOINT_FROM_DESCRIPTOR", true},
      {52, "GET_TASK_INFO", true},
      {53, "GET_TASK_CONTEXT", true},
      {54, "SET_EXEC_LOCATION", true},
      {55, "GET_VERSION_INFO", true},
      {56, "PERSIST", false},
      {57, "GET_ZONES", true},
      {58, "GET_DEFAULT_ZONE", true},
      {59, "OPEN_DIALOG", true},
      {60, "INVOKE_DIALOG", false},
  };
  // `MessageType` is nested in the envelope, so its descriptor's containing type must be
  // `DebugCommand`.
  const EnumDescriptor* kinds = tdp::DebugCommand_MessageType_descriptor();
  EXPECT_EQ(kinds->containing_type(), tdp::DebugCommand::descriptor());
  std::vector<EnumValueRow> values;
  // Reuses the same table for the enum check, so numbers and names come from one source. A value
  // inserted into a gap shifts every later position and fails.
  for (const MessageTypeRow& row : kKinds) values.push_back({row.number, row.name});
  ExpectEnumValues(kinds, values);

  const Descriptor* envelope = tdp::DebugCommand::descriptor();
  for (const MessageTypeRow& row : kKinds) {
    std::string field_name = row.name;
    // ASCII lower-casing. The cast to `unsigned char` avoids passing a negative `char` to
    // `tolower`, which is undefined. For example, `SET_BREAKPOINT_ON_ULE` becomes
    // `set_breakpoint_on_ule`.
    for (char& c : field_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the name is tested. `GET_LOCATIONS` is true although its field carries
    // `tdp.SourceLocation`, while `GET_LOCALS` and `PERSIST` have no field at all.
    EXPECT_EQ(envelope->FindFieldByName(field_name) != nullptr, row.has_payload_of_same_name)
        << field_name;
  }
  // The only nested types of the envelope: MessageType, no nested messages.
  EXPECT_EQ(envelope->enum_type_count(), 1);
  // No message is nested in the envelope, so all its payload types live at file scope and appear
  // in the `TdpMessages` table.
  EXPECT_EQ(envelope->nested_type_count(), 0);
}

// One payload field of the envelope: its number, name, full message type name, and whether it is
// repeated rather than optional.
struct PayloadRow {
  int number;
  const char* name;
  const char* message_type;
  bool repeated;
};

// Checks each payload field by number, name, type and label, then checks that no other fields
// exist.
TEST(TdpSchemaStructure, EnvelopePayloadFields) {
  static const std::vector<PayloadRow> kPayloads = {
      {100, "open_session", "tdp.OpenSession", false},
      {102, "log_output", "tdp.LogOutput", false},
      {103, "notify_event", "tdp.NotifyEvent", false},
      {104, "load_module", "tdp.LoadModule", false},
      {105, "get_cycle_counter", "tdp.GetCycleCounter", false},
      {106, "execute_request", "tdp.ExecuteRequest", false},
      {107, "target_is_running", "tdp.TargetIsRunning", false},
      {108, "self_test_message", "tdp.SelfTestMessage", false},
      {109, "set_breakpoint_on_ule", "tdp.SetBreakpointOnUle", false},
      {110, "query_breakpoint", "tdp.QueryBreakpoint", false},
      {111, "delete_breakpoint", "tdp.DeleteBreakpoint", false},
      {112, "get_callstack", "tdp.GetCallstack", false},
      {113, "release_callstack", "tdp.ReleaseCallstack", false},
      {115, "breakpoint_hit", "tdp.BreakpointHit", false},
      {118, "disassemble", "tdp.Disassemble", false},
      {119, "get_source_location", "tdp.GetSourceLocation", false},
      {120, "read_memory", "tdp.ReadMemory", false},
      {121, "write_memory", "tdp.WriteMemory", false},
      {122, "query_named_locations", "tdp.QueryNamedLocations", false},
      {123, "evaluate_expression", "tdp.EvaluateExpression", false},
      {124, "load_plugin", "tdp.LoadPlugin", false},
      {125, "get_services", "tdp.GetServices", false},
      {126, "assign_expression", "tdp.AssignExpression", false},
      {127, "get_locations", "tdp.SourceLocation", false},
      {128, "get_symbols", "tdp.GetSymbols", false},
      {129, "register_type", "tdp.RegisterType", false},
      {130, "incomplete_message", "tdp.IncompleteMessage", false},
      {131, "flash_module", "tdp.FlashModule", false},
      {132, "set_context", "tdp.SetContext", false},
      {133, "get_context", "tdp.GetContext", false},
      {134, "add_variable_mapping", "tdp.AddVariableMapping", false},
      {135, "enable_breakpoint", "tdp.EnableBreakpoint", false},
      {136, "disable_breakpoint", "tdp.DisableBreakpoint", false},
      {137, "load_macro_file", "tdp.LoadMacroFile", false},
      {138, "unload_macro_file", "tdp.UnloadMacroFile", false},
      {139, "get_macro_files", "tdp.GetMacroFiles", false},
      {140, "get_macros", "tdp.GetMacros", false},
      {141, "get_all_user_breakpoints", "tdp.GetAllUserBreakpoints", false},
      {142, "get_recently_hit_breaks", "tdp.GetRecentlyHitBreaks", false},
      {143, "set_breakpoint_from_descriptor", "tdp.SetBreakpointFromDescriptor", false},
      {144, "get_task_info", "tdp.GetTaskInfo", false},
      {145, "get_task_context", "tdp.GetTaskContext", false},
      {146, "set_exec_location", "tdp.SetExecLocation", false},
      {147, "get_version_info", "tdp.VersionInfo", false},
      {148, "get_zones", "tdp.Zone", true},
      {149, "get_default_zone", "tdp.GetDefaultZone", false},
      {150, "open_dialog", "tdp.OpenDialog", false},
      {151, "progress_bar", "tdp.ProgressBar", false},
      {152, "generic_dialog_service_message", "tdp.GenericDialogServiceMessage", false},
      {153, "property_tree", "tdp.PropertyTree", false},
  };
  const Descriptor* envelope = tdp::DebugCommand::descriptor();
  for (const PayloadRow& row : kPayloads) {
    SCOPED_TRACE(row.name);
    // The lookup is by number and the name is checked afterwards, so both a renumbered and a
    // renamed payload fail. `ASSERT_NE` ends the whole test at the first missing number.
    const FieldDescriptor* field = envelope->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
    // Full names include the package; two payloads carry a type not named after the field
    // (`get_locations`, `get_version_info`).
    EXPECT_EQ(field->message_type()->full_name(), row.message_type);
    // Only `get_zones` is repeated. Every other payload is a single optional message, so none is
    // required and an envelope without payloads still passes the initialisation check.
    EXPECT_EQ(field->label(),
              row.repeated ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
  }
  // Nine envelope fields plus the payloads: nothing else.
  EXPECT_EQ(envelope->field_count(), 9 + static_cast<int>(kPayloads.size()));
}

// Pins the envelope's only extension range and the single RPC extension that lives in it.
TEST(TdpSchemaStructure, EnvelopeExtensionRangeAndRpcExtension) {
  const Descriptor* envelope = tdp::DebugCommand::descriptor();
  ASSERT_EQ(envelope->extension_range_count(), 1);
  // `start` is inclusive, so numbers below 1000 belong to the envelope's own fields.
  EXPECT_EQ(envelope->extension_range(0)->start, 1000);
  // 536870911 is the largest field number protobuf allows (2^29 − 1). The range therefore runs
  // from 1000 up to and including that limit.
  EXPECT_EQ(envelope->extension_range(0)->end, 536870911 + 1);  // end is exclusive

  const FileDescriptor* rpc_file = RpcFile();
  ASSERT_EQ(rpc_file->extension_count(), 1);
  // The RPC file declares exactly one extension, asserted just above, so index 0 is it.
  const FieldDescriptor* ext = rpc_file->extension(0);
  EXPECT_EQ(ext->full_name(), "tarnRPC.rpc_invoke_ext");
  // 1003 lies inside the range checked above; the same number is looked up in the pool and
  // compared with the generated constant below.
  EXPECT_EQ(ext->number(), 1003);
  EXPECT_EQ(ext->label(), FieldDescriptor::LABEL_OPTIONAL);
  EXPECT_EQ(ext->type(), FieldDescriptor::TYPE_MESSAGE);
  // Compares descriptor pointers, so the extension must carry the generated `InvokeMethod` type
  // itself.
  EXPECT_EQ(ext->message_type(), tarnRPC::InvokeMethod::descriptor());
  EXPECT_EQ(ext->containing_type(), envelope);
  // A null scope means the extension is declared at file scope and its full name is
  // `tarnRPC.rpc_invoke_ext`, not nested under a message name.
  EXPECT_EQ(ext->extension_scope(), nullptr);  // declared at file scope
  EXPECT_EQ(DescriptorPool::generated_pool()->FindExtensionByName("tarnRPC.rpc_invoke_ext"), ext);
  // Lookup by extendee and number must return the same object as lookup by name; this is the route
  // a parser takes for an extension field on the wire.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindExtensionByNumber(envelope, 1003), ext);
  // The generated C++ constant must agree with the descriptor.
  EXPECT_EQ(tarnRPC::kRpcInvokeExtFieldNumber, 1003);

  // The envelope declares the range but no extensions of its own.
  EXPECT_EQ(TdpFile()->extension_count(), 0);
}

// One field of either schema as the protocol declares it. `type_name` is the
// full name of a message or enum type, empty for scalars; `declared_default`
// is the default written in the schema, nullptr where the field relies on
// its type's implicit default.
struct FieldRow {
  // Full message name including package, as `FindMessageTypeByName` expects.
  const char* message;
  // Field name exactly as declared, mixed case included.
  const char* field;
  int number;
  // Optional, required or repeated, compared with `FieldDescriptor::label()`.
  FieldDescriptor::Label label;
  // Wire-level declared type, so `sint32` and `int32` or `bytes` and `string` are told apart.
  FieldDescriptor::Type type;
  const char* type_name;
  const char* declared_default;
};

// Short aliases keep each row of the field table on one or two lines.
constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;

// A function-local static built on first call. Lookups are by name, so rows may be grouped by
// theme rather than declaration order.
const std::vector<FieldRow>& SelectedFields() {
  using F = FieldDescriptor;
  // Besides the envelope, this covers default values, signed and unsigned encodings, bytes versus
  // strings, enum fields, mixed-case names, nested messages and every RPC field.
  static const std::vector<FieldRow> kRows = {
      // The envelope: two declared defaults that equal the type's own.
      {"tdp.DebugCommand", "message_type", 1, kOptional, F::TYPE_ENUM,
       "tdp.DebugCommand.MessageType", nullptr},
      {"tdp.DebugCommand", "id", 2, kOptional, F::TYPE_INT64, "", nullptr},
      {"tdp.DebugCommand", "reply_to", 3, kOptional, F::TYPE_INT64, "", nullptr},
      {"tdp.DebugCommand", "failed", 5, kOptional, F::TYPE_BOOL, "", "false"},
      {"tdp.DebugCommand", "failure_reason", 6, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.DebugCommand", "kernel_result_code", 7, kOptional, F::TYPE_INT32, "", "0"},
      {"tdp.DebugCommand", "receiver_id", 8, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.DebugCommand", "sender_id", 9, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.DebugCommand", "pending_update", 10, kOptional, F::TYPE_BOOL, "", nullptr},
      {"tdp.RecordEntry", "command", 1, kOptional, F::TYPE_MESSAGE, "tdp.DebugCommand", nullptr},
      {"tdp.RecordEntry", "timestamp", 2, kOptional, F::TYPE_INT64, "", nullptr},
      {"tdp.RecordEntry", "direction", 3, kOptional, F::TYPE_ENUM, "tdp.RecordEntry.Direction",
       nullptr},
      {"tdp.LogOutput", "message", 1, kRequired, F::TYPE_STRING, "", nullptr},
      {"tdp.LogOutput", "level", 2, kRequired, F::TYPE_INT32, "", nullptr},

      // Declared defaults of the catalogue; word_size is required all the same.
      {"tdp.ReadMemory", "num_units", 4, kRequired, F::TYPE_INT32, "", nullptr},
      {"tdp.ReadMemory", "word_size", 5, kRequired, F::TYPE_INT32, "", "1"},
      {"tdp.ReadMemory", "data", 7, kRepeated, F::TYPE_INT64, "", nullptr},
      {"tdp.WriteMemory", "word_size", 5, kRequired, F::TYPE_INT32, "", "1"},
      {"tdp.WriteMemory", "data", 6, kRepeated, F::TYPE_INT64, "", nullptr},
      {"tdp.QueryNamedLocations", "only_visible", 5, kOptional, F::TYPE_BOOL, "", "true"},
      {"tdp.ProgressBar", "value", 5, kOptional, F::TYPE_INT64, "", "0"},
      {"tdp.ProgressBar", "min", 6, kOptional, F::TYPE_INT64, "", "0"},
      {"tdp.ProgressBar", "max", 7, kOptional, F::TYPE_INT64, "", "100"},
      {"tdp.ProgressBar", "cancel", 8, kOptional, F::TYPE_BOOL, "", nullptr},

      // ZigZag and unsigned integers.
      {"tdp.QueryNamedLocations", "index", 1, kOptional, F::TYPE_SINT32, "", nullptr},
      {"tdp.NamedLocationInfo", "index", 12, kOptional, F::TYPE_SINT32, "", nullptr},
      {"tdp.RegisterGrouping", "index", 1, kRequired, F::TYPE_SINT32, "", nullptr},
      {"tdp.NamedLocationInfo", "value_bit_size", 5, kOptional, F::TYPE_UINT32, "", nullptr},
      {"tdp.NamedLocationInfo", "mask", 11, kOptional, F::TYPE_UINT64, "", nullptr},
      {"tdp.BreakpointInfo", "id", 1, kOptional, F::TYPE_UINT32, "", nullptr},
      {"tdp.DeleteBreakpoint", "id", 1, kRequired, F::TYPE_INT32, "", nullptr},
      {"tdp.TaskInfo", "id", 1, kRequired, F::TYPE_UINT32, "", nullptr},
      {"tdp.GetTaskContext", "id", 1, kRequired, F::TYPE_UINT32, "", nullptr},
      {"tdp.DisassemblyText", "offset", 4, kOptional, F::TYPE_UINT64, "", nullptr},
      {"tdp.ArrayType", "num_elements", 2, kRequired, F::TYPE_INT64, "", nullptr},
      {"tdp.Location", "address", 1, kRequired, F::TYPE_INT64, "", nullptr},

      // Bytes against strings.
      {"tdp.DisassemblyText", "disasm", 2, kOptional, F::TYPE_BYTES, "", nullptr},
      {"tdp.Value", "value", 2, kOptional, F::TYPE_BYTES, "", nullptr},
      {"tdp.SelfTestMessage", "payload", 4, kOptional, F::TYPE_BYTES, "", nullptr},
      {"tdp.LoadModule", "data", 2, kOptional, F::TYPE_STRING, "", nullptr},

      // Enum fields; their implicit default is the first declared value.
      {"tdp.SelfTestMessage", "cmd", 1, kOptional, F::TYPE_ENUM, "tdp.SelfTestCommand", nullptr},
      {"tdp.OpenDialog", "type", 1, kRequired, F::TYPE_ENUM, "tdp.DialogType", nullptr},
      {"tdp.ExecuteRequest", "execute_request_type", 1, kRequired, F::TYPE_ENUM,
       "tdp.ExecuteRequestType", nullptr},
      {"tdp.SetBreakpointOnUle", "access_type", 2, kOptional, F::TYPE_ENUM, "tdp.AccessType",
       nullptr},

      // The six mixed-case names.
      {"tdp.GetContext", "contextType", 1, kRequired, F::TYPE_ENUM, "tdp.ContextType", nullptr},
      {"tdp.SetContext", "contextType", 1, kRequired, F::TYPE_ENUM, "tdp.ContextType", nullptr},
      {"tdp.BreakpointInfo", "categoryId", 3, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.BreakpointInfo", "descriptorString", 4, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.SetBreakpointOnUle", "categoryId", 4, kOptional, F::TYPE_STRING, "", nullptr},
      {"tdp.SetBreakpointFromDescriptor", "descriptorString", 1, kRequired, F::TYPE_STRING, "",
       nullptr},
      {"tdp.FlashModule", "boardFileName", 1, kRequired, F::TYPE_STRING, "", nullptr},
      {"tdp.FlashModule", "moduleName", 2, kRequired, F::TYPE_STRING, "", nullptr},
      {"tdp.MacroDescription", "paramDescription", 3, kRequired, F::TYPE_STRING, "", nullptr},

      // Nested messages, self-nesting and out-of-order declaration.
      {"tdp.PropertyTree", "children", 3, kRepeated, F::TYPE_MESSAGE, "tdp.PropertyTree", nullptr},
      {"tdp.Disassemble", "context", 3, kRequired, F::TYPE_MESSAGE, "tdp.Context", nullptr},
      {"tdp.Disassemble", "end_location", 2, kOptional, F::TYPE_MESSAGE, "tdp.Location", nullptr},
      {"tdp.SetExecLocation", "context", 2, kRequired, F::TYPE_MESSAGE, "tdp.Context", nullptr},
      {"tdp.GetSourceLocation", "source_range", 2, kOptional, F::TYPE_MESSAGE, "tdp.SourceRange",
       nullptr},
      {"tdp.Context", "source_range", 4, kRepeated, F::TYPE_MESSAGE, "tdp.SourceRange", nullptr},
      {"tdp.StructureType", "field_offsets", 2, kRepeated, F::TYPE_INT32, "", nullptr},
      {"tdp.StructureType", "tag_name", 4, kRequired, F::TYPE_STRING, "", nullptr},
      {"tdp.TargetIsRunning", "is_running", 1, kRequired, F::TYPE_BOOL, "", nullptr},
      {"tdp.NotifyEvent", "description", 3, kOptional, F::TYPE_STRING, "", nullptr},

      // The RPC schema, every field.
      {"tarnRPC.Parameter", "name", 1, kOptional, F::TYPE_STRING, "", nullptr},
      {"tarnRPC.Parameter", "doubleValue", 2, kOptional, F::TYPE_DOUBLE, "", nullptr},
      {"tarnRPC.Parameter", "floatValue", 3, kOptional, F::TYPE_FLOAT, "", nullptr},
      {"tarnRPC.Parameter", "intValue", 4, kOptional, F::TYPE_INT32, "", nullptr},
      {"tarnRPC.Parameter", "longValue", 5, kOptional, F::TYPE_INT64, "", nullptr},
      {"tarnRPC.Parameter", "booleanValue", 6, kOptional, F::TYPE_BOOL, "", nullptr},
      {"tarnRPC.Parameter", "stringValue", 7, kOptional, F::TYPE_STRING, "", nullptr},
      {"tarnRPC.Parameter", "bytesValue", 8, kOptional, F::TYPE_BYTES, "", nullptr},
      {"tarnRPC.InvokeMethod", "methodName", 1, kRequired, F::TYPE_STRING, "", nullptr},
      {"tarnRPC.InvokeMethod", "parameter", 2, kRepeated, F::TYPE_MESSAGE, "tarnRPC.Parameter",
       nullptr},
      {"tarnRPC.InvokeMethod", "doubleResult", 3, kOptional, F::TYPE_DOUBLE, "", nullptr},
      {"tarnRPC.InvokeMethod", "floatResult", 4, kOptional, F::TYPE_FLOAT, "", nullptr},
      {"tarnRPC.InvokeMethod", "intResult", 5, kOptional, F::TYPE_INT32, "", nullptr},
      {"tarnRPC.InvokeMethod", "longResult", 6, kOptional, F::TYPE_INT64, "", nullptr},
      {"tarnRPC.InvokeMethod", "booleanResult", 7, kOptional, F::TYPE_BOOL, "", nullptr},
      {"tarnRPC.InvokeMethod", "stringResult", 8, kOptional, F::TYPE_STRING, "", nullptr},
      {"tarnRPC.InvokeMethod", "bytesResult", 9, kOptional, F::TYPE_BYTES, "", nullptr},
  };
  // Returns a reference to the static table, valid for the rest of the process.
  return kRows;
}

// Each row is resolved through the generated pool by name and checked for number, label, type,
// referenced type and declared default.
TEST(TdpSchemaStructure, SelectedFieldsMatchTheProtocolTables) {
  // Full names, package included, are required here, for example `tarnRPC.InvokeMethod`.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const FieldRow& row : SelectedFields()) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* message = pool->FindMessageTypeByName(row.message);
    // Inside the test body a failed `ASSERT` ends the whole test, so rows after an unknown message
    // or field go unchecked.
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(field->label(), row.label);
    EXPECT_EQ(field->type(), row.type);
    // Stays empty for scalars, since both `message_type()` and `enum_type()` are then null,
    // matching the `""` in scalar rows.
    std::string type_name;
    if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
    if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
    EXPECT_EQ(type_name, row.type_name);

    // The declared default as written in the schema, not as the type would
    // give it: "failed" declares false, "pending_update" declares nothing.
    FieldDescriptorProto as_declared;
    // The `FieldDescriptorProto` copy has a default value set only where the schema writes one.
    // `default_value()` holds it as schema text, for example "1" for `word_size` or "100" for
    // `ProgressBar.max`.
    field->CopyTo(&as_declared);
    if (row.declared_default == nullptr) {
      // On failure this prints the unexpected default text.
      EXPECT_FALSE(as_declared.has_default_value()) << as_declared.default_value();
    } else {
      EXPECT_TRUE(as_declared.has_default_value());
      EXPECT_EQ(as_declared.default_value(), row.declared_default);
    }
  }
}

// Each message and each field of both files carries no options at all: no
// packed repeated field, no deprecation, no lazy parsing.
TEST(TdpSchemaStructure, NoMessageOrFieldCarriesOptions) {
  // Both files are walked the same way; only top-level messages are visited, not message types
  // nested inside them.
  for (const FileDescriptor* file : {TdpFile(), RpcFile()}) {
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i));
    for (const Descriptor* message : messages) {
      SCOPED_TRACE(message->full_name());
      // An options message with a byte size of zero has no field set, unknown or custom options
      // included.
      EXPECT_EQ(message->options().ByteSizeLong(), 0u);
      for (int i = 0; i < message->field_count(); ++i) {
        const FieldDescriptor* field = message->field(i);
        EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->name();
        // Proto2 repeated scalars are unpacked unless declared otherwise, so each element of, say,
        // `ReadMemory.data` carries its own tag on the wire.
        EXPECT_FALSE(field->is_packed()) << field->name();
      }
      for (int i = 0; i < message->enum_type_count(); ++i) {
        // Enums nested in messages, such as the envelope's `MessageType`, are checked here.
        EXPECT_EQ(message->enum_type(i)->options().ByteSizeLong(), 0u);
      }
    }
    // Top-level enums of each file.
    for (int i = 0; i < file->enum_type_count(); ++i) {
      EXPECT_EQ(file->enum_type(i)->options().ByteSizeLong(), 0u);
    }
    // The RPC extension must carry no options either.
    for (int i = 0; i < file->extension_count(); ++i) {
      EXPECT_EQ(file->extension(i)->options().ByteSizeLong(), 0u);
    }
  }
}

// Pins the RPC file's two messages, their order, their field numbers and the absence of top-level
// enums.
TEST(TdpSchemaStructure, RpcMessagesInDeclarationOrder) {
  const FileDescriptor* file = RpcFile();
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "Parameter");
  EXPECT_EQ(file->message_type(1)->name(), "InvokeMethod");
  // `Parameter` numbers its eight fields contiguously in declaration order.
  EXPECT_EQ(FieldNumbers(file->message_type(0)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // `InvokeMethod` numbers 1 to 9 contiguously, field 1 being the required `methodName`.
  EXPECT_EQ(FieldNumbers(file->message_type(1)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // No enums, so every field of the RPC schema is a scalar, a string or bytes, or the nested
  // `Parameter`.
  EXPECT_EQ(file->enum_type_count(), 0);
}

}  // namespace
