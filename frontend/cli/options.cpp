/*
 * Parses the tarncov command line into CliOptions and supplies the help text. ParseCommandLine
 * reads the command word first, then options until "--" or, for run, the first non-option word.
 * Each option is checked against kOptions for whether the command takes it, and its value is
 * validated. Whatever is left after the loop becomes the program (run) or more input files
 * (report, merge). A final pass per command checks combinations that no single option can judge.
 */
#include "frontend/cli/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace fe {
namespace {

// Accepts only a whole, finite number: "80" passes, "80x" stops early so *end is 'x', "1e999" sets
// ERANGE, and "inf" or "nan" fail isfinite. For an empty text strtod leaves end at the terminator,
// so the explicit empty check is what rejects it.
bool ParseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && std::isfinite(value);
}

// Which commands take an option.
enum Uses : unsigned { kRun = 1, kReport = 2, kMerge = 4, kAll = 7 };

// uses is a mask of Uses bits naming the commands that accept the option.
struct OptionSpec {
  const char* name;
  unsigned uses;
};

// Lists only options that take a value. --quiet, --verbose and --help are matched before this
// table is searched, so they apply to every command.
const OptionSpec kOptions[] = {
    {"--xml", kAll},          {"--html", kAll},          {"--lcov", kAll},         {"--cobertura", kAll},
    {"--json", kAll},         {"--source-root", kAll},   {"--fail-under", kAll},   {"--include", kRun},
    {"--exclude", kRun},      {"--language", kRun},      {"--live", kRun},         {"--connect", kRun},
    {"--token-file", kRun},   {"-o", kMerge},            {"--output", kMerge},         {"--target", kRun},
    {"--program", kRun},
};

// Gives the command word for error messages; help has no word and yields "".
const char* CommandName(Command c) {
  switch (c) {
    case Command::kRun: return "run";
    case Command::kReport: return "report";
    case Command::kMerge: return "merge";
    default: return "";
  }
}

// Anything other than run or report maps to the merge bit; it is only called after the command was
// set to run, report or merge.
unsigned CommandBit(Command c) {
  return c == Command::kRun ? kRun : c == Command::kReport ? kReport : kMerge;
}

}  // namespace

