// What a descriptor gives, as text: until its end (a pipe whose writer closed) or, for one that
// does not block, until it has nothing more for now.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

inline std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}
