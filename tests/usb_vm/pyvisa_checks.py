#!/usr/bin/python3
# The simulated instrument against an independent USBTMC host: Debian's
# pyvisa-py over libusb, run by tests/usb_vm/guest-pyvisa inside the virtual
# machine of scripts/usb-vm-test with usbtmc.ko unloaded (libusb then has the
# interface to itself). pyvisa-py resets the device (USBDEVFS_RESET) and sets
# its configuration every time it opens it, as many hosts do, so every open
# is a reset the gadget must come through.
#
# Kept inside pyvisa-py 0.5.1's own limits: its writes above 1 MiB corrupt
# themselves (the pieces after the first are cut wrongly), so every message
# here stays below 1 MiB; and it has no device clear (INITIATE_CLEAR), so
# nothing here relies on one.
#
#   pyvisa_checks.py INSTRUMENT-SIM UDC
# Prints "CHECK name PASS|FAIL detail" lines and "CHECKS-DONE failures N".
import ctypes
import os
import random
import select
import signal
import subprocess
import sys
import time

import pyvisa

SERIAL = "USBVMPY01"
VENDOR, PRODUCT = 0x1D6B, 0x0104
RESOURCE = f"USB0::0x{VENDOR:04X}::0x{PRODUCT:04X}::{SERIAL}::INSTR"
TRACE = f"/tmp/{SERIAL}.trace"
FLASH_ADDRESS = 0x100000
PACKET = 512
HEADER = 12  # DEV_DEP_MSG_IN header
TIMEOUT_MS = 10000  # an emulated machine on a shared host
USB_NODES = "/dev/bus/usb"
USB_DEVICES = "/sys/bus/usb/devices"
IN_CREATE, IN_DELETE = 0x100, 0x200

failures = 0


def check(name, ok, detail=""):
    global failures
    print(f"CHECK {name} {'PASS' if ok else 'FAIL'}{' ' + detail if detail else ''}", flush=True)
    if not ok:
        failures += 1


def fact(text):
    print(f"FACT {text}", flush=True)


def wait_for_usb_nodes(condition, seconds):
    """Waits until `condition` holds, looking again whenever a node is made
    or removed under /dev/bus/usb (inotify) and at least once a second;
    False after `seconds`."""
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    for folder in [USB_NODES] + [os.path.join(USB_NODES, bus) for bus in os.listdir(USB_NODES)]:
        libc.inotify_add_watch(watch, folder.encode(), IN_CREATE | IN_DELETE)
    try:
        until = time.monotonic() + seconds
        while not condition():
            left = until - time.monotonic()
            if left <= 0:
                return False
            select.select([watch], [], [], min(left, 1))
            try:
                os.read(watch, 4096)
            except BlockingIOError:
                pass
        return True
    finally:
        os.close(watch)


def block(data):
    digits = str(len(data))
    return b"#" + str(len(digits)).encode() + digits.encode() + data


def parse_block(reply):
    """The data of a definite-length block reply ended by a line feed."""
    if len(reply) < 3 or reply[:1] != b"#" or not reply[1:2].isdigit():
        raise ValueError(f"not a block: {reply[:16]!r}")
    d = int(reply[1:2])
    n = int(reply[2 : 2 + d])
    data = reply[2 + d : 2 + d + n]
    if len(data) != n or reply[2 + d + n :] != b"\n":
        raise ValueError(f"block of {n} bytes came as {len(reply)} bytes")
    return data


def block_data_for(payload):
    """Data length whose block reply ("#<d><n><data>\\n") is `payload` bytes."""
    for d in range(1, 10):
        data = payload - 3 - d
        if data >= 0 and len(str(data)) == d:
            return data
    return None


