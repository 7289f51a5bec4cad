// The client against a scripted fake server: framing faults, acknowledgement
// and no-ack mode, pipelining, packet sizes, breakpoints and stop replies.
#include "debugger/target/remote/rsp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "debugger/target/remote/rsp_codec.h"
#include "tests/debugger_remote/fake_server.h"
#include "tests/support/loopback_port.h"

namespace dbg {
namespace rsp {
namespace {

using testing::FakeEnd;
using testing::FakeServer;
using std::chrono::milliseconds;

// Answers the client's handshake: qSupported with features, then no-ack
// mode when no_ack.
void ServeHandshake(FakeEnd& end, const std::string& features, bool no_ack) {
  EXPECT_EQ(end.Read(), "qSupported:swbreak+;hwbreak+;vContSupported+");
  end.Reply(features);
  if (no_ack) {
    end.Answer("QStartNoAckMode", "OK");
    end.acks = false;
  }
}

const char kNoAckFeatures[] = "PacketSize=4000;QStartNoAckMode+;qXfer:auxv:read+;multiprocess-;vContSupported+";

// Memory of a fake server: serves m, M and X requests (X only when
// binary), records every request. A read that starts inside and ends
// outside gets the bytes up to the end, as servers answer at a page end.
struct FakeMemory {
  std::uint64_t base = 0x1000;
  std::string bytes;
  bool binary = true;
  std::size_t max_packet = 0x20;  // requests and replies, framed
  std::vector<std::string> requests;

  // Serves count requests.
  void Serve(FakeEnd& end, int count) {
    for (int i = 0; i < count; ++i) {
      std::string request = end.Read();
      requests.push_back(request);
      std::uint64_t address = 0;
      std::uint64_t length = 0;
      std::size_t comma = request.find(',');
      std::size_t colon = request.find(':');
      if (comma == std::string::npos || !ParseHex(request.substr(1, comma - 1), address) ||
          !ParseHex(request.substr(comma + 1, colon == std::string::npos ? colon : colon - comma - 1), length) ||
          address < base || address >= base + bytes.size() ||
          (request[0] != 'm' && address + length > base + bytes.size())) {
        end.Reply("E14");
        continue;
      }
      std::size_t at = address - base;
      if (request[0] == 'm') {
        std::string reply = HexEncode(bytes.data() + at, std::min<std::size_t>(length, bytes.size() - at));
        EXPECT_LE(reply.size() + 4, max_packet) << request;
        end.Reply(reply);
      } else if (request[0] == 'M') {
        std::vector<std::uint8_t> data;
        ASSERT_TRUE(HexDecode(request.substr(colon + 1), data));
        ASSERT_EQ(data.size(), length);
        bytes.replace(at, length, reinterpret_cast<const char*>(data.data()), data.size());
        end.Reply("OK");
      } else if (request[0] == 'X' && binary) {
        std::string data;
        ASSERT_TRUE(UnescapeBinary(request.substr(colon + 1), data));
        ASSERT_EQ(data.size(), length);
        bytes.replace(at, length, data);
        end.Reply("OK");
      } else {
        end.Reply("");
      }
    }
  }
};

TEST(RspClient, HandshakeKeepsFeaturesAndTurnsAcknowledgementsOff) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, "PacketSize=1f4;QStartNoAckMode+;qXfer:auxv:read+;multiprocess-;hwbreak?", true);
    end.Answer("?", "S05");
    end.Answer("?", "S05");
    EXPECT_EQ(end.Read(100), "<none>");
    // The client acknowledged the qSupported reply and the OK to
    // QStartNoAckMode, nothing after.
    EXPECT_EQ(end.plus, 2);
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  EXPECT_EQ(client.packet_size(), 500u);
  EXPECT_EQ(client.Feature("QStartNoAckMode"), "+");
  EXPECT_EQ(client.Feature("multiprocess"), "-");
  EXPECT_EQ(client.Feature("hwbreak"), "?");
  EXPECT_EQ(client.Feature("qXfer:auxv:read"), "+");
  EXPECT_EQ(client.Feature("vCont"), "");
  EXPECT_TRUE(client.no_ack());
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
  EXPECT_EQ(stop.signal, 5);
}

TEST(RspClient, StaysInAckModeWhenNotOffered) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, "PacketSize=100", false);
    end.Answer("?", "S05");
    // No pipelining with acknowledgements: each request waits for its answer.
    EXPECT_EQ(end.Read(), "Z0,1000,1");
    EXPECT_EQ(end.Read(100), "<none>");
    end.Reply("OK");
    end.Answer("Z0,1001,1", "OK");
    EXPECT_EQ(end.Read(), "<none>");
    EXPECT_EQ(end.plus, 4);  // the replies acknowledged
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  EXPECT_FALSE(client.no_ack());
  EXPECT_EQ(client.packet_size(), 256u);
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
  std::vector<BreakpointResult> results;
  ASSERT_TRUE(client.InsertBreakpoints(0, {0x1000, 0x1001}, 1, results, error)) << error;
}

