/*
 * Runs a private mosquitto process from a generated config on a free loopback port, optionally
 * with TLS files that make_test_ca produces through the openssl command line. broker relaunches on
 * new ports until the process accepts connections, and restart reuses the same port. subscriber
 * records every message under a mutex that its libmosquitto thread shares with the waiting test
 * thread. loop_thread keeps one io_context running, and its run() hands a callable over and blocks
 * for the result.
 */
#pragma once

// A private mosquitto broker on a free loopback port, a subscribing client,
// a test certificate authority, and a loop thread on which MQTT objects run.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <openssl/crypto.h>

#include "ostrel_test/process.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace ostrel::test {

using namespace std::chrono_literals;

// Polls cond until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Checked once more after the deadline, so a condition that became true during the last sleep
    // still counts.
    return cond();
}

// Only tries to connect; the socket closes when it goes out of scope.
inline bool can_connect(int port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
    return !error;
}

// One thread running an io_context: the "mqtt thread" of the tests.
class loop_thread {
public:
    // Members are built in declaration order (io, guard, thread), so io exists before the thread
    // runs it. The guard keeps run from returning while the loop is idle.
    loop_thread() : guard(io.get_executor()), thread([this] { io.run(); }) {}
    ~loop_thread() {
        // The guard is dropped and the loop stopped, so run returns even when work is still
        // queued; then the thread is joined.
        guard.reset();
        io.stop();
        thread.join();
    }
    asio::any_io_executor executor() { return io.get_executor(); }
    // Runs fn on the loop and returns its result.
    template <typename F>
    auto run(F fn) {
        // The posted lambda refers to the local task; result.get() blocks until the task has run
        // and rethrows anything fn threw. A call from the loop thread itself would wait forever.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

struct tls_files {
    std::filesystem::path ca, cert, key;
};

// A CA and a server certificate for `host_name` (DNS and IP alternative names), made with openssl.
inline tls_files make_test_ca(const std::filesystem::path& folder, const std::string& host_name,
                              const std::string& tag) {
    // Every file name starts with tag, so several CAs can share one folder.
    tls_files files{folder / (tag + "-ca.pem"), folder / (tag + "-server.pem"), folder / (tag + "-server.key")};
    const auto ca_key = folder / (tag + "-ca.key");
    const auto csr = folder / (tag + "-server.csr");
    const auto ext = folder / (tag + "-ext.cnf");
    // The extension file names host_name only as a DNS alternative name.
    std::ofstream(ext) << "subjectAltName=DNS:" << host_name << "\n";
    // Command output is silenced; a failing command shows up through the EXPECT message.
    const std::string quiet = " >/dev/null 2>&1";
    // First a self-signed CA valid for two days, then a server key and request, then the request
    // signed by that CA; -CAcreateserial writes a serial file next to the CA.
    const std::vector<std::string> commands{
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ostrel-test-ca -keyout " + ca_key.string() +
            " -out " + files.ca.string(),
        "openssl req -newkey rsa:2048 -nodes -subj /CN=" + host_name + " -keyout " + files.key.string() + " -out " +
            csr.string(),
        "openssl x509 -req -days 2 -in " + csr.string() + " -CA " + files.ca.string() + " -CAkey " + ca_key.string() +
            " -CAcreateserial -extfile " + ext.string() + " -out " + files.cert.string(),
    };
    for (const auto& command : commands) {
        EXPECT_EQ(std::system((command + quiet).c_str()), 0) << command;
    }
    return files;
}

class broker {
public:
    explicit broker(std::optional<tls_files> tls = std::nullopt) : tls(std::move(tls)) {
        // A pid of zero or less means no running broker; up to 10 free ports are tried.
        for (int attempt = 0; attempt < 10 && pid <= 0; ++attempt) {
            port = ostrel_test::free_tcp_port();
            launch();
        }
        EXPECT_GT(pid, 0) << "mosquitto did not start";
    }
    ~broker() { stop(); }
    broker(const broker&) = delete;
    broker& operator=(const broker&) = delete;

    void stop() {
        if (pid <= 0) {
            return;
        }
        ::kill(pid, SIGTERM);
        ostrel_test::wait_exit(pid, 2s); // kills it when it lingers
        pid = 0;
    }

    // Same port, same configuration.
    void restart() {
        stop();
        // The same port is retried up to 50 times, 100 ms apart, while launch fails.
        for (int attempt = 0; attempt < 50 && pid <= 0; ++attempt) {
            launch();
            if (pid <= 0) {
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_GT(pid, 0);
    }

    std::string log() const { return ostrel_test::read_file(folder / "broker.log"); }

    int port{0};

private:
    // The config is rewritten on every launch, so a new port takes effect.
    void launch() {
        const auto config = folder / "broker.conf";
        std::ofstream out(config);
        // "user root": mosquitto would otherwise drop to its own user, losing the parent-death signal.
        out << "user root\nlistener " << port << " 127.0.0.1\nallow_anonymous true\n"
            << "log_dest file " << (folder / "broker.log").string() << "\nlog_type all\n"
            << "persistence false\n";
        if (tls) {
            out << "cafile " << tls->ca.string() << "\ncertfile " << tls->cert.string() << "\nkeyfile "
                << tls->key.string() << "\n";
        }
        out.close();
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid = child;
        // Ready when it accepts connections; gone when the port was taken meanwhile.
        eventually([&] {
            if (can_connect(port)) {
                return true;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                return true;
            }
            return false;
        });
        if (pid > 0 && !can_connect(port)) {
            ostrel_test::kill_and_reap(pid);
        }
        // A failed fork leaves -1, which becomes 0, the same as not running.
        pid = std::max(pid, 0);
    }

    ostrel_test::temp_folder folder;
    std::optional<tls_files> tls;
    pid_t pid{0};
};

struct received {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
};

// A real MQTT client subscribed to "#" with QoS 2, on libmosquitto's own thread.
class subscriber {
public:
    explicit subscriber(int port, const std::string& filter = "#") {
        // As the service's client does: OpenSSL is not torn down at exit
        // under a connection attempt still running on its helper thread.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        mosquitto_lib_init();
        mosq = mosquitto_new(nullptr, true, this);
        // The connect callback subscribes on every successful connection, including libmosquitto's
        // reconnects after a broker restart.
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, static_cast<subscriber*>(self)->filter.c_str(), 2);
            }
        });
        mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard lock(s->mutex);
            s->subscribed = true;
            s->changed.notify_all();
        });
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* s = static_cast<subscriber*>(self);
            std::lock_guard lock(s->mutex);
            s->messages.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                 m->qos, m->retain});
            s->changed.notify_all();
        });
        // filter is set before connecting, since the connect callback reads it.
        this->filter = filter;
        mosquitto_connect(mosq, "127.0.0.1", port, 60);
        mosquitto_loop_start(mosq);
        // The constructor waits up to 10 s for the subscribe acknowledgement; on timeout it
        // returns anyway with subscribed still false.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return subscribed; });
    }
    ~subscriber() {
        // Disconnects, then stops the network thread with force set, and only then frees the
        // handle the callbacks use.
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, true);
        mosquitto_destroy(mosq);
    }

    // Waits until at least n messages arrived; returns them all.
    std::vector<received> wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        // Returns a copy of everything received, which holds fewer than n messages if the time ran
        // out.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [&] { return messages.size() >= n; });
        return messages;
    }
    std::vector<received> all() {
        std::lock_guard lock(mutex);
        return messages;
    }

    // Set by the subscribe callback under mutex on libmosquitto's thread.
    bool subscribed{false};

private:
    mosquitto* mosq{nullptr};
    std::string filter;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<received> messages;
};

} // namespace ostrel::test
