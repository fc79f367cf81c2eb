#pragma once

// The one shared libusb context: live-transfer count, per-client pass hooks
// and bounded event-processing passes. Single-threaded by design: every
// operation runs on the thread that runs the passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct libusb_context;

namespace ostrel::protocol::usb {

class device_handle;

class context : public std::enable_shared_from_this<context> {
public:
    // libusb_max_duration: time budget of one pass; libusb_events_processing_timeout:
    // wait of one libusb event-handling call. Must be owned by a std::shared_ptr.
    context(std::chrono::milliseconds libusb_max_duration, std::chrono::microseconds libusb_events_processing_timeout);
    ~context();
    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // libusb_init; on failure a warning and a pointer holding no context.
    static std::shared_ptr<libusb_context> create_context();

    // One pass: pre hooks, libusb events until no transfer is alive or the
    // budget is spent, post hooks, release of deferred device handles.
    // False when libusb event handling failed.
    bool process_events();

    // Makes a client through the factory and registers its pre_process_events
    // and post_process_events as pass hooks; the registration owns the client.
    // Throws std::bad_weak_ptr when the context is not owned by a shared pointer.
    template <typename T>
    std::shared_ptr<T> create(const std::function<std::shared_ptr<T>(std::shared_ptr<context>)>& factory) {
        auto self = shared_from_this();
        auto client = factory(std::move(self));
        if (client) {
            hooks.push_back(registration{[client] { client->pre_process_events(); },
                                         [client] { client->post_process_events(); }, client});
        }
        return client;
    }

    // The same, handing the client back through `out`.
    template <typename T>
    void create(std::shared_ptr<T>& out, const std::function<std::shared_ptr<T>(std::shared_ptr<context>)>& factory) {
        out = create<T>(factory);
    }

    // Drops every registration (and with it the context's references to the
    // clients), so that an orderly shutdown can let the clients and this
    // context go. Not to be called during a pass.
    void clear_registrations();

    void add_transfer();
    void remove_transfer();
    // Keeps a device handle alive until the end of the current pass.
    void defer_release(std::shared_ptr<device_handle> handle);

    // The devices that the last enumeration left to a kernel driver (VCP
    // mode), replaced by those of the current one, so that each is logged
    // once while it stays attached. At most one entry per attached device.
    // Locked: the service enumerates on a thread of its own.
    std::set<std::string> exchange_driver_held(std::set<std::string> now);

    std::uint64_t get_live_transfers() const { return live_transfers; }
    std::size_t get_registration_count() const { return hooks.size(); }
    libusb_context* get_libusb_context() const { return libusb_ctx.get(); }

private:
    struct registration {
        std::function<void()> pre;
        std::function<void()> post;
        std::shared_ptr<void> owner;
    };

    void finish_pass();

    std::chrono::milliseconds libusb_max_duration;
    std::chrono::microseconds libusb_events_processing_timeout;
    std::uint64_t live_transfers = 0;
    std::shared_ptr<libusb_context> libusb_ctx;
    std::vector<registration> hooks;
    std::vector<std::shared_ptr<device_handle>> deferred_releases;
    std::mutex driver_held_mutex;
    std::set<std::string> driver_held;
};

} // namespace ostrel::protocol::usb
