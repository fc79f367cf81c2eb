#pragma once

// Per-device protocol client: keeps the commands its owner schedules, submits
// them inside the context's processing passes and turns every reply into a
// callback or into a stop. Single-threaded: every operation, both hooks and
// all completions run on the thread that runs the context's passes.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ostrel/common/locker.hpp"
#include "ostrel/common/log_site.hpp"
#include "ostrel/protocol/point.hpp"

namespace ostrel::protocol::usb {

class context;
class device_handle;

class client : public std::enable_shared_from_this<client> {
public:
    using time_point = std::chrono::steady_clock::time_point;

    struct command_slot {
        bool pending = false;
        std::chrono::milliseconds delay{0};
        time_point enqueued_at{};
    };
    struct channel_command {
        std::uint8_t channel = 0;
        std::chrono::milliseconds delay{0};
        time_point enqueued_at{};
    };
    struct point_command {
        std::uint8_t channel = 0;
        std::uint8_t index = 0;
        double x = 0;
        double y = 0;
        std::chrono::milliseconds delay{0};
        time_point enqueued_at{};
    };
    struct coefficient_command {
        std::uint8_t channel = 0;
        std::uint8_t index = 0;
        double value = 0;
        std::chrono::milliseconds delay{0};
        time_point enqueued_at{};
    };

    using ready_callback_t = std::function<void()>;
    using unavailable_callback_t = std::function<void()>;
    using number_channels_sent_callback_t = std::function<void(std::uint8_t count)>;
    using channel_chip_id_sent_callback_t = std::function<void(std::uint8_t channel, std::uint16_t chip_id)>;
    using channel_calibration_sent_callback_t =
        std::function<void(std::uint8_t channel, std::vector<std::uint8_t> bytes)>;
    using channel_user_calibration_sent_callback_t =
        std::function<void(std::uint8_t channel, bool valid, ostrel::protocol::points points)>;
    using channel_raw_sent_callback_t = std::function<void(std::uint8_t channel, std::vector<std::uint8_t> bytes)>;
    using protocol_vcp_sent_callback_t = std::function<void()>;
    using reset_command_sent_callback_t = std::function<void()>;
    using legacy_user_calibration_sent_callback_t =
        std::function<void(bool ok, std::uint8_t channel, std::uint8_t point_index)>;
    using user_calibration_points_sent_callback_t =
        std::function<void(bool ok, std::uint8_t channel, std::uint8_t point_index)>;
    using user_calibration_coeffs_sent_callback_t = std::function<void(std::uint8_t channel, std::uint8_t coeff_index)>;
    using zel470_asc_received_callback_t = std::function<void(bool enabled)>;
    using zel470_asc_sent_callback_t = std::function<void(bool enabled)>;
    using zel470_frc_sent_callback_t = std::function<void(int value)>;
    using zel580_kz_sent_callback_t = std::function<void(int value)>;

    // Create with std::make_shared (usually through context::create).
    client(std::shared_ptr<context> context, std::chrono::milliseconds timeout, const std::string& serial_number,
           std::uint32_t max_retry);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool init(std::shared_ptr<device_handle> handle);
    bool start();
    // Drops the client's start token; the client stops once no request in
    // flight holds a copy. Inside a pass the stop waits for the pass's end.
    void stop();

    void set_ready_callback(ready_callback_t callback);
    void set_unavailable_callback(unavailable_callback_t callback);
    void set_number_channels_sent_callback(number_channels_sent_callback_t callback);
    void set_channel_chip_id_sent_callback(channel_chip_id_sent_callback_t callback);
    void set_channel_calibration_sent_callback(channel_calibration_sent_callback_t callback);
    void set_channel_user_calibration_sent_callback(channel_user_calibration_sent_callback_t callback);
    void set_channel_raw_sent_callback(channel_raw_sent_callback_t callback);
    void set_protocol_vcp_sent_callback(protocol_vcp_sent_callback_t callback);
    void set_reset_command_sent_callback(reset_command_sent_callback_t callback);
    void set_legacy_user_calibration_sent_callback(legacy_user_calibration_sent_callback_t callback);
    void set_user_calibration_points_sent_callback(user_calibration_points_sent_callback_t callback);
    void set_user_calibration_coeffs_sent_callback(user_calibration_coeffs_sent_callback_t callback);
    void set_zel470_asc_received_callback(zel470_asc_received_callback_t callback);
    void set_zel470_asc_sent_callback(zel470_asc_sent_callback_t callback);
    void set_zel470_frc_sent_callback(zel470_frc_sent_callback_t callback);
    void set_zel580_kz_sent_callback(zel580_kz_sent_callback_t callback);

    // Scheduling: ignored unless started. Delay 0 inside a pass submits at once.
    void send_number_channels_command(std::chrono::milliseconds delay);
    void send_channel_chip_id_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_channel_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_channel_user_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                                  std::chrono::milliseconds delay);
    void send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                                  std::chrono::milliseconds delay);
    void send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t coeff_index, double value,
                                                  std::chrono::milliseconds delay);
    void send_channel_raw_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_protocol_vcp_command(std::chrono::milliseconds delay);
    void send_reset_command(std::chrono::milliseconds delay);
    void send_set_zel470_asc_command(bool enabled, std::chrono::milliseconds delay);
    void send_get_zel470_asc_command(std::chrono::milliseconds delay);
    void send_set_zel470_frc_command(int value, std::chrono::milliseconds delay);
    void send_set_zel580_kz_command(int value, std::chrono::milliseconds delay);

    // Pass hooks, registered by context::create.
    void pre_process_events();
    void post_process_events();

    bool is_initialized() const { return life.initialized; }
    bool is_started() const { return life.started; }
    bool is_processing() const { return processing; }
    bool is_stop_requested() const { return life.stop_requested; }
    std::uint32_t get_retry_count() const { return life.retry_count; }
    const std::string& get_serial_number() const { return serial_number; }
    const std::shared_ptr<device_handle>& get_handle() const { return life.handle; }

