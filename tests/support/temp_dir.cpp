/*
 * Gives each test a directory with a unique name, lists what the test left there and clears it
 * away when the object goes. Listing and clearing both walk the directory one level deep.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

TempDir::TempDir() {
    char pattern[] = "/tmp/crv_test_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // One level deep is all the tests make (files, and a directory in a log file's way).
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                const std::string full = file(name);
                // unlink fails on a directory, which rmdir then removes if it is empty.
                if (unlink(full.c_str()) != 0) {
                    rmdir(full.c_str());
                }
            }
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

std::vector<std::string> TempDir::filesEndingWith(const std::string& suffix) const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info;
            // The size test comes first, as the subtraction would wrap around for a name shorter
            // than the suffix.
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                stat(file(name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace support
