// Ports named by their USB identity: the usb: names, which ports they
// match, where Windows keeps the identity in its device ids; port names in
// a person's order.
#include <gtest/gtest.h>

#include "discovery/usb_identity.h"

namespace {

// ------------------------------------------------------------- usb: names

struct NameCase {
    const char* name;
    const char* text;
    bool valid;
    UsbIdentity identity;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class UsbName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsbName, IsReadIntoVendorProductAndSerialOrRefused) {
    const NameCase& c = GetParam();
    UsbIdentity identity{"unset", "unset", "unset"};
    EXPECT_EQ(parse_usb_port_name(c.text, identity), c.valid);
    if (!c.valid) {
        EXPECT_EQ(identity.vendor, "unset") << "a refused name must leave the identity alone";
        return;
    }
    EXPECT_EQ(identity.vendor, c.identity.vendor);
    EXPECT_EQ(identity.product, c.identity.product);
    EXPECT_EQ(identity.serial, c.identity.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbName,
    ::testing::Values(NameCase{"vendor_and_product", "usb:0403:6001", true, {"0403", "6001", ""}},
                      NameCase{"with_serial", "usb:0403:6001:A12345", true, {"0403", "6001", "A12345"}},
                      NameCase{"any_letter_case", "USB:10C4:Ea60:ab12", true, {"10c4", "ea60", "ab12"}},
                      NameCase{"fewer_digits", "usb:403:1:X", true, {"0403", "0001", "X"}},
                      NameCase{"serial_with_colons", "usb:0403:6001:A:B", true, {"0403", "6001", "A:B"}},
                      // As the adapter reports it, trailing space and all.
                      NameCase{"serial_with_a_trailing_space", "usb:0403:6001:T1 ", true, {"0403", "6001", "T1 "}},
                      NameCase{"empty_serial", "usb:0403:6001:", false, {}},
                      NameCase{"no_product", "usb:0403", false, {}},
                      NameCase{"empty_vendor", "usb::6001", false, {}},
                      NameCase{"five_digits", "usb:0403:60011", false, {}},
                      NameCase{"not_hex", "usb:04g3:6001", false, {}},
                      NameCase{"nothing_after_the_prefix", "usb:", false, {}},
                      NameCase{"a_port_name", "COM7", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbName, IsWrittenAsTheOptionTakesIt) {
    EXPECT_EQ(usb_port_name({"0403", "6001", "A12345"}), "usb:0403:6001:A12345");
    EXPECT_EQ(usb_port_name({"1a86", "7523", ""}), "usb:1a86:7523");
    // Quoted, so that the space survives a copy onto a command line.
    EXPECT_EQ(usb_port_name({"0403", "6001", "T1 "}), "\"usb:0403:6001:T1 \"");
    EXPECT_EQ(usb_port_name({"0403", "6001", "A 1"}), "\"usb:0403:6001:A 1\"");
    EXPECT_TRUE(is_usb_port_name("USB:1"));
    EXPECT_FALSE(is_usb_port_name("/dev/usb:0403:6001"));
}

// ---------------------------------------------------------------- matching

SerialPortInfo usb_port(const char* name, UsbIdentity identity) {
    SerialPortInfo port;
    port.name = name;
    port.usb = true;
    port.identity = identity;
    return port;
}

struct MatchCase {
    const char* name;
    UsbIdentity wanted;
    std::vector<std::size_t> matches;
};

void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }

class UsbMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UsbMatch, FindsThePortsWhoseAdapterHasTheIdentity) {
    SerialPortInfo uart;
    uart.name = "COM1";
    const std::vector<SerialPortInfo> ports = {
        uart,
        usb_port("COM3", {"1a86", "7523", ""}),
        usb_port("COM7", {"0403", "6001", "A12345"}),
        usb_port("COM12", {"0403", "6001", "B67890"}),
        usb_port("COM20", {"0403", "6001", "abc12"}),
        usb_port("COM21", {"0403", "6001", "ABC12"}),
        usb_port("COM22", {"0403", "6001", "T1 "}),  // as the adapter reports it
    };
    EXPECT_EQ(matching_ports(GetParam().wanted, ports), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Table, UsbMatch,
                         ::testing::Values(MatchCase{"one", {"1a86", "7523", ""}, {1}},
                                           MatchCase{"two_alike", {"0403", "6001", ""}, {2, 3, 4, 5, 6}},
                                           MatchCase{"serial_chooses", {"0403", "6001", "B67890"}, {3}},
                                           MatchCase{"serial_in_other_case", {"0403", "6001", "a12345"}, {2}},
                                           MatchCase{"serial_wanted_but_none", {"1a86", "7523", "1"}, {}},
                                           MatchCase{"unknown_serial", {"0403", "6001", "C1"}, {}},
                                           MatchCase{"other_product", {"0403", "6015", ""}, {}},
                                           // Serial numbers that differ only in letter case: each
                                           // chooses its own; another case is both.
                                           MatchCase{"exact_case_chooses_the_first", {"0403", "6001", "abc12"}, {4}},
                                           MatchCase{"exact_case_chooses_the_second", {"0403", "6001", "ABC12"}, {5}},
                                           MatchCase{"other_case_of_two", {"0403", "6001", "Abc12"}, {4, 5}},
                                           // A trailing space as reported, or without it.
                                           MatchCase{"trailing_space_as_reported", {"0403", "6001", "T1 "}, {6}},
                                           MatchCase{"trailing_space_left_out", {"0403", "6001", "t1"}, {6}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- Windows device ids

struct WindowsIdsCase {
    const char* name;
    std::vector<std::string> hardware_ids;
    std::vector<std::string> instance_ids;  // the port's, then its parents'
    bool usb;
    UsbIdentity identity;
};

void PrintTo(const WindowsIdsCase& c, std::ostream* out) { *out << c.name; }

class WindowsIds : public ::testing::TestWithParam<WindowsIdsCase> {};

TEST_P(WindowsIds, GiveTheAdaptersIdentity) {
    const WindowsIdsCase& c = GetParam();
    UsbIdentity identity;
    ASSERT_EQ(usb_identity_from_windows_ids(c.hardware_ids, c.instance_ids, identity), c.usb);
    if (!c.usb) return;
    EXPECT_EQ(identity.vendor, c.identity.vendor);
    EXPECT_EQ(identity.product, c.identity.product);
    EXPECT_EQ(identity.serial, c.identity.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsIds,
    ::testing::Values(
        // Windows' own USB serial driver (usbser.sys) on a single-function device.
        WindowsIdsCase{"usbser_device",
                       {"USB\\VID_2341&PID_0043&REV_0001", "USB\\VID_2341&PID_0043"},
                       {"USB\\VID_2341&PID_0043\\85736323838351F0E1C1", "USB\\ROOT_HUB30\\4&2F4A3D2&0&0"},
                       true,
                       {"2341", "0043", "85736323838351F0E1C1"}},
        // FTDI's own driver: the port is a child of the USB device, and its
        // instance id carries the serial with a letter for the interface.
        WindowsIdsCase{"ftdi_bus_child",
                       {"FTDIBUS\\COMPORT&VID_0403&PID_6001"},
                       {"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000", "USB\\VID_0403&PID_6001\\A12345"},
                       true,
                       {"0403", "6001", "A12345"}},
        // The same where the parent is not known (Wine): no serial rather
        // than a wrong one.
        WindowsIdsCase{"ftdi_bus_child_without_parent",
                       {"FTDIBUS\\COMPORT&VID_0403&PID_6001"},
                       {"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000"},
                       true,
                       {"0403", "6001", ""}},
        // One interface of a composite device: the device above has the serial.
        WindowsIdsCase{"composite_interface",
                       {"USB\\VID_2E8A&PID_000A&REV_0100&MI_00", "USB\\VID_2E8A&PID_000A&MI_00"},
                       {"USB\\VID_2E8A&PID_000A&MI_00\\6&2C7D3A3E&0&0000", "USB\\VID_2E8A&PID_000A\\E660C0D1C7351B2E"},
                       true,
                       {"2e8a", "000a", "E660C0D1C7351B2E"}},
        // No serial number: Windows makes up an instance id with '&'.
        WindowsIdsCase{"no_serial",
                       {"USB\\VID_1A86&PID_7523&REV_0264"},
                       {"USB\\VID_1A86&PID_7523\\5&2D2A1B3C&0&2"},
                       true,
                       {"1a86", "7523", ""}},
        WindowsIdsCase{"lower_case_hex", {"USB\\VID_10c4&PID_ea60"}, {"USB\\VID_10c4&PID_ea60\\0001"}, true,
                       {"10c4", "ea60", "0001"}},
        // FTDI's driver on a dual-port chip: the port is a child of one
        // interface, whose parent is the device with the serial number.
        WindowsIdsCase{"ftdi_bus_child_of_an_interface",
                       {"FTDIBUS\\COMPORT&VID_0403&PID_6010"},
                       {"FTDIBUS\\VID_0403+PID_6010+FT4ABCDEA\\0000", "USB\\VID_0403&PID_6010&MI_00\\7&1A2B3C4D&0&0000",
                        "USB\\VID_0403&PID_6010\\FT4ABCDE", "USB\\ROOT_HUB30\\4&2F4A3D2&0&0"},
                       true,
                       {"0403", "6010", "FT4ABCDE"}},
        // An adapter without a serial number behind a hub that has one: the
        // hub's is not the adapter's.
        WindowsIdsCase{"no_serial_behind_a_hub_with_one",
                       {"USB\\VID_1A86&PID_7523&REV_0264"},
                       {"USB\\VID_1A86&PID_7523\\6&2D2A1B3C&0&2", "USB\\VID_05E3&PID_0610\\HUB0001"},
                       true,
                       {"1a86", "7523", ""}},
        // Only the device the port is an interface of has its serial number.
        WindowsIdsCase{"interface_of_another_device",
                       {"USB\\VID_2E8A&PID_000A&MI_00"},
                       {"USB\\VID_2E8A&PID_000A&MI_00\\6&2C7D3A3E&0&0000", "USB\\VID_05E3&PID_0610\\HUB0001"},
                       true,
                       {"2e8a", "000a", ""}},
        WindowsIdsCase{"uart", {"ACPI\\PNP0501", "*PNP0501"}, {"ACPI\\PNP0501\\1"}, false, {}},
        // Bluetooth writes VID& and PID&, and is no USB adapter.
        WindowsIdsCase{"bluetooth",
                       {"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&0001005d_PID&223b"},
                       {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C4D&0&000000000000_00000000"},
                       false,
                       {}},
        // A Bluetooth port on a USB radio: the radio above it is a USB
        // device, but the port is no function of it.
        WindowsIdsCase{"bluetooth_on_a_usb_radio",
                       {"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&000a"},
                       {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&000A\\7&2F3A1B4C&0&0015839A1B2C_C00000000",
                        "BTH\\MS_BTHBRB\\6&3B1C2D5E&0&1", "USB\\VID_0A12&PID_0001\\5&1A2B3C4D&0&3"},
                       false,
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- names

TEST(PortNames, AreOrderedAsAPersonReadsThem) {
    EXPECT_TRUE(natural_less("COM2", "COM10"));
    EXPECT_FALSE(natural_less("COM10", "COM2"));
    EXPECT_TRUE(natural_less("/dev/ttyS2", "/dev/ttyS10"));
    EXPECT_TRUE(natural_less("/dev/ttyS1", "/dev/ttyUSB0"));
    EXPECT_TRUE(natural_less("COM12", "\\\\.\\CNCA0"));
    EXPECT_FALSE(natural_less("COM1", "COM1"));
}

}  // namespace

namespace {

// --------------------------------------------- which chips are serial ones

// The chips whose driver a user installs or loads: the same table decides
// on Linux and on Windows, with the Linux module where there is one.
TEST(SerialChip, KnownChipsWithTheirModuleAndNothingElse) {
    struct Row {
        const char* vendor;
        const char* product;
        bool serial;
        const char* kernel_module;
    };
    const Row rows[] = {
        {"1a86", "7523", true, "ch341"},   // CH340, the usual clone's chip
        {"1a86", "5523", true, "ch341"},
        {"1a86", "55d4", true, ""},        // CH9102: the module depends on the kernel
        {"067b", "2303", true, "pl2303"},  // PL2303 and its clones
        {"067b", "23a3", true, "pl2303"},
        {"0403", "6001", true, "ftdi_sio"},
        {"0403", "6015", true, "ftdi_sio"},  // every FTDI product
        {"10c4", "ea60", true, "cp210x"},
        {"10c4", "ea70", true, "cp210x"},
        {"10c4", "8a2a", false, ""},       // Silicon Labs makes more than serial chips
        {"1a86", "e041", false, ""},       // nor is every WCH device one
        {"046d", "c52b", false, ""},       // a mouse's receiver
        {"", "", false, ""},
    };
    for (const Row& row : rows) {
        std::string kernel_module = "unset";
        EXPECT_EQ(is_serial_chip(row.vendor, row.product, kernel_module), row.serial)
            << row.vendor << ":" << row.product;
        EXPECT_EQ(kernel_module, row.kernel_module) << row.vendor << ":" << row.product;
    }
}

TEST(SerialChip, CdcAcmIsCommunicationsClassWithAbstractControl) {
    EXPECT_TRUE(is_cdc_acm_interface("02", "02"));
    EXPECT_FALSE(is_cdc_acm_interface("02", "06"));  // Ethernet over USB
    EXPECT_FALSE(is_cdc_acm_interface("0a", "00"));  // the data interface alone
    EXPECT_FALSE(is_cdc_acm_interface("ff", "02"));  // vendor's own
    EXPECT_FALSE(is_cdc_acm_interface("", ""));
}

// Windows: a device with a problem, by its hardware and compatible ids and
// its class, is a USB serial adapter or not.
TEST(SerialChip, WindowsDeviceWithAProblemIsAnAdapterByItsIds) {
    struct Row {
        const char* name;
        std::vector<std::string> hardware_ids;
        std::vector<std::string> compatible_ids;
        bool in_ports_class;
        bool adapter;
    };
    const Row rows[] = {
        {"ch340_without_driver", {"USB\\VID_1A86&PID_7523&REV_0254", "USB\\VID_1A86&PID_7523"},
         {"USB\\Class_ff&SubClass_01&Prot_02", "USB\\Class_ff"}, false, true},
        {"pl2303_clone", {"USB\\VID_067B&PID_2303&REV_0300"}, {}, false, true},
        {"cdc_acm_board", {"USB\\VID_2341&PID_0043&REV_0001"}, {"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02"},
         false, true},
        {"cdc_acm_interface", {"USB\\VID_1234&PID_5678&MI_00"}, {"USB\\Class_02&SubClass_02&Prot_00"}, false, true},
        {"ftdi_port_on_its_bus", {"FTDIBUS\\COMPORT&VID_0403&PID_6001"}, {}, true, true},
        {"any_usb_port", {"USB\\VID_0ABC&PID_0001"}, {}, true, true},
        {"webcam", {"USB\\VID_046D&PID_0825&REV_0010"}, {"USB\\Class_0e&SubClass_03&Prot_00"}, false, false},
        {"ethernet_over_usb", {"USB\\VID_0B95&PID_1790"}, {"USB\\Class_02&SubClass_06&Prot_00"}, false, false},
        {"port_without_usb_ids", {"ACPI\\PNP0501"}, {}, true, false},
        {"nothing_known", {}, {}, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_serial_adapter_by_windows_ids(row.hardware_ids, row.compatible_ids, row.in_ports_class), row.adapter)
            << row.name;
    }
}

}  // namespace
