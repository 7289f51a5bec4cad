// Reading the program model of real objects: time per load, line rows read
// per second, the model's own size and the peak memory a load adds.
//
// Objects: SCCP_MODEL_BENCH_OBJECTS (paths separated by ':') when set, else
// the generated program of about 20,000 steps, the C++ fixture at -O2, and
// the biggest test program of the project's test build (build/test/bin, made
// by scripts/test) when there is one.
//
// Counters: rows = line rows read per second; steps, functions, units;
// model_MB = what the loaded model holds; peak_MB = how much a fresh process
// grows at its peak while loading (libdw's own tables and the mapped file
// included), measured once per object in a child process.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugger/model/object_model.h"

namespace {

std::vector<std::string> Objects() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("SCCP_MODEL_BENCH_OBJECTS")) {
    std::string list = env;
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t next = list.find(':', pos);
      if (next == std::string::npos) next = list.size();
      if (next > pos) out.push_back(list.substr(pos, next - pos));
      pos = next + 1;
    }
    return out;
  }
  out.push_back(MODEL_BENCH_PROGRAM);
  out.push_back(MODEL_FIXTURE_DIR "/model_cxx_O2");
  // The biggest program of the test build.
  std::string dir = PROJECT_DIR "/build/test/bin";
  std::string biggest;
  off_t biggest_size = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 5, 5, "_test") != 0) continue;
      struct stat st;
      std::string path = dir + "/" + name;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > biggest_size) {
        biggest = path;
        biggest_size = st.st_size;
      }
    }
    closedir(d);
  }
  if (!biggest.empty()) out.push_back(biggest);
  return out;
}

std::size_t ModelBytes(const dbg::ObjectModel& m) {
  std::size_t bytes = m.functions().capacity() * sizeof(dbg::Function) +
                      m.steps().capacity() * sizeof(dbg::Step) +
                      m.units().capacity() * sizeof(dbg::Unit);
  for (const dbg::Function& f : m.functions()) bytes += f.name.capacity();
  for (const std::string& f : m.files()) bytes += sizeof(std::string) + f.capacity();
  std::size_t addresses = 0;
  std::size_t ranges = 0;
  for (const dbg::Function& f : m.functions()) ranges += f.range_count;
  for (const dbg::Step& s : m.steps()) addresses += s.address_count;
  // Each range is also in the address lookup index (low, high, function).
  bytes += addresses * sizeof(dbg::Address) + ranges * (sizeof(dbg::AddressRange) + 24);
  return bytes;
}

// This process's peak resident size in kB (VmHWM: it belongs to the address
// space, so it starts afresh at exec, unlike getrusage's ru_maxrss, which
// keeps the forking parent's peak).
long PeakKb() {
  long kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
  }
  return kb;
}

// Peak resident memory of a fresh process (this program run again with
// --model_peak) that loads `path` once, less that of one that loads nothing,
// in MB. A fresh address space, not a fork: a forked child starts with its
// parent's resident pages.
double PeakGrowthMb(const std::string& path, bool check) {
  auto child_peak = [&](const std::string& object) -> long {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      std::string arg = "--model_peak=" + object;
      const char* argv[] = {"model_bench", arg.c_str(), check ? "1" : "0", nullptr};
      execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(fds[1]);
    char buf[64] = {};
    if (pid > 0) {
      (void)!read(fds[0], buf, sizeof buf - 1);
      waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return std::atol(buf);
  };
  long base = child_peak("");
  long loaded = child_peak(path);
  return static_cast<double>(loaded - base) / 1024.0;
}

// The child side of PeakGrowthMb: load once, print the peak in kB.
int ReportPeak(const char* path, bool check) {
  if (*path != '\0') {
    dbg::ModelOptions options;
    options.check_instructions = check;
    dbg::ObjectModel model;
    std::string error;
    (void)dbg::LoadObjectModel(path, options, model, error);
  }
  std::printf("%ld\n", PeakKb());
  return 0;
}

void BM_LoadModel(benchmark::State& state, std::string path, bool check) {
  dbg::ModelOptions options;
  options.check_instructions = check;
  dbg::ObjectModel model;
  std::string error;
  if (dbg::LoadObjectModel(path, options, model, error) != dbg::ModelStatus::kOk) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    dbg::ObjectModel m;
    benchmark::DoNotOptimize(dbg::LoadObjectModel(path, options, m, error));
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(model.stats().rows),
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps"] = static_cast<double>(model.steps().size());
  state.counters["functions"] = static_cast<double>(model.functions().size());
  state.counters["units"] = static_cast<double>(model.units().size());
  state.counters["model_MB"] = static_cast<double>(ModelBytes(model)) / (1024.0 * 1024.0);
  state.counters["peak_MB"] = PeakGrowthMb(path, check);
}

struct Registrar {
  Registrar() {
    for (const std::string& path : Objects()) {
      std::string base = path.substr(path.rfind('/') + 1);
      benchmark::RegisterBenchmark(("LoadModel/" + base).c_str(), BM_LoadModel, path, true)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("LoadModelUnchecked/" + base).c_str(), BM_LoadModel, path,
                                   false)
          ->Unit(benchmark::kMillisecond);
    }
  }
} registrar;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]).rfind("--model_peak=", 0) == 0)
    return ReportPeak(argv[1] + std::strlen("--model_peak="), std::string(argv[2]) == "1");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
