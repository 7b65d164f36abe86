#!/usr/bin/python3
"""An RFC 2217 server made of pyserial's serial.rfc2217.PortManager, as many
lab servers are, in front of a serial device: the simulated device's
pseudo-terminal in the tests. Serves one client after another on
127.0.0.1:PORT until it is stopped.

usage: pyserial_rfc2217_server.py DEVICE PORT

PortManager answers what pyserial implements and ignores the rest (inbound
flow control among it), as a server may. A pseudo-terminal has no modem
lines: the calls that read or set them fail there, so they are stubbed (no
line is ever up, setting one does nothing). Everything else is pyserial's
own: the line settings, the purges, the telnet reading and escaping."""
import socket
import sys
import threading

import serial
import serial.rfc2217


class PortWithoutModemLines(serial.Serial):
    """The device as pyserial opens it, less the modem-line calls."""

    cts = dsr = ri = cd = property(lambda self: False)

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass


class Connection:
    """The client's socket as PortManager writes to it."""

    def __init__(self, client):
        self.write = client.sendall


def serve(client, port):
    manager = serial.rfc2217.PortManager(port, Connection(client))
    done = threading.Event()

    def device_to_client():
        try:
            while not done.is_set():
                data = port.read(port.in_waiting or 1)  # at most the port's time-out
                if data:
                    client.sendall(b"".join(manager.escape(data)))
                manager.check_modem_lines()
        except (OSError, serial.SerialException):
            pass

    reader = threading.Thread(target=device_to_client, daemon=True)
    reader.start()
    try:
        while True:
            data = client.recv(4096)
            if not data:
                break
            # Blocks while the device holds the line with XOFF (when the
            # client asked for XON/XOFF), and with it the client, through TCP.
            port.write(b"".join(manager.filter(data)))
    except (OSError, serial.SerialException):
        pass
    done.set()
    reader.join()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[2])))
    listener.listen(1)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            port = PortWithoutModemLines(sys.argv[1], 1200, timeout=0.1)
        except serial.SerialException as error:
            print(error, file=sys.stderr, flush=True)
            client.close()
            continue
        try:
            serve(client, port)
        finally:
            port.close()
            client.close()


main()
