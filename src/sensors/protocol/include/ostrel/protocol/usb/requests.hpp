#pragma once

// The devices' vendor-request protocol: every request is an IN control
// transfer (0xC0) whose reply echoes the request code and ends with an XOR
// check byte. Each function returns whether its first transfer was submitted;
// when true its callback runs exactly once, inside the context's event
// handling, and never when false.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/protocol/point.hpp"

namespace ostrel::protocol::usb {
class context;
class device_handle;
} // namespace ostrel::protocol::usb

namespace ostrel::protocol::usb::request {

inline constexpr std::uint8_t request_type = 0xC0;

// Request codes.
inline constexpr std::uint8_t chip_id_code = 0x01;
inline constexpr std::uint8_t number_channels_code = 0x02;
inline constexpr std::uint8_t raw_code = 0x10;
inline constexpr std::uint8_t calibration_code = 0x11;
inline constexpr std::uint8_t user_calibration_code = 0x20;
inline constexpr std::uint8_t legacy_user_calibration_write_code = 0x21;
inline constexpr std::uint8_t user_calibration_write_code = 0x23;
inline constexpr std::uint8_t set_zel470_frc_code = 0x30;
inline constexpr std::uint8_t set_zel470_asc_code = 0x31;
inline constexpr std::uint8_t get_zel470_asc_code = 0x32;
inline constexpr std::uint8_t set_zel580_kz_code = 0xFA;
inline constexpr std::uint8_t set_protocol_code = 0xFB;
inline constexpr std::uint8_t reset_code = 0xFD;
inline constexpr std::uint8_t kz_guard_code = 0xFE;

// wValue of request 0xFB that selects the VCP protocol.
inline constexpr std::uint16_t protocol_vcp = 2;
// wValue of the guard request 0xFE that the firmware requires before it accepts a kz value.
inline constexpr std::uint16_t kz_guard_value = 0x4B5A;
// Largest kz value the (value, factor) encoding carries: 65535 x 10000 rounded down to the factor.
inline constexpr int max_kz_value = 655'359'999;

using context_ptr = std::shared_ptr<context>;
using device_ptr = std::shared_ptr<device_handle>;

// At least 2 bytes, first byte the request code, last byte the XOR of all before it.
bool check_reply(std::uint8_t request, const std::vector<std::uint8_t>& reply);

bool number_channels(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                     std::function<void(bool ok, std::uint8_t count)> callback);
bool chip_id(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, std::uint8_t channel,
             std::function<void(bool ok, std::uint8_t channel, std::uint16_t chip_id)> callback);
bool calibration(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, std::uint8_t channel,
                 std::function<void(bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes)> callback);
bool user_calibration(
    context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, std::uint8_t channel,
    std::function<void(bool transfer_ok, bool valid, std::uint8_t channel, ostrel::protocol::points points)> callback);
bool raw(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, std::uint8_t channel,
         std::function<void(bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes)> callback);
bool get_zel470_asc(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                    std::function<void(bool ok, bool enabled)> callback);
bool set_zel470_asc(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, bool enabled,
                    std::function<void(bool ok, bool enabled)> callback);
bool set_zel470_frc(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, int target,
                    std::function<void(bool ok, int target)> callback);
bool set_protocol_vcp(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                      std::function<void(bool ok)> callback);
// Any failed transfer counts as success: the device restarts instead of answering.
bool reset(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
           std::function<void(bool ok)> callback);

// Chained writes: words of the record one transfer at a time, then a commit.
bool set_legacy_user_calibration(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 std::function<void(bool ok)> callback, bool log_failures);
bool set_user_calibration_points(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 std::function<void(bool ok)> callback);
bool set_user_calibration_coeffs(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t coeff_id, double value,
                                 std::function<void(bool ok)> callback);
// Guard request, then the value as (scaled, factor). Values outside 0..max_kz_value are refused.
bool set_zel580_kz(context_ptr ctx, device_ptr device, std::chrono::milliseconds timeout, int value,
                   std::function<void(bool ok, int value)> callback);

// The (wValue, wIndex) pair that carries a kz value: scaled by tens until it fits 16 bits.
std::pair<std::uint16_t, std::uint16_t> encode_kz(int value);

} // namespace ostrel::protocol::usb::request
