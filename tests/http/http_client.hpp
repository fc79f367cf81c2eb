#pragma once

// A raw-socket HTTP/1.1 client for tests: the request goes out exactly as
// written (paths unnormalised), the answer is read until the server closes.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace ostrel::test {

struct http_answer {
    std::string raw; // everything the server sent
    int status{0};
    std::string head;
    std::string body;
};

inline http_answer send_raw(std::uint16_t port, const std::string& text) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(text));
    std::string data;
    asio::async_read(socket, asio::dynamic_buffer(data), [](const std::error_code&, std::size_t) {});
    io.run_for(std::chrono::seconds(20));

    http_answer answer;
    answer.raw = data;
    const auto end_of_head = data.find("\r\n\r\n");
    answer.head = data.substr(0, end_of_head);
    if (end_of_head != std::string::npos) {
        answer.body = data.substr(end_of_head + 4);
    }
    const auto space = data.find(' ');
    if (space != std::string::npos) {
        answer.status = std::atoi(data.c_str() + space + 1);
    }
    return answer;
}

inline http_answer send_request(std::uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& header : headers) {
        text += header + "\r\n";
        has_host = has_host || header.rfind("Host:", 0) == 0 || header.rfind("host:", 0) == 0;
    }
    if (!has_host) {
        text += "Host: 127.0.0.1\r\n"; // HTTP/1.1 requires it
    }
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    return send_raw(port, text);
}

struct read_result {
    std::string data;
    bool closed{false}; // the server ended the connection; else the time ran out
};

// What the server sends on `socket` until it ends the connection or `limit` passes.
inline read_result read_until_closed(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    read_result result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return result;
        }
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            continue;
        }
        std::error_code ec;
        const auto n = socket.read_some(asio::buffer(chunk), ec);
        result.data.append(chunk, n);
        if (ec) {
            result.closed = true;
            return result;
        }
    }
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

} // namespace ostrel::test
