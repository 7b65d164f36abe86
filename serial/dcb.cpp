#include "serial/dcb.h"

#include "port/line.h"

namespace {

constexpr unsigned short flow_limit = 512;

}  // namespace

DcbFields dcb_for_upload(const DcbFields& port_has, PortProfile profile) {
    DcbFields dcb = port_has;
    dcb.BaudRate = line_baud;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 0;
    dcb.fBinary = true;
    // Left on by terminal programs, it would end the upload with "Write
    // Error!" at the first noise on a line that is fine.
    dcb.fAbortOnError = false;
    dcb.fOutxCtsFlow = false;
    // The device holds our output with XOFF and releases it with XON only in
    // the stream profile; in the block profile 0x11 and 0x13 are plain bytes
    // that the acknowledgement wait prints.
    dcb.fOutX = profile == stream_profile;
    dcb.XonChar = static_cast<char>(xon_byte);
    dcb.XoffChar = static_cast<char>(xoff_byte);
    // We never send XON/XOFF ourselves: the device may not expect them. The
    // limits and fTXContinueOnXoff matter only if we did; they get known
    // values all the same rather than whatever the port had.
    dcb.fInX = false;
    dcb.fTXContinueOnXoff = false;
    dcb.XonLim = flow_limit;
    dcb.XoffLim = flow_limit;
    return dcb;
}

PortSetting refused_setting(const DcbFields& wanted, const DcbFields& taken) {
    if (taken.BaudRate != wanted.BaudRate) return setting_speed;
    if (taken.ByteSize != wanted.ByteSize) return setting_data_bits;
    if (taken.Parity != wanted.Parity) return setting_parity;
    if (taken.StopBits != wanted.StopBits) return setting_stop_bits;
    if (taken.fOutxCtsFlow) return setting_hardware_flow_off;
    if (taken.fOutX != wanted.fOutX || taken.fInX) return wanted.fOutX ? setting_xon_xoff_on : setting_xon_xoff_off;
    if (taken.XonChar != wanted.XonChar || taken.XoffChar != wanted.XoffChar) return setting_flow_characters;
    if (taken.fAbortOnError) return setting_no_abort_on_error;
    return setting_none;
}

bool same_fields(const DcbFields& a, const DcbFields& b) {
#define PELKRON_SAME_FIELD(type, name) \
    if (a.name != b.name) return false;
    PELKRON_DCB_FIELDS(PELKRON_SAME_FIELD)
#undef PELKRON_SAME_FIELD
    return true;
}
