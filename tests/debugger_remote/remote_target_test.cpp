// The remote target against a small scripted server (stub_server.h): hits
// on x86-64 and Thumb with breakpoints written into memory and with Z0, the
// program's own breakpoint instruction, memory that takes no writes, few
// hardware breakpoints, signals passed back, the ways a run ends (a broken
// connection and garbage among them), control while the program runs, and
// launch failures.
#include "debugger/target/remote/remote_target.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/debugger_remote/stub_server.h"
#include "tests/support/test_files.h"
#include "tests/support/loopback_port.h"

namespace dbg {
namespace {

using rsp::testing::StubServer;
using std::chrono::milliseconds;

constexpr std::uint64_t kA = StubServer::kBase + 0x10;
constexpr std::uint64_t kB = StubServer::kBase + 0x20;
constexpr std::uint64_t kC = StubServer::kBase + 0x30;
constexpr std::uint64_t kD = StubServer::kBase + 0x40;
constexpr std::uint64_t kE = StubServer::kBase + 0x50;

// A file holding only an ELF header, which is all the remote target reads
// of the program.
std::string WriteElfHeader(const testing_files::TempDir& dir, std::uint16_t machine, bool is_64) {
  std::string bytes;
  if (is_64) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_type = ET_EXEC;
    header.e_machine = machine;
    header.e_entry = StubServer::kBase;
    bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
  } else {
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_type = ET_EXEC;
    header.e_machine = machine;
    header.e_entry = StubServer::kBase;
    bytes.assign(reinterpret_cast<const char*>(&header), sizeof header);
  }
  const std::string path = (dir / ("program_" + std::to_string(machine))).string();
  EXPECT_TRUE(testing_files::WriteFile(path, bytes));
  return path;
}

class Recorder : public TargetListener {
 public:
  void OnBreakpointHit(ThreadId thread, ObjectId object, std::uint64_t link_address) override {
    std::lock_guard<std::mutex> lock(mutex_);
    hits_.push_back(link_address);
    EXPECT_EQ(thread, 1);
    EXPECT_EQ(object, 0u);
  }
  void OnThreadCut(Target&, const ThreadCut& cut) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cuts_.push_back(cut);
  }
  std::vector<std::uint64_t> hits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
  }
  std::vector<ThreadCut> cuts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cuts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> hits_;
  std::vector<ThreadCut> cuts_;
};

// The remote target on a stub server, with what it logged.
class StubRun {
 public:
  StubRun(StubServer::Config config, RemoteBreakpoints method) : thumb_(config.thumb), stub_(std::move(config)) {
    RemoteTargetOptions options;
    options.breakpoints = method;
    options.timeout = milliseconds(1000);
    options.connect = [this](std::string&) { return stub_.TakeConnection(); };
    options.log = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(text);
    };
    options.output = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      output_ += text;
    };
    target_ = CreateRemoteTarget(options);
    target_->SetListener(&recorder_);
  }
  ~StubRun() {
    target_.reset();
    stub_.Join();
  }

  StubServer& stub() { return stub_; }
  Target& target() { return *target_; }
  Recorder& recorder() { return recorder_; }
  std::string output() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return output_;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

  bool Launch(std::string& error) {
    LaunchOptions launch;
    launch.path = thumb_ ? WriteElfHeader(dir_, EM_ARM, false) : WriteElfHeader(dir_, EM_X86_64, true);
    return target_->Launch(launch, error);
  }

  std::vector<ArmOutcome> Arm(const std::vector<std::uint64_t>& addresses) {
    std::vector<ArmRequest> requests(1);
    requests[0].object = 0;
    requests[0].link_addresses = addresses;
    target_->Arm(requests);
    return requests[0].outcomes;
  }

  // The next event of the given kind within 5 s (others are skipped).
  bool Await(TargetEventKind kind, TargetEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (target_->WaitEvent(event, milliseconds(100)) && event.kind == kind) return true;
    }
    return false;
  }

  // Resumes and waits for the end of the run.
  ExitStatus RunToEnd() {
    std::string error;
    EXPECT_TRUE(target_->Resume(error)) << error;
    TargetEvent event;
    EXPECT_TRUE(Await(TargetEventKind::kExited, event)) << "the run did not end";
    return target_->GetExitStatus();
  }

 private:
  bool thumb_;
  StubServer stub_;
  Recorder recorder_;
  testing_files::TempDir dir_{"remote_target"};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::string output_;
  std::unique_ptr<Target> target_;
};

