// One UDP datagram as a hub (or anyone on the network) may send it to the
// discovery socket. An accepted answer must hold exactly the name bytes that
// arrived (at most 127) and a serial of at most seven characters.
//
// A longer run by hand: scripts/fuzz.sh varnholt_discovery -runs=10000000 -jobs=4

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrel/varnholt/udp/client.hpp"

namespace udp = ostrel::varnholt::udp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = udp::parse_discovery_answer(std::span<const std::uint8_t>(data, size));
    if (answer) {
        const std::size_t taken = size < udp::max_datagram_size ? size : udp::max_datagram_size;
        if (taken < 15 || answer->name.size() != taken - 15 || answer->serial.size() > 7) {
            std::abort();
        }
    }
    return 0;
}
