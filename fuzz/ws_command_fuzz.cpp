// One WebSocket message from a client, through the envelope checks and the
// device commands, against a vault holding one device of each kind the
// commands tell apart. Nothing may throw or crash, and every reply must be
// valid JSON text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/device/usb/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/gateway/ws/routes/endpoints.hpp"

namespace {

using namespace std::chrono_literals;
namespace endpoints = ostrel::gateway::ws::routes::endpoints;

// Aborts on any outgoing text that nlohmann::json::accept rejects; it reports a fixed id and is
// always connected, and close does nothing.
class checking_channel final : public ostrel::gateway::http::websocket_channel {
public:
    std::uint64_t id() const override { return 1; }
    void send(const std::string& text) override {
        if (!nlohmann::json::accept(text)) {
            std::abort();
        }
    }
    // The shared-pointer overload goes through the same JSON check.
    void send(std::shared_ptr<const std::string> text) override { send(*text); }
    void close() override {}
    bool is_connected() const override { return true; }
};

// Holds one vault entry per product, keyed "S-" plus the product name, each with a temperature
// channel marked as having user calibration.
struct setting {
    setting() {
        vault = std::make_shared<ostrel::gateway::vault::manager>(vault_io.get_executor(), "sondehost",
                                                                  nlohmann::json::object());
        for (const auto* product : {"USB-ZEL470", "USB-ZEL580", "USB-TH"}) {
            const std::string serial = std::string("S-") + product;
            const nlohmann::json device = {
                {"info", {{"serial", serial}, {"product", product}}},
                {"model", std::string(product) + "/v1"},
                {"channels", {{"temperature", {{"value", {{"magnitude", 20.0}, {"unit", "°C"}}}}}}}};
            const nlohmann::json model = {
                {"channels", {{"temperature", {{"details", {{"has_user_calibration", true}}}, {"unit", "°C"}}}}}};
            vault->add(serial, "usbmorel", std::string(product) + "/v1", device, model, device, model);
        }
        // Runs the vault's queued work until none is left, so all three devices are present before
        // any message is dispatched.
        vault_io.run();
        usb = std::make_shared<ostrel::device::usb::manager>(usb_io.get_executor(), usb_io.get_executor(), 10, 1ms, 3,
                                                             100ms, 1000ms, 250ms, 100ms, 20ms, 10ms, 20ms, 0us, false,
                                                             101325.0);
        with = {nullptr, vault, ostrel::gateway::ws::make_usb_link(usb), {}};
    }

    asio::io_context vault_io;
    asio::io_context usb_io;
    std::shared_ptr<ostrel::gateway::vault::manager> vault;
    std::shared_ptr<ostrel::device::usb::manager> usb;
    endpoints::managers with;
    std::shared_ptr<ostrel::gateway::http::websocket_channel> channel = std::make_shared<checking_channel>();
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the vault, the USB manager and the channel are built once and keep their state
    // from one input to the next.
    static setting s;
    endpoints::dispatch(s.channel, std::string(reinterpret_cast<const char*>(data), size), s.with);
    // Accepted commands land on the USB manager's queue; run them off.
    s.usb_io.restart();
    s.usb_io.poll();
    return 0;
}