private:
    // What every completion holds: the client, then its start token, so the
    // token is released (possibly stopping the client) while the client lives.
    struct keepalive {
        std::shared_ptr<client> self;
        std::shared_ptr<void> token;
    };

    void stop_now();
    void reset();
    keepalive keep();

    bool with_handle(const std::function<void()>& submission);
    void check_retry(bool success);
    void submit_now(const std::function<void()>& submission);
    template <typename Queue, typename Entry>
    void enqueue(Queue& queue, Entry entry, void (client::*submit)());
    void schedule_slot(command_slot& slot, std::chrono::milliseconds delay, void (client::*submit)());

    // Refuses an empty callback with a warning naming it, logged at the caller's line.
    template <typename Callback>
    void set_callback(Callback client::*member, std::type_identity_t<Callback> callback, const char* name,
                      common::log_site site = common::log_site::current());
    // What a request is to do, and the line that asked for it, where its
    // failure is logged: a bare text given to completion() takes the caller's.
    struct action_site {
        action_site(const char* text, common::log_site site = common::log_site::current()) : text(text), site(site) {}
        const char* text;
        common::log_site site;
    };
    // The completion of one request: on failure logs "unable to <action>"
    // (with the channel when given) and stops the client; otherwise, while
    // started, calls the callback member, when set, with `leading` and then
    // the reply's values.
    template <typename Callback, typename... Leading>
    auto completion(Callback client::*callback, action_site action, std::optional<std::uint8_t> channel,
                    Leading... leading);
    // A request that could not be submitted stops the client.
    void submitted(bool accepted);

    void on_send_number_channels_command();
    void on_send_channel_chip_id_command();
    void on_send_channel_calibration_command();
    void on_send_channel_user_calibration_command();
    void on_send_set_legacy_user_calibration_command();
    void on_send_set_user_calibration_points_command();
    void on_send_set_user_calibration_coeffs_command();
    void on_send_channel_raw_command();
    void on_send_protocol_vcp_command();
    void on_send_reset_command();
    void on_send_get_zel470_asc_command();
    void on_send_set_zel470_asc_command();
    void on_send_set_zel470_frc_command();
    void on_send_set_zel580_kz_command();

    std::shared_ptr<context> ctx;
    std::chrono::milliseconds timeout;
    std::string serial_number;
    std::uint32_t max_retry;
    // Inside a pass (pre_process_events to post_process_events).
    bool processing = false;

    // One life of the client, from init() to its stop. reset() replaces it
    // whole, so that nothing of it survives into the next init(); every
    // per-life member belongs here. `started` comes before `start_token`:
    // releasing the token in reset() must find the client stopped.
    struct life_state {
        std::shared_ptr<device_handle> handle;
        bool initialized = false;
        bool started = false;
        bool stop_requested = false;
        std::shared_ptr<void> start_token;
        command_slot number_channels_slot;
        std::deque<channel_command> chip_id_queue;
        std::deque<channel_command> calibration_queue;
        std::deque<channel_command> user_calibration_queue;
        std::deque<channel_command> raw_queue;
        command_slot protocol_vcp_slot;
        command_slot reset_slot;
        std::deque<point_command> legacy_user_calibration_queue;
        std::deque<point_command> user_calibration_points_queue;
        std::deque<coefficient_command> user_calibration_coeffs_queue;
        bool legacy_write_done = false;
        command_slot get_zel470_asc_slot;
        command_slot set_zel470_asc_slot;
        command_slot set_zel470_frc_slot;
        command_slot set_zel580_kz_slot;
        bool zel470_asc_value = false;
        std::int32_t zel470_frc_value = 0;
        std::int32_t zel580_kz_value = 0;
        std::uint32_t retry_count = 0;
        ostrel::common::try_locker handle_locker{nullptr, nullptr};
    };
    life_state life;

    ready_callback_t ready_callback;
    unavailable_callback_t unavailable_callback;
    number_channels_sent_callback_t number_channels_sent_callback;
    channel_chip_id_sent_callback_t channel_chip_id_sent_callback;
    channel_calibration_sent_callback_t channel_calibration_sent_callback;
    channel_user_calibration_sent_callback_t channel_user_calibration_sent_callback;
    channel_raw_sent_callback_t channel_raw_sent_callback;
    protocol_vcp_sent_callback_t protocol_vcp_sent_callback;
    reset_command_sent_callback_t reset_command_sent_callback;
    legacy_user_calibration_sent_callback_t legacy_user_calibration_sent_callback;
    user_calibration_points_sent_callback_t user_calibration_points_sent_callback;
    user_calibration_coeffs_sent_callback_t user_calibration_coeffs_sent_callback;
    zel470_asc_received_callback_t zel470_asc_received_callback;
    zel470_asc_sent_callback_t zel470_asc_sent_callback;
    zel470_frc_sent_callback_t zel470_frc_sent_callback;
    zel580_kz_sent_callback_t zel580_kz_sent_callback;
};

} // namespace ostrel::protocol::usb
