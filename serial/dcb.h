// The step from the settings a Windows port has to the settings an upload
// gives it, apart from the Win32 types so that it is tested on every build.
//
// Windows keeps a port's DCB from one program to the next. Speed, framing
// and flow control are ours to set. Two more fields are set because no
// upload can live with what another program may leave: fAbortOnError (one
// framing or overrun error would fail every later write and read until
// ClearCommError) and fBinary (Windows supports nothing else). The DSR
// handshake and the DTR/RTS lines are kept as they are, because users set
// them on purpose with `mode COMn: odsr=... idsr=... dtr=... rts=...`;
// every other field is kept too.
#pragma once

#include "port/port.h"

// The fields of a DCB, named and typed as there, each listed once: the
// struct, the copies from and into a DCB (serial/serial_win32.cpp) and
// same_fields are all made from this list. The 2-bit line controls hold
// the DTR_CONTROL_* and RTS_CONTROL_* values; Parity's NOPARITY and
// StopBits' ONESTOPBIT are 0.
#define PELKRON_DCB_FIELDS(FIELD)          \
    FIELD(unsigned long, BaudRate)         \
    FIELD(bool, fBinary)                   \
    FIELD(bool, fParity)                   \
    FIELD(bool, fOutxCtsFlow)              \
    FIELD(bool, fOutxDsrFlow)              \
    FIELD(unsigned, fDtrControl)           \
    FIELD(bool, fDsrSensitivity)           \
    FIELD(bool, fTXContinueOnXoff)         \
    FIELD(bool, fOutX)                     \
    FIELD(bool, fInX)                      \
    FIELD(bool, fErrorChar)                \
    FIELD(bool, fNull)                     \
    FIELD(unsigned, fRtsControl)           \
    FIELD(bool, fAbortOnError)             \
    FIELD(unsigned short, XonLim)          \
    FIELD(unsigned short, XoffLim)         \
    FIELD(unsigned char, ByteSize)         \
    FIELD(unsigned char, Parity)           \
    FIELD(unsigned char, StopBits)         \
    FIELD(char, XonChar)                   \
    FIELD(char, XoffChar)                  \
    FIELD(char, ErrorChar)                 \
    FIELD(char, EofChar)                   \
    FIELD(char, EvtChar)

struct DcbFields {
#define PELKRON_DCB_FIELD(type, name) type name = 0;
    PELKRON_DCB_FIELDS(PELKRON_DCB_FIELD)
#undef PELKRON_DCB_FIELD
};

bool same_fields(const DcbFields& a, const DcbFields& b);

// What to give the port: `port_has` with 1200 8N1, the profile's flow
// control, and no abort on errors.
DcbFields dcb_for_upload(const DcbFields& port_has, PortProfile profile);

// The first setting of ours that `taken` (read back after setting `wanted`)
// lacks; setting_none when the port took them all.
PortSetting refused_setting(const DcbFields& wanted, const DcbFields& taken);