std::string Notification(const std::string& body) { return "%" + FramePacket(body).substr(1); }

// Replies cut into pieces, several in one write, with notifications and
// stray acknowledgements around them, arrive whole and in order.
TEST(RspClient, ReassemblesSplitAndMergedReplies) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, "PacketSize=8;QStartNoAckMode+", true);
    // One reply a byte at a time.
    EXPECT_EQ(end.Read(), "?");
    for (char c : FramePacket("T05thread:1;")) {
      end.Write(std::string(1, c));
      std::this_thread::sleep_for(milliseconds(2));
    }
    // A read cut into two requests, both in flight before any answer; both
    // answers in one write, the second after a notification and a stray '+'.
    EXPECT_EQ(end.Read(), "m1000,2");
    EXPECT_EQ(end.Read(), "m1002,2");
    end.Write(FramePacket("0102") + Notification("Stop:T05thread:2;") + "+" + FramePacket("0304"));
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
  EXPECT_EQ(stop.thread, "1");
  std::uint8_t bytes[4] = {};
  ASSERT_TRUE(client.ReadMemory(0x1000, bytes, sizeof bytes, error)) << error;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// With acknowledgements on, a reply with a bad checksum is asked for again
// ('-') and a request the server answers '-' is sent again, a few times.
TEST(RspClient, ResendsOnChecksumErrors) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, "PacketSize=100", false);
    EXPECT_EQ(end.Read(), "?");
    end.Write("$S05#00");  // wrong checksum
    EXPECT_EQ(end.ReadByte(), '-');
    end.Reply("S05");
    // The request refused twice, then taken.
    end.acks = false;
    EXPECT_EQ(end.Read(), "g");
    end.Write("-");
    EXPECT_EQ(end.Read(), "g");
    end.Write("-");
    end.acks = true;
    EXPECT_EQ(end.Read(), "g");
    end.Reply("0011");
    // Bad checksums without end.
    EXPECT_EQ(end.Read(), "?");
    end.Write("$S05#00");
    while (end.ReadByte(300) == '-') end.Write("$S05#00");
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
  EXPECT_EQ(stop.signal, 5);
  std::vector<std::uint8_t> registers;
  ASSERT_TRUE(client.ReadRegisters(registers, error)) << error;
  EXPECT_EQ(registers, (std::vector<std::uint8_t>{0x00, 0x11}));
  EXPECT_FALSE(client.QueryStopReason(stop, error));
  EXPECT_NE(error.find("bad checksums"), std::string::npos) << error;
}

