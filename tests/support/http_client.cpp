/*
 * Each exchange opens a fresh loopback connection, sends the request in one call and gathers the
 * bytes in one string until the answer is complete, the peer closes or the deadline passes. The
 * head is split off as soon as its blank line arrives, because its Content-Length decides how much
 * more to read. Status is filled in last, so a caller can take a nonzero status as proof of a
 * whole answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace support {

int connectLoopback(int port, int client) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(client));
    if (client != 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return -error;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

HttpAnswer httpExchange(int port, const std::string& request, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    HttpAnswer answer;
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return answer;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return answer;
    }
    const bool head = request.rfind("HEAD ", 0) == 0;
    std::string got;
    std::size_t headEnd = std::string::npos;
    long length = -1;
    for (;;) {
        // Four bytes of blank line lie between head and body: with headEnd 40 and length 10 the
        // answer is complete at 54 bytes. An answer to HEAD may name a length but carries no body,
        // so its head alone ends the loop.
        if (headEnd != std::string::npos &&
            (head ||
             (length >= 0 && got.size() >= headEnd + 4 + static_cast<std::size_t>(length)))) {
            break;
        }
        // Worked out again on every pass, so an answer that trickles in cannot stretch the total
        // wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd item{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&item, 1, static_cast<int>(left)) <= 0) {
            ::close(fd);
            return answer;  // timed out
        }
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;  // closed: the answer ends here (an answer without a length)
        }
        got.append(buffer, static_cast<std::size_t>(n));
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
            answer.head = got.substr(0, headEnd);
            const std::string value = headerOf(answer, "Content-Length");
            // With -1 only the close of the connection or the deadline ends the reading.
            length = value.empty() ? -1 : std::atol(value.c_str());
        }
    }
    ::close(fd);
    if (headEnd == std::string::npos || got.compare(0, 9, "HTTP/1.1 ") != 0) {
        return answer;
    }
    answer.body = got.substr(headEnd + 4);
    if (!head && length >= 0 && answer.body.size() != static_cast<std::size_t>(length)) {
        return answer;  // cut short
    }
    answer.status = std::atoi(got.c_str() + 9);
    answer.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
}

HttpAnswer httpGet(int port, const std::string& path, const std::string& method, int timeoutMs) {
    return httpExchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        timeoutMs);
}

std::string headerOf(const HttpAnswer& answer, const std::string& name) {
    std::size_t at = 0;
    // Starting at the first line break skips the status line. The head was cut before its blank
    // line, so the last header has no break after it and its value runs to the end.
    while ((at = answer.head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (::strncasecmp(answer.head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
            std::size_t from = at + name.size() + 1;
            from = answer.head.find_first_not_of(' ', from);
            const std::size_t end = answer.head.find("\r\n", from);
            return answer.head.substr(from, end == std::string::npos ? end : end - from);
        }
    }
    return "";
}

double sampleOf(const std::string& exposition, const std::string& series) {
    const std::string start = series + " ";
    // The newline and the trailing space pin the whole series name: "a" does not match a line
    // "a_total 5". With repeated samples the last one counts.
    std::size_t at = exposition.rfind("\n" + start);
    if (at == std::string::npos) {
        return std::nan("");
    }
    return std::strtod(exposition.c_str() + at + 1 + start.size(), nullptr);
}

}  // namespace support
