// tarn-host: the debugger host program.
//
// It loads the debugger kernel library (kernel.so) and, per debug session,
// the plug-ins a front end names, serves the front-end channel on a Unix
// socket or a loopback TCP port, and answers the session messages of the
// debug protocol (host/debug_host.h): a front end opens a session, loads a
// program, runs and stops it, and hears when it runs, stops and ends.
//
// SIGTERM and SIGINT shut the host down in order: the program is killed,
// the plug-ins exited and the kernel shut down, the channel closed and its
// socket removed; the exit status is then 0. So does a TERMINATE_SERVER
// request. SIGPIPE is ignored: a write to a peer or a standard stream whose
// reader has gone fails instead of ending the host.
//
// The host waits in the channel's Poll without a timeout: the kernel's event
// descriptor and the signal pipe end the wait, so an idle host uses no CPU.
#include <fcntl.h>
#include <malloc.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "host/debug_host.h"
#include "platform/ide_framework.h"
#include "platform/os.h"
#include "platform/stop_signals.h"
#include "platform/tarn_services.h"
#include "plugin/startup.h"

namespace {

// Keeps a descriptor on the channel's wake list while it lives.
class WakeRegistration {
 public:
  WakeRegistration(TssFrontendService& channel, int fd) : channel_(channel), fd_(fd) {
    channel_.AddWakeDescriptor(fd_);
  }
  ~WakeRegistration() { channel_.RemoveWakeDescriptor(fd_); }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;

 private:
  TssFrontendService& channel_;
  int fd_;
};

// The language texts the host's library loading reports with, attached for
// the host's lifetime.
class HostResources {
 public:
  explicit HostResources(const std::string& module_path) {
    record_.module = platform::LoadLibrary(nullptr);
    record_.resource = record_.module;
    startup::AttachLanguageResources(record_, module_path);
  }
  ~HostResources() {
    startup::DetachLanguageResources(record_);
    platform::FreeLibrary(record_.module);
  }
  HostResources(const HostResources&) = delete;
  HostResources& operator=(const HostResources&) = delete;

 private:
  ExtensionModuleRecord record_;
};

struct Options {
  std::string socket;
  bool tcp = false;
  uint16_t port = 0;
  std::string kernel;
  std::string plugin_dir;
  std::string language = "ENU";
  size_t max_connections = 0;  // 0: the channel's default
  std::string log;             // empty: standard error
  bool ignore_interrupts = false;
};

// Sends the host's own messages (std::cerr, the channel's diagnostics, and
// what the plug-ins write to std::cout) to a file while it lives; the
// standard descriptors themselves, which programs under debug inherit, stay
// as they were.
class LogRedirect {
 public:
  bool Open(const std::string& path) {
    file_.open(path, std::ios::out | std::ios::app);
    if (!file_) return false;
    saved_err_ = std::cerr.rdbuf(file_.rdbuf());
    saved_out_ = std::cout.rdbuf(file_.rdbuf());
    TssFrontendService::SetLogHandler([](const std::string& line) { std::cerr << "TarnServices: " << line << std::endl; });
    return true;
  }
  ~LogRedirect() {
    if (saved_err_ == nullptr) return;
    TssFrontendService::SetLogHandler(nullptr);
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
  }

