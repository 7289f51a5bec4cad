// tarncov: covers a program through the debugger host and writes coverage
// reports (see HelpText in options.cpp for the command line).
#include <signal.h>

#include <iostream>

#include "frontend/cli/commands.h"
#include "frontend/cli/options.h"
#include "frontend/cli/private_host.h"

int main(int argc, char** argv) {
  // A reader of standard output or error that has gone makes a write fail
  // rather than end the command before it cleans up.
  // The host it starts gets the disposition back (see PrivateHost).
  struct sigaction inherited {};
  ::sigaction(SIGPIPE, nullptr, &inherited);
  fe::PrivateHost::SetInheritedSigpipeIgnored(inherited.sa_handler == SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  fe::CliOptions options;
  std::string error;
  if (!fe::ParseCommandLine(argc, argv, options, error)) {
    std::cerr << "tarncov: " << error << "\nRun 'tarncov --help' for the usage.\n";
    return fe::kExitToolError;
  }
  switch (options.command) {
    case fe::Command::kRun:
      return fe::RunCommand(options);
    case fe::Command::kReport:
      return fe::ReportCommand(options);
    case fe::Command::kMerge:
      return fe::MergeCommand(options);
    case fe::Command::kHelp:
      break;
  }
  std::cout << fe::HelpText();
  return 0;
}
