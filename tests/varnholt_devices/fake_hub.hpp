/*
 * Each accepted connection loops between read_code and answer: it reads one code byte, then a
 * fixed number of following bytes chosen by that code, then sends a synchronous reply built from
 * devices_ under mutex_. The behaviour picked at construction alters or withholds individual
 * replies. All socket and acceptor work runs on the io_context thread. answer_discovery and
 * set_listening post their work there and block on a promise until it has run, while drop posts
 * without waiting. set_value shares mutex_ with answer, and the connection and request counters
 * are atomics that the test thread reads while the hub runs.
 */
#pragma once

// A scripted brindlow hub for tests: a real TCP server on one or more
// loopback addresses (same port on each), speaking the hub side of the
// protocol byte by byte, independently of the client's record types. It runs
// on its own thread; the test thread only changes its script and reads its
// counters.

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace fake {

// One device the hub announces. types, units and values are indexed by channel, and data responses
// read units and values with at(), so each must be at least as long as types.
struct device {
    std::string serial;
    std::string name;                 // the product name the hub reports
    std::vector<std::uint16_t> types; // channel (chip) types
    std::vector<std::uint8_t> units;  // unit code per channel
    std::vector<float> values;        // value per channel
    // When set, flag 0x10 and one block of (x0, y0, x1, y1, x2, y2) per channel.
    std::vector<std::array<double, 6>> calpoints;
    // Sent as a single byte inside every description of this device.
    std::uint8_t device_port = 1;
};

// Fixed for the hub's lifetime. The constructor, read_code and answer each check it, and each mode
// changes one step of an otherwise healthy exchange.
enum class behaviour {
    healthy,
    no_hello,               // accepts the connection and answers nothing at all
    garbage,                // answers the hello with an unknown message code
    silent_after_subscribe, // answers hello and list, then nothing
    unknown_device_data,    // data responses name a device it never announced
    slow_subscribe,         // answers each subscribe request after 400 ms
    stops_reading,          // after the first data request reads nothing more, and keeps sending list
                            // responses and failed subscribe responses that make the client write
};

class hub {
public:
    // protocol is echoed as the second byte of the hello reply, which lets a test present an
    // unexpected version number.
    hub(std::string serial, std::vector<device> devices, std::vector<std::string> addresses = {"127.0.0.1"},
        behaviour mode = behaviour::healthy, std::uint8_t protocol = 1)
        : serial_(std::move(serial)), devices_(std::move(devices)), mode_(mode), protocol_(protocol) {
        for (const auto& address : addresses) {
            auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_);
            const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port_);
            acceptor->open(endpoint.protocol());
            acceptor->set_option(asio::socket_base::reuse_address(true));
            acceptor->bind(endpoint);
            if (mode == behaviour::stops_reading) {
                // A small window: the client's writes soon find no room.
                acceptor->set_option(asio::socket_base::receive_buffer_size(4096));
            }
            acceptor->listen();
            port_ = acceptor->local_endpoint().port();
            acceptors_[address] = acceptor;
            // The accept is queued before the io thread starts; its handler runs only once
            // io_.run() begins.
            accept(acceptor, address);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~hub() {
        asio::post(io_, [this] {
            for (auto& [address, acceptor] : acceptors_) {
                acceptor->close();
            }
            for (auto& socket : udp_) {
                socket->close();
            }
            close_connections("");
        });
        // stop makes run return without waiting for pending accepts, reads or timers, and the join
        // ensures the thread is gone before the members it uses are destroyed.
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    // Answers discovery requests on UDP at each address, on the same port number as TCP.
    void answer_discovery() {
        // The caller blocks until the UDP sockets are bound on the io thread, so a scan sent right
        // after this call finds a listener. The wait also keeps the locals that the lambda
        // captures by reference alive while it runs.
        std::promise<void> done;
        asio::post(io_, [&] {
            for (const auto& [address, acceptor] : acceptors_) {
                auto socket = std::make_shared<asio::ip::udp::socket>(
                    io_, asio::ip::udp::endpoint(asio::ip::make_address(address), port_));
                udp_.push_back(socket);
                receive_discovery(socket);
            }
            done.set_value();
        });
        done.get_future().wait();
    }
    int discovery_requests() const { return discovery_requests_; }
    const std::string& serial() const { return serial_; }

    // Closes every connection made to address ("" for all); the hub keeps listening.
    void drop(const std::string& address = "") {
        // Returns at once; connections may still be open when the caller continues.
        asio::post(io_, [this, address] { close_connections(address); });
    }
    // Stops or resumes answering on an address: refused while off.
    void set_listening(const std::string& address, bool on) {
        std::promise<void> done;
        asio::post(io_, [&] {
            // at() throws for an address that was not given to the constructor.
            auto& acceptor = acceptors_.at(address);
            if (!on) {
                // Closing the acceptor fails its pending async_accept, which ends that address's
                // accept chain. Turning listening back on reopens and binds the acceptor and calls
                // accept to start a new chain.
                acceptor->close();
                close_connections(address);
            } else if (!acceptor->is_open()) {
                const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port_);
                acceptor->open(endpoint.protocol());
                acceptor->set_option(asio::socket_base::reuse_address(true));
                acceptor->bind(endpoint);
                acceptor->listen();
                accept(acceptor, address);
            }
            done.set_value();
        });
        done.get_future().wait();
    }
    void set_value(const std::string& serial, std::size_t channel, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& d : devices_) {
            if (d.serial == serial) {
                // Every device carrying this serial is updated. at() throws for a channel past the
                // end of values. The lock keeps answer from reading a half-written list.
                d.values.at(channel) = value;
            }
        }
    }
    int connections() const { return connections_; }
    int data_requests() const { return data_requests_; }

private:
    struct connection {
        asio::ip::tcp::socket socket;
        std::string address;
        // Holds the code byte plus the longest payload read after it: the 7-byte serial of a
        // subscribe request.
        std::array<std::uint8_t, 8> in{};
        // A std::set keeps serials sorted and unique, which gives data responses their order by
        // serial.
        std::set<std::string> subscribed;
        explicit connection(asio::io_context& io) : socket(io) {}
    };

    void accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor, const std::string& address) {
        auto c = std::make_shared<connection>(io_);
        c->address = address;
        acceptor->async_accept(c->socket, [this, acceptor, address, c](const std::error_code& error) {
            // An error arrives once the acceptor is closed. Returning without calling accept again
            // ends the chain for this address.
            if (error) {
                return;
            }
            ++connections_;
            open_.push_back(c);
            read_code(c);
            // Re-armed only after a successful accept, so any number of clients can connect in
            // turn.
            accept(acceptor, address);
        });
    }

    void receive_discovery(const std::shared_ptr<asio::ip::udp::socket>& socket) {
        // The buffer and sender endpoint are shared and captured by the handler so they outlive
        // the asynchronous receive.
        auto buffer = std::make_shared<std::array<std::uint8_t, 64>>();
        auto sender = std::make_shared<asio::ip::udp::endpoint>();
        socket->async_receive_from(asio::buffer(*buffer), *sender,
                                   [this, socket, buffer, sender](const std::error_code& error, std::size_t size) {
                                       if (error) {
                                           return;
                                       }
                                       const std::array<std::uint8_t, 5> request{0x00, 0x28, 0x9B, 0x01, 0x01};
                                       // Only a datagram of exactly these five bytes is counted
                                       // and answered. Any other datagram is ignored, but the
                                       // receive is still re-armed below.
                                       if (size == 5 && std::equal(request.begin(), request.end(), buffer->begin())) {
                                           ++discovery_requests_;
                                           // The reply is two fixed bytes, four zero bytes, the
                                           // device count as one byte (which wraps above 255), the
                                           // 7-byte serial, and then a length byte of 4 followed
                                           // by "test".
                                           std::string out{"\x28\x9B", 2};
                                           out += std::string(4, '\0');
                                           out += static_cast<char>(devices_.size());
                                           put_serial(out, serial_);
                                           out += static_cast<char>(4);
                                           out += "test";
                                           std::error_code ignored;
                                           socket->send_to(asio::buffer(out), *sender, 0, ignored);
                                       }
                                       receive_discovery(socket);
                                   });
    }

    void close_connections(const std::string& address) {
        for (auto& c : open_) {
            if (address.empty() || c->address == address) {
                std::error_code ignored;
                // Shutdown before close ends both directions. Errors, for example on a socket that
                // is already closed, are ignored.
                c->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                c->socket.close(ignored);
            }
        }
        // Leaves open_ holding only connections whose sockets are still open, whatever address
        // they came from.
        std::erase_if(open_, [](const auto& c) { return !c->socket.is_open(); });
    }

    void read_code(const std::shared_ptr<connection>& c) {
        asio::async_read(c->socket, asio::buffer(c->in.data(), 1),
                         [this, c](const std::error_code& error, std::size_t) {
                             if (error) {
                                 return;
                             }
                             // Number of bytes that follow each code: 4 after hello, 7 (a serial)
                             // after subscribe, and none after list, data or ping.
                             const std::map<std::uint8_t, std::size_t> rest{{0, 4}, {1, 0}, {2, 7}, {4, 0}, {7, 0}};
                             const auto code = c->in[0];
                             const auto found = rest.find(code);
                             // For an unknown code there is no reply and no further read, so the
                             // connection stays open but is never read again.
                             if (found == rest.end()) {
                                 return;
                             }
                             asio::async_read(c->socket, asio::buffer(c->in.data() + 1, found->second),
                                              [this, c, code](const std::error_code& e, std::size_t) {
                                                  if (e) {
                                                      return;
                                                  }
                                                  answer(c, code);
                                                  // In stops_reading mode, provoke takes over after
                                                  // the first data request and no read is ever armed
                                                  // again.
                                                  if (mode_ == behaviour::stops_reading && code == 4) {
                                                      provoke(c);
                                                      return;
                                                  }
                                                  read_code(c);
                                              });
                         });
    }

    static void put_serial(std::string& out, const std::string& serial) {
        std::string field = serial;
        // Serials are fixed 7-byte fields: shorter ones are padded with NULs and longer ones are
        // cut. For example, "NOBODY" becomes six letters and one NUL.
        field.resize(7, '\0');
        out += field;
    }
    template <typename T>
    static void put_be(std::string& out, T value) {
        // Most significant byte first. For example, put_be<std::uint16_t>(out, 0x0102) appends
        // 0x01 and then 0x02. The value is widened to 64 bits before shifting.
        for (int i = sizeof(T) - 1; i >= 0; --i) {
            out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
        }
    }
    static void put_description(std::string& out, const device& d) {
        put_serial(out, d.serial);
        out += static_cast<char>(1);
        out += static_cast<char>(2);
        out += static_cast<char>(d.device_port);
        // A 4-byte flag word that is 0x10 when calibration blocks exist. It is followed by
        // one-byte channel count and name length, the name, and per channel a 2-byte type, plus
        // six 8-byte words when calibrated.
        put_be<std::uint32_t>(out, d.calpoints.empty() ? 0 : 0x10);
        out += static_cast<char>(d.types.size());
        out += static_cast<char>(d.name.size());
        out += d.name;
        for (std::size_t i = 0; i < d.types.size(); ++i) {
            put_be<std::uint16_t>(out, d.types[i]);
            if (!d.calpoints.empty()) {
                // at() throws when there are fewer calibration blocks than types.
                for (const double word : d.calpoints.at(i)) {
                    put_be<std::uint64_t>(out, std::bit_cast<std::uint64_t>(word));
                }
            }
        }
    }

    void answer(const std::shared_ptr<connection>& c, std::uint8_t code) {
        // This mode answers no code at all, yet read_code keeps reading, so the connection stays
        // open and silent.
        if (mode_ == behaviour::no_hello) {
            return;
        }
        std::string out;
        // The lock is held until return, covering both the reads of devices_ and the synchronous
        // write below.
        std::lock_guard<std::mutex> lock(mutex_);
        switch (code) {
        case 0: // hello
            if (mode_ == behaviour::garbage) {
                // The first byte is 0x42, which is 66, a code outside the protocol; the client
                // reports it as "unknown header code: 66".
                out = "\x42garbage";
                break;
            }
            out += static_cast<char>(0);
            out += static_cast<char>(protocol_);
            out += static_cast<char>(2);
            out += static_cast<char>(5);
            out += static_cast<char>(0);
            put_serial(out, serial_);
            out += static_cast<char>(4);
            out += "test";
            break;
        case 1: // list
            out += static_cast<char>(1);
            out += static_cast<char>(devices_.size());
            for (const auto& d : devices_) {
                put_description(out, d);
            }
            break;
        case 2: { // subscribe: the response, then the device's description
            if (mode_ == behaviour::silent_after_subscribe) {
                return;
            }
            // Bytes 1 to 7 of in are the requested serial. name cuts it at the first NUL for
            // comparison, while the raw 7 bytes are echoed back.
            const std::string serial(reinterpret_cast<const char*>(c->in.data() + 1), 7);
            const auto name = serial.substr(0, serial.find('\0'));
            out += static_cast<char>(2);
            // Status 0 is followed by the echoed serial. A known serial is recorded as subscribed
            // and also gets a code 5 message with eight zero bytes and its description. An unknown
            // serial gets only the response.
            out += static_cast<char>(0);
            out += serial;
            for (const auto& d : devices_) {
                if (d.serial == name) {
                    c->subscribed.insert(name);
                    out += static_cast<char>(5);
                    put_be<std::uint64_t>(out, 0);
                    put_description(out, d);
                }
            }
            break;
        }
        case 4: // data
            if (mode_ == behaviour::silent_after_subscribe) {
                return;
            }
            // Counted before the reply is built, so unknown_device_data requests also show in
            // data_requests().
            ++data_requests_;
            out += static_cast<char>(4);
            put_be<std::uint64_t>(out, 0);
            // The client expects its subscribed and announced devices in its own order: by serial.
            for (const auto& name : c->subscribed) {
                for (const auto& d : devices_) {
                    if (d.serial != name) {
                        continue;
                    }
                    if (mode_ == behaviour::unknown_device_data) {
                        // A serial the client never heard of: it expects no channel blocks for it.
                        put_serial(out, "NOBODY");
                        continue;
                    }
                    put_serial(out, d.serial);
                    for (std::size_t i = 0; i < d.types.size(); ++i) {
                        // Each channel is a unit byte, a zero byte, and the float's 4-byte
                        // pattern, most significant byte first.
                        out += static_cast<char>(d.units.at(i));
                        out += static_cast<char>(0);
                        put_be<std::uint32_t>(out, std::bit_cast<std::uint32_t>(d.values.at(i)));
                    }
                }
            }
            break;
        case 7: // ping
            if (mode_ == behaviour::silent_after_subscribe) {
                return;
            }
            out += static_cast<char>(7);
            break;
        default: return;
        }
        // The timer captures itself, the connection and a copy of out, so all three live until it
        // fires 400 ms later. The write is skipped if the socket has closed by then.
        if (code == 2 && mode_ == behaviour::slow_subscribe) {
            auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(400));
            timer->async_wait([c, timer, out](const std::error_code& error) {
                std::error_code ignored;
                if (!error && c->socket.is_open()) {
                    asio::write(c->socket, asio::buffer(out), ignored);
                }
            });
            return;
        }
        std::error_code ignored;
        // Blocks the io thread until every byte is handed to the socket; errors are ignored.
        asio::write(c->socket, asio::buffer(out), ignored);
    }

    // A list of 100 devices nobody announces and a failed subscribe response
    // for each: the client asks to subscribe each again. Repeated every
    // millisecond until the client is gone.
    void provoke(const std::shared_ptr<connection>& c) {
        // A list with a count byte of 100. Serials run from Z100000 to Z100099, exactly seven
        // characters each, so none is padded or cut.
        std::string out;
        out += static_cast<char>(1);
        out += static_cast<char>(100);
        std::string refusals;
        for (int i = 0; i < 100; ++i) {
            const device d{"Z" + std::to_string(100000 + i), "USB-ZEL110", {32}, {1}, {1.0f}, {}};
            put_description(out, d);
            // Each refusal is code 2, status 1 and the serial, appended after the whole list.
            refusals += static_cast<char>(2);
            refusals += static_cast<char>(1);
            put_serial(refusals, d.serial);
        }
        out += refusals;
        std::error_code error;
        // This write blocks until the socket takes every byte. An error, such as a closed
        // connection, ends the repetition.
        asio::write(c->socket, asio::buffer(out), error);
        if (error) {
            return;
        }
        // Re-armed every millisecond while the socket stays open; the timer captures itself to
        // stay alive until it fires.
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(1));
        timer->async_wait([this, c, timer](const std::error_code& e) {
            if (!e && c->socket.is_open()) {
                provoke(c);
            }
        });
    }

    asio::io_context io_;
    // Keeps io_.run() from returning when no handler is pending, for example after every accept
    // chain has ended.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::shared_ptr<connection>> open_;
    std::vector<std::shared_ptr<asio::ip::udp::socket>> udp_;
    // Guards devices_ between set_value on the test thread and answer on the io thread.
    std::mutex mutex_;
    std::string serial_;
    std::vector<device> devices_;
    behaviour mode_;
    std::uint8_t protocol_;
    // Atomics, because the test thread reads them while the io thread increments them.
    std::atomic<int> connections_{0};
    std::atomic<int> data_requests_{0};
    std::atomic<int> discovery_requests_{0};
};

} // namespace fake
