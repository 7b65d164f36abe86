// Ports named by what they are rather than where they are plugged in: the
// "usb:VID:PID[:SERIAL]" names, which ports they match, and where Windows
// keeps a USB adapter's identity in its device ids. Nothing here touches
// the system: the port lists of both platforms and the tests share it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "port/port.h"

// "usb:" in any letter case starts the name.
bool is_usb_port_name(const std::string& name);

// Reads "usb:VID:PID" or "usb:VID:PID:SERIAL", VID and PID 1 to 4
// hexadecimal digits in any letter case. False when the name is not of
// that form.
bool parse_usb_port_name(const std::string& name, UsbIdentity& identity);

// An adapter's name as it is written for -p on a command line, and as
// --list and the messages show it: "usb:0403:6001:A12345", or without the
// serial number when it has none. A serial number with a space or a tab in
// it (some adapters report one with a trailing space) puts the name in
// double quotes, which keep it whole in sh, PowerShell and cmd alike:
// "usb:0403:6001:A1 ".
std::string usb_port_name(const UsbIdentity& identity);

// The indexes of the ports whose adapter has the wanted vendor and product
// and, when one is wanted, serial number. A serial number that matches
// exactly wins; failing that, every one that differs only in letter case
// or in the spaces around it matches (Windows keeps serial numbers in upper
// case in its device ids; a trailing space need not be typed). So two
// adapters whose serial numbers differ only in case are each chosen by
// their own, and a serial number in another case than either matches both.
std::vector<std::size_t> matching_ports(const UsbIdentity& wanted, const std::vector<SerialPortInfo>& ports);

// Windows: a port's identity from its hardware ids ("USB\VID_0403&PID_6001&REV_0600",
// "FTDIBUS\COMPORT&VID_0403&PID_6001") and the device instance ids of the
// port and its parents, nearest first. Only the port's own ids give vendor
// and product: false when they say none, whatever the parents are (a
// Bluetooth port on a USB radio). The serial number is the last part of
// the USB device's instance id ("USB\VID_0403&PID_6001\A12345"), the
// port's own or a parent's of the same vendor and product that the port is
// an interface (&MI_) or bus child (FTDIBUS) of, unless Windows made that
// up for a device without one (it then holds '&').
bool usb_identity_from_windows_ids(const std::vector<std::string>& hardware_ids,
                                   const std::vector<std::string>& instance_ids, UsbIdentity& identity);

// Whether a USB device with this vendor and product (four lower-case hex
// digits each) is a serial chip that a driver turns into a port: FTDI's,
// Silicon Labs' CP210x, WCH's CH340 family, Prolific's PL2303 family.
// `kernel_module` gets the Linux module that serves it where one is known,
// else "". Such a chip with no driver is a driver missing, not some other
// kind of device.
bool is_serial_chip(const std::string& vendor, const std::string& product, std::string& kernel_module);

// A USB interface of the communications class with the abstract control
// model (class 02, subclass 02, as sysfs writes them): a serial port that
// the system's own driver serves (Linux's cdc_acm, Windows' usbser).
bool is_cdc_acm_interface(const std::string& interface_class, const std::string& interface_subclass);

// Windows: whether a device that has a problem is a USB serial adapter,
// from its hardware ids (USB\VID_1A86&PID_7523&REV_0254), its compatible
// ids (USB\Class_02&SubClass_02) and whether it is in the Ports class:
// a known serial chip, a CDC ACM function, or any port with a USB
// vendor and product.
bool is_serial_adapter_by_windows_ids(const std::vector<std::string>& hardware_ids,
                                      const std::vector<std::string>& compatible_ids, bool in_ports_class);

// Port names in a person's order: ttyS2 before ttyS10, COM2 before COM10.
bool natural_less(const std::string& a, const std::string& b);
