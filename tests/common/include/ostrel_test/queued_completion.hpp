#pragma once

// For an io_context that a test runs by hand: lets an owner go between the
// completion of one of its waits and that completion's handler, every time.

#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace ostrel_test {

// Call once the wait has expired (and before the context runs again): the
// next run of the reactor queues its completion behind the release. Returns
// with the owner gone and the completion still queued.
template <typename T>
void release_before_its_completion_runs(asio::io_context& io, std::shared_ptr<T>& owner) {
    bool released = false;
    asio::post(io, [&] {
        owner.reset();
        released = true;
    });
    while (!released) {
        io.run_one();
    }
}

} // namespace ostrel_test
