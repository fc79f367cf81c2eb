#include <ostrel/device/sim/manager.hpp>

#include <asio/post.hpp>

#include <ostrel/common/log.hpp>
#include <ostrel/common/recurrent_timer.hpp>
#include <ostrel/common/timer_group.hpp>
#include <ostrel/device/sim/client.hpp>
#include <ostrel/device/vault/handle.hpp>
#include <ostrel/gateway/vault/manager.hpp>

namespace ostrel::device::sim {

namespace {

// Ticks due within a fifth of the tick interval of each other run in one wake-up of the sim
// thread, each at or after its own point: a tick is at most that late, and the start offsets
// still spread the clients over five wake-ups per tick interval. Fewer wake-ups also hand the
// vault its updates in fewer, larger batches.
std::chrono::steady_clock::duration tick_resolution(std::chrono::milliseconds tick_interval) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick_interval) / 5;
}

} // namespace

manager::manager(asio::any_io_executor executor, std::uint64_t max_number_drifts,
                 std::chrono::milliseconds min_interval, std::chrono::milliseconds manager_interval,
                 std::chrono::milliseconds tick_interval, std::chrono::milliseconds publish_interval,
                 const nlohmann::json& devices, double sea_level_pressure, std::uint64_t noise_harmonics,
                 double noise_fast_ratio, std::chrono::milliseconds noise_slow_period)
    : executor_(std::move(executor)),
      max_number_drifts_(max_number_drifts),
      min_interval_(min_interval),
      tick_interval_(tick_interval),
      publish_interval_(publish_interval),
      sea_level_pressure_(sea_level_pressure),
      noise_harmonics_(noise_harmonics),
      noise_fast_ratio_(noise_fast_ratio),
      noise_slow_period_(noise_slow_period),
      devices_(devices),
      vault_handle_(std::make_unique<ostrel::device::vault::handle::manager>()),
      generator_(std::random_device{}()),
      offset_distribution_(0, static_cast<std::uint64_t>(std::max<std::int64_t>(tick_interval.count(), 0))),
      ticks_(std::make_shared<ostrel::common::timer_group>(executor_, tick_resolution(tick_interval))) {
    // The timer is stopped before the manager goes away; the sweep itself runs with an
    // owning reference taken when it is posted.
    sweep_timer_ = std::make_shared<ostrel::common::recurrent_timer>(
        executor_, "sim manager sweep", max_number_drifts_, manager_interval, min_interval_, true, [this] {
            if (auto self = weak_from_this().lock()) {
                asio::post(executor_, [self] { self->sweep(); });
            }
        });
}

manager::~manager() {
    running_ = false;
    sweep_timer_->stop();
    for (auto& [serial, c] : clients_) {
        c->stop();
    }
    clients_.clear();
}

bool manager::init(std::shared_ptr<ostrel::gateway::vault::manager> vault) {
    if (initialized_) {
        return false;
    }
    *vault_handle_ = ostrel::device::vault::handle::manager(std::move(vault));
    initialized_ = true;
    OSTREL_INFO("sim manager: initialized");
    return true;
}

bool manager::start() {
    if (!initialized_) {
        OSTREL_WARN("sim manager is not initialized");
        return false;
    }
    if (running_) {
        return false;
    }
    running_ = true;
    if (!sweep_timer_->start_at(std::chrono::steady_clock::now())) {
        OSTREL_WARN("sim manager: failed to start the sweep timer");
        running_ = false;
        return false;
    }
    OSTREL_INFO("sim manager: started with {} configured device(s)", devices_.size());
    return true;
}

void manager::stop() {
    if (!running_.exchange(false)) {
        return;
    }
    asio::post(executor_, [self = shared_from_this()] { self->shutdown(); });
}

void manager::shutdown() {
    sweep_timer_->stop();
    for (auto& [serial, c] : clients_) {
        c->stop();
    }
    clients_.clear();
    OSTREL_INFO("sim manager: stopped");
}

void manager::sweep() {
    if (!running_ || !devices_.is_object()) {
        return;
    }
    for (const auto& [serial, definition] : devices_.items()) {
        if (clients_.contains(serial)) {
            continue;
        }
        auto c = std::make_shared<client>(executor_, *vault_handle_, serial, definition, max_number_drifts_,
                                          min_interval_, tick_interval_, publish_interval_, sea_level_pressure_,
                                          noise_harmonics_, noise_fast_ratio_, noise_slow_period_, ticks_);
        clients_.emplace(serial, c);
        start_client(*c);
        OSTREL_INFO("sim manager: added client serial({})", serial);
    }
}

void manager::start_client(client& c) {
    const auto offset = std::chrono::milliseconds{static_cast<std::int64_t>(offset_distribution_(generator_))};
    c.start(std::chrono::steady_clock::now() + offset);
}

} // namespace ostrel::device::sim
