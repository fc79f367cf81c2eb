#pragma once

// The request heads of an HTTP connection, read beside the HTTP library so
// that a refused one gets its status. Server thread only (and the fuzzer).

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include <http_parser.h>

namespace ostrel::gateway::http::detail {

// A request head beyond these is refused (414, 431); bodies have their own limit.
constexpr std::size_t max_url_size = 64 * 1024;
constexpr std::size_t max_field_size = 64 * 1024;
constexpr std::size_t max_field_count = 256;

// Reads the request heads of a connection beside the library, which drops a
// connection without an answer on any malformed or oversized head and takes
// any HTTP version: this finds the status that refuses such a head (RFC 9112)
// and the byte at which it begins.
class head_checker {
public:
    head_checker() {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
    }

    // How many bytes of `data` to hand on: up to the end of the first whole
    // request, or all when none ends in them; none when a refused request
    // begins them (`status` is set then). The rest is to be checked again.
    std::size_t check(const char* data, std::size_t size) {
        if (done || status != 0) {
            return done ? size : 0;
        }
        const auto parsed = http_parser_execute(&parser, &settings(), data, size);
        const auto error = HTTP_PARSER_ERRNO(&parser);
        if (parser.upgrade || error == HPE_CLOSED_CONNECTION) {
            // Another protocol follows; or bytes after a request that closes
            // the connection, never answered.
            done = true;
            return size;
        }
        if (error == HPE_PAUSED) {
            http_parser_pause(&parser, 0);
            return parsed;
        }
        if (error != HPE_OK) {
            if (status == 0) {
                status = error == HPE_INVALID_METHOD ? 501 : error == HPE_HEADER_OVERFLOW ? 431 : 400;
            }
            return 0;
        }
        return size;
    }

    int status{0};

    // A request has begun and not ended (its head or its body still arriving).
    bool in_request() const { return in_message; }
    // Another protocol follows, or nothing more is read: no request is awaited.
    bool finished() const { return done; }
    // Once, when a head that a body follows has ended (the check stops
    // there, before the head's last byte): the body's announced length, or
    // `chunked_body`; else 0.
    std::uint64_t take_body_due() { return std::exchange(body_due, 0); }
    static constexpr std::uint64_t chunked_body = std::numeric_limits<std::uint64_t>::max();

private:
    static const http_parser_settings& settings() {
        static const http_parser_settings callbacks = [] {
            http_parser_settings s{};
            s.on_message_begin = [](http_parser* p) { return self(p).begin(); };
            // Stops after each request, so that its end is known.
            s.on_message_complete = [](http_parser* p) {
                self(p).in_message = false;
                http_parser_pause(p, 1);
                return 0;
            };
            s.on_url = [](http_parser* p, const char*, std::size_t length) {
                return self(p).grow(self(p).url, length, max_url_size, 414);
            };
            s.on_header_field = [](http_parser* p, const char* at, std::size_t length) {
                auto& me = self(p);
                if (!me.in_field) {
                    me.in_field = true;
                    me.field = 0;
                    me.name_is_host = true;
                    if (++me.fields > max_field_count) {
                        me.status = 431;
                        return 1;
                    }
                }
                me.match_host(at, length);
                return me.grow(me.field, length, max_field_size, 431);
            };
            s.on_header_value = [](http_parser* p, const char*, std::size_t length) {
                auto& me = self(p);
                if (me.in_field) {
                    me.in_field = false;
                    me.value = 0;
                    me.has_host = me.has_host || (me.name_is_host && me.field == 4);
                }
                return me.grow(me.value, length, max_field_size, 431);
            };
            s.on_headers_complete = [](http_parser* p) {
                auto& me = self(p);
                if (p->http_major != 1) {
                    me.status = 505;
                    return 3; // any value above 2 fails the parse
                }
                if ((p->flags & F_CHUNKED) != 0 && (p->flags & F_CONTENTLENGTH) != 0) {
                    me.status = 400; // the length of the body would be ambiguous
                    return 3;
                }
                if (p->http_minor >= 1 && !me.has_host && !(me.in_field && me.name_is_host && me.field == 4)) {
                    me.status = 400; // HTTP/1.1 requires Host (RFC 9112 section 3.2)
                    return 3;
                }
                if (p->upgrade) {
                    // Another protocol follows the head.
                } else if ((p->flags & F_CHUNKED) != 0) {
                    me.body_due = chunked_body;
                } else if (p->content_length != ULLONG_MAX && p->content_length > 0) {
                    me.body_due = p->content_length;
                }
                if (me.body_due != 0) {
                    // Stops before the body, so that room for it is found first.
                    http_parser_pause(p, 1);
                }
                return 0;
            };
            return s;
        }();
        return callbacks;
    }

    static head_checker& self(http_parser* p) { return *static_cast<head_checker*>(p->data); }

    int begin() {
        url = fields = field = value = 0;
        in_field = false;
        in_message = true;
        has_host = false;
        return 0;
    }

    // Follows whether the field name under way is "Host", in any case, across reads.
    void match_host(const char* at, std::size_t length) {
        static constexpr char host[] = "host";
        for (std::size_t i = 0; i < length && name_is_host; ++i) {
            const auto position = field + i;
            const auto c = static_cast<char>(at[i] | 0x20);
            name_is_host = position < 4 && c == host[position];
        }
    }

    int grow(std::size_t& counter, std::size_t length, std::size_t limit, int refusal) {
        counter += length;
        if (counter > limit) {
            status = refusal;
            return 1;
        }
        return 0;
    }

    http_parser parser{};
    bool done{false};
    bool in_field{false};
    bool in_message{false};
    bool name_is_host{false};
    bool has_host{false};
    std::uint64_t body_due{0};
    std::size_t url{0};
    std::size_t fields{0};
    std::size_t field{0};
    std::size_t value{0};
};

} // namespace ostrel::gateway::http::detail