class Simulator:
    def __init__(self, program, udc):
        self.process = subprocess.Popen(
            [program, "--usb-gadget", udc, "--serial", SERIAL, "--trace", TRACE, "--flash-size", "4M"],
            stdout=subprocess.PIPE,
        )

    def plugged_in(self, seconds=20):
        seen = b""
        until = time.monotonic() + seconds
        while b"plugged into" not in seen and time.monotonic() < until:
            ready, _, _ = select.select([self.process.stdout], [], [], 1)
            if ready:
                got = os.read(self.process.stdout.fileno(), 256)
                if not got:
                    break
                seen += got
        return b"plugged into" in seen

    def stop(self):
        self.process.terminate()
        return self.process.wait()


def enumerated():
    """Whether the kernel has the gadget as a USB device (sysfs: libusb is
    not asked before, so that its device list starts with the gadget in it)."""
    for entry in os.listdir(USB_DEVICES):
        try:
            with open(os.path.join(USB_DEVICES, entry, "serial")) as serial:
                if serial.read().strip() == SERIAL:
                    return True
        except OSError:
            pass
    return False


def open_instrument(manager):
    instrument = manager.open_resource(RESOURCE)
    instrument.timeout = TIMEOUT_MS
    return instrument


def usb_handle(instrument):
    """pyvisa-py's own pyusb device under a session (no public way to it)."""
    return instrument.visalib.sessions[instrument.session].interface.usb_dev


def query(instrument, command):
    instrument.write_raw(command.encode() + b"\n")
    return instrument.read_raw()


def opens(manager):
    """Five opens, each a reset and a new configuration, each asked *IDN?."""
    answers = []
    for _ in range(5):
        try:
            instrument = open_instrument(manager)
            try:
                answers.append(query(instrument, "*IDN?"))
            finally:
                instrument.close()
        except Exception as e:  # noqa: BLE001 - what failed is the check's detail
            answers.append(f"{type(e).__name__}: {e}")
    identity = answers[0]
    ok = isinstance(identity, bytes) and identity.endswith(b"\n") and all(a == identity for a in answers)
    check("pyvisa-opens", ok, f"five opens (each resets) answered *IDN?: {answers!r}"[:400])
    return identity if ok else None


def reply_lengths(instrument, identity):
    """Block replies whose transfer lies around every multiple of the packet
    size up to 4 KiB (the ones ending on it need a zero-length packet), one
    reply longer than the host's read size, each followed by *IDN?."""
    flash = random.Random(7).randbytes(64 * 1024)
    instrument.write_raw(f":FLASHROM:DIR:OFFS {FLASH_ADDRESS};:FLASHROM:DIR:EXEC ".encode() + block(flash) + b"\n")
    enabled = query(instrument, ":DUMPENABLE;*OPC?")
    lengths = [b - HEADER + d for b in range(PACKET, 4096 + 1, PACKET) for d in (-4, -3, -2, -1, 0, 1, 2, 4)]
    lengths.append(50001)  # pyvisa reads 20 KiB per request: three transfers
    bad = []
    for payload in lengths:
        n = block_data_for(payload)
        try:
            data = parse_block(query(instrument, f":DUMPBIN? {FLASH_ADDRESS},{n},BYTE,0"))
            if data != flash[:n]:
                bad.append(f"{payload}: data differ")
            elif query(instrument, "*IDN?") != identity:
                bad.append(f"{payload}: *IDN? after it differs")
        except Exception as e:  # noqa: BLE001
            bad.append(f"{payload}: {type(e).__name__}: {e}")
            if len(bad) > 4:
                break
    check(
        "pyvisa-reply-lengths",
        enabled == b"1\n" and not bad,
        f"{len(lengths) - len(bad)}/{len(lengths)} block replies of payloads around each {PACKET}-byte packet "
        f"up to 4 KiB and one of 50001 bytes read back right; {bad[:4]}",
    )


