// Diagnostics of the services library: one line each, to the host's handler
// or to standard error with the prefix "TarnServices: ".
#pragma once

#include <string>

namespace tss {

void Log(const std::string& line);

// strerror for the current errno value, for messages.
std::string ErrnoText(int error_number);

}  // namespace tss