 private:
  std::ofstream file_;
  std::streambuf* saved_err_ = nullptr;
  std::streambuf* saved_out_ = nullptr;
};

void Usage(std::ostream& out) {
  out << "usage: tarn-host [--socket PATH | --tcp PORT] [--kernel PATH] [--plugin-dir DIR]\n"
         "                 [--language ENU|DEU] [--max-connections N] [--log FILE] [--help]\n"
         "\n"
         "Serves debug sessions to front ends over the channel until SIGTERM, SIGINT or a\n"
         "TERMINATE_SERVER request.\n"
         "  --socket PATH        Unix socket to serve on (default: frontend.sock in a new\n"
         "                       directory under /tmp)\n"
         "  --tcp PORT           loopback TCP port instead (0: any free port); the access\n"
         "                       token file is printed at start\n"
         "  --kernel PATH        the debugger kernel library (default: kernel.so next to\n"
         "                       tarn-host)\n"
         "  --plugin-dir DIR     where plug-in names of OPEN_SESSION are looked up\n"
         "                       (default: the folder of tarn-host)\n"
         "  --language ENU|DEU   language of the plug-ins' texts (default ENU)\n"
         "  --max-connections N  front-end connections served at once (default 64)\n"
         "  --log FILE           append the host's and the plug-ins' messages to FILE instead\n"
         "                       of standard error and output (programs under debug keep the\n"
         "                       host's standard streams)\n"
         "  --ignore-interrupts  SIGINT and SIGQUIT do not stop the host (for a host started\n"
         "                       by a command in the user's terminal: a Ctrl-C there is for\n"
         "                       the program under debug); SIGTERM still does\n"
         "\n"
         "Programs under debug start with the signal dispositions the host was started\n"
         "with (ignored ones stay ignored, all others default), not the host's own.\n";
}

bool ParsePort(const std::string& text, uint16_t& port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The signals this process was started with ignored, as a comma-separated
// list of numbers: what its shell passed on, before the host changes any.
std::string InheritedIgnoredSignals() {
  std::string list;
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction action {};
    if (s == SIGKILL || s == SIGSTOP || ::sigaction(s, nullptr, &action) != 0) continue;
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN)
      list += (list.empty() ? "" : ",") + std::to_string(s);
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string inherited_ignored = InheritedIgnoredSignals();
  ::signal(SIGPIPE, SIG_IGN);
  // Every debug session starts threads of its own (the tracer, the event
  // pump); with glibc's default each new thread may take a further malloc
  // arena, which keeps what earlier sessions freed, so the host's memory
  // grew with every session of a big program. The host's threads allocate
  // little once a program runs (a hit allocates nothing), so they share one.
  ::mallopt(M_ARENA_MAX, 1);
  const std::string self = platform::ModuleFileNameFromAddress(reinterpret_cast<const void*>(&Usage));
  const std::string self_dir = Directory(self);

  Options options;
  options.kernel = self_dir + "/kernel.so";
  options.plugin_dir = self_dir;
  bool socket_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    }
    if (arg == "--ignore-interrupts") {
      options.ignore_interrupts = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "tarn-host: " << arg << (arg.rfind("--", 0) == 0 ? " needs a value or is unknown\n" : ": unknown argument\n");
      Usage(std::cerr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--socket") {
      options.socket = value;
      socket_given = true;
    } else if (arg == "--tcp") {
      options.tcp = true;
      if (!ParsePort(value, options.port)) {
        std::cerr << "tarn-host: --tcp needs a port number (0-65535), not \"" << value << "\"\n";
        return 2;
      }
    } else if (arg == "--kernel") {
      options.kernel = value;
    } else if (arg == "--plugin-dir") {
      options.plugin_dir = value;
    } else if (arg == "--language") {
      if (value != "ENU" && value != "DEU") {
        std::cerr << "tarn-host: --language is ENU or DEU, not \"" << value << "\"\n";
        return 2;
      }
      options.language = value;
    } else if (arg == "--max-connections") {
      char* end = nullptr;
      options.max_connections = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || options.max_connections == 0) {
        std::cerr << "tarn-host: --max-connections needs a positive number\n";
        return 2;
      }
    } else if (arg == "--log") {
      options.log = value;
    } else {
      std::cerr << "tarn-host: unknown option " << arg << "\n";
      Usage(std::cerr);
      return 2;
    }
  }
  if (socket_given && options.tcp) {
    std::cerr << "tarn-host: give --socket or --tcp, not both\n";
    return 2;
  }
  LogRedirect log;
  if (!options.log.empty() && !log.Open(options.log)) {
    std::cerr << "tarn-host: cannot open the log file " << options.log << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Later changes of the working directory must not move these.
  char resolved[PATH_MAX];
  if (::realpath(options.plugin_dir.c_str(), resolved) != nullptr) options.plugin_dir = resolved;
  if (::realpath(options.kernel.c_str(), resolved) != nullptr) options.kernel = resolved;

  platform::StopSignals stop_signals;
  if (!stop_signals.Ok()) {
    std::cerr << "tarn-host: cannot make the signal pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  if (options.ignore_interrupts) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
  }
  IfHostSetCurrentLanguage(options.language.c_str());
  HostResources resources(options.plugin_dir + "/ServiceCodeCoveragePlugin.so");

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
  } else if (socket_given) {
    server.unix_path = options.socket;
  } else {
    char pattern[] = "/tmp/tarn-host-XXXXXX";
    if (!::mkdtemp(pattern)) {
      std::cerr << "tarn-host: cannot make a socket directory: " << std::strerror(errno) << "\n";
      return 1;
    }
    dir.path = pattern;
    server.unix_path = dir.path + "/frontend.sock";
  }
  std::string error;
  std::unique_ptr<TssFrontendService> channel = TssFrontendService::Create(server, error);
  if (!channel) {
    std::cerr << "tarn-host: cannot open the front-end channel: " << error << "\n";
    return 1;
  }
  {
    WakeRegistration signal_wake(*channel, stop_signals.ReadFd());
    host::DebugHost debug_host(*channel, host::HostConfig{options.kernel, options.plugin_dir, inherited_ignored});
    if (!debug_host.StartKernel(error)) {
      std::cerr << "tarn-host: " << error << "\n";
      return 1;
    }
    std::cerr << "tarn-host: serving on "
              << (options.tcp ? "127.0.0.1:" + std::to_string(channel->Port()) + " (access token in " +
                                    channel->TokenPath() + ")"
                              : channel->UnixPath())
              << " until SIGTERM or SIGINT" << std::endl;
    for (;;) {
      channel->Poll(-1);
      debug_host.Service();
      if (const int signal_number = stop_signals.Pending()) {
        std::cerr << "tarn-host: " << ::sigdescr_np(signal_number) << ", shutting down\n";
        break;
      }
      if (debug_host.TerminateRequested()) {
        std::cerr << "tarn-host: TERMINATE_SERVER received, shutting down\n";
        break;
      }
    }
    // The program is killed and the kernel shut down (with the plug-ins,
    // which leave the channel) before the channel closes.
    debug_host.Shutdown();
  }
  channel.reset();
  return 0;
}
