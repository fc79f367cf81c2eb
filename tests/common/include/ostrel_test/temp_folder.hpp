/*
 * Gives each test its own empty folder under the system temp directory and removes the whole tree
 * when the object is destroyed. read_bytes and write_bytes move raw bytes through binary streams,
 * with no newline translation.
 */
#pragma once

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace ostrel_test {

class temp_folder {
public:
    temp_folder() {
        std::random_device random;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("ostrel-test-" + std::to_string(random()));
            // create_directory returns false when the name already exists, so a collision loops
            // with a fresh random number.
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~temp_folder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace ostrel_test
