// Win32 backend of the serial port: the comm API.
//
// A Windows port is always a binary line: no echo, no line editing, no
// newline translation. Speed, framing, flow control and time-outs are set,
// and the two fields no upload survives otherwise (serial/dcb.h); every other
// DCB field keeps the value the port had. What we set is read back: a port
// that does not take a setting is refused rather than used at the wrong
// speed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <utility>

#include "common/system_words_win32.h"
#include "common/wide_text_win32.h"
#include "port/backend.h"
#include "port/clock.h"
#include "port/line.h"
#include "serial/adapter_tail.h"
#include "serial/com_name.h"
#include "serial/dcb.h"
#include "serial/one_byte_write.h"
#include "serial/serial.h"
#include "serial/watch.h"

namespace {

// The open port, for the console control handler, which runs on a thread of
// its own.
volatile HANDLE open_port = INVALID_HANDLE_VALUE;

// What the backend keeps of an open port.
struct SerialPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    QueueWatch watch;
    SerialPortInfo adapter;  // what the system knows of the port, for its tail
};

SerialPort& serial_of(PortConnection& port) { return *static_cast<SerialPort*>(port.state); }
HANDLE handle_of(const PortConnection& port) { return static_cast<const SerialPort*>(port.state)->handle; }
QueueWatch& watch_of(PortConnection& port) { return serial_of(port).watch; }

// COM10 and above can only be opened through the device namespace; the
// lower numbers work either way, so every COMn goes the same road.
std::string device_path(const char* name) { return is_com_port_name(name) ? in_device_namespace_form(name) : name; }

DcbFields fields_of(const DCB& dcb) {
    DcbFields fields;
#define PELKRON_FROM_DCB(type, name) fields.name = static_cast<type>(dcb.name);
    PELKRON_DCB_FIELDS(PELKRON_FROM_DCB)
#undef PELKRON_FROM_DCB
    return fields;
}

// Into the DCB the port gave, so that what DcbFields does not hold (the
// reserved words) stays as the driver had it.
void put_fields(const DcbFields& fields, DCB& dcb) {
#define PELKRON_INTO_DCB(type, name) dcb.name = fields.name;
    PELKRON_DCB_FIELDS(PELKRON_INTO_DCB)
#undef PELKRON_INTO_DCB
}

bool slices_writes(const PortConnection& port) { return port.write_timeout_ms > 0 || port.wait_report_ms > 0; }

int write_slice_ms(const PortConnection& port) { return slices_writes(port) ? next_look_ms(port) : 0; }

bool configure_line(PortConnection& port, PortProfile profile) {
    const HANDLE h = handle_of(port);
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return fail(port, port_not_serial);
    const DcbFields wanted = dcb_for_upload(fields_of(dcb), profile);
    put_fields(wanted, dcb);
    if (!SetCommState(h, &dcb)) {
        return fail_setting(port, port_settings_failed, setting_line, system_words(GetLastError()));
    }

    DCB taken;
    ZeroMemory(&taken, sizeof taken);
    taken.DCBlength = sizeof taken;
    if (!GetCommState(h, &taken)) return fail(port, port_not_serial);
    const PortSetting refused = refused_setting(wanted, fields_of(taken));
    if (refused != setting_none) return fail_setting(port, port_setting_refused, refused);

    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    GetCommTimeouts(h, &timeouts);
    // A read returns at the first byte or after one second without one.
    timeouts.ReadIntervalTimeout = read_timeout_ms;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = read_timeout_ms;
    // Without a time limit or reports of a wait, writes never time out: a
    // held line simply makes us wait. With either, a write gives up after
    // a slice of the wait and is tried again (see serial_write_byte).
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(write_slice_ms(port));
    if (!SetCommTimeouts(h, &timeouts)) {
        return fail_setting(port, port_settings_failed, setting_time_outs, system_words(GetLastError()));
    }
    COMMTIMEOUTS taken_timeouts;
    ZeroMemory(&taken_timeouts, sizeof taken_timeouts);
    if (!GetCommTimeouts(h, &taken_timeouts) || taken_timeouts.ReadIntervalTimeout != timeouts.ReadIntervalTimeout ||
        taken_timeouts.ReadTotalTimeoutMultiplier != 0 ||
        taken_timeouts.ReadTotalTimeoutConstant != timeouts.ReadTotalTimeoutConstant ||
        taken_timeouts.WriteTotalTimeoutMultiplier != 0 ||
        taken_timeouts.WriteTotalTimeoutConstant != timeouts.WriteTotalTimeoutConstant) {
        return fail_setting(port, port_setting_refused, setting_time_outs);
    }
    return true;
}

