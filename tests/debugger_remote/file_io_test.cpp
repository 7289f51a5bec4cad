// File-I/O requests ('F' packets) that a server sends while the program
// runs, answered by the client's wait for a stop: what is read from target
// memory, what reaches the output sink, the answer, and that the wait goes
// on to the stop reply after it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "debugger/target/remote/rsp_client.h"
#include "debugger/target/remote/rsp_codec.h"
#include "tests/debugger_remote/fake_server.h"

namespace dbg {
namespace rsp {
namespace {

using std::chrono::milliseconds;
using testing::FakeEnd;
using testing::FakeServer;

struct FileIoCase {
  const char* name;
  std::string request;      // sent by the server while the program runs
  std::string memory_read;  // the 'm' request expected before the answer ("" for none)
  std::string memory_reply;
  std::string answer;  // the client's answer
  std::string output;  // what reaches the sink
};

// Runs the program to one File-I/O request and then to its exit (code 42).
void Serve(FakeEnd& end, const FileIoCase& c) {
  end.Answer("qSupported:swbreak+;hwbreak+;vContSupported+", "PacketSize=1000");
  end.Answer("vCont?", "vCont;c;C;s;S");
  end.Expect("vCont;c");
  end.Reply(c.request);
  if (!c.memory_read.empty()) end.Answer(c.memory_read, c.memory_reply);
  end.Expect(c.answer);
  end.Reply("W2a");
}

TEST(FileIo, RequestsAnsweredWhileRunning) {
  const FileIoCase cases[] = {
      {"write to stderr", "Fwrite,2,1000,6", "m1000,6", HexEncode("hello\n"), "F6", "hello\n"},
      {"write to stdout", "Fwrite,00000001,20000ffe,00000002", "m20000ffe,2", HexEncode("ok"), "F2", "ok"},
      {"an empty write", "Fwrite,1,1000,0", "", "", "F0", ""},
      {"write to another file", "Fwrite,3,1000,6", "", "", "F-1,9", ""},
      {"text not readable", "Fwrite,2,1000,6", "m1000,6", "E14", "F-1,e", ""},
      {"read from stdin: end of input", "Fread,0,1000,10", "", "", "F0", ""},
      {"read from another file", "Fread,5,1000,10", "", "", "F-1,9", ""},
      {"isatty of the console", "Fisatty,1", "", "", "F1", ""},
      {"isatty of another file", "Fisatty,3", "", "", "F0", ""},
      {"close the console", "Fclose,2", "", "", "F0", ""},
      {"close another file", "Fclose,4", "", "", "F-1,9", ""},
      {"fstat of another file", "Ffstat,3,2000fdb0", "", "", "F-1,9", ""},
      {"a call not served", "Fopen,1000/6,0,0", "", "", "F-1,1", ""},
      {"a call without arguments", "Fgettimeofday", "", "", "F-1,1", ""},
      {"a malformed number", "Fwrite,2,zz,6", "", "", "F-1,16", ""},
  };
  // Each case also with a sink of its own for the standard error, which
  // then gets what is written to descriptor 2, and only that.
  for (const bool error_sink : {false, true}) {
    for (const FileIoCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (error_sink ? ", with an error sink" : ""));
      FakeServer server([&](FakeEnd& end) { Serve(end, c); });
      Client client(server.TakeConnection());
      std::string output, errors;
      client.set_output_sink([&](std::string_view text) { output += text; });
      if (error_sink) client.set_error_sink([&](std::string_view text) { errors += text; });
      std::string error;
      ASSERT_TRUE(client.Handshake(error)) << error;
      ASSERT_TRUE(client.Resume(error)) << error;
      StopReply stop;
      ASSERT_EQ(client.WaitStop(stop, milliseconds(5000), error), Client::WaitResult::kStopped) << error;
      EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
      EXPECT_EQ(stop.exit_code, 42);
      const bool to_stderr = error_sink && c.request.rfind("Fwrite,2,", 0) == 0;
      EXPECT_EQ(output, to_stderr ? "" : c.output);
      EXPECT_EQ(errors, to_stderr ? c.output : "");
      server.Join();
    }
  }
}

// fstat of the console writes the protocol's struct stat of a character
// device (big endian): readable for fd 0, writable for 1 and 2; a stat
// that cannot be written is an error.
TEST(FileIo, FstatOfTheConsole) {
  const struct {
    std::string fd;
    std::string write_reply;
    std::string mode;  // st_mode as written
    std::string answer;
  } cases[] = {
      {"0", "OK", std::string("\0\0\x21\0", 4), "F0"},
      {"2", "OK", std::string("\0\0\x20\x80", 4), "F0"},
      {"1", "E14", std::string("\0\0\x20\x80", 4), "F-1,e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("fd " + c.fd);
    std::string stat;
    std::string answer;
    FakeServer server([&](FakeEnd& end) {
      end.Answer("qSupported:swbreak+;hwbreak+;vContSupported+", "PacketSize=1000");
      end.Answer("vCont?", "vCont;c");
      end.Expect("vCont;c");
      end.Reply("Ffstat," + c.fd + ",2000fdb0");
      const std::string write = end.Read();
      EXPECT_EQ(write.substr(0, 13), "X2000fdb0,40:") << write;
      EXPECT_TRUE(UnescapeBinary(write.substr(write.find(':') + 1), stat));
      end.Reply(c.write_reply);
      answer = end.Read();
      end.Reply("W00");
    });
    Client client(server.TakeConnection());
    std::string error;
    ASSERT_TRUE(client.Handshake(error)) << error;
    ASSERT_TRUE(client.Resume(error)) << error;
    StopReply stop;
    ASSERT_EQ(client.WaitStop(stop, milliseconds(5000), error), Client::WaitResult::kStopped) << error;
    server.Join();
    EXPECT_EQ(answer, c.answer);
    ASSERT_EQ(stat.size(), 64u);
    EXPECT_EQ(stat.substr(8, 4), c.mode);
    EXPECT_EQ(stat.substr(12, 4), std::string("\0\0\0\x01", 4)) << "st_nlink";
    EXPECT_EQ(stat.substr(36, 8), std::string("\0\0\0\0\0\0\x02\0", 8)) << "st_blksize";
  }
}

// A write longer than one answer takes: 64 KiB are read and answered, the
// program writes the rest with a second request.
TEST(FileIo, LongWriteIsAnsweredInPart) {
  std::size_t asked = 0;
  std::string answer;
  FakeServer server([&](FakeEnd& end) {
    end.Answer("qSupported:swbreak+;hwbreak+;vContSupported+", "PacketSize=1000");
    end.Answer("vCont?", "vCont;c");
    end.Expect("vCont;c");
    end.Reply("Fwrite,1,100000,30000");
    for (;;) {
      std::string request = end.Read();
      if (request.empty() || request[0] != 'm') {
        answer = request;
        break;
      }
      std::uint64_t length = 0;
      EXPECT_TRUE(ParseHex(request.substr(request.find(',') + 1), length)) << request;
      asked += length;
      end.Reply(std::string(2 * length, '6'));  // 'f'
    }
    end.Reply("W00");
  });
  Client client(server.TakeConnection());
  std::size_t written = 0;
  client.set_output_sink([&](std::string_view text) {
    written += text.size();
    EXPECT_EQ(text.find_first_not_of('f'), std::string_view::npos);
  });
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  ASSERT_TRUE(client.Resume(error)) << error;
  StopReply stop;
  ASSERT_EQ(client.WaitStop(stop, milliseconds(10000), error), Client::WaitResult::kStopped) << error;
  server.Join();
  EXPECT_EQ(answer, "F10000");
  EXPECT_EQ(asked, 0x10000u);
  EXPECT_EQ(written, 0x10000u);
  EXPECT_EQ(stop.kind, StopReply::Kind::kExited);
}

// The connection ending while the text is read fails the wait, as any
// other loss of the server does.
TEST(FileIo, ServerGoneDuringTheRead) {
  FakeServer server([&](FakeEnd& end) {
    end.Answer("qSupported:swbreak+;hwbreak+;vContSupported+", "PacketSize=1000");
    end.Answer("vCont?", "vCont;c");
    end.Expect("vCont;c");
    end.Reply("Fwrite,2,1000,6");
    end.Expect("m1000,6");
    end.Close();
  });
  Client client(server.TakeConnection());
  std::string error;
  ASSERT_TRUE(client.Handshake(error)) << error;
  ASSERT_TRUE(client.Resume(error)) << error;
  StopReply stop;
  EXPECT_EQ(client.WaitStop(stop, milliseconds(5000), error), Client::WaitResult::kFailed);
  EXPECT_FALSE(error.empty());
  server.Join();
}

}  // namespace
}  // namespace rsp
}  // namespace dbg
