// Any text handed to the JSON reader (configuration and clients files, request
// bodies): parsing never throws or crashes, and whatever parses dumps again
// with invalid UTF-8 replaced.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    if (ostrel::common::json::parse(text, document, true)) {
        (void)document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
