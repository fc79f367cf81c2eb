// Rewrites one file through the service's own write path, round after round,
// until it is killed: a test kills it while a rewrite is under way.
//
//   file_writer_helper <path> <padding bytes> <owner_only: 0 or 1>
//
// Every round writes {"pad": <padding>, "round": <n>}, so a whole file parses.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const std::string padding(std::strtoul(argv[2], nullptr, 10), 'x');
    const auto access = std::string(argv[3]) == "1" ? ostrel::common::fs::file_access::owner_only
                                                    : ostrel::common::fs::file_access::keep;
    for (unsigned round = 0;; ++round) {
        if (!ostrel::common::json::write_file(path, nlohmann::json{{"pad", padding}, {"round", round}}, true, access)) {
            return 1;
        }
    }
}
