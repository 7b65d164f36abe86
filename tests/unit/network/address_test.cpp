// The name of a port served over the network read into its host and port
// number, or what is wrong with it (the words for that are the command
// line's: tests/unit/cli/messages_test.cpp).
#include <gtest/gtest.h>

#include "network/address.h"

namespace {

// Each row names the problem parse_remote_address should report. Host and service are checked only
// when the problem is address_fine, and port_given only when it is non-empty.
struct AddressCase {
    const char* name;
    const char* address;
    const char* host;        // when it is well formed
    const char* service;
    AddressProblem problem;
    // Holds the text exactly as written. For "lab:07001" it is "07001" while service is "7001".
    // For a path after the port it is the whole "7001/ttyS0".
    const char* port_given;  // the port number as written, when the reading got that far
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class RemoteAddressParsing : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RemoteAddressParsing, GivesHostAndPortOrWhatIsWrong) {
    const AddressCase& c = GetParam();
    RemoteAddress address;
    // Every row, even a refused one, starts with the scheme, so recognising the name never depends
    // on the rest being well formed.
    EXPECT_TRUE(is_remote_port_name(c.address));
    EXPECT_EQ(parse_remote_address(c.address, address), c.problem);
    if (c.problem == address_fine) {
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.service, c.service);
    }
    // An empty port_given means the reading stopped before a port number, as with a missing host
    // or a bad bracket, so the field is not checked.
    if (*c.port_given) {
        EXPECT_EQ(address.port_given, c.port_given);
    }
}

// Ports must be 1 to 65535. A number of 21 digits reports out of range rather than failing some
// other way. An IPv6 host needs brackets, which are removed from the host, and a colon must follow
// the closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoteAddressParsing,
    ::testing::Values(
        AddressCase{"host_name", "rfc2217://lab-rack-3:7001", "lab-rack-3", "7001", address_fine, "7001"},
        AddressCase{"ipv4", "rfc2217://127.0.0.1:2217", "127.0.0.1", "2217", address_fine, "2217"},
        AddressCase{"ipv6_in_brackets", "rfc2217://[fd00::17]:7002", "fd00::17", "7002", address_fine, "7002"},
        AddressCase{"trailing_slash", "rfc2217://lab:7001/", "lab", "7001", address_fine, "7001"},
        AddressCase{"scheme_in_any_case", "Rfc2217://lab:7001", "lab", "7001", address_fine, "7001"},
        AddressCase{"leading_zeros", "rfc2217://lab:07001", "lab", "7001", address_fine, "07001"},
        AddressCase{"highest_port", "rfc2217://lab:65535", "lab", "65535", address_fine, "65535"},
        AddressCase{"no_port_number", "rfc2217://127.0.0.1", "", "", address_no_port_number, ""},
        AddressCase{"colon_without_number", "rfc2217://lab:", "", "", address_no_port_number, ""},
        AddressCase{"nothing_at_all", "rfc2217://", "", "", address_no_host, ""},
        AddressCase{"no_host", "rfc2217://:7001", "", "", address_no_host, ""},
        AddressCase{"empty_brackets", "rfc2217://[]:7001", "", "", address_no_host, ""},
        AddressCase{"port_zero", "rfc2217://lab:0", "", "", address_port_out_of_range, "0"},
        AddressCase{"port_too_high", "rfc2217://host:99999", "", "", address_port_out_of_range, "99999"},
        AddressCase{"port_far_too_long", "rfc2217://host:123456789012345678901", "", "", address_port_out_of_range,
                    "123456789012345678901"},
        AddressCase{"port_not_a_number", "rfc2217://lab:telnet", "", "", address_port_not_a_number, "telnet"},
        AddressCase{"path_after_the_port", "rfc2217://lab:7001/ttyS0", "", "", address_port_not_a_number, "7001/ttyS0"},
        AddressCase{"ipv6_without_brackets", "rfc2217://fd00::17:7002", "", "", address_several_colons, ""},
        AddressCase{"unclosed_bracket", "rfc2217://[fd00::17:7002", "", "", address_unclosed_bracket, ""},
        AddressCase{"no_colon_after_bracket", "rfc2217://[fd00::17]7002", "", "", address_after_bracket, ""},
        AddressCase{"bracket_without_port", "rfc2217://[fd00::17]", "", "", address_no_port_number, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemotePortName, IsOnlyTheSchemeInAnyCase) {
    EXPECT_TRUE(is_remote_port_name("RFC2217://x:1"));
    // Both slashes are needed. A bare scheme or an ordinary device name is not remote.
    EXPECT_FALSE(is_remote_port_name("rfc2217:/x:1"));
    EXPECT_FALSE(is_remote_port_name("rfc2217"));
    EXPECT_FALSE(is_remote_port_name("/dev/ttyUSB0"));
    EXPECT_FALSE(is_remote_port_name("COM6"));
    RemoteAddress address;
    // A name without the scheme gives address_not_remote instead of a problem with its parts.
    EXPECT_EQ(parse_remote_address("COM6", address), address_not_remote);
}

// rfc2217s:// is read as rfc2217:// is, and says that TLS is wanted.
TEST(SecurePortName, IsReadAsTheClearOneWithTls) {
    // The rows include one in clear text, so tls is shown to be false there and not just true for
    // the others.
    struct Row {
        const char* name;
        bool secure;
        const char* host;
        const char* service;
    };
    const Row rows[] = {
        {"rfc2217s://lab-rack-3:7001", true, "lab-rack-3", "7001"},
        {"RFC2217S://127.0.0.1:2217/", true, "127.0.0.1", "2217"},
        {"rfc2217s://[fd00::17]:7002", true, "fd00::17", "7002"},
        {"rfc2217://lab:7001", false, "lab", "7001"},
    };
    for (const Row& row : rows) {
        RemoteAddress address;
        EXPECT_TRUE(is_remote_port_name(row.name)) << row.name;
        EXPECT_EQ(is_secure_port_name(row.name), row.secure) << row.name;
        // ASSERT stops the row at a parse failure, before the fields of a half-read address are
        // compared.
        ASSERT_EQ(parse_remote_address(row.name, address), address_fine) << row.name;
        EXPECT_EQ(address.tls, row.secure) << row.name;
        EXPECT_EQ(address.host, row.host) << row.name;
        EXPECT_EQ(address.service, row.service) << row.name;
    }
    RemoteAddress address;
    // Without a port number, a secure name fails in the same way as a clear one.
    EXPECT_EQ(parse_remote_address("rfc2217s://lab", address), address_no_port_number);
    // Only a single extra "s" names the secure scheme.
    EXPECT_FALSE(is_remote_port_name("rfc2217ss://lab:1"));
    EXPECT_FALSE(is_secure_port_name("rfc2217s:/lab:1"));
}

}  // namespace
