// A tarn-host of the command's own: a child process serving on a socket in
// a private folder (made with mkdtemp, owner-only), its messages in a log
// file there. The host shares the command's standard streams, so a program
// it runs reads and writes them as if started directly. The folder and
// everything in it are removed at destruction; a host still running then is
// killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/tarn_services.h"

namespace fe {

class PrivateHost {
 public:
  PrivateHost() = default;
  ~PrivateHost();
  PrivateHost(const PrivateHost&) = delete;
  PrivateHost& operator=(const PrivateHost&) = delete;

  // Starts `host_path` with `extra_args`; with `log_to_file` its own
  // messages go to the log file (Log()), else to standard error. False +
  // `error` when the folder cannot be made or the host not started.
  bool Start(const std::string& host_path, const std::vector<std::string>& extra_args, bool log_to_file,
             std::string& error);
  // Connects to the host, retried while it starts (up to `timeout_ms`).
  // Null + `error` when it ended first or did not answer in time.
  std::unique_ptr<TssClient> Connect(int timeout_ms, std::string& error);

  // Whether the command was started with SIGPIPE ignored (it ignores it
  // itself afterwards). The host starts with that disposition, as the
  // command's shell gave it, and passes it on to the programs it runs.
  static void SetInheritedSigpipeIgnored(bool ignored);

  pid_t pid() const { return pid_; }
  // True while the host runs (reaps it once it has ended).
  bool Running();
  // Waits up to `timeout_ms` for the host to end; false when it still runs.
  bool WaitExit(int timeout_ms);
  // How the host ended: "exited with code N" / "was killed by signal N (NAME)".
  std::string EndText() const;
  // Asks the host to stop (SIGTERM); after `grace_ms` it is killed.
  void Stop(int grace_ms);
  // The end of the host's log file (at most `max_bytes`), empty when none.
  std::string LogTail(size_t max_bytes) const;

 private:
  std::string dir_, socket_, log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace fe
