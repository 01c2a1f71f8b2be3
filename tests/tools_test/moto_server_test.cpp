// The interpreters MotoServer tries: each once, yet a virtual environment's python3 (a link to
// its base interpreter that imports its own packages) apart from that base, wherever PATH
// names it.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/objectstore/moto_server.h"

namespace vrel {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;

using testing::MotoServer;
using testing::TempDir;
using testing::write_file;

// Sets PATH for one case and puts the caller's back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : saved_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

std::vector<std::string> of_dir(const std::vector<std::string>& candidates, const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& candidate : candidates) {
    if (candidate.rfind(dir.string(), 0) == 0) found.push_back(candidate);
  }
  return found;
}

TEST(MotoServerCandidatesTest, AVirtualEnvironmentCountsApartFromItsBaseAndALinkedDirOnce) {
  // base/bin/python3 stands for the system interpreter; venv/bin/python3 links to it, as a
  // virtual environment's does; alias links to the whole base directory, as /bin to /usr/bin.
  TempDir dir;
  const fs::path base = dir / "base/bin";
  const fs::path venv = dir / "venv/bin";
  write_file(base / "python3", "#!/bin/sh\nexit 1\n");
  fs::permissions(base / "python3", fs::perms::owner_all);
  fs::create_directories(venv);
  fs::create_symlink(base / "python3", venv / "python3");
  fs::create_directory_symlink(dir / "base", dir / "alias");
  const std::string base_python = (base / "python3").string();
  const std::string venv_python = (venv / "python3").string();
  const std::string alias_python = (dir / "alias/bin/python3").string();

  struct Case {
    std::string path;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {base.string() + ":" + venv.string(), {base_python, venv_python}},
      {venv.string() + ":" + base.string(), {venv_python, base_python}},
      {base.string() + ":" + (dir / "alias/bin").string(), {base_python}},
      {(dir / "alias/bin").string() + ":" + venv.string() + ":" + base.string(),
       {alias_python, venv_python}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedPath path(c.path);
    EXPECT_EQ(of_dir(MotoServer::candidates(), dir.path()), c.expected);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel
