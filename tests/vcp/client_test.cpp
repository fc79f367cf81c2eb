#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "ostrel_test/vcp_lines.hpp"
#include "ostrel/protocol/vcp/client.hpp"
#include "ostrel_test/log_capture.hpp"

namespace vcptest {
namespace {

using namespace std::chrono_literals;
namespace vcp = ostrel::protocol::vcp;
using clock_type = std::chrono::steady_clock;

// The device end of a pseudo-terminal pair: the client opens the slave path,
// the test reads and writes the master.
class fake_device {
public:
    fake_device() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        char name[128] = {};
        if (ptsname_r(master, name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal name");
        }
        path = name;
        // Raw before the client opens, or the device would read back its own writes.
        termios settings{};
        tcgetattr(master, &settings);
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
    }
    ~fake_device() { unplug(); }
    fake_device(const fake_device&) = delete;
    fake_device& operator=(const fake_device&) = delete;

    // Writes what the port takes now; returns how many bytes that was.
    std::size_t write_some(const std::string& bytes) {
        const auto n = ::write(master, bytes.data(), bytes.size());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    // Everything the client has written since the last call. A closed slave
    // reads as EIO, which ends the read like "nothing more".
    std::string take() {
        std::string out;
        char buffer[256];
        for (;;) {
            const auto n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void unplug() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }

    std::string path;

private:
    int master = -1;
};

class vcp_client : public ::testing::Test {
protected:
    void make_client(const std::string& port) {
        client = std::make_unique<vcp::client>(io, port);
        client->set_ready_callback([this] { events.push_back("ready"); });
        client->set_unavailable_callback([this] { events.push_back("unavailable"); });
        client->set_protocol_usb_command_sent_callback([this] { events.push_back("usb sent"); });
        client->set_reset_command_sent_callback([this] { events.push_back("reset sent"); });
        client->set_info_received_callback([this](const vcp::vcp_line& l) { events.push_back("I:" + l.message); });
        client->set_data_received_callback([this](const vcp::vcp_line& l) {
            events.push_back("D:" + l.product_id + ":" + std::to_string(l.points.size()));
        });
        client->set_calibrated_received_callback(
            [this](const vcp::vcp_line& l) { events.push_back("C:" + l.message); });
    }

    // Runs I/O ticks until done holds; false after the timeout.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = clock_type::now() + timeout;
        while (!done()) {
            if (clock_type::now() >= deadline) {
                return false;
            }
            handled += vcp::run_io_tick(io, clock_type::now() + 20ms);
        }
        return true;
    }

    // Runs ticks until the queued completions are done and only the pending read is left.
    void settle() {
        while (vcp::run_io_tick(io, clock_type::now() + 20ms) != 0) {
        }
    }

    bool has_event(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    // Waits until the client has written text (counting from the last clear of written).
    bool wait_written(const std::string& text) {
        return run_until([&] {
            written += device.take();
            return written.find(text) != std::string::npos;
        });
    }

    // Sends bytes, running ticks while the port is full so the client can drain it.
    void send(const std::string& bytes) {
        std::size_t done = 0;
        const auto deadline = clock_type::now() + 5s;
        while (done < bytes.size() && clock_type::now() < deadline) {
            const auto n = device.write_some(bytes.substr(done));
            done += n;
            if (n == 0) {
                vcp::run_io_tick(io, clock_type::now() + 5ms);
            }
        }
        ASSERT_EQ(done, bytes.size());
    }

    // Sends bytes and waits for the read completion that takes them in.
    void send_and_read(const std::string& bytes) {
        settle();
        send(bytes);
        const auto before = handled;
        ASSERT_TRUE(run_until([&] { return handled > before; }));
    }

    void start_and_synchronize() {
        make_client(device.path);
        ASSERT_TRUE(client->start());
        ASSERT_TRUE(wait_written("INFO\r\n"));
        send(wire("I,VCP-ZEL100,E1234,hello,"));
        ASSERT_TRUE(run_until([&] { return client->is_ready(); }));
    }

    asio::io_context io;
    ostrel_test::log_capture capture;
    fake_device device;
    std::vector<std::string> events;
    std::string written;
    std::size_t handled = 0;
    std::unique_ptr<vcp::client> client;
};

TEST_F(vcp_client, handshake_then_lines_of_each_type) {
    // An owner's first ticks find no work and leave the context stopped; the
    // tick must restart it, or the client would never be served. Without work
    // the tick returns at once; a deadline already past when it looks (a
    // descheduled test thread) would return before it stops the context.
    EXPECT_EQ(vcp::run_io_tick(io, clock_type::now() + 10s), 0U);
    EXPECT_TRUE(io.stopped());

    make_client(device.path);
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(client->is_started());
    EXPECT_FALSE(client->is_ready());
    ASSERT_TRUE(wait_written("INFO\r\n"));

    send(wire("I,VCP-ZEL100,E1234,hello,"));
    ASSERT_TRUE(run_until([&] { return client->is_ready(); }));
    // After synchronization a bad line is only logged: no further INFO.
    send(wire("D,VCP-ZEL100,E1234,,21.5,C,45,%RH,") + "D,VCP-ZEL100,E1234,,*0000\r\n" +
         wire("C,VCP-ZEL100,E1234,cal,"));
    ASSERT_TRUE(run_until([&] { return has_event("C:cal"); }));
    settle();

    EXPECT_EQ(events, (std::vector<std::string>{"I:hello", "ready", "D:VCP-ZEL100:2", "C:cal"}));
    EXPECT_EQ(capture.count("info", "client on port(" + device.path + ") has been synchronized"), 1U);
    EXPECT_EQ(capture.count("info", "integrity check failed for line(D,VCP-ZEL100,E1234,,*0000): skipping..."), 1U);
    EXPECT_EQ(written + device.take(), "INFO\r\n");
}

TEST_F(vcp_client, asks_again_until_a_good_line_arrives) {
    make_client(device.path);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(wait_written("INFO\r\n"));
    written.clear();

    send("I,VCP-ZEL100,E1234,,*0000\r\n");
    ASSERT_TRUE(wait_written("INFO\r\n"));
    EXPECT_TRUE(events.empty());

    // Any checked line synchronizes, even one of an unknown type.
    send(wire("X,VCP-ZEL100,E1234,,"));
    ASSERT_TRUE(run_until([&] { return client->is_ready(); }));
    EXPECT_EQ(events, std::vector<std::string>{"ready"});
    EXPECT_EQ(capture.count("warning", "invalid header(X)"), 1U);
}

TEST_F(vcp_client, lines_split_across_reads_and_several_in_one) {
    start_and_synchronize();
    events.clear();

    const auto line = wire("D,VCP-ZEL100,E1234,,1.5,C,");
    send_and_read(line.substr(0, 7));
    send_and_read(line.substr(7, 12));
    EXPECT_TRUE(events.empty());
    send_and_read(line.substr(19));
    EXPECT_EQ(events, std::vector<std::string>{"D:VCP-ZEL100:1"});

    // Three lines and the start of a fourth in one write, the rest in the next.
    const auto last = wire("C,VCP-ZEL100,E1234,four,");
    send_and_read(wire("D,A,1,,") + wire("D,B,2,,2,x,") + wire("C,C,3,three,") + last.substr(0, 10));
    send_and_read(last.substr(10));
    EXPECT_EQ(events, (std::vector<std::string>{"D:VCP-ZEL100:1", "D:A:0", "D:B:1", "C:three", "C:four"}));
    EXPECT_EQ(capture.count("info", "integrity check failed"), 0U);
}

TEST_F(vcp_client, over_long_line_is_dropped_and_reading_goes_on) {
    start_and_synchronize();
    events.clear();

    send(std::string(3 * vcp::max_line_size, 'x'));
    send(std::string(100, 'y') + "\r\n" + wire("D,VCP-ZEL100,E1234,,"));
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));