bool is_time_out(DWORD error) { return error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT; }

// What the driver still holds to send; -1 when it cannot tell.
long output_queued(HANDLE h) {
    DWORD errors = 0;
    COMSTAT status = {};
    return ClearCommError(h, &errors, &status) ? static_cast<long>(status.cbOutQue) : -1;
}

// After a failure or a time-out nothing queued may trickle out later: the
// device must not get the rest of a file we have given up on. What was
// queued then never left, and the status line's last figure must not count it.
void discard_output(PortConnection& port) {
    if (port.queued_when_discarded < 0) port.queued_when_discarded = output_queued(handle_of(port));
    PurgeComm(handle_of(port), PURGE_TXABORT | PURGE_TXCLEAR);
}

// A look at both queues at once: what a byte read later came before.
void look_at_queues(PortConnection& port) {
    DWORD errors = 0;
    COMSTAT status = {};
    if (ClearCommError(handle_of(port), &errors, &status)) {
        look_at_input(watch_of(port), static_cast<long>(status.cbInQue), static_cast<long>(status.cbOutQue));
    }
}

// A write or drain that gives up throws away what is queued.
PortWriteResult give_up(PortConnection& port, PortProblem problem, std::string system_words = "") {
    discard_output(port);
    return fail_wait(port, watch_of(port), problem, std::move(system_words));
}

// Waits for the driver's output queue to empty, looking every few
// milliseconds. With a time limit, a queue that does not shrink for that
// long is a time-out.
PortWriteResult wait_for_empty_output(PortConnection& port) {
    const long long waiting_since = monotonic_ms();
    for (;;) {
        DWORD errors = 0;
        COMSTAT status = {};
        if (!ClearCommError(handle_of(port), &errors, &status)) {
            return fail_wait(port, watch_of(port), port_drain_failed, system_words(GetLastError()));
        }
        look_at_input(watch_of(port), static_cast<long>(status.cbInQue), static_cast<long>(status.cbOutQue));
        if (status.cbOutQue == 0) {
            end_wait(port, watch_of(port));
            return port_write_done;
        }
        const long long now = monotonic_ms();
        look_at_queue(port, watch_of(port), static_cast<long>(status.cbOutQue), now);
        if (held_too_long(port)) return give_up(port, port_timed_out);
        if (time_to_report(port, now - waiting_since)) return port_write_waiting;
        Sleep(20);
    }
}

// With a time limit or reports of a wait, a write that the line holds
// gives up after a slice of the wait (the write time-out) and is tried
// again. A write of one byte cannot end partway: a slice that ends has
// written nothing (see judge_one_byte_write), and the same byte goes
// again, once, when the line moves.
PortWriteResult serial_write_byte(PortConnection& port, unsigned char value) {
    port.transfer_buffer = value;
    const HANDLE h = handle_of(port);
    const bool sliced = slices_writes(port);
    const long long waiting_since = sliced ? monotonic_ms() : 0;
    for (;;) {
        DWORD written = 0;
        const BOOL ok = WriteFile(h, &port.transfer_buffer, 1, &written, NULL);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        port.transfer_count = written;
        const OneByteWrite outcome = judge_one_byte_write(ok != FALSE, written, is_time_out(error), sliced);
        if (outcome == byte_written) {
            end_wait(port, watch_of(port));
            return port_write_done;
        }
        if (outcome == write_failed && ok) {
            give_up(port, port_gone);
            port.failure.cause = cause_nothing_written;
            return port_write_failed;
        }
        if (outcome == write_failed) return give_up(port, port_gone, system_words(error));

        const long queued = output_queued(h);
        const long long now = monotonic_ms();
        // A wait that begins here began when this write did.
        if (watch_of(port).still_since_ms < 0) look_at_queue(port, watch_of(port), queued, waiting_since);
        look_at_queue(port, watch_of(port), queued, now);
        if (held_too_long(port)) return give_up(port, port_timed_out);
        if (time_to_report(port, now - waiting_since)) return port_write_waiting;
    }
}

long serial_output_queued(PortConnection& port) { return output_queued(handle_of(port)); }