// Starts by resetting the output, so no values from an earlier call remain. Returns true with
// kHelp for a help request, which main answers with the help text and exit code 0.
bool ParseCommandLine(int argc, const char* const* argv, CliOptions& o, std::string& error) {
  o = CliOptions();
  // argv[0], the tool's own path, is skipped.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    o.command = Command::kHelp;
    return true;
  }
  if (args[0] == "run") {
    o.command = Command::kRun;
  } else if (args[0] == "report") {
    o.command = Command::kReport;
  } else if (args[0] == "merge") {
    o.command = Command::kMerge;
  } else {
    error = "unknown command '" + args[0] + "': give run, report or merge";
    return false;
  }
  // Kept as a string because the error messages below concatenate it.
  const std::string command = CommandName(o.command);
  std::string program_file;  // --program
  // Declared outside the loop because the arguments from i onward are used after it as the program
  // or extra inputs.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    // The "--" itself is consumed, so everything after it is positional even if it starts with
    // '-'.
    if (arg == "--") {
      ++i;
      break;
    }
    // Help anywhere before "--" wins over the rest of the line, but an earlier bad option has
    // already returned an error.
    if (arg == "--help" || arg == "-h") {
      o.command = Command::kHelp;
      return true;
    }
    if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
      continue;
    }
    if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
      continue;
    }
    // A lone "-" or a word not starting with '-' is positional. For run it begins the program, so
    // in "run ./prog -v" the "-v" goes to the program; report and merge collect it and keep
    // reading options.
    if (arg.size() < 2 || arg[0] != '-') {
      if (o.command == Command::kRun) break;  // the program, without "--"
      o.inputs.push_back(arg);
      continue;
    }
    // --name=value or --name value.
    std::string value;
    bool has_value = false;
    const size_t eq = arg.find('=');
    // Only long options are split at the first '=': "--include=a=b" gives name "--include" and
    // value "a=b", while "-o=x" stays whole and is reported as unknown.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    const OptionSpec* spec = nullptr;
    // Names in the table are distinct, so at most one entry matches.
    for (const OptionSpec& s : kOptions)
      if (arg == s.name) spec = &s;
    if (spec == nullptr) {
      error = "unknown option '" + arg + "' (see tarncov --help)";
      return false;
    }
    // For example, --include under report: its uses bit is kRun (1) and report's bit is kReport
    // (2), and 1 & 2 is 0, so it is refused.
    if ((spec->uses & CommandBit(o.command)) == 0) {
      error = arg + " does not apply to '" + command + "' (see tarncov --help)";
      return false;
    }
    // The next argument is taken as the value even if it looks like an option: "--xml -v" writes
    // the XML report to a file named "-v".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      value = args[++i];
    }
    // Catches "--xml=" as well as an empty separate argument.
    if (value.empty()) {
      error = arg + " needs a non-empty value";
      return false;
    }
    // -o and --output fill the same field as --xml, so the last of them given decides the file.
    if (arg == "--xml" || arg == "-o" || arg == "--output") {
      o.xml = value;
    } else if (arg == "--html") {
      o.html = value;
    } else if (arg == "--lcov") {
      o.lcov = value;
    } else if (arg == "--cobertura") {
      o.cobertura = value;
    } else if (arg == "--json") {
      o.json = value;
    } else if (arg == "--source-root") {
      o.source_root = value;
    } else if (arg == "--include") {
      o.include.push_back(value);
    } else if (arg == "--exclude") {
      o.exclude.push_back(value);
    } else if (arg == "--fail-under") {
      // A trailing percent sign is allowed: "80%" reads as 80.
      if (!value.empty() && value.back() == '%') value.pop_back();
      if (!ParseNumber(value, o.fail_under) || o.fail_under < 0 || o.fail_under > 100) {
        error = "--fail-under needs a percent from 0 to 100, e.g. --fail-under 80";
        return false;
      }
      o.fail_under_given = true;
    } else if (arg == "--language") {
      if (value != "ENU" && value != "DEU") {
        error = "--language is ENU (English) or DEU (German), not '" + value + "'";
        return false;
      }
      o.language = value;
    } else if (arg == "--live") {
      // The lower bound keeps 0, which means off in CliOptions, from being given explicitly.
      if (!ParseNumber(value, o.live_seconds) || o.live_seconds < 0.1 || o.live_seconds > 86400) {
        error = "--live needs seconds between refreshes (0.1 to 86400), e.g. --live 5";
        return false;
      }
    } else if (arg == "--connect") {
      o.connect = value;
    } else if (arg == "--token-file") {
      o.token_file = value;
    } else if (arg == "--target") {
      // Clearing lets a later --target linux undo an earlier remote one.
      if (value == "linux") {
        o.remote.clear();
      } else if (value.rfind("remote:", 0) == 0 && value.size() > 7) {
        o.remote = value.substr(7);
        // The port follows the last colon, so the host part may itself contain colons. For
        // "remote:localhost:1234" remote is "localhost:1234", the colon is at 9 and the port is
        // 1234.
        const size_t colon = o.remote.rfind(':');
        char* end = nullptr;
        const unsigned long port =
            colon == std::string::npos ? 0 : std::strtoul(o.remote.c_str() + colon + 1, &end, 10);
        // Refuses a missing colon, an empty host (colon at 0), an empty port, trailing non-digits
        // after the port, port 0, and ports above 65535. end is only read when a colon was found,
        // because the first test short-circuits.
        if (colon == std::string::npos || colon == 0 || colon + 1 == o.remote.size() || *end != '\0' ||
            port == 0 || port > 65535) {
          error = "--target remote:HOST:PORT needs a host and a port from 1 to 65535, e.g. remote:localhost:1234";
          return false;
        }
      } else {
        error = "--target is linux (the default) or remote:HOST:PORT (a GDB remote protocol server), not '" +
                value + "'";
        return false;
      }
    } else if (arg == "--program") {
      // Only recorded here; whether it is allowed depends on --target, which is checked after the
      // loop.
      program_file = value;
    }
  }

  switch (o.command) {
    case Command::kRun:
      // Takes everything from where the loop stopped, either after "--" or at the first positional
      // word.
      o.program.assign(args.begin() + static_cast<long>(i), args.end());
      if (!o.remote.empty()) {
        // The server holds the program and its arguments; the command needs
        // only the ELF file it runs, for its debug information.
        if (program_file.empty() || !o.program.empty()) {
          error = "with --target remote:" + o.remote +
                  " the server runs the program: give its ELF file with --program FILE and nothing after it";
          return false;
        }
        o.program = {program_file};
      } else if (!program_file.empty()) {
        error = "--program goes with --target remote:HOST:PORT; a local program is given after --";
        return false;
      } else if (o.program.empty()) {
        error = "run needs a program: tarncov run [options] -- PROGRAM [ARGS...]";
        return false;
      }
      // --language only affects a host tarncov starts itself, so it is refused together with
      // --connect.
      if (!o.connect.empty() && !o.language.empty()) {
        error = "--language sets the texts of a host tarncov starts; start the host given to --connect with "
                "tarn-host --language " + o.language + " instead";
        return false;
      }
      // A colon in the --connect value marks a TCP HOST:PORT; without one it is a socket path,
      // which takes no token.
      if (!o.token_file.empty() && o.connect.find(':') == std::string::npos) {
        error = "--token-file goes with --connect HOST:PORT (a TCP connection)";
        return false;
      }
      break;
    case Command::kReport:
      // Words after "--" count as inputs, which lets a file name that starts with '-' be passed.
      if (i < args.size()) o.inputs.insert(o.inputs.end(), args.begin() + static_cast<long>(i), args.end());
      if (o.inputs.size() != 1) {
        error = "report takes one XML report: tarncov report FILE.xml [--html DIR] [--lcov FILE] ...";
        return false;
      }
      break;
    case Command::kMerge:
      if (i < args.size()) o.inputs.insert(o.inputs.end(), args.begin() + static_cast<long>(i), args.end());
      // o.xml is set by -o, --output or --xml, so any of them satisfies the merge requirement.
      if (o.inputs.size() < 2) {
        error = "merge joins two or more XML reports: tarncov merge A.xml B.xml ... -o OUT.xml";
        return false;
      }
      if (o.xml.empty()) {
        error = "merge needs the joined report's file: -o OUT.xml";
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

// A raw string literal, so the text is printed exactly as laid out here; main writes it to
// standard output.
std::string HelpText() {
  return R"(tarncov: code coverage of a program, recorded by the debugger (tarn-host with
the coverage plug-in), reported for people, scripts and CI services.

Usage:
  tarncov run [options] -- PROGRAM [ARGS...]
  tarncov run [options] --target remote:HOST:PORT --program FILE.elf
  tarncov report FILE.xml [report options]
  tarncov merge A.xml B.xml ... -o OUT.xml [report options]

run     Starts a private debugger host (or uses --connect), runs PROGRAM under it
        with recording switched on until it ends, then writes the reports asked
        for and prints a summary on standard error. The program's standard
        input, output and error are the command's own; it runs in the current
        folder with the current environment. PROGRAM needs debug line
        information (build it with -g; -O0 gives the most exact lines).
report  Turns an XML report saved with --xml into the other formats (the
        summary on standard output).
merge   Joins XML reports of one program (e.g. a test suite split over several
        runs): a step executed in any input is executed. Reports of different
        programs are refused.

Reports (any command, any combination):
  --xml FILE          the coverage module's XML report (run: byte for byte as the
                      module served it; merge: the joined report, same as -o)
  --html DIR          HTML report: DIR/index.html and one page per source file
  --lcov FILE         lcov tracefile (for genhtml, lcov, Codecov, Coveralls)
  --cobertura FILE    Cobertura XML (for GitLab, Jenkins, Azure DevOps); file
                      names relative to --source-root, else the current folder
  --json FILE         summary for scripts: counts per module, per file, totals
  --source-root DIR   where relative source names are taken from and sources are
                      looked for when the build moved
  -o, --output FILE   merge: where the joined XML report goes (required)
Files are replaced whole: a failed write leaves no partial file.

Recording (run):
  --exclude PATTERN   leave out source files whose absolute path matches the
                      shell pattern (fnmatch; '*' also matches '/'; repeatable)
  --include PATTERN   keep matching files even where --exclude or the default
                      (system headers are left out) would drop them; to cover
                      one tree only: --exclude '*' --include '/home/me/proj/*'
  --live SECONDS      refresh the coverage every SECONDS while the program runs
                      and show it (a progress line on a terminal, else a line
                      per refresh)
  --language ENU|DEU  language of the coverage plug-in's texts, e.g. the step
                      names in the reports (English, German)
  --connect SOCKET    use a running tarn-host on a Unix socket ...
  --connect HOST:PORT ... or on a loopback TCP port (HOST is 127.0.0.1 or
                      localhost; the access token is read from the file the
                      host printed, or from --token-file FILE). The program
                      then runs with tarncov's folder and environment, but
                      its standard streams are the host's.
  --target remote:HOST:PORT
                      cover a program that a GDB remote protocol server
                      already holds, stopped at its start: gdbserver
                      HOST:PORT ./prog, qemu -S -gdb tcp::PORT -kernel fw.elf,
                      a debug probe's server. The run ends when the program
                      does (its exit code, a semihosting exit) or on Ctrl-C.
  --program FILE.elf  with --target remote: the ELF file the server runs,
                      built with -g (its debug information is read here)

Other:
  --fail-under PCT    exit with 124 when less than PCT percent of the steps ran
  -q, --quiet         no summary and no progress; errors are still printed
  -v, --verbose       the host's and the debugger's messages on standard error
  -h, --help          this text

Counting: a step is a statement-level code item of the program; a line counts
as executed when any step on it ran. The summary has one row per module and a
last line "TOTAL <steps> <executed> <percent>%" that CI coverage patterns read,
e.g. GitLab: coverage: '/^TOTAL\s+\d+\s+\d+\s+(\d+\.\d)%/'. Percentages are
rounded down: 100.0% means every step ran.

Exit codes:
  run     the program's own exit code, or 128+N when signal N killed it
  124     --fail-under not met (run: only when the program itself exited 0;
          its nonzero code wins)
  125     tarncov itself failed: bad command line, the host could not start or
          died, a protocol error, an unreadable report, a file not written
  126     PROGRAM cannot be run or covered (not executable, a folder, no debug
          line information)
  127     PROGRAM not found
  128+N   run: tarncov was stopped by signal N (SIGINT, SIGTERM, SIGHUP); the
          host and the program are stopped too, no report is written
  report and merge exit 0 when all reports were written.

Examples:
  tarncov run --html coverage -- ./myprog --some-arg
  tarncov run --xml unit.xml --fail-under 80 -- ./unit_tests
  tarncov merge unit.xml integration.xml -o all.xml --lcov all.info
  tarncov run --html fw-coverage --target remote:localhost:1234 --program fw.elf
)";
}

}  // namespace fe
