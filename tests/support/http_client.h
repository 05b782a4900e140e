// A small HTTP/1.1 client for the tests of the metrics server: one request on a connection of
// its own to a loopback port, the answer read until its Content-Length or the close.
#pragma once

#include <string>

namespace support {

struct HttpAnswer {
    int status = 0;    // 0: no complete answer (refused, closed early, timed out)
    std::string head;  // the status line and the header lines
    std::string body;
    double seconds = 0;  // from connecting to the last byte
};

// A blocking TCP connection to 127.0.0.1:port from 127.0.0.client (the server counts each
// client address apart); -errno when refused.
int connectLoopback(int port, int client = 1);

// Sends request (a whole request, head and body) and reads one answer; bodyless for HEAD.
HttpAnswer httpExchange(int port, const std::string& request, int timeoutMs = 2000);

// GET (or another method) of path with an empty body.
HttpAnswer httpGet(int port, const std::string& path = "/metrics",
                   const std::string& method = "GET", int timeoutMs = 2000);

// The value of a header in an answer's head (case as sent), or "" when absent.
std::string headerOf(const HttpAnswer& answer, const std::string& name);

// The value of the sample `series` (for example crv_readings_total{sensor="DS1"}) in an
// exposition, or nan when the series is absent.
double sampleOf(const std::string& exposition, const std::string& series);

}  // namespace support
