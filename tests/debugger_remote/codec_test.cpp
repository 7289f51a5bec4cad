// Framing, escapes, run-length expansion, hex and stop replies.
#include "debugger/target/remote/rsp_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbg {
namespace rsp {
namespace {

TEST(RspCodec, FramesWithTheModulo256Sum) {
  // Sums written out by hand from the byte values.
  EXPECT_EQ(FramePacket(""), "$#00");
  EXPECT_EQ(FramePacket("OK"), "$OK#9a");                  // 0x4f + 0x4b
  EXPECT_EQ(FramePacket("qSupported"), "$qSupported#37");  // 1079 & 0xff
  // Three 0xff bytes add up to 765 (0x2fd), and only the low byte 0xfd is kept.
  EXPECT_EQ(Checksum(std::string(3, '\xff')), 0xfd);      // wraps
}

TEST(RspCodec, BinaryEscapesRoundTripEveryByte) {
  std::string all;
  // Every byte value from 0 to 255 appears exactly once, so each one is escaped and then
  // unescaped.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string escaped = EscapeBinary(all);
  EXPECT_EQ(escaped.size(), all.size() + 4);  // '#', '$', '*', '}'
  EXPECT_EQ(escaped.find_first_of("#$*"), std::string::npos);
  // The escaped byte is '}' followed by the original XOR 0x20, so '}' (0x7d) becomes "}]" (0x5d).
  EXPECT_EQ(EscapeBinary("a}b"), "a}]b");
  std::string back;
  ASSERT_TRUE(UnescapeBinary(escaped, back));
  EXPECT_EQ(back, all);
  // A trailing '}' with no byte after it cannot be undone and is rejected.
  EXPECT_FALSE(UnescapeBinary("ab}", back));
}

TEST(RspCodec, RunLengthExpansion) {
  struct Case {
    std::string body;
    std::size_t max_size;
    bool ok;
    std::string expanded;
  };
  // A count character adds its code minus 29 more copies of the character before '*', so ' ' (32)
  // adds 3 and '~' (126) adds 97. max_size caps the expanded length, whether or not a run is used.
  const Case cases[] = {
      {"0* ", 100, true, "0000"},                   // ' ': 3 more
      {"a*!b", 100, true, "aaaaab"},                // '!': 4 more
      {"x*~", 100, true, std::string(98, 'x')},     // '~': 97 more, the most
      {"ab*\"c", 100, true, "abbbbbbc"},            // only the last character repeats
      {"", 10, true, ""},
      {"*a", 100, false, ""},                       // nothing to repeat
      {"a*", 100, false, ""},                       // count missing
      {"a*\x1f", 100, false, ""},                   // count below the range
      {"0*~", 10, false, ""},                       // beyond the limit by a run
      {"abcdefghijk", 10, false, ""},               // beyond the limit without one
  };
  for (const Case& c : cases) {
    // Printable keeps bodies with control bytes such as 0x1f readable in the failure trace.
    SCOPED_TRACE(Printable(c.body));
    std::string out;
    std::string error;
    bool ok = ExpandRunLength(c.body, c.max_size, out, error);
    ASSERT_EQ(ok, c.ok) << error;
    if (ok) {
      EXPECT_EQ(out, c.expanded);
    } else {
      // Every rejection must leave a message behind.
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(RspCodec, HexNumbersAndBytes) {
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(HexDecode("00fFa5", bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
  EXPECT_EQ(HexEncode(bytes.data(), bytes.size()), "00ffa5");
  // An odd count of digits leaves half a byte and fails.
  EXPECT_FALSE(HexDecode("abc", bytes));
  EXPECT_FALSE(HexDecode("zz", bytes));
  EXPECT_FALSE(HexDecode("xx", bytes));
  // With the third argument true, each "xx" pair decodes to 0 instead of failing.
  ASSERT_TRUE(HexDecode("xx01", bytes, true));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1}));
  std::uint64_t value = 0;
  ASSERT_TRUE(ParseHex("7fffffffe0A8", value));
  EXPECT_EQ(value, 0x7fffffffe0a8u);
  EXPECT_FALSE(ParseHex("", value));
  // Sixteen hex digits fill 64 bits, so a seventeenth cannot fit.
  EXPECT_FALSE(ParseHex("12345678123456789", value));  // 17 digits overflow
  EXPECT_TRUE(IsErrorReply("E01"));
  EXPECT_TRUE(IsErrorReply("E.no such memory"));
  // Only an uppercase 'E' marks an error; "eb0c" stays plain hex data.
  EXPECT_FALSE(IsErrorReply("eb0c"));  // two bytes of memory
  EXPECT_FALSE(IsErrorReply("OK"));
}

TEST(RspCodec, ParsesStopReplies) {
  StopReply stop;
  std::string error;
  ASSERT_TRUE(ParseStopReply("T05thread:p1a2b.1a2c;core:3;06:0000000000000000;10:d0e1ffffff7f0000;swbreak:;",
                             stop, error))
      << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kSignal);
  EXPECT_EQ(stop.signal, 5);
  EXPECT_EQ(stop.thread, "p1a2b.1a2c");
  EXPECT_EQ(stop.core, 3);
  EXPECT_TRUE(stop.software_breakpoint);
  EXPECT_FALSE(stop.hardware_breakpoint);
  ASSERT_EQ(stop.registers.size(), 2u);
  // Register pairs keep their order in the reply, so 0x10 comes second after 06.
  EXPECT_EQ(stop.registers[1].number, 0x10u);
  // Bytes come out in the order of the hex digits, not as a number.
  EXPECT_EQ(stop.registers[1].bytes, (std::vector<std::uint8_t>{0xd0, 0xe1, 0xff, 0xff, 0xff, 0x7f, 0, 0}));
  // Keys the parser knows (thread, core, registers, swbreak) never land in other.
  EXPECT_TRUE(stop.other.empty());

  ASSERT_TRUE(ParseStopReply("T0bhwbreak:;watch:7ffe0010;thread:2;", stop, error)) << error;
  EXPECT_EQ(stop.signal, 11);
  EXPECT_TRUE(stop.hardware_breakpoint);
  // The same StopReply is reused, so a reply without core must reset it to -1.
  EXPECT_EQ(stop.core, -1);
  // An unknown key is kept as a name and value pair.
  ASSERT_EQ(stop.other.size(), 1u);
  EXPECT_EQ(stop.other[0].first, "watch");
  EXPECT_EQ(stop.other[0].second, "7ffe0010");

  struct Case {
    const char* reply;
    StopReply::Kind kind;
    int signal;
    int exit_code;
    std::uint64_t process;
  };
  // Values are hex: "ff" is exit code 255, "4d2" is process 1234 and "0b" is signal 11.
  const Case ends[] = {
      {"S02", StopReply::Kind::kSignal, 2, 0, 0},
      {"W03", StopReply::Kind::kExited, 0, 3, 0},
      {"Wff;process:4d2", StopReply::Kind::kExited, 0, 255, 0x4d2},
      {"X09", StopReply::Kind::kTerminated, 9, 0, 0},
      {"X0b;process:10", StopReply::Kind::kTerminated, 11, 0, 0x10},
      {"N", StopReply::Kind::kNoResumed, 0, 0, 0},
  };
  for (const Case& c : ends) {
    SCOPED_TRACE(c.reply);
    ASSERT_TRUE(ParseStopReply(c.reply, stop, error)) << error;
    EXPECT_EQ(stop.kind, c.kind);
    EXPECT_EQ(stop.signal, c.signal);
    EXPECT_EQ(stop.exit_code, c.exit_code);
    EXPECT_EQ(stop.process, c.process);
  }

  // These include a one-digit signal, a three-digit exit code, an unknown key after W, a non-hex
  // core, an empty thread and bad register hex, besides replies that are not stop replies at all.
  for (const char* bad : {"", "OK", "E01", "S5", "T", "Tzz", "W", "W100", "Wzz", "W03;pid:1", "T05core:x;",
                          "T05thread:;", "T0506:12z4;"}) {
    SCOPED_TRACE(bad);
    // The message is cleared so that each bad reply has to set a message of its own.
    error.clear();
    EXPECT_FALSE(ParseStopReply(bad, stop, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(RspCodec, PrintableShowsControlBytesAndCuts) {
  // Bytes outside the printable range show as lowercase \xNN.
  EXPECT_EQ(Printable(std::string("a\x01\xff", 3)), "a\\x01\\xff");
  // The second argument keeps that many characters and then marks the cut with "...".
  EXPECT_EQ(Printable(std::string(100, 'z'), 8), "zzzzzzzz...");
}

}  // namespace
}  // namespace rsp
}  // namespace dbg
