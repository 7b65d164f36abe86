/*
 * Recognises Windows COM port names, adds or strips the "\\.\" device namespace, and turns them
 * into a `mode` reset command or an "access denied" verdict.
 */
#include "serial/com_name.h"

#include <cctype>

#include "common/text.h"

bool is_com_port_name(const std::string& name) {
    // Under four characters there is no digit after "COM": "COM7" and "com12" pass, while "COM"
    // and "COMX" fail.
    if (name.size() < 4 || !starts_with_ignoring_case(name, "COM")) return false;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

bool in_device_namespace(const std::string& name) {
    // `sizeof - 1` leaves out the terminating null, so only the four prefix characters are
    // compared.
    return name.compare(0, sizeof device_namespace - 1, device_namespace) == 0;
}

std::string without_device_namespace(const std::string& name) {
    return in_device_namespace(name) ? name.substr(sizeof device_namespace - 1) : name;
}

std::string in_device_namespace_form(const std::string& name) {
    return in_device_namespace(name) ? name : device_namespace + name;
}

std::string com_settings_reset_command(const std::string& name) {
    const std::string com_name = without_device_namespace(name);
    // "\\.\COM7" becomes "COM7" and gets a command; "/dev/ttyS0" gets an empty string.
    if (!is_com_port_name(com_name)) return "";
    return "mode " + com_name + ": odsr=off idsr=off octs=off";
}

PortProblem access_denied_problem(const std::string& name, bool names_file_or_folder) {
    // This check comes first, so any name in the namespace counts as in use, whatever
    // `names_file_or_folder` says.
    if (in_device_namespace(name) || is_com_port_name(name)) return port_in_use;
    return names_file_or_folder ? port_not_serial : port_no_access;
}
