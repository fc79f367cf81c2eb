/*
 * Runs three reader threads against the vault while the main thread applies 300 rounds of updates
 * to four devices. Two readers copy the exhaustive USB devices and one copies the plain ones; the
 * third also replays to a separate executor, so documents are copied from several threads at once.
 * The final checks confirm that every update landed and that the MQTT sink received the expected
 * number of messages.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace vault_test {
namespace {

// Each update writes one counter into two channels at once; a reader that
// copies a device must always see both channels equal and never going back.
TEST_F(vault_fixture, readers_see_consistent_copies_while_updates_run) {
    ASSERT_TRUE(init_all_sensor_units());
    const std::vector<std::string> serials{"100001", "100002", "100003", "100004"};
    for (const auto& serial : serials) {
        add(serial, "usbmorel", "prod", device_doc(serial, "prod", {{"a", 0}, {"b", 0}}));
    }
    settle();

    constexpr int rounds = 300;
    std::atomic<bool> writing{true};
    std::atomic<int> inconsistent{0};
    std::atomic<long> copies{0};
    asio::thread_pool ws_thread{1};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // Everything is captured by reference; r chooses which copy this reader takes and whether
        // it also replays.
        readers.emplace_back([&, r] {
            std::vector<double> last(serials.size(), 0.0);
            while (writing.load()) {
                const auto devices = r == 0 ? vault->get_usb_devices() : vault->get_exhaustive_usb_devices();
                for (std::size_t i = 0; i < serials.size(); ++i) {
                    const auto& channels = devices.at(serials[i]).at("channels");
                    const double a = channels.at("a").at("value").at("magnitude").get<double>();
                    const double b = channels.at("b").at("value").at("magnitude").get<double>();
                    // a != b would be a copy taken halfway through a two-channel patch; a < last
                    // would be an older state seen after a newer one.
                    if (a != b || a < last[i]) {
                        ++inconsistent;
                    }
                    last[i] = a;
                }
                ++copies;
                // A replay also copies under the documents' locks from another thread.
                if (r == 2) {
                    vault->replay(ws_thread.get_executor(), [](const json&) {});
                }
            }
        });
    }

    for (int round = 1; round <= rounds; ++round) {
        for (const auto& serial : serials) {
            json patch = json::array();
            for (const char* channel : {"a", "b"}) {
                patch.push_back({{"op", "replace"},
                                 {"path", std::string("/channels/") + channel + "/value/magnitude"},
                                 {"value", round}});
            }
            // The same patch is applied to both the plain and the exhaustive document.
            vault->update(serial, "usbmorel", patch, patch);
        }
    }
    // Waits until every queued update has run before the readers are told to stop.
    settle();
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    ws_thread.join();

    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_GT(copies.load(), 0);
    for (const auto& serial : serials) {
        EXPECT_EQ(vault->get_usb_devices()[serial]["channels"]["b"]["value"]["magnitude"], rounds);
        EXPECT_EQ(vault->get_exhaustive_usb_devices()[serial]["channels"]["a"]["value"]["magnitude"], rounds);
    }
    // The expected count is three messages per device plus one per round, here 4 × 303 = 1212.
    EXPECT_EQ(mqtt->take().size(), serials.size() * (3 + rounds));
}

} // namespace
} // namespace vault_test
