// A stand-in debugger host for the code coverage plug-in.
//
// It plays the parts the plug-in expects around it: the IDE framework (the
// current project), the front-end service channel (a Unix socket or a
// loopback TCP port) and a substitute kernel serving a small demo program
// (functions, code items and a coverage facility). It loads the built
// ServiceCodeCoveragePlugin.so as the kernel would and then either
//   - runs a demo session: a front end connects, builds the coverage tree,
//     switches recording on, lets the "target" run, refreshes and prints the
//     XML report (default); or
//   - serves front ends on the socket for a bounded time (--serve SECONDS).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ide/tdp/tarnRPC.pb.h"
#include "ide/tdp/tdp.pb.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "platform/tarn_services.h"
#include "tests/support/channel_session.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/program_model.h"

namespace {

struct PluginTable {
  uint32_t (*GetMajorVersion)();
  uint32_t (*GetMinorVersion)();
  DkResult (*Init)(DkKernelFunctions_1*);
  DkResult (*Exit)();
};

struct Options {
  std::string module;
  std::string socket;
  bool tcp = false;
  uint16_t port = 0;
  int serve_seconds = -1;  // -1: demo session
  std::string language = "ENU";
};

void Usage() {
  std::cerr << "usage: sccp_host [--module PATH] [--socket PATH | --tcp PORT] [--serve SECONDS] [--language CODE]\n";
}

// The demo program: three source files in two modules.
void DemoProgram(fake::ProgramModel& model) {
  struct Fn {
    const char* name;
    const char* module;
    const char* file;
    uint64_t address;
    int steps;
  };
  const Fn functions[] = {
      {"main", "app", "app/main.c", 0x1000, 6},
      {"parse_args", "app", "app/args.c", 0x1100, 9},
      {"Vector<int>::push", "lib", "lib/vector.hpp", 0x2000, 4},
      {"crc32", "lib", "lib/crc.c", 0x2100, 5},
  };
  for (const Fn& f : functions) {
    fake::ModelFunction fn;
    fn.display_name = f.name;
    fn.module = f.module;
    fn.address = f.address;
    std::vector<fake::ModelItem> items;
    for (int s = 0; s < f.steps; ++s) {
      uint32_t line = 10 + 2 * static_cast<uint32_t>(s);
      items.push_back(s % 4 == 3 ? fake::Item(2, f.address + 4u * s, f.file, line, 5, line + 1, 2)
                                 : fake::Item(1, f.address + 4u * s, f.file, line, 5, line, 30));
    }
    fn.blocks = {std::move(items)};
    model.AddFunction(std::move(fn));
  }
  model.SetCoverageHandle(0x77);
}

// One remote call from the front end, answered through the channel.
bool Invoke(TssFrontendService& channel, TssClient& front_end, int64_t id, const std::string& method,
            const std::vector<tarnRPC::Parameter>& params, tarnRPC::InvokeMethod& result) {
  tdp::DebugCommand command = fake::MakeCall(id, method, params);
  command.set_sender_id("sccp_host demo");
  fake::RoundTripLimits limits;
  limits.poll_ms = 10;
  limits.max_polls = 200;
  limits.reply_timeout_ms = 2000;
  tdp::DebugCommand reply;
  if (!fake::RoundTrip(channel, front_end, command, reply, limits)) return false;
  if (reply.failed()) {
    std::cerr << method << " failed: " << reply.failure_reason() << "\n";
    return false;
  }
  result = reply.GetExtension(tarnRPC::rpc_invoke_ext);
  return true;
}

int DemoSession(TssFrontendService& channel, const Options& options, fake::ProgramModel& model) {
  std::string error;
  std::unique_ptr<TssClient> front_end = options.tcp ? TssClient::ConnectTcp(channel.Port(), error)
                                                     : TssClient::ConnectUnix(channel.UnixPath(), error);
  if (!front_end) {
    std::cerr << "sccp_host: cannot connect: " << error << "\n";
    return 1;
  }
  int64_t id = 0;
  tarnRPC::InvokeMethod r;
  tarnRPC::Parameter on;
  on.set_booleanvalue(true);
  auto step = [&](const std::string& method, const std::vector<tarnRPC::Parameter>& params = {}) {
    if (!Invoke(channel, *front_end, ++id, method, params, r)) {
      std::cerr << "sccp_host: " << method << " got no answer\n";
      std::exit(1);
    }
    std::cout << method;
    if (r.has_booleanresult()) std::cout << " -> " << (r.booleanresult() ? "true" : "false");
    std::cout << "\n";
  };
  step("InitializeMetaData");
  step("HasMetaDataSupport");
  step("Enable", {on});
  // The target runs and executes some of the steps.
  for (uint64_t a : {0x1000u, 0x1004u, 0x1008u, 0x1100u, 0x2000u, 0x2004u, 0x2008u, 0x200Cu})
    model.MarkExecuted(1, a);
  step("RefreshMetaData");
  step("GetXMLData");
  std::cout << r.stringresult() << "\n";
  step("IsEnabled");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string self = platform::ModuleFileNameFromAddress(reinterpret_cast<const void*>(&Usage));
  options.module = self.substr(0, self.rfind('/') + 1) + "ServiceCodeCoveragePlugin.so";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--module") options.module = value();
    else if (arg == "--socket") options.socket = value();
    else if (arg == "--tcp") { options.tcp = true; options.port = static_cast<uint16_t>(std::atoi(value().c_str())); }
    else if (arg == "--serve") options.serve_seconds = std::atoi(value().c_str());
    else if (arg == "--language") options.language = value();
    else { Usage(); return 2; }
  }

