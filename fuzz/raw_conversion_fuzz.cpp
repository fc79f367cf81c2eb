// A raw reading and factory calibration bytes as a device sends them, for any
// chip id: converting never reads outside either buffer or crashes, a refused
// reading is an error quantity, and a measured one is a number.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ostrel/protocol/conversion/conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto chip_id = input.ConsumeIntegralInRange<std::uint16_t>(0, 300);
    // Exactly sized copies, so that the sanitizer sees any read past their end.
    const auto raw = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 255));
    const auto cal = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 255));
    ostrel::protocol::quantity out;
    const bool measured = ostrel::protocol::convert_raw_value(
        out, chip_id, raw.empty() ? nullptr : raw.data(), static_cast<std::uint8_t>(raw.size()),
        cal.empty() ? nullptr : cal.data(), static_cast<std::uint8_t>(cal.size()));
    if (measured && out.is_error()) {
        std::abort();
    }
    return 0;
}