// Every armed place reports one hit and gets its code back; the program's
// own breakpoint instruction is never armed but reported each time it runs,
// and the program then gets its SIGTRAP with the PC after the instruction;
// the PC is put back wherever the server leaves it.
TEST(RemoteTarget, HitsOnceAtEveryBreakpointAndCodeComesBack) {
  struct Case {
    const char* name;
    bool thumb;
    bool swbreak;
    RemoteBreakpoints method;
    bool z0;  // the server's breakpoints are used
  };
  const Case cases[] = {
      {"x86-64, PC at the int3, written", false, true, RemoteBreakpoints::kWrite, false},
      {"x86-64, PC at the int3, Z0", false, true, RemoteBreakpoints::kZ0, true},
      {"x86-64, PC after the int3, auto (written)", false, false, RemoteBreakpoints::kAuto, false},
      {"x86-64, PC after the int3, Z0", false, false, RemoteBreakpoints::kZ0, true},
      {"Thumb, written", true, true, RemoteBreakpoints::kWrite, false},
      {"Thumb, auto (Z0)", true, true, RemoteBreakpoints::kAuto, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer::Config config;
    config.thumb = c.thumb;
    config.swbreak = c.swbreak;
    config.path = {{kA}, {kE}, {kB}, {kA}, {kD}, {kC}, {kD}};
    StubRun run(config, c.method);
    const std::string trap = run.stub().breakpoint();
    run.stub().Poke(kD, trap);
    const std::string original = run.stub().Memory(kA, kD + trap.size() - kA);
    std::string error;
    ASSERT_TRUE(run.Launch(error)) << error;
    EXPECT_EQ(run.Arm({kA, kB, kC, kD}), (std::vector<ArmOutcome>{ArmOutcome::kArmed, ArmOutcome::kArmed,
                                                                  ArmOutcome::kArmed, ArmOutcome::kSkippedTrap}));
    // Code the server cannot read (outside its memory) is not armed, and
    // said so.
    EXPECT_EQ(run.Arm({StubServer::kBase + StubServer::kSize + 0x10}), std::vector<ArmOutcome>{ArmOutcome::kFailed});
    EXPECT_NE(run.log().find("cannot read the code at 1 of 1 breakpoint places, the first at 0x401010"),
              std::string::npos)
        << run.log();
    // Arming again changes nothing.
    EXPECT_EQ(run.Arm({kA}), std::vector<ArmOutcome>{ArmOutcome::kArmed});
    std::string seen(original.size(), '\0');
    ASSERT_TRUE(run.target().ReadMemory(kA, seen.data(), seen.size()));
    EXPECT_EQ(seen, original) << "reads show the original bytes";

    const ExitStatus exit = run.RunToEnd();
    EXPECT_EQ(exit.kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(run.recorder().hits(), (std::vector<std::uint64_t>{kA, kB, kD, kC, kD}));
    const std::string log = run.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // the unreadable place only
    run.target().Kill();
    run.stub().Join();
    EXPECT_EQ(run.stub().failures(), std::vector<std::string>{});
    int with_trap = 0;
    for (const std::string& resume : run.stub().resumes()) {
      if (resume.find("C05") == std::string::npos) continue;
      EXPECT_EQ(resume, "vCont;C05:p1.1;c");
      ++with_trap;
    }
    EXPECT_EQ(with_trap, 2);
    EXPECT_EQ(run.stub().Memory(kA, original.size()), original);
    if (c.z0) {
      EXPECT_EQ(run.stub().z0_requests(), 6u) << "three Z0 and three z0";
    } else {
      EXPECT_EQ(run.stub().z0_requests(), 0u);
    }
  }
}

// Code memory that refuses writes or silently keeps its bytes (flash behind
// a probe): auto turns to the server's breakpoints and says so; write
// reports the places as failed. (Thumb programs start with the server's
// breakpoints under auto: see the first test.)
TEST(RemoteTarget, TurnsToZ0WhereCodeMemoryTakesNoWrites) {
  struct Case {
    const char* name;
    StubServer::Writes writes;
    std::uint64_t refuse_from;
    RemoteBreakpoints method;
    ArmOutcome outcome;
    const char* log;
  };
  // kFar lies in a span of its own: with it refused, the span before it
  // has been written already and must be taken back.
  constexpr std::uint64_t kFar = StubServer::kBase + 0x800;
  const Case cases[] = {
      {"refused, auto", StubServer::Writes::kRefuse, 0, RemoteBreakpoints::kAuto, ArmOutcome::kArmed,
       "(Z0) are used"},
      {"refused in the second span, auto", StubServer::Writes::kRefuse, kFar, RemoteBreakpoints::kAuto,
       ArmOutcome::kArmed, "cannot write memory at 0x400800"},
      {"ignored, auto", StubServer::Writes::kIgnore, 0, RemoteBreakpoints::kAuto, ArmOutcome::kArmed,
       "does not take writes"},
      {"refused, write", StubServer::Writes::kRefuse, 0, RemoteBreakpoints::kWrite, ArmOutcome::kFailed,
       "cannot be written"},
      {"ignored, write", StubServer::Writes::kIgnore, 0, RemoteBreakpoints::kWrite, ArmOutcome::kFailed,
       "does not take writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer::Config config;
    config.writes = c.writes;
    config.refuse_from = c.refuse_from;
    config.path = {{kA}, {kB}, {kC}, {kFar}};
    StubRun run(config, c.method);
    const std::string original = run.stub().Memory(kA, kFar + 1 - kA);
    std::string error;
    ASSERT_TRUE(run.Launch(error)) << error;
    EXPECT_EQ(run.Arm({kA, kC, kFar}), (std::vector<ArmOutcome>{c.outcome, c.outcome, c.outcome}));
    EXPECT_NE(run.log().find(c.log), std::string::npos) << run.log();
    EXPECT_EQ(run.RunToEnd().kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(run.recorder().hits(), c.outcome == ArmOutcome::kArmed ? (std::vector<std::uint64_t>{kA, kC, kFar})
                                                                     : std::vector<std::uint64_t>{});
    run.stub().Join();
    EXPECT_EQ(run.stub().Memory(kA, original.size()), original);
    EXPECT_EQ(run.stub().failures(), std::vector<std::string>{});
  }
}

// A server with a few hardware breakpoints only: what fits is armed, the
// rest is reported failed with a clear message; a hit frees its place.
TEST(RemoteTarget, ArmsWhatFitsOnServersWithFewBreakpoints) {
  struct Case {
    const char* name;
    int places;
    bool z0;
    std::vector<ArmOutcome> outcomes;
    std::vector<std::uint64_t> hits;
    const char* log;
  };
  const ArmOutcome kOk = ArmOutcome::kArmed, kNo = ArmOutcome::kFailed;
  const Case cases[] = {
      {"two places", 2, true, {kOk, kOk, kNo, kNo}, {kA, kB}, "refused 2 of 4 breakpoints (Z0)"},
      {"no Z0 at all", -1, false, {kNo, kNo, kNo, kNo}, {}, "no software breakpoints (Z0): 4 of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer::Config config;
    config.thumb = true;
    config.writes = StubServer::Writes::kIgnore;
    config.z0_places = c.places;
    config.z0 = c.z0;
    config.path = {{kA}, {kB}, {kC}, {kD}};
    StubRun run(config, RemoteBreakpoints::kAuto);
    std::string error;
    ASSERT_TRUE(run.Launch(error)) << error;
    EXPECT_EQ(run.Arm({kA, kB, kC, kD}), c.outcomes);
    EXPECT_NE(run.log().find(c.log), std::string::npos) << run.log();
    EXPECT_EQ(run.RunToEnd().kind, ExitStatus::Kind::kExited);
    EXPECT_EQ(run.recorder().hits(), c.hits);
    run.stub().Join();
    if (c.places >= 0) {
      EXPECT_LE(run.stub().max_z0_inserted(), static_cast<std::size_t>(c.places));
    }
  }
}

// How a run ends: the exit code and the signal (in Linux's numbering) as
// the server tells them; a broken connection or a garbled stop reply ends
// it as killed, with the reason in the log and the hits before it kept.
TEST(RemoteTarget, EndsOfARun) {
  struct Case {
    const char* name;
    std::string end;
    int break_at_stop;
    int garbage_at_stop;
    ExitStatus::Kind kind;
    int code;
    int signal;
    std::vector<std::uint64_t> hits;
    const char* log;
  };
  const Case cases[] = {
      {"exit code", "W03", 0, 0, ExitStatus::Kind::kExited, 3, 0, {kA, kB}, ""},
      {"signal", "X0a", 0, 0, ExitStatus::Kind::kSignaled, 0, SIGBUS, {kA, kB}, ""},
      {"broken connection", "W00", 2, 0, ExitStatus::Kind::kSignaled, 0, SIGKILL, {kA},
       "the connection to the server is lost"},
      {"garbage", "W00", 0, 2, ExitStatus::Kind::kSignaled, 0, SIGKILL, {kA}, "Zgarbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer::Config config;
    config.path = {{kA}, {kB}};
    config.end = c.end;
    config.break_at_stop = c.break_at_stop;
    config.garbage_at_stop = c.garbage_at_stop;
    StubRun run(config, RemoteBreakpoints::kAuto);
    std::string error;
    ASSERT_TRUE(run.Launch(error)) << error;
    run.Arm({kA, kB});
    const ExitStatus exit = run.RunToEnd();
    EXPECT_EQ(exit.kind, c.kind);
    EXPECT_EQ(exit.code, c.code);
    EXPECT_EQ(exit.signal, c.signal);
    EXPECT_EQ(run.recorder().hits(), c.hits);
    EXPECT_FALSE(run.target().IsAlive());
    if (*c.log == '\0') {
      EXPECT_EQ(run.log(), "");
    } else {
      EXPECT_NE(run.log().find(c.log), std::string::npos) << run.log();
    }
    // Nothing more to do, and nothing breaks.
    EXPECT_FALSE(run.target().Resume(error));
    run.target().Kill();
    run.target().Kill();
  }
}

// Signals the program gets go back to it with the thread that got them; the
// thread's straight run since its last hit is cut there (at the faulting
// instruction for a fault, before the instruction otherwise). Console output
// reaches the output sink.
TEST(RemoteTarget, SignalsGoBackToTheProgram) {
  StubServer::Config config;
  config.console = "hello from the program\n";
  config.path = {{kA}, {kB, 30}, {kC}, {kD, 11}};
  config.end = "X0b";
  StubRun run(config, RemoteBreakpoints::kAuto);
  std::string error;
  ASSERT_TRUE(run.Launch(error)) << error;
  run.Arm({kA, kC});
  const ExitStatus exit = run.RunToEnd();
  EXPECT_EQ(exit.kind, ExitStatus::Kind::kSignaled);
  EXPECT_EQ(exit.signal, SIGSEGV);
  EXPECT_EQ(run.output(), "hello from the program\n");
  EXPECT_EQ(run.recorder().hits(), (std::vector<std::uint64_t>{kA, kC}));
  const std::vector<ThreadCut> cuts = run.recorder().cuts();
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].link_pc, kB);
  EXPECT_EQ(cuts[0].kind, CutKind::kBefore);
  EXPECT_EQ(cuts[1].link_pc, kD);
  EXPECT_EQ(cuts[1].kind, CutKind::kAt);
  run.target().Kill();
  run.stub().Join();
  std::vector<std::string> with_signal;
  for (const std::string& resume : run.stub().resumes())
    if (resume != "vCont;c") with_signal.push_back(resume);
  EXPECT_EQ(with_signal, (std::vector<std::string>{"vCont;C1e:p1.1;c", "vCont;C0b:p1.1;c"}));
  EXPECT_EQ(run.stub().failures(), std::vector<std::string>{});
}

// Interrupt stops the running program (kStopped), breakpoints can be armed
// while it is stopped or running, Kill cuts the threads where they stand and
// ends the program, and may come again.
TEST(RemoteTarget, ControlWhileTheProgramRuns) {
  StubServer::Config config;
  config.path = {{kA}};
  config.end = "";  // runs until interrupted
  StubRun run(config, RemoteBreakpoints::kAuto);
  std::string error;
  ASSERT_TRUE(run.Launch(error)) << error;
  EXPECT_EQ(run.target().Objects().size(), 1u);
  // WakeWaiter ends a wait at once.
  run.target().WakeWaiter();
  const auto before_wait = std::chrono::steady_clock::now();
  TargetEvent ignored;
  while (run.target().WaitEvent(ignored, std::chrono::seconds(5))) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before_wait, std::chrono::seconds(1));
  run.Arm({kA});
  ASSERT_TRUE(run.target().Resume(error)) << error;
  // Armed while running: the target stops the program around the write.
  EXPECT_EQ(run.Arm({kB}), std::vector<ArmOutcome>{ArmOutcome::kArmed});
  ASSERT_TRUE(run.target().Interrupt(error)) << error;
  TargetEvent event;
  ASSERT_TRUE(run.Await(TargetEventKind::kStopped, event));
  EXPECT_EQ(run.recorder().hits(), std::vector<std::uint64_t>{kA});
  std::string bytes(1, '\0');
  ASSERT_TRUE(run.target().ReadMemory(kB, bytes.data(), 1));
  EXPECT_EQ(bytes, "\x90");
  EXPECT_EQ(run.target().DisarmAll(), 1u);
  ASSERT_TRUE(run.target().Resume(error)) << error;
  EXPECT_TRUE(run.target().IsAlive());
  run.target().Kill();
  ASSERT_TRUE(run.Await(TargetEventKind::kExited, event));
  // The thread that hit A is cut where it stood when it was killed.
  const std::vector<ThreadCut> cuts = run.recorder().cuts();
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].thread, 1);
  EXPECT_EQ(cuts[0].kind, CutKind::kBefore);
  EXPECT_EQ(cuts[0].link_pc, StubServer::kIdle);
  EXPECT_TRUE(cuts[0].ended);
  EXPECT_EQ(event.exit.kind, ExitStatus::Kind::kSignaled);
  EXPECT_EQ(event.exit.signal, SIGKILL);
  EXPECT_FALSE(run.target().IsAlive());
  run.target().Kill();
  EXPECT_FALSE(run.target().Interrupt(error));
  EXPECT_EQ(run.log(), "");
  run.stub().Join();
  EXPECT_EQ(run.stub().Memory(kB, 1), "\x90");
  // The interrupts were the target's own: the program never got a SIGINT.
  for (const std::string& resume : run.stub().resumes()) EXPECT_EQ(resume, "vCont;c");
}

// A port nobody listens on, an address without a port, files that are no
// program the remote target can run: a clear error, and no process.
TEST(RemoteTarget, LaunchFailuresAreTold) {
  const std::uint16_t port = testing_net::UnusedLoopbackPort();  // nothing listens there
  ASSERT_NE(port, 0);
  const std::string closed_port = "127.0.0.1:" + std::to_string(port);

  testing_files::TempDir dir("remote_launch");
  const std::string x86 = WriteElfHeader(dir, EM_X86_64, true);
  const std::string text = (dir / "text").string();
  ASSERT_TRUE(testing_files::WriteFile(text, "#!/bin/sh\necho not ELF\n"));
  struct Case {
    std::string address;
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {closed_port, x86, "remote: cannot connect to " + closed_port + ": Connection refused"},
      {"localhost", x86, "remote: expected HOST:PORT, not \"localhost\""},
      {"localhost:99999", x86, "remote: expected HOST:PORT"},
      {closed_port, text, "is not an ELF file"},
      {closed_port, WriteElfHeader(dir, EM_AARCH64, true), "not ELF machine 183"},
      {closed_port, (dir / "missing").string(), "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.program);
    RemoteTargetOptions options;
    options.address = c.address;
    std::unique_ptr<Target> target = CreateRemoteTarget(options);
    LaunchOptions launch;
    launch.path = c.program;
    std::string error;
    EXPECT_FALSE(target->Launch(launch, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(target->IsAlive());
    target->Kill();
  }
}

}  // namespace
}  // namespace dbg
