// Windows' names for serial ports: "COM" and a number, and the device
// namespace "\\.\" through which every port can be opened (COM10 and above
// only so). Pure, so that the port list and the tests share it on every
// build.
#pragma once

#include <string>

#include "port/port.h"

// "COM" and a number, in any letter case.
bool is_com_port_name(const std::string& name);

constexpr char device_namespace[] = "\\\\.\\";

bool in_device_namespace(const std::string& name);
// "\\.\COM7" is COM7; any other name as it is.
std::string without_device_namespace(const std::string& name);
// The name with "\\.\" before it, unless it is there already.
std::string in_device_namespace_form(const std::string& name);

// What resets the DSR handshake (and CTS) a COM port keeps from whoever set
// it last, as a command to type: "mode COM7: odsr=off idsr=off octs=off";
// empty for a name that is no COM port, in the device namespace or not.
std::string com_settings_reset_command(const std::string& name);

// What Windows' "access denied" at open means for `name`. A COM port, or
// any device named through the device namespace, is open in another
// program: ports are opened unshared, by us and by everyone else. A name
// that is a file or a folder (`names_file_or_folder`, as the file system
// says) is no serial port at all. Anything else this user may not open.
PortProblem access_denied_problem(const std::string& name, bool names_file_or_folder);
