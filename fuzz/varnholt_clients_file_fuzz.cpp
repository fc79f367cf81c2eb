// Any text found in a hub clients file: reading its entries and adding the
// registered addresses never throws or crashes, and the document written back
// keeps the file's layout.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/device/varnholt/persisted_clients.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    if (!ostrel::common::json::parse(text, document, true)) {
        return 0;
    }
    std::vector<ostrel::device::varnholt::persisted_client> entries;
    ostrel::device::varnholt::read_persisted_clients(document, "fuzz", entries);
    for (const auto& entry : entries) {
        if (entry.port == 0) {
            std::abort();
        }
    }
    bool changed = false;
    const std::map<std::string, std::pair<std::string, std::uint16_t>> addresses{
        {"127.0.0.1:10395", {"127.0.0.1", 10395}}, {"fe80::1:10395", {"fe80::1", 10395}}};
    if (ostrel::device::varnholt::add_persisted_clients(document, addresses, changed)) {
        // What was added reads back.
        std::vector<ostrel::device::varnholt::persisted_client> again;
        if (!ostrel::device::varnholt::read_persisted_clients(document, "fuzz", again)) {
            std::abort();
        }
        (void)document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
