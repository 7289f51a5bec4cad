// Writing the front end's output files so that a reader never sees half of
// one: a failed or interrupted write leaves the old file (or no file) in place.
#pragma once

#include <string>
#include <string_view>

namespace fe {

// Writes `content` to `path` through a temporary file in the same folder,
// flushed to disk and then renamed over `path`, so a failure never leaves a
// partial file and readers see the old file or the new one. A file replaced
// keeps its permission bits; a new one gets 0666 & ~umask, as a plain open
// gives (the umask is read by setting it back at once, so not while other
// threads create files). A symbolic link at `path` is replaced, not followed.
// On failure returns false, removes the temporary file and sets `error` to
// "cannot write PATH: reason".
bool WriteFileAtomically(const std::string& path, std::string_view content, std::string& error);

}  // namespace fe
