// Request heads as a client may send them, cut into reads anywhere: the check
// never hands on more than a read, nothing once it refused, and refuses only
// with a status of RFC 9112; what it does not hand on is checked again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "head_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ostrel::gateway::http::detail::head_checker heads;
    std::vector<char> bytes;
    while (input.remaining_bytes() > 0 || !bytes.empty()) {
        const auto length = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
        const auto more = input.ConsumeBytes<char>(length);
        bytes.insert(bytes.end(), more.begin(), more.end());
        if (bytes.empty()) {
            break;
        }
        auto kept = heads.check(bytes.data(), bytes.size());
        if (heads.status == 0 && kept == 0) {
            // A head that a body follows stops before its last byte, so that
            // room for the body is found first; the next look goes on.
            kept = heads.check(bytes.data(), bytes.size());
        }
        heads.take_body_due();
        switch (heads.status) {
        case 0:
            // Progress, within the bytes given.
            if (kept == 0 || kept > bytes.size()) std::abort();
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
            continue;
        case 400:
        case 414:
        case 431:
        case 501:
        case 505:
            // Refused: nothing of the refused request handed on, now or later.
            if (kept != 0 || heads.check(bytes.data(), bytes.size()) != 0) std::abort();
            return 0;
        default: std::abort();
        }
    }
    return 0;
}