    EXPECT_EQ(events, std::vector<std::string>{"D:VCP-ZEL100:0"});
    EXPECT_EQ(capture.count("warning", "line longer than 4096 bytes on serial port(" + device.path + "): dropped"), 1U);
    // The tail of the dropped line is not taken for a line of its own.
    EXPECT_EQ(capture.count("info", "integrity check failed"), 0U);
    EXPECT_TRUE(client->is_ready());
}

TEST_F(vcp_client, commands_are_written_and_reported) {
    start_and_synchronize();
    events.clear();

    client->send_protocol_usb_command();
    ASSERT_TRUE(run_until([&] { return has_event("usb sent"); }));
    client->send_reset_command();
    ASSERT_TRUE(run_until([&] { return has_event("reset sent"); }));
    ASSERT_TRUE(wait_written("RESET\r\n"));

    EXPECT_EQ(written, "INFO\r\nPROTOCOL USB\r\nRESET\r\n");
    EXPECT_EQ(events, (std::vector<std::string>{"usb sent", "reset sent"}));
}

TEST_F(vcp_client, unplugged_device_is_reported_gone) {
    start_and_synchronize();
    events.clear();

    device.unplug();
    ASSERT_TRUE(run_until([&] { return has_event("unavailable"); }));
    settle();

    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});
    EXPECT_FALSE(client->is_started());
    EXPECT_FALSE(client->is_ready());
    EXPECT_EQ(capture.count("error", "async until read on serial port(" + device.path + ") triggered an error code("),
              1U);
}

