"""A host on the LAN for the simulated instrument's tests: pyvisa with its
pure-Python backend, one command per check, results one per line on
standard output for the test to compare.

  lan_peer.py query RESOURCE TEXT...      each reply, stripped, or the error
  lan_peer.py roundtrip RESOURCE SIZE...  a file of SIZE bytes written with a
                                          block and read back: "SIZE same" or
                                          what went wrong
  lan_peer.py stored RESOURCE SIZE...     a file of SIZE bytes written by one
                                          session, then whether a second one
                                          sees it: "SIZE stored" or "SIZE missing"
  lan_peer.py lock RESOURCE               one session locks, another is refused
                                          until it unlocks: a line per step
"""
import sys

import pyvisa
from pyvisa import constants
from pyvisa.errors import VisaIOError


def open_resource(rm, resource):
    if resource.endswith("::SOCKET"):
        return rm.open_resource(resource, read_termination="\n", write_termination="\n", timeout=5000)
    return rm.open_resource(resource, timeout=5000)


def pattern(size):
    # Every byte value, line feeds and '#' among them.
    return bytes((i * 7 + size) % 256 for i in range(size))


def block(data):
    length = str(len(data)).encode()
    return b"#" + str(len(length)).encode() + length + data


def read_block(inst):
    head = inst.read_bytes(2)
    digits = int(head[1:2])
    length = int(inst.read_bytes(digits))
    data = inst.read_bytes(length + 1)  # and the line feed after it
    return data[:-1], data[-1:]


def write_file(inst, name, data):
    inst.write('FILE:WRITE:NAME "%s"' % name)
    inst.write_raw(b":FILE:WRITE:EXEC " + block(data) + b"\n")


def query(rm, resource, texts):
    inst = open_resource(rm, resource)
    for text in texts:
        try:
            print(inst.query(text).strip())
        except VisaIOError as e:
            print(e.abbreviation)
        except OSError as e:  # the connection reset under the socket resource
            print(type(e).__name__)


def roundtrip(rm, resource, sizes):
    inst = open_resource(rm, resource)
    for size in sizes:
        data = pattern(size)
        name = "r%d.bin" % size
        try:
            write_file(inst, name, data)
            inst.write('FILE:READ:NAME "%s"' % name)
            inst.write(":FILE:READ:EXEC?")
            got, end = read_block(inst)
            error = inst.query("STAT:ERR?").strip()
        except VisaIOError as e:
            print("%d %s" % (size, e.abbreviation))
            return
        if got != data:
            print("%d differs: %d bytes back" % (size, len(got)))
        elif end != b"\n":
            print("%d ends with %r" % (size, end))
        elif not error.startswith("0,"):
            print("%d error %s" % (size, error))
        else:
            print("%d same" % size)


def stored(rm, resource, sizes):
    writer = open_resource(rm, resource)
    watcher = open_resource(rm, resource)
    for size in sizes:
        name = "s%d.bin" % size
        write_file(writer, name, pattern(size))
        catalog = watcher.query(":FILE:CAT?")
        print("%d %s" % (size, "stored" if ('"%s"' % name) in catalog or name in catalog else "missing"))


def lock(rm, resource):
    first = open_resource(rm, resource)
    second = open_resource(rm, resource)

    def step(what, action):
        try:
            result = action()
            print("%s ok%s" % (what, "" if result is None else " " + str(result).strip()))
        except VisaIOError as e:
            print("%s %s" % (what, e.abbreviation))

    step("first lock", lambda: first.lock_excl())
    step("second lock", lambda: second.lock_excl())
    step("second write", lambda: second.write("*CLS") and None)
    step("first query", lambda: first.query("*IDN?"))
    step("first unlock", lambda: first.unlock())
    step("second lock", lambda: second.lock_excl())
    step("second query", lambda: second.query("*IDN?"))
    step("second unlock", lambda: second.unlock())


def main():
    command, resource, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    rm = pyvisa.ResourceManager("@py")
    if command == "query":
        query(rm, resource, args)
    elif command == "roundtrip":
        roundtrip(rm, resource, [int(a) for a in args])
    elif command == "stored":
        stored(rm, resource, [int(a) for a in args])
    elif command == "lock":
        lock(rm, resource)
    else:
        sys.exit("unknown command " + command)


main()