PortReadResult serial_read_byte(PortConnection& port) {
    look_at_queues(port);
    const long long started = monotonic_ms();
    DWORD received = 0;
    const BOOL ok = ReadFile(handle_of(port), &port.transfer_buffer, 1, &received, NULL);
    port.transfer_count = received;
    if (!ok) {
        fail(port, port_gone, system_words(GetLastError()));
        return port_read_failed;
    }
    if (received == 1) {
        DWORD errors = 0;
        COMSTAT status = {};
        if (ClearCommError(handle_of(port), &errors, &status)) {
            note_byte_read(port, watch_of(port), static_cast<long>(status.cbInQue), static_cast<long>(status.cbOutQue));
        } else {
            note_byte_read(port, watch_of(port), -1, -1);
        }
        return port_read_done;
    }
    // No byte: a quiet second, or a device that has gone. A vanished device
    // can look like a read that succeeds with nothing, at once or after the
    // time-out, every time; but then the port's status can no longer be
    // read, while a quiet port always reports it.
    DWORD errors = 0;
    COMSTAT status = {};
    if (!ClearCommError(handle_of(port), &errors, &status)) {
        fail(port, port_gone, system_words(GetLastError()));
        return port_read_failed;
    }
    // A live port that gave up early all the same must not make the caller
    // spin: the attempt takes its second, as a quiet line's does.
    const long long waited = monotonic_ms() - started;
    if (waited < read_timeout_ms / 2) Sleep(static_cast<DWORD>(read_timeout_ms - waited));
    return port_read_done;
}

void serial_purge_input(PortConnection& port) {
    forget_input(watch_of(port));
    PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

PortWriteResult serial_drain_output(PortConnection& port) {
    // FlushFileBuffers cannot be given a time limit and does not come back
    // before the end: with a time limit it is never called, and what a USB
    // adapter still holds once the queue is empty is left to
    // port_let_adapter_finish, which waits a bounded while for it.
    if (slices_writes(port)) return wait_for_empty_output(port);
    if (FlushFileBuffers(handle_of(port))) return port_write_done;
    const DWORD error = GetLastError();
    // Some drivers, virtual and USB ports among them, do not implement it.
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return wait_for_empty_output(port);
    return fail_wait(port, watch_of(port), port_drain_failed, system_words(error));
}

void serial_discard_output(PortConnection& port) { discard_output(port); }

void serial_close(PortConnection& port) {
    open_port = INVALID_HANDLE_VALUE;
    CloseHandle(handle_of(port));
    delete &serial_of(port);
}

// What the adapter may still hold once the driver has passed everything on
// (serial/adapter_tail.h): the port stays open while the line needs for it.
long long serial_let_adapter_finish(PortConnection& port, long long unconfirmed_bytes) {
    const long long linger = adapter_linger_ms(platform_windows, serial_of(port).adapter, unconfirmed_bytes);
    pause_ms(linger);
    return linger;
}

// The drain waits for the line itself.
long long serial_line_time_left_ms(PortConnection&) { return 0; }

// Windows releases a port with its handle when the process ends, but a
// driver may first send what is still queued: a cut-short file must not
// trickle out after we have gone.
void serial_release_on_signal() {
    const HANDLE h = open_port;
    if (h != INVALID_HANDLE_VALUE) PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
}

const PortBackend serial_backend = {
    serial_write_byte,  serial_output_queued,     serial_read_byte,           serial_purge_input,
    serial_purge_input, serial_drain_output,      serial_line_time_left_ms,   serial_let_adapter_finish,
    serial_discard_output, serial_close,          serial_release_on_signal,
};

}  // namespace

bool serial_port_open(PortConnection& port, const char* name, PortProfile profile, const SerialPortInfo& adapter) {
    release_on_signal_through(serial_backend);

    // Share mode 0: nobody else may use the port while we do.
    const HANDLE h = CreateFileW(utf16_from_utf8(device_path(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                 OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return fail(port, port_not_found, system_words(error));
        case ERROR_ACCESS_DENIED: {
            // What Windows says of a port another program has open, and of
            // a folder, and of what this user may not open.
            const DWORD attributes = GetFileAttributesW(utf16_from_utf8(name).c_str());
            return fail(port, access_denied_problem(name, attributes != INVALID_FILE_ATTRIBUTES));
        }
        case ERROR_SHARING_VIOLATION:
            return fail(port, port_in_use);
        default:
            return fail(port, port_other, system_words(error));
        }
    }
    SerialPort* serial = new SerialPort;
    serial->handle = h;
    serial->adapter = adapter;
    port.state = serial;
    if (!configure_line(port, profile)) {
        CloseHandle(h);
        delete serial;
        port.state = nullptr;
        return false;
    }
    open_port = h;
    port.backend = &serial_backend;
    return true;
}

std::string settings_reset_command(const std::string& name) { return com_settings_reset_command(name); }
