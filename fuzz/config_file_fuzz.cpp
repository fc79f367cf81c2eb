// A configuration file as a user or a careless tool may leave it: loading it
// never crashes, and the file it would be rewritten to loads back to itself
// (so a rewritten file is never rewritten again at the next start).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/common/config_file.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/server/device/config.hpp"

using ostrel::server::device::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json document;
    if (!ostrel::common::json::parse(std::string(reinterpret_cast<const char*>(data), size), document, true)) {
        return 0;
    }
    config first;
    first.load(document);
    const auto rewrite = ostrel::common::config_rewrite(first, document);
    if (rewrite != document) {
        (void)ostrel::common::detail::drops_anything(document, rewrite);
    }
    try {
        (void)rewrite.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        // invalid UTF-8: write_file refuses it the same way
    }

    config second;
    second.load(rewrite);
    if (ostrel::common::config_rewrite(second, rewrite) != rewrite) {
        std::abort();
    }
    return 0;
}
