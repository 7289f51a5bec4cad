// The firmware fixtures' sources (tests/fixtures/firmware), for tests that
// name a statement by its text rather than by a line number that moves
// whenever the source is edited.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_FIRMWARE_SOURCE_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_FIRMWARE_SOURCE_H_

#include <cstdint>
#include <fstream>
#include <string>

namespace dbg {
namespace rsp {
namespace testing {

// The first line of the firmware source file that holds `text`; 0 when none.
inline std::uint32_t LineOf(const std::string& source, const std::string& text) {
  std::ifstream in(std::string(FIRMWARE_SOURCE_DIR) + "/" + source);
  std::uint32_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_FIRMWARE_SOURCE_H_
