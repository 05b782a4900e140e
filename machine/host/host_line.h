// Line ends that reach real host devices: a host tty ("/dev/ttyUSB0", any path), a fresh
// pseudo-terminal ("pty"), a TCP connection ("tcp:HOST:PORT") or a single loopback listener
// ("listen:PORT").
#pragma once

#include <memory>
#include <string>

#include "machine/core/line.h"

namespace pc {

// True when value (the part of a PC_COMn value before any comma) names a host line end.
bool isHostLineValue(const std::string& value);

// Checks value and its options as makeHostLine takes them, opening nothing; false with *pError
// set as makeHostLine sets it.
bool checkHostLine(const std::string& value, const std::string& options, std::string* pError);

// Makes the line end for COM<comNumber> from value and its options (the text after the
// first comma, possibly empty). Returns null with *pError set to a message for the user when
// the value cannot be used.
std::shared_ptr<LineEnd> makeHostLine(const std::string& value, const std::string& options,
                                      int comNumber, std::string* pError);

}  // namespace pc
