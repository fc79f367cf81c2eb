/*
 * Simulates one sensor device from a JSON definition. The constructor turns the model's channel
 * rows and each channel's settings into signals, plus the virtual channels derived from them.
 * start registers a tick in a shared timer group, and each tick that reaches the publish grid
 * samples every signal and hands the values to the vault. The first publish after a start adds the
 * device with full documents; later ones send replace patches. stop removes the tick and withdraws
 * the device, so the cycle can repeat.
 */
#include <ostrel/device/sim/client.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ostrel/common/log.hpp>
#include <ostrel/common/timer_group.hpp>
#include <ostrel/device/sim/utils.hpp>
#include <ostrel/gateway/vault/timestamp.hpp>

#include "protocol_tables.hpp"

namespace ostrel::device::sim {

// Without a shared group a private group with zero duration is made, so ticks_ is never null; a
// definition that is not an object or lacks a string "model" leaves model_ empty.
client::client(asio::any_io_executor executor, ostrel::device::vault::handle::manager vault_handle,
               const std::string& serial, const nlohmann::json& definition,
               [[maybe_unused]] std::uint64_t max_number_drifts, // the tick group keeps no drift record
               std::chrono::milliseconds min_interval, std::chrono::milliseconds tick_interval,
               std::chrono::milliseconds publish_interval, double sea_level_pressure, std::uint64_t noise_harmonics,
               double noise_fast_ratio, std::chrono::milliseconds noise_slow_period,
               std::shared_ptr<ostrel::common::timer_group> ticks)
    : executor_(std::move(executor)),
      vault_handle_(std::move(vault_handle)),
      serial_(serial),
      definition_(definition),
      model_(definition.is_object() && definition.contains("model") && definition.at("model").is_string()
                 ? definition.at("model").get<std::string>()
                 : std::string{}),
      tick_interval_(tick_interval),
      publish_interval_(publish_interval),
      sea_level_pressure_(sea_level_pressure),
      noise_harmonics_(noise_harmonics),
      noise_fast_ratio_(noise_fast_ratio),
      noise_slow_period_(noise_slow_period),
      min_interval_(min_interval),
      ticks_(ticks ? std::move(ticks)
                   : std::make_shared<ostrel::common::timer_group>(executor_,
                                                                   std::chrono::steady_clock::duration::zero())) {
    // Seeded once per client from the system's random source; the generator is passed to every
    // signal built below.
    generator_.seed(std::random_device{}());

    // A model outside the tables (kept out by validation) simply gets no channels.
    static const std::vector<std::string> no_names;
    const auto* names_row = detail::channel_names(model_);
    const auto& names = names_row != nullptr ? *names_row : no_names;
    const auto types = utils::model_channel_types(model_);
    const auto channels = definition_.is_object() && definition_.contains("channels") &&
                                  definition_.at("channels").is_object()
                              ? definition_.at("channels")
                              : nlohmann::json::object();
    // Names and types are paired by index, so entries of the longer row beyond the shorter one get
    // no channel.
    const auto count = std::min(names.size(), types.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Virtual types are skipped here and rebuilt by init_virtual_channels, which keeps
        // channel_names_, channel_types_, signals_ and values_ index-aligned over hardware
        // channels only.
        if (detail::is_virtual_channel_type(types[i])) {
            continue;
        }
        channel_names_.push_back(names[i]);
        channel_types_.push_back(types[i]);
        const auto found = channels.find(names[i]);
        // A channel with no entry in the definition's channels object gets a signal built from an
        // empty object.
        signals_.push_back(utils::make_channel_signal(found != channels.end() ? *found : nlohmann::json::object(),
                                                      publish_interval_, noise_harmonics_, noise_fast_ratio_,
                                                      noise_slow_period_, generator_));
    }
    values_.resize(channel_types_.size());
    flags_.assign(channel_types_.size(), false);

    ostrel::protocol::init_virtual_channels(channel_types_, flags_, values_, virtual_channel_types_, virtual_flags_,
                                            virtual_values_, virtual_updaters_, sea_level_pressure_);
    // Virtual channels are numbered after the hardware ones: with three hardware channels the
    // first virtual channel gets index 3.
    for (std::size_t j = 0; j < virtual_channel_types_.size(); ++j) {
        virtual_channel_names_.push_back(ostrel::protocol::api_v1::channel_name(
            model_, static_cast<std::uint8_t>(channel_types_.size() + j), virtual_channel_types_[j]));
    }
}

client::~client() { stop(); }

bool client::start(std::chrono::steady_clock::time_point anchor) {
    // A second start while running returns false and keeps the existing tick.
    if (running_) {
        return false;
    }
    // Stopped before the client goes away, so the tick may refer to it plainly.
    tick_id_ = ticks_->add(anchor, tick_interval_, min_interval_, [this] { tick(); });
    running_ = true;
    OSTREL_INFO("sim client({}): started model({}) tick_interval({}) publish_interval({})", serial_, model_,
                tick_interval_, publish_interval_);
    return true;
}

void client::stop() {
    if (!running_) {
        return;
    }
    ticks_->remove(tick_id_);
    // published_ turns true only in publish, so a client stopped before its first publish asks the
    // vault to remove nothing.
    if (published_) {
        if (vault_handle_.remove) {
            vault_handle_.remove(serial_, interface_name);
        }
        published_ = false;
        OSTREL_INFO("sim client({}): withdrawn from vault", serial_);
    }
    // Cleared so that the first tick after the next start publishes at once and sets a new grid
    // origin.
    next_publish_.reset();
    running_ = false;
    OSTREL_INFO("sim client({}): stopped", serial_);
}

void client::tick() {
    const auto now = std::chrono::steady_clock::now();
    // The first tick after a start publishes at once and becomes the grid origin; later ticks
    // before the next grid point return early, which lets tick_interval_ be finer than
    // publish_interval_.
    if (!next_publish_) {
        next_publish_ = now;
    } else if (now < *next_publish_) {
        return;
    }
    publish(std::chrono::system_clock::now());
    // Next point of the grid that starts at the first publish; points missed by late ticks are skipped.
    const auto behind = now - *next_publish_;
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(publish_interval_);
    *next_publish_ += step * (behind / step + 1);
}

void client::publish(std::chrono::system_clock::time_point now) {
    // Signals are sampled by publish count, not wall time: the nth publish reads each signal at n
    // times publish_interval_, and publish_count_ survives stop, so skipped points and stop-start
    // gaps do not advance the signal.
    const auto t = publish_interval_ * static_cast<std::chrono::milliseconds::rep>(publish_count_);
    ++publish_count_;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        values_[i] = ostrel::protocol::quantity::from_float(ostrel::protocol::sensor_default_unit(channel_types_[i]),
                                                            static_cast<float>(signals_[i](t)));
    }
    // Virtual values are recomputed from the fresh hardware values, so this must follow the loop
    // above.
    for (const auto& update : virtual_updaters_) {
        update(values_, virtual_values_);
    }
    const auto timestamp = ostrel::gateway::vault::json::format_timestamp(now);
    auto channels = nlohmann::json::object();
    auto& members = channels.get_ref<nlohmann::json::object_t&>();
    for (std::size_t i = 0; i < values_.size(); ++i) {
        members.insert_or_assign(channel_names_[i], ostrel::protocol::quantity_to_json(values_[i], timestamp));
    }
    for (std::size_t j = 0; j < virtual_values_.size(); ++j) {
        members.insert_or_assign(virtual_channel_names_[j],
                                 ostrel::protocol::quantity_to_json(virtual_values_[j], timestamp));
    }

    // published_ becomes true even when the add hook is empty, so later publishes go straight to
    // update.
    if (!published_) {
        if (vault_handle_.add) {
            vault_handle_.add(serial_, interface_name, fmt::format("{}/v1", model_),
                              utils::make_device_document(serial_, model_, channels, publish_interval_),
                              utils::make_product_document(model_),
                              utils::make_exhaustive_device_document(serial_, model_, channels, publish_interval_),
                              utils::make_exhaustive_product_document(model_));
        }
        published_ = true;
        OSTREL_INFO("sim client({}): published to vault model({})", serial_, model_);
        return;
    }
    if (vault_handle_.update) {
        // Built before the plain patch because make_value_patch takes channels by value and the
        // move empties it.
        auto exhaustive_patch = utils::make_exhaustive_value_patch(model_, channels);
        auto patch = utils::make_value_patch(model_, std::move(channels));
        vault_handle_.update(serial_, interface_name, std::move(patch), std::move(exhaustive_patch));
    }
}

} // namespace ostrel::device::sim