// Faults that leave the stream unusable end the request with a clear text
// in bounded time, and every later request fails with the same text.
TEST(RspClient, BrokenStreamsFailClearly) {
  struct Case {
    const char* name;
    std::function<void(FakeEnd&)> fault;  // after reading the request "?"
    const char* text;                     // in the error
  };
  const Case cases[] = {
      {"disconnect mid-reply", [](FakeEnd& end) { end.Write("$T05thr"); end.Close(); },
       "closed the connection"},
      {"garbage outside a packet", [](FakeEnd& end) { end.Write("hello$S05#b8"); }, "garbage"},
      {"a packet cut by another", [](FakeEnd& end) { end.Write("$S0$S05#b8"); }, "garbage"},
      {"checksum digits that are not hex", [](FakeEnd& end) { end.Write("$S05#zz"); }, "garbage"},
      {"checksum error without acknowledgements", [](FakeEnd& end) { end.Write("$S05#00"); }, "checksum"},
      {"oversized packet", [](FakeEnd& end) { end.Write("$" + std::string(5000, '0')); }, "longer than 4096"},
      {"run-length beyond the limit", [](FakeEnd& end) {
         std::string body;
         for (int i = 0; i < 60; ++i) body += "0*~";
         end.Reply(body);
       }, "longer than 4096"},
      {"silence", [](FakeEnd& end) { std::this_thread::sleep_for(milliseconds(1300)); }, "no reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](FakeEnd& end) {
      ServeHandshake(end, kNoAckFeatures, true);
      EXPECT_EQ(end.Read(), "?");
      c.fault(end);
    });
    Client client(server.TakeConnection());
    std::string error;
    ASSERT_TRUE(client.Handshake(error)) << error;
    StopReply stop;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.QueryStopReason(stop, error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1800));
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    std::string later;
    EXPECT_FALSE(client.QueryStopReason(stop, later));
    EXPECT_EQ(later, error);
  }
}

// Z0 results told apart, and many requests in flight up to the window.
TEST(RspClient, PipelinesBreakpointsWithinTheWindow) {
  static constexpr int kWindow = 4;
  static constexpr int kCount = 10;
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    std::vector<std::string> requests;
    for (int answered = 0; answered < kCount; ++answered) {
      // The window fills before any answer: the client does not wait...
      while (requests.size() < static_cast<std::size_t>(std::min(kCount, answered + kWindow))) {
        requests.push_back(end.Read());
      }
      // ...and goes no further.
      if (requests.size() < static_cast<std::size_t>(kCount)) {
        EXPECT_EQ(end.Read(30), "<none>");
      }
      const std::string& request = requests[answered];
      // Addresses ending in 1 are refused, in 2 fail, the rest are set.
      char last = request[request.size() - 3];
      end.Reply(last == '1' ? "" : last == '2' ? "E22" : "OK");
    }
  });
  Client client(server.TakeConnection());
  client.set_pipeline_window(kWindow);
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  std::vector<std::uint64_t> addresses;
  for (int i = 0; i < kCount; ++i) addresses.push_back(0x401000 + static_cast<std::uint64_t>(i % 3));
  std::vector<BreakpointResult> results;
  ASSERT_TRUE(client.InsertBreakpoints(0, addresses, 1, results, error)) << error;
  ASSERT_EQ(results.size(), addresses.size());
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    BreakpointResult expected = i % 3 == 1   ? BreakpointResult::kUnsupported
                                : i % 3 == 2 ? BreakpointResult::kError
                                             : BreakpointResult::kOk;
    EXPECT_EQ(results[i], expected);
  }
}

// Registers as raw bytes: unavailable ones read as 0, single-register
// packets told apart from "not supported" and from an error.
TEST(RspClient, RegisterRequests) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Answer("g", "0011xx22");
    end.Answer("p10", "efbe");
    end.Answer("p11", "");
    end.Answer("G00112233", "OK");
    end.Answer("P10=efbe", "OK");
    end.Answer("P11=00", "");
    end.Answer("P12=00", "E01");
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(client.ReadRegisters(bytes, error)) << error;
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x11, 0x00, 0x22}));
  ASSERT_TRUE(client.ReadRegister(16, bytes, error)) << error;
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xef, 0xbe}));
  EXPECT_FALSE(client.ReadRegister(17, bytes, error));
  EXPECT_NE(error.find("does not read single registers"), std::string::npos) << error;
  ASSERT_TRUE(client.WriteRegisters({0x00, 0x11, 0x22, 0x33}, error)) << error;
  ASSERT_TRUE(client.WriteRegister(16, {0xef, 0xbe}, error)) << error;
  EXPECT_FALSE(client.WriteRegister(17, {0}, error));
  EXPECT_NE(error.find("does not write single registers"), std::string::npos) << error;
  EXPECT_FALSE(client.WriteRegister(18, {0}, error));
  EXPECT_NE(error.find("register 18: E01"), std::string::npos) << error;
}

