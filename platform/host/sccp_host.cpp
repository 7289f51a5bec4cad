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
//   - serves front ends on the socket for a bounded time (--serve SECONDS;
//     0: until SIGTERM or SIGINT).
//
// SIGTERM and SIGINT end the host in order: the plug-in is shut down, the
// channel closed (its socket file removed) and the exit status is 0. SIGPIPE
// is ignored: a write to a peer or to a standard stream whose reader has gone
// fails with EPIPE instead of ending the host.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
#include "platform/stop_signals.h"
#include "platform/tarn_services.h"
#include "plugin/binding.h"
#include "platform/host/demo_kernel.h"

namespace {

// The module's entry, called through a pointer of its own declared type.
using PluginApiEntry = decltype(&PluginApi_3);

struct Options {
  std::string module;
  std::string socket;
  bool tcp = false;
  uint16_t port = 0;
  int serve_seconds = -1;  // -1: demo session
  size_t max_connections = 0;  // 0: the channel's default
  std::string language = "ENU";
};

void Usage() {
  std::cerr << "usage: sccp_host [--module PATH] [--socket PATH | --tcp PORT] [--serve SECONDS] [--language CODE]\n"
               "                 [--max-connections N]\n";
}

// One remote call from the front end, answered through the channel.
bool Invoke(TssFrontendService& channel, TssClient& front_end, int64_t id, const std::string& method,
            const std::vector<tarnRPC::Parameter>& params, tarnRPC::InvokeMethod& result) {
  tdp::DebugCommand command;
  command.set_id(id);
  command.set_sender_id("sccp_host demo");
  tarnRPC::InvokeMethod* call = command.MutableExtension(tarnRPC::rpc_invoke_ext);
  call->set_methodname(method);
  for (const tarnRPC::Parameter& p : params) *call->add_parameter() = p;
  if (!front_end.Send(command)) return false;
  // The host serves its own front end: poll until the call is delivered,
  // then once more to write the reply out.
  for (int i = 0; i < 200 && channel.Poll(10) == 0; ++i) {
  }
  channel.Poll(0);
  tdp::DebugCommand reply;
  if (!front_end.Receive(reply, 2000)) return false;
  if (reply.failed()) {
    std::cerr << method << " failed: " << reply.failure_reason() << "\n";
    return false;
  }
  result = reply.GetExtension(tarnRPC::rpc_invoke_ext);
  return true;
}

int DemoSession(TssFrontendService& channel, const Options& options, demo::DemoKernel& kernel) {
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
    kernel.MarkExecuted(a);
  step("RefreshMetaData");
  step("GetXMLData");
  std::cout << r.stringresult() << "\n";
  step("IsEnabled");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  platform::StopSignals stop_signals;
  if (!stop_signals.Ok()) {
    std::cerr << "sccp_host: cannot make the signal pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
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
    else if (arg == "--max-connections") options.max_connections = std::strtoul(value().c_str(), nullptr, 10);
    else { Usage(); return 2; }
  }

  IfHostSetCurrentLanguage(options.language.c_str());
  IfHostSetProjectFileName("demo.prj");

  demo::DemoKernel kernel;

  // The socket's own directory when none was given; removed after the
  // channel (declared first, so it goes last), which removes the socket.
  struct OwnDir {
    std::string path;
    ~OwnDir() {
      if (!path.empty()) ::rmdir(path.c_str());
    }
  } dir;
  TssServerOptions server;
  if (options.max_connections > 0) server.max_connections = options.max_connections;
  if (options.tcp) {
    server.use_tcp = true;
    server.tcp_port = options.port;
  } else if (!options.socket.empty()) {
    server.unix_path = options.socket;
  } else {
    char templ[] = "/tmp/sccp-host-XXXXXX";
    if (!::mkdtemp(templ)) {
      std::cerr << "sccp_host: cannot make a socket directory: " << std::strerror(errno) << "\n";
      return 1;
    }
    dir.path = templ;
    server.unix_path = dir.path + "/frontend.sock";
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
  auto api = reinterpret_cast<PluginApiEntry>(platform::GetProcAddress(module, "PluginApi_3"));
  if (!api) {
    std::cerr << "sccp_host: " << options.module << " has no PluginApi_3\n";
    return 1;
  }
  DkPluginFunctions_1* plugin = api();
  DkResult init = plugin->Init(kernel.Table());
  if (init != 0) {
    std::cerr << "sccp_host: the plug-in's Init answered " << init << "\n";
    return 1;
  }

  int status = 0;
  if (options.serve_seconds < 0) {
    status = DemoSession(*channel, options, kernel);
  } else {
    std::cerr << "sccp_host: serving on "
              << (options.tcp ? "127.0.0.1:" + std::to_string(channel->Port()) + " (access token in " +
                                    channel->TokenPath() + ")"
                              : channel->UnixPath());
    if (options.serve_seconds > 0)
      std::cerr << " for " << options.serve_seconds << " s\n";
    else
      std::cerr << " until SIGTERM or SIGINT\n";
    channel->AddWakeDescriptor(stop_signals.ReadFd());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.serve_seconds);
    for (;;) {
      int wait_ms = -1;
      if (options.serve_seconds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wait_ms = static_cast<int>(left.count());
      }
      channel->Poll(wait_ms);
      if (int signal_number = stop_signals.Pending()) {
        std::cerr << "sccp_host: " << strsignal(signal_number) << ", shutting down\n";
        break;
      }
    }
    channel->RemoveWakeDescriptor(stop_signals.ReadFd());
  }

  plugin->Exit();
  platform::FreeLibrary(module);
  channel.reset();
  return status;
}
