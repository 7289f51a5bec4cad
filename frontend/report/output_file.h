// Writing the front end's output files so that a reader never sees half of
// one: a failed or interrupted write leaves the old file (or no file) in place.
#pragma once

#include <string>
#include <string_view>

namespace fe {

// Writes `content` to `path` through a temporary file in the same folder,
// flushed to disk and then renamed over `path`, so a failure never leaves a
// partial file. The new file gets the usual 0666 & ~umask permissions. On
// failure returns false, removes the temporary file and sets `error` to
// "cannot write PATH: reason".
bool WriteFileAtomically(const std::string& path, std::string_view content, std::string& error);

}  // namespace fe
