/*
 * Recognises host line values by their spelling alone; asking for the line itself yields null and
 * an error text.
 */
#include "host_line.h"

namespace pc {

bool isHostLineValue(const std::string& value) {
    // Searching back from position 0 can match only a prefix, so a bare "tcp:" passes, while
    // "pty0" fails the exact comparison.
    return value == "pty" || value.rfind("tcp:", 0) == 0 || value.rfind("listen:", 0) == 0 ||
           value.rfind("/", 0) == 0;
}

std::shared_ptr<LineEnd> makeHostLine(const std::string& value, const std::string& options,
                                      int comNumber, std::string* pError) {
    (void)options;
    if (pError != nullptr) {
        *pError = "COM" + std::to_string(comNumber) + ": host line \"" + value +
                  "\" is not supported yet";
    }
    return nullptr;
}

}  // namespace pc
