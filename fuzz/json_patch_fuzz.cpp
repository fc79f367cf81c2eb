// A document, a JSON Patch and pointers to erase, all from the input: a patch
// is applied whole or not at all and never changes its target; erasing only
// ever removes members, never creates any.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"

namespace js = ostrel::common::json;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    json document;
    json patch;
    if (!js::parse(input.ConsumeRandomLengthString(4096), document, true) ||
        !js::parse(input.ConsumeRandomLengthString(4096), patch, true)) {
        return 0;
    }
    std::vector<std::string> paths;
    while (input.remaining_bytes() > 0 && paths.size() < 8) {
        paths.push_back(input.ConsumeRandomLengthString(64));
    }

    const json before = document;
    const json patched = js::apply_patch(document, patch, true);
    if (document != before) {
        std::abort();
    }

    json erased = patched;
    js::erase(erased, paths, true);
    for (const auto& operation : json::diff(patched, erased)) {
        if (operation["op"] != "remove") {
            std::abort();
        }
    }
    return 0;
}
