// Helpers for the debug protocol tests: literal wire bytes in, readable hex
// out (so a failing comparison shows where two encodings part), and a
// two-way check of a message against its exact encoding.

#ifndef SCCP_TESTS_TDP_WIRE_BYTES_H_
#define SCCP_TESTS_TDP_WIRE_BYTES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace tdp_test {

// The bytes as a std::string, the form protobuf serialises to and parses from.
inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// "08 01 DA 3E": upper-case hex pairs separated by single spaces.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// A message built by `fill` on a fresh M, held as its base class so that one
// table can mix message types.
template <typename M, typename Fill>
std::shared_ptr<const google::protobuf::Message> Make(Fill fill) {
  auto message = std::make_shared<M>();
  fill(*message);
  return message;
}

// Both directions of one encoding: `message` serialises to exactly `bytes`
// (partially, so a case may leave required fields out), and `bytes` parse
// back into an equal message with nothing left over as unknown fields.
inline void ExpectEncodesAs(const google::protobuf::Message& message, const std::string& bytes) {
  EXPECT_EQ(Hex(message.SerializePartialAsString()), Hex(bytes));
  std::unique_ptr<google::protobuf::Message> parsed(message.New());
  ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
  EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*parsed, message))
      << "parsed: " << parsed->ShortDebugString();
}

}  // namespace tdp_test

#endif  // SCCP_TESTS_TDP_WIRE_BYTES_H_
