// Which hosts are addresses written out, and which are names.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup_app/platform/socket.h"

using namespace tavorel::platform;

TEST(IpLiterals, OnlyStrictAddressesAreAddresses) {
    struct Case {
        const char* host;
        int bytes;  // 0: a name
    };
    // Only four plain decimal IPv4 parts of 0 to 255, or IPv6 text, count as addresses. Octal,
    // hex, shortened or single-number IPv4, leading zeros, stray dots, spaces, brackets and zone
    // suffixes all make the host a name.
    const Case cases[] = {
        {"127.0.0.1", 4},  {"0.0.0.0", 4},    {"255.255.255.255", 4},
        {"::1", 16},       {"fe80::1", 16},   {"::ffff:10.0.0.1", 16},
        {"0177.0.0.1", 0}, {"127.1", 0},      {"2130706433", 0},
        {"0x7f.0.0.1", 0}, {"127.0.0.01", 0}, {"256.0.0.1", 0},
        {"1.2.3.4.", 0},   {"1.2.3.4.5", 0},  {" 127.0.0.1", 0},
        {"127.0.0.1 ", 0}, {"1..2.3", 0},     {"[::1]", 0},
        {"::1%lo", 0},     {"localhost", 0},  {"", 0},
        {"1234.0.0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::optional<SocketAddress> address = parse_ip_literal(c.host, 2121);
        // ASSERT ends the whole test on a wrong verdict, so an empty optional is never used below.
        ASSERT_EQ(address.has_value(), c.bytes != 0);
        if (!address)
            continue;
        EXPECT_TRUE(address->literal);
        EXPECT_EQ(address->ip_bytes().size(), static_cast<std::size_t>(c.bytes));
    }
    EXPECT_EQ(parse_ip_literal("10.1.2.255", 21)->ip_bytes(), std::string("\x0a\x01\x02\xff", 4));
}
