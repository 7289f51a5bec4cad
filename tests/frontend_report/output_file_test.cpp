// Output files appear whole or not at all: written through a temporary
// sibling and a rename, never leaving a temporary behind.
#include "frontend/report/output_file.h"
#include "tests/support/test_files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_files::ReadFile;
using testing_files::TempDir;

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, WritesAndReplacesWithTheRightPermissions) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path path = dir / "out.xml";
  std::string error;
  // Bytes of every value, a NUL among them, and more than one write's worth.
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(fe::WriteFileAtomically(path.string(), content, error)) << error;
  EXPECT_EQ(ReadFile(path), content);
  ASSERT_TRUE(fe::WriteFileAtomically(path.string(), "short", error)) << error;
  EXPECT_EQ(ReadFile(path), "short");
  ASSERT_TRUE(fe::WriteFileAtomically(path.string(), "", error)) << error;
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out.xml"});

  // A new file gets the mode a plain open would give, not the temporary
  // file's 0600; a replaced one keeps its own.
  const fs::path fresh = dir / "fresh.info";
  const mode_t mask = umask(022);
  ASSERT_TRUE(fe::WriteFileAtomically(fresh.string(), "x", error)) << error;
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(fe::WriteFileAtomically(path.string(), "y", error)) << error;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), "y");
}

TEST(WriteFileAtomically, FailureLeavesNothingBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "keep") << "old";
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {(dir / "missing" / "out.xml").string(), "No such file or directory"},
      // The rename fails after the content is written: the temporary goes.
      {(dir / "taken").string(), "Is a directory"},
      {"", "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(fe::WriteFileAtomically(c.path, "content", error)) << c.path;
    EXPECT_EQ(error, "cannot write " + c.path + ": " + c.reason);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"taken"}) << c.path;
    EXPECT_EQ(Entries(dir / "taken"), std::vector<std::string>{"keep"}) << c.path;
    EXPECT_EQ(ReadFile(dir / "taken" / "keep"), "old");
  }
}

// A write that fails halfway (here the file size limit; a full disk alike)
// leaves the old file whole.
TEST(WriteFileAtomically, WriteFailingHalfwayKeepsTheOldFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path path = dir / "report.info";
  std::string error;
  ASSERT_TRUE(fe::WriteFileAtomically(path.string(), "old", error)) << error;

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = fe::WriteFileAtomically(path.string(), std::string(100000, 'x'), error);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_EQ(error, "cannot write " + path.string() + ": File too large");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"report.info"});
}

}  // namespace
