// Patch updates for 100 devices with both sinks attached; prints updates per second.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <atomic>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/gateway/vault/manager.hpp"

namespace {

using nlohmann::json;

// Stand-ins for the MQTT and WebSocket managers: they take each list they
// are given and post it to their own thread, as the real ones do.
struct posting_mqtt {
    // Each list is handled on this sink's own single thread. published counts messages whose topic
    // and payload are not both empty.
    asio::thread_pool thread{1};
    std::atomic<long> published{0};
    void publish(std::vector<ostrel::gateway::mqtt::handle::message> messages) {
        asio::post(thread, [this, messages = std::move(messages)] {
            for (const auto& next : messages) {
                published += static_cast<long>(next.topic.size() + next.payload.size() > 0);
            }
        });
    }
};

struct posting_ws {
    asio::thread_pool thread{1};
    std::atomic<long> sent{0};
    // Counts the texts in each event list that are not empty.
    void send(ostrel::gateway::ws::handle::event_list events) {
        asio::post(thread, [this, texts = std::move(events)] {
            for (const auto& text : texts) {
                sent += static_cast<long>(!text->empty());
            }
        });
    }
};

// A device with five channels. Each has a value and an uncalibrated_value, and channel_list names
// the channels in the same order.
json make_device(const std::string& serial) {
    json doc;
    doc["model"] = "bench/v1";
    doc["info"] = {{"serial", serial}, {"product", "bench"}};
    doc["config"] = json::object();
    doc["connections"] = json::object();
    for (const char* name : {"temperature", "humidity", "dew_point", "pressure", "altitude"}) {
        doc["channels"][name] = {
            {"value", {{"magnitude", 0.0}, {"unit", "°C"}, {"timestamp", "2024-03-05T07:08:09.045Z"}}},
            {"uncalibrated_value", {{"magnitude", 0.0}, {"unit", "°C"}, {"timestamp", "2024-03-05T07:08:09.045Z"}}},
        };
        doc["channel_list"].push_back(name);
    }
    return doc;
}

// Five JSON Patch replace operations on /channels/<name>/value, with magnitude round × 0.01 (round
// 3 gives 0.03). main reuses one patch for every device in a round.
json make_patch(int round) {
    json patch = json::array();
    for (const char* name : {"temperature", "humidity", "dew_point", "pressure", "altitude"}) {
        patch.push_back(
            {{"op", "replace"},
             {"path", std::string("/channels/") + name + "/value"},
             {"value", {{"magnitude", round * 0.01}, {"unit", "°C"}, {"timestamp", "2024-03-05T07:08:10.000Z"}}}});
    }
    return patch;
}

// Reads the CPU clock of the calling thread, so it has to run on the thread being measured.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time the pool's one thread has used so far.
double cpu_of(asio::thread_pool& pool) {
    std::promise<double> used;
    asio::post(pool, [&used] { used.set_value(thread_cpu_seconds()); });
    return used.get_future().get();
}

// The pool has one thread, so tasks run in the order they were posted. The marker therefore runs
// only after everything posted before it has finished.
void drain(asio::thread_pool& pool) {
    std::promise<void> done;
    asio::post(pool, [&done] { done.set_value(); });
    done.get_future().wait();
}

} // namespace

int main() {
    constexpr int devices = 100;
    constexpr int rounds = 400;
    constexpr int rounds_per_batch = 20;
    asio::thread_pool vault_thread{1};
    auto mqtt = std::make_shared<posting_mqtt>();
    auto ws = std::make_shared<posting_ws>();
    auto vault = std::make_shared<ostrel::gateway::vault::manager>(vault_thread.get_executor(), "sondehost", json{});
    if (!vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, mqtt, ws)) {
        std::fprintf(stderr, "vault init failed\n");
        return 1;
    }
    for (int i = 0; i < devices; ++i) {
        // The serials run from 100000 to 100099. The update loop rebuilds them the same way, so
        // each update hits an existing device.
        const auto serial = std::to_string(100000 + i);
        const auto doc = make_device(serial);
        vault->add(serial, "usbmorel", "bench/v1", doc, json::object(), doc, json::object());
    }
    // Waits until every add has been applied before timing begins.
    drain(vault_thread);

    // Hold the vault thread while a batch of updates is posted, so that
    // applying them is timed on its own; each batch stays under the backlog
    // bound, so that every update is applied, none merged.
    double post_s = 0;
    double apply_s = 0;
    const double vault_cpu_start = cpu_of(vault_thread);
    const auto start = std::chrono::steady_clock::now();
    for (int first = 1; first <= rounds; first += rounds_per_batch) {
        std::promise<void> gate;
        // This task blocks the vault thread until gate is set. The updates posted during the batch
        // queue up behind it, so posting and applying are timed apart.
        asio::post(vault_thread, [opened = gate.get_future().share()] { opened.wait(); });
        const auto batch_start = std::chrono::steady_clock::now();
        // The check against rounds would cut a last partial batch short. With 400 rounds in
        // batches of 20, each batch has 20 rounds × 100 devices = 2,000 updates.
        for (int round = first; round < first + rounds_per_batch && round <= rounds; ++round) {
            const auto patch = make_patch(round);
            for (int i = 0; i < devices; ++i) {
                vault->update(std::to_string(100000 + i), "usbmorel", patch, patch);
            }
        }
        const auto posted = std::chrono::steady_clock::now();
        // Opening the gate releases the queued batch. drain returns once it has all been applied.
        gate.set_value();
        drain(vault_thread);
        const auto applied = std::chrono::steady_clock::now();
        post_s += std::chrono::duration<double>(posted - batch_start).count();
        apply_s += std::chrono::duration<double>(applied - posted).count();
    }
    const double vault_cpu = cpu_of(vault_thread) - vault_cpu_start;
    // The sinks are drained after the vault because the vault posts to them while it applies
    // updates.
    drain(mqtt->thread);
    drain(ws->thread);
    const auto delivered = std::chrono::steady_clock::now();

    // 100 devices × 400 rounds = 40,000 updates.
    const double updates = static_cast<double>(devices) * rounds;
    const double total_s = std::chrono::duration<double>(delivered - start).count();
    std::printf("vault patch updates: %d devices x %d rounds = %.0f updates, both sinks attached\n", devices, rounds,
                updates);
    std::printf("posting through the vault:     %.3f s, %.0f updates/s\n", post_s, updates / post_s);
    std::printf("applying on the vault thread:  %.3f s, %.0f updates/s\n", apply_s, updates / apply_s);
    std::printf("vault thread CPU time:         %.3f s, %.0f updates per CPU second (steadier on a loaded machine)\n",
                vault_cpu, updates / vault_cpu);
    std::printf("end to end with sink delivery: %.3f s, %.0f updates/s (mqtt %ld, ws %ld messages)\n", total_s,
                updates / total_s, mqtt->published.load(), ws->sent.load());
    std::printf("updates merged at the backlog bound: %llu\n",
                static_cast<unsigned long long>(vault->merged_updates()));
    // All three pools are joined before main returns.
    vault_thread.join();
    mqtt->thread.join();
    ws->thread.join();
    return 0;
}