// Z0 and z0 requests as sent; an answer that is none of OK, empty or an
// error fails the call but every answer is still read.
TEST(RspClient, BreakpointRequestsAndOddAnswers) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Expect("Z0,555555555149,1");
    end.Expect("Z0,55555555514a,1");
    end.Reply("OK");
    end.Reply("T05");
    end.Answer("z0,555555555149,1", "OK");
    end.Answer("?", "S05");
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  std::vector<BreakpointResult> results;
  EXPECT_FALSE(client.InsertBreakpoints(0, {0x555555555149, 0x55555555514a}, 1, results, error));
  EXPECT_NE(error.find("unexpected answer to Z0"), std::string::npos) << error;
  ASSERT_TRUE(client.RemoveBreakpoints(0, {0x555555555149}, 1, results, error)) << error;
  EXPECT_EQ(results, std::vector<BreakpointResult>{BreakpointResult::kOk});
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;  // still in step
}

// A tiny packet size splits reads and writes so that every packet fits;
// a server without X gets M.
TEST(RspClient, SplitsMemoryByPacketSize) {
  struct Case {
    const char* name;
    bool binary;
    bool ack;
  };
  for (const Case& c : {Case{"X, no-ack", true, false}, Case{"M fallback, no-ack", false, false},
                        Case{"X, ack mode", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeMemory memory;
    for (int i = 0; i < 40; ++i) memory.bytes += static_cast<char>(i * 7);
    std::string original = memory.bytes;
    // Written bytes include every character X must escape.
    const std::string written = std::string("#$}*ab") + '\0' + "\xff" + "0123456789";
    memory.binary = c.binary;
    FakeServer server([&](FakeEnd& end) {
      // 0x20 bytes: a read reply of at most 28 characters (14 bytes).
      ServeHandshake(end, c.ack ? "PacketSize=20" : "PacketSize=20;QStartNoAckMode+", !c.ack);
      memory.Serve(end, 3);  // 40 bytes at 14 a reply
      memory.Serve(end, c.binary ? 2 : 3);  // X: 15 + 3 bytes; M: a refused X, 9 + 9
      memory.Serve(end, 2);
    });
    Client client(server.TakeConnection());
    std::string error;
    ASSERT_TRUE(client.Handshake(error)) << error;
    std::string read(40, '\0');
    ASSERT_TRUE(client.ReadMemory(0x1000, read.data(), read.size(), error)) << error;
    EXPECT_EQ(read, original);
    ASSERT_TRUE(client.WriteMemory(0x1004, written.data(), written.size(), error)) << error;
    // Past the end: the error names the address.
    // Past the end, and nowhere: the errors name the addresses.
    EXPECT_FALSE(client.ReadMemory(0x1024, read.data(), 8, error));
    EXPECT_NE(error.find("readable only up to 0x1028"), std::string::npos) << error;
    EXPECT_FALSE(client.ReadMemory(0x2000, read.data(), 8, error));
    EXPECT_NE(error.find("0x2000: E14"), std::string::npos) << error;
    server.Join();
    EXPECT_EQ(memory.bytes.substr(4, written.size()), written);
    EXPECT_EQ(memory.bytes.substr(0, 4), original.substr(0, 4));
    EXPECT_EQ(memory.bytes.substr(4 + written.size()), original.substr(4 + written.size()));
    for (const std::string& request : memory.requests) EXPECT_LE(request.size() + 4, memory.max_packet) << request;
  }
}

// Many ranges written in one call go out together; a refused one ends the
// call with its address and the stream stays in step.
TEST(RspClient, WritesManyRangesPipelined) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Answer("X1000,1:\xcc", "OK");  // tells that X is taken
    end.Expect("X2000,2:\xcc}\n");      // '*' escaped
    end.Expect("X3000,1:\xcc");
    end.Reply("OK");
    end.Reply("OK");
    end.Expect("X1000,1:a");
    end.Expect("X2000,1:b");
    end.Expect("X3000,1:c");
    end.Reply("OK");
    end.Reply("E0e");
    end.Reply("OK");
    // Two in flight: nothing is sent after the refusal, what was in flight
    // is answered.
    end.Expect("X1000,1:a");
    end.Expect("X2000,1:b");
    end.Reply("OK");
    end.Expect("X3000,1:c");
    end.Reply("E0e");
    end.Reply("OK");
    end.Answer("?", "S05");
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  ASSERT_TRUE(client.WriteMemory({{0x1000, "\xcc"}, {0x2000, "\xcc*"}, {0x3000, "\xcc"}}, error)) << error;
  EXPECT_FALSE(client.WriteMemory({{0x1000, "a"}, {0x2000, "b"}, {0x3000, "c"}}, error));
  EXPECT_NE(error.find("0x2000: E0e"), std::string::npos) << error;
  client.set_pipeline_window(2);
  EXPECT_FALSE(client.WriteMemory({{0x1000, "a"}, {0x2000, "b"}, {0x3000, "c"}, {0x4000, "d"}}, error));
  EXPECT_NE(error.find("0x2000: E0e"), std::string::npos) << error;
  StopReply stop;
  ASSERT_TRUE(client.QueryStopReason(stop, error)) << error;
}

// A run-length encoded memory reply and a binary qXfer object with escapes.
TEST(RspClient, DecodesRunLengthAndEscapedReplies) {
  const std::string auxv("\x21\x00\x00\x00}*#$", 8);
  FakeServer server([&auxv](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Answer("m2000,8", "0*(abcd");  // '(' = 11 more zeros
    end.Answer("qXfer:auxv:read::0,7ff", "m" + EscapeBinary(auxv));
    end.Answer("qXfer:auxv:read::8,7ff", "l" + EscapeBinary("end"));
    end.Answer("qXfer:auxv:read::0,7ff", "");
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  std::uint8_t bytes[8];
  ASSERT_TRUE(client.ReadMemory(0x2000, bytes, 8, error)) << error;
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0xab, 0xcd}));
  std::string data;
  ASSERT_TRUE(client.ReadXfer("auxv", "", data, error)) << error;
  EXPECT_EQ(data, auxv + "end");
  EXPECT_FALSE(client.ReadXfer("auxv", "", data, error));
  EXPECT_NE(error.find("does not offer"), std::string::npos) << error;
}