def odd_writes(instrument):
    """Files of odd sizes written with a definite-length block (one message
    each, below pyvisa-py's 1 MiB limit) and read back."""
    sizes = [1, 3, 499, 500, 501, 511, 1021, 4093, 65537, 1024 * 1024 - 4099]
    bad = []
    for i, size in enumerate(sizes):
        data = random.Random(size).randbytes(size)
        name = f"odd{i}.bin"
        try:
            instrument.write_raw(f':FILE:WRIT:NAME "{name}";:FILE:WRIT:EXEC '.encode() + block(data) + b"\n")
            back = parse_block(query(instrument, f':FILE:READ:NAME "{name}";:FILE:READ:EXEC?'))
            if back != data:
                bad.append(f"{size}: read back {len(back)} bytes, different")
        except Exception as e:  # noqa: BLE001
            bad.append(f"{size}: {type(e).__name__}: {e}")
    errors = query(instrument, "STATUS:ERROR?")
    check(
        "pyvisa-odd-writes",
        not bad and errors.startswith(b"0,"),
        f"{len(sizes) - len(bad)}/{len(sizes)} files of {sizes} bytes read back; error queue {errors!r}; {bad[:4]}",
    )


def reset_between_queries(instrument, identity, simulator):
    """A reset drops what the instrument held for the host's last session: a
    reply not read and a message half received; the next query is answered.
    Last, a reset while the simulator is stopped: FunctionFS then hands it
    the host's DISABLE and ENABLE as one ENABLE, its bulk transfer having
    ended under it, as when it is slow to look."""
    results = []
    try:
        instrument.write_raw(b"*IDN?\n")  # its reply is never read
        usb_handle(instrument).reset()
        results.append(("reply left unread", query(instrument, "*OPC?"), b"1\n"))

        # A DEV_DEP_MSG_OUT without EOM: the message is not complete.
        interface = instrument.visalib.sessions[instrument.session].interface
        part = b":FILE:WRIT:NAME"
        interface.usb_send_ep.write(
            bytes([1, 200, 55, 0]) + len(part).to_bytes(4, "little") + bytes(4) + part + bytes(-len(part) % 4)
        )
        usb_handle(instrument).reset()
        results.append(("message half received", query(instrument, "*IDN?"), identity))
        results.append(("error queue", query(instrument, "STATUS:ERROR?")[:2], b"0,"))

        simulator.process.send_signal(signal.SIGSTOP)
        try:
            usb_handle(instrument).reset()
            usb_handle(instrument).set_configuration()
        finally:
            simulator.process.send_signal(signal.SIGCONT)
        results.append(("reset while it was stopped", query(instrument, "*IDN?"), identity))
    except Exception as e:  # noqa: BLE001
        results.append(("exception", f"{type(e).__name__}: {e}", ""))
    ok = all(got == want for _, got, want in results) and len(results) == 4
    check(
        "pyvisa-reset-between-queries",
        ok,
        "; ".join(f"{what}: {got!r}" + ("" if got == want else f" (wanted {want!r})") for what, got, want in results),
    )


def main():
    if len(sys.argv) != 3:
        print("usage: pyvisa_checks.py INSTRUMENT-SIM UDC", file=sys.stderr)
        return 2
    simulator = Simulator(sys.argv[1], sys.argv[2])
    up = simulator.plugged_in() and wait_for_usb_nodes(enumerated, 20)
    check("pyvisa-finds-gadget", up, f"{RESOURCE} enumerated without usbtmc.ko")
    if up:
        manager = pyvisa.ResourceManager("@py")
        identity = opens(manager)
        if identity:
            instrument = open_instrument(manager)
            try:
                reply_lengths(instrument, identity)
                odd_writes(instrument)
                reset_between_queries(instrument, identity, simulator)
            finally:
                instrument.close()
        manager.close()
    status = simulator.stop()
    check("pyvisa-simulator-stops", status == 0, f"instrument-sim exit status {status}")
    if failures:
        with open(TRACE, errors="replace") as trace:
            for line in trace.readlines()[-30:]:
                fact("trace: " + line.rstrip())
    print(f"CHECKS-DONE failures {failures}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