TEST_F(vcp_client, destroyed_with_a_read_pending) {
    make_client(device.path);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(wait_written("INFO\r\n"));

    client.reset();
    // The aborted read still completes; it must find the client gone and do nothing.
    settle();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(capture.count("error"), 0U);
}

TEST_F(vcp_client, refusals_and_failures) {
    make_client("/nonexistent/ttyACM0");
    EXPECT_FALSE(client->start());
    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});
    EXPECT_TRUE(capture.contains(
        "unable to open device serial port (/nonexistent/ttyACM0) with error: (open: No such file or directory)"));

    // A write on a closed port fails on the next tick and reports it.
    events.clear();
    client->send_reset_command();
    ASSERT_TRUE(run_until([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});
    EXPECT_EQ(capture.count("error", "async write on serial port(/nonexistent/ttyACM0) triggered an error code("), 1U);

    // Empty callbacks are refused and the ones set stay.
    capture.clear();
    events.clear();
    client->set_ready_callback({});
    client->set_unavailable_callback({});
    client->set_protocol_usb_command_sent_callback({});
    client->set_reset_command_sent_callback({});
    client->set_info_received_callback({});
    client->set_data_received_callback({});
    client->set_calibrated_received_callback({});
    EXPECT_EQ(capture.warnings(), (std::vector<std::string>{
                                      "unable to set ready callback: callback is nullptr",
                                      "unable to set unavailable callback: callback is nullptr",
                                      "unable to set protocol usb command sent callback: callback is nullptr",
                                      "unable to set reset command sent callback: callback is nullptr",
                                      "unable to set info received callback: callback is nullptr",
                                      "unable to set data received callback: callback is nullptr",
                                      "unable to set calibrated received callback: callback is nullptr",
                                  }));
    EXPECT_FALSE(client->start());
    EXPECT_EQ(events, std::vector<std::string>{"unavailable"});
}

TEST_F(vcp_client, second_start_is_refused_and_a_stale_completion_is_ignored) {
    make_client(device.path);
    // Fails on the closed port; its completion only runs after the port has been opened.
    client->send_protocol_usb_command();
    ASSERT_TRUE(client->start());
    EXPECT_FALSE(client->start());
    EXPECT_TRUE(capture.contains("start called when client is already started on serial port(" + device.path +
                                 "): skipping..."));

    ASSERT_TRUE(wait_written("INFO\r\n"));
    send(wire("I,VCP-ZEL100,E1234,,"));
    ASSERT_TRUE(run_until([&] { return client->is_ready(); }));
    // The write from before the start neither closed the new opening nor reported it.
    EXPECT_EQ(events, (std::vector<std::string>{"I:", "ready"}));
    EXPECT_EQ(written, "INFO\r\n");
}

} // namespace
} // namespace vcptest
