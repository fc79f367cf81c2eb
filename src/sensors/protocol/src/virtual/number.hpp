#pragma once

#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol::virtual_detail {

// A measured value, as opposed to an error code or an invalid type byte: only
// these may enter a formula.
inline bool is_number(const quantity& q) {
    return q.type == quantity_type::floating || q.type == quantity_type::unsigned_integer ||
           q.type == quantity_type::signed_integer;
}

} // namespace ostrel::protocol::virtual_detail
