// Which products can be switched to the serial protocol.

#include <gtest/gtest.h>

#include "ostrel/protocol/utils.hpp"

namespace {

TEST(vcp_support, only_switchable_vcp_products) {
    struct row {
        const char* product;
        bool expected;
    };
    // The expected values accept only the exact uppercase VCP-ZEL470 and VCP-ZEL690-X names; the
    // plain and -CAL 690 variants, the USB- product, a lowercase prefix and the empty string must
    // all give false.
    for (const auto& r :
         {row{"VCP-ZEL470", true}, row{"VCP-ZEL690-X", true}, row{"VCP-ZEL690", false}, row{"VCP-ZEL690-CAL", false},
          row{"USB-ZEL470", false}, row{"vcp-ZEL470", false}, row{"", false}}) {
        SCOPED_TRACE(r.product);
        EXPECT_EQ(ostrel::protocol::has_vcp_support(r.product), r.expected);
    }
}

} // namespace
