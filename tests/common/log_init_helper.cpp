// Runs the once-per-process logging set-up in a process of its own and
// reports what happened on standard output, one "key=value" line each.
//   log_init_helper <stem> <machine_wide 0|1> <max_size> [twice|retry]

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "ostrel/common/log.hpp"

namespace {

const std::string pattern = "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$";

bool file_contains(const std::string& path, const std::string& part) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(part) != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const std::string stem = argv[1];
    const bool machine_wide = std::string(argv[2]) == "1";
    const std::uint64_t max_size = std::stoull(argv[3]);
    const std::string action = argc > 4 ? argv[4] : "";

    // Logged before the set-up: dropped.
    OSTREL_ERROR("before set-up");

    std::string path = "unset";
    bool ok = ostrel::common::init_logging(stem, pattern, true, max_size, machine_wide, path);
    std::cout << "result=" << ok << "\npath=" << path << std::endl;

    if (!ok && action == "retry") {
        std::filesystem::remove_all(path);
        ok = ostrel::common::init_logging(stem, pattern, true, max_size, machine_wide, path);
        std::cout << "retry=" << ok << std::endl;
    }
    if (!ok) {
        return 0;
    }
    if (action == "twice") {
        std::string other = "untouched";
        const bool again = ostrel::common::init_logging("other", "%v", false, 0, !machine_wide, other);
        std::cout << "second=" << again << " " << other << std::endl;
    }
    OSTREL_INFO("hello {}", 42);
    OSTREL_DEBUG("hidden");
    ostrel::common::set_debug_logging(true);
    OSTREL_DEBUG("shown");

    // Lines reach the file through the periodic flush, well before exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool flushed = false;
    while (!(flushed = file_contains(path, "shown")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "flushed=" << flushed << std::endl;
    return 0;
}
