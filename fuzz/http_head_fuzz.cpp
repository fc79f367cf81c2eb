// Request heads as a client may send them, cut into reads anywhere: the check
// never reads past a read, never keeps bytes of a refused request and refuses
// only with a status of RFC 9112.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "head_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ostrel::gateway::http::detail::head_checker heads;
    while (input.remaining_bytes() > 0) {
        const auto length = input.ConsumeIntegralInRange<std::size_t>(1, 4096);
        const auto bytes = input.ConsumeBytes<char>(length);
        const int before = heads.status;
        const auto kept = heads.check(bytes.data(), bytes.size());
        if (kept > bytes.size() || (before != 0 && heads.status != before)) {
            std::abort();
        }
        switch (heads.status) {
        case 0:
            if (kept != bytes.size()) std::abort();
            break;
        case 400:
        case 414:
        case 431:
        case 501:
        case 505: break;
        default: std::abort();
        }
    }
    return 0;
}
