// A directory of a test's own, and a file read whole.
#pragma once

#include <string>
#include <vector>

namespace support {

// A fresh directory under /tmp, removed with its files at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the regular files in it that end with suffix, sorted.
    std::vector<std::string> filesEndingWith(const std::string& suffix) const;

  private:
    std::string path_;
};

// The whole of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace support