// Resuming, console output while running, the stop reply, an interrupt,
// and the ends of a run.
TEST(RspClient, ResumesAndTakesStopReplies) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Answer("vCont?", "vCont;c;C;s;S;t");
    EXPECT_EQ(end.Read(), "vCont;c");
    end.Reply("O" + HexEncode(std::string("hello ")));
    end.Reply("O" + HexEncode(std::string("world\n")));
    end.Reply("T05thread:p10.10;core:1;swbreak:;");
    EXPECT_EQ(end.Read(), "vCont;c");  // vCont? asked only once
    EXPECT_EQ(end.ReadByte(), 3);      // the interrupt
    end.Reply("T02thread:p10.10;");
    EXPECT_EQ(end.Read(), "vCont;c");
    end.Reply("W07;process:10");
    end.Answer("D", "OK");
    EXPECT_EQ(end.Read(), "k");
    end.Close();  // servers often just end
  });
  Client client(server.TakeConnection());
  std::string output;
  client.set_output_sink([&output](std::string_view text) { output += text; });
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  StopReply stop;
  ASSERT_TRUE(client.Resume(error)) << error;
  std::string busy;
  EXPECT_FALSE(client.QueryStopReason(stop, busy));  // no requests while running
  EXPECT_NE(busy.find("running"), std::string::npos) << busy;
  ASSERT_EQ(client.WaitStop(stop, milliseconds(1000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(output, "hello world\n");
  EXPECT_TRUE(stop.software_breakpoint);
  EXPECT_EQ(stop.thread, "p10.10");

  ASSERT_TRUE(client.Resume(error)) << error;
  EXPECT_EQ(client.WaitStop(stop, milliseconds(50), error), Client::WaitResult::kTimeout);
  // The interrupt comes from another thread while this one waits.
  std::thread interrupter([&client] {
    std::this_thread::sleep_for(milliseconds(50));
    std::string interrupt_error;
    EXPECT_TRUE(client.Interrupt(interrupt_error)) << interrupt_error;
  });
  EXPECT_EQ(client.WaitStop(stop, milliseconds(2000), error), Client::WaitResult::kStopped) << error;
  interrupter.join();
  EXPECT_EQ(stop.signal, 2);

  ASSERT_TRUE(client.Resume(error)) << error;
  ASSERT_EQ(client.WaitStop(stop, milliseconds(1000), error), Client::WaitResult::kStopped) << error;
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
  EXPECT_EQ(stop.exit_code, 7);
  ASSERT_TRUE(client.Detach(error)) << error;
  EXPECT_TRUE(client.Kill(error)) << error;
}

// A server without vCont gets 'c'; endless console output does not stretch
// a wait; a connection lost while the program runs ends the wait with the
// reason.
TEST(RspClient, PlainContinueAndLossWhileRunning) {
  FakeServer server([](FakeEnd& end) {
    ServeHandshake(end, kNoAckFeatures, true);
    end.Answer("vCont?", "");
    EXPECT_EQ(end.Read(), "c");
    // Console output without end, then the end of the connection.
    auto until = std::chrono::steady_clock::now() + milliseconds(600);
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += FramePacket("O" + HexEncode(std::string("x")));
    while (std::chrono::steady_clock::now() < until) end.Write(burst);
    end.Write("$O68");
    end.Close();
  });
  Client client(server.TakeConnection());
  std::string output;
  client.set_output_sink([&output](std::string_view text) { output += text; });
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  ASSERT_TRUE(client.Resume(error)) << error;
  StopReply stop;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.WaitStop(stop, milliseconds(100), error), Client::WaitResult::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_FALSE(output.empty());
  EXPECT_EQ(client.WaitStop(stop, milliseconds(1000), error), Client::WaitResult::kFailed);
  EXPECT_NE(error.find("closed the connection"), std::string::npos) << error;
}

// Connecting over TCP to a port nobody listens on fails at once with a text
// saying so.
TEST(RspConnection, ConnectFailuresAreTold) {
  const std::uint16_t port = testing_net::UnusedLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  std::string error;
  EXPECT_EQ(Connection::ConnectTcp("127.0.0.1", port, FakeServer::Options(), error), nullptr);
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:"), std::string::npos) << error;
}

// A signal goes with the resume to the thread that stopped with it:
// "vCont;C<sig>:<thread>;c" where the server lists vCont;C, else "C<sig>"
// (also when no thread is named); features the caller adds reach
// qSupported.
TEST(RspClient, ResumesWithASignalForOneThread) {
  struct Case {
    const char* vcont;
    const char* thread;
    const char* packet;
  };
  const Case cases[] = {
      {"vCont;c;C;s;S", "p2a.2b", "vCont;C0b:p2a.2b;c"},
      {"vCont;c;s", "p2a.2b", "C0b"},
      {"", "p2a.2b", "C0b"},
      {"vCont;c;C", "", "C0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    FakeServer server([&c](FakeEnd& end) {
      EXPECT_EQ(end.Read(), "qSupported:swbreak+;hwbreak+;vContSupported+;multiprocess+;fork-events+");
      end.Reply(kNoAckFeatures);
      end.Answer("QStartNoAckMode", "OK");
      end.acks = false;
      end.Answer("vCont?", c.vcont);
      EXPECT_EQ(end.Read(), c.packet);
      end.Reply("W00");
    });
    Client client(server.TakeConnection());
    client.set_extra_features("multiprocess+;fork-events+");
    std::string error;
    ASSERT_TRUE(client.Handshake(error)) << error;
    ASSERT_TRUE(client.Resume(error, 11, c.thread)) << error;
    StopReply stop;
    EXPECT_EQ(client.WaitStop(stop, milliseconds(1000), error), Client::WaitResult::kStopped) << error;
  }
}

}  // namespace
}  // namespace rsp
}  // namespace dbg