  IfHostSetCurrentLanguage(options.language.c_str());
  IfHostSetProjectFileName("demo.prj");

  fake::FakeKernel kernel;
  kernel.Install();
  kernel.SetRecording(false);
  kernel.On<KernelEntry::LogMessage>([](int32_t level, const char* text) {
    std::cerr << "[kernel log " << level << "] " << (text ? text : "") << "\n";
  });
  fake::ProgramModel model(kernel);
  DemoProgram(model);

  std::string dir;
  TssServerOptions server;
  if (options.tcp) {
    server.use_tcp = true;
    server.tcp_port = options.port;
  } else if (!options.socket.empty()) {
    server.unix_path = options.socket;
  } else {
    char templ[] = "/tmp/sccp-host-XXXXXX";
    dir = mkdtemp(templ);
    server.unix_path = dir + "/frontend.sock";
  }
  std::string error;
  std::unique_ptr<TssFrontendService> channel = TssFrontendService::Create(server, error);
  if (!channel) {
    std::cerr << "sccp_host: cannot open the front-end channel: " << error << "\n";
    return 1;
  }

  platform::LibraryHandle module = platform::LoadLibrary(options.module.c_str());
  if (!module) {
    std::cerr << "sccp_host: cannot load " << options.module << ": " << platform::LastErrorText() << "\n";
    return 1;
  }
  auto api = reinterpret_cast<PluginTable* (*)()>(platform::GetProcAddress(module, "PluginApi_3"));
  if (!api) {
    std::cerr << "sccp_host: " << options.module << " has no PluginApi_3\n";
    return 1;
  }
  PluginTable* plugin = api();
  DkResult init = plugin->Init(kernel.Table());
  if (init != 0) {
    std::cerr << "sccp_host: the plug-in's Init answered " << init << "\n";
    return 1;
  }

  int status = 0;
  if (options.serve_seconds < 0) {
    status = DemoSession(*channel, options, model);
  } else {
    std::cerr << "sccp_host: serving on " << (options.tcp ? "127.0.0.1:" + std::to_string(channel->Port())
                                                          : channel->UnixPath())
              << " for " << options.serve_seconds << " s\n";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.serve_seconds);
    while (std::chrono::steady_clock::now() < end) channel->Poll(100);
  }

  plugin->Exit();
  platform::FreeLibrary(module);
  channel.reset();
  if (!dir.empty()) rmdir(dir.c_str());
  return status;
}
