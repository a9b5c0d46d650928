/*
 * meterio: the instrument link.
 *
 * Every function returns a signed 32-bit status: MIO_OK (0) on success, one of
 * enum MioError otherwise. Every call on an open connection records its
 * status; MioGetLastError(id) returns the status of the last call on that id
 * (so right after a failed call, that call's code) until the next call on it.
 * Out-parameters are only meaningful on success; counts and lengths are set to
 * 0 (ids to -1) on failure.
 *
 * Wire kinds: MIO_WIRE_USB (7) and MIO_WIRE_LAN (6); other kinds fail with
 * MIO_ERR_WIRE_KIND. A search lists the instruments of one wire kind, and an
 * address opens only with the wire kind of its transport (MIO_ERR_NOT_FOUND
 * otherwise). MioGetUsbIds takes MIO_WIRE_USB alone.
 *
 * Addresses and search records
 *   An address is "<transport>:<serial>", where transport is "sim" (a
 *   simulated instrument listening on a UNIX socket in the simulator folder)
 *   or "usbtmc" (a device of the Linux kernel usbtmc driver), or "usb" (any
 *   transport: the first one enabled that knows the serial number wins, sim
 *   first). A search record is MIO_RECORD_SIZE bytes and holds the address
 *   text of one instrument, zero-terminated, the rest of the record zero.
 *   MioDecodeSerialNumber turns a record into the serial number the user
 *   sees; MioEncodeSerialNumber turns a serial number into a "usb:" address
 *   for MioInitialize.
 *   Serial numbers are 1 to MIO_SERIAL_MAX bytes of printable ASCII without
 *   blanks, '/', '\\' or ':'; anything else is refused (MIO_ERR_ADDRESS).
 *   Instruments whose serial number breaks these rules are not listed.
 *
 * Instruments on the LAN (MIO_WIRE_LAN)
 *   are not discovered: METERIO_LAN_HOSTS lists them as VISA resource names
 *   separated by commas, "TCPIP[board]::host[::device]::INSTR" (VXI-11,
 *   device "inst0" unless given) or "TCPIP[board]::host::port::SOCKET" (raw
 *   SCPI on a TCP port, 5025 by convention), keywords in any case, host a
 *   name, an IPv4 address or a bracketed IPv6 address; at most 32 of them in
 *   at most 16 KiB, each at most 300 bytes. A bad entry is named once on
 *   standard error and skipped. A search asks each listed host side by side
 *   for *IDN? (at most about 1.5 s for a silent one) and reports it as
 *   "vxi11:<serial>" or "socket:<serial>", serial the third field of the
 *   reply. MioInitialize(MIO_WIRE_LAN, ...) takes such a record (the host of
 *   that protocol that reports the serial number; MIO_ERR_NOT_FOUND when
 *   none does) or a resource name (MIO_ERR_ADDRESS when malformed).
 *   Raw socket: the link ends each message with a line feed (added after the
 *   last piece unless it already ends with one outside a #<n><length>
 *   block); a reply ends at its first line feed outside such a block; "#0"
 *   in a reply fails with MIO_ERR_PROTOCOL; a device clear closes the
 *   connection and opens a new one. An instrument that resets or closes the
 *   connection, or refuses a new one on a clear, is MIO_ERR_DISCONNECTED,
 *   final for the id, as an unplugged USB device: what the exchanges so far
 *   set up may be lost. Connecting waits at most the time-out.
 *   VXI-11: the link asks the host's portmapper (TCP 111) for the core
 *   channel, creates a link to the device and holds its lock (device_lock)
 *   for the connection's life, so that no other client interleaves; a lock
 *   held by another client is MIO_ERR_IN_USE. Writes go in pieces of at most
 *   the instrument's maxRecvSize, end of message on the last; reads go on
 *   until end of message. A call still unanswered after the time-out is
 *   aborted on the abort channel and fails with MIO_ERR_TIMEOUT. VXI-11
 *   error 15 is MIO_ERR_TIMEOUT, error 4 (the instrument forgot the link,
 *   e.g. it restarted) MIO_ERR_DISCONNECTED.
 *   A host where nothing listens, or that cannot be reached, is
 *   MIO_ERR_NOT_FOUND on either protocol; host names are resolved by the
 *   system's resolver, whose wait the time-out does not bound.
 *
 * Environment
 *   METERIO_TRANSPORTS  comma-separated transport names, "sim", "usbtmc",
 *                       "vxi11", "socket" (e.g. "sim,usbtmc"); unset or
 *                       empty: "usbtmc", "vxi11" and "socket" (and
 *                       "sim" too in a build configured with
 *                       TIDEWELL_SIM_SEARCHED_BY_DEFAULT=ON), so that a lab
 *                       PC only ever sees real instruments unless asked.
 *                       Names not in the list are disabled for the search
 *                       and for every address, also explicit ones
 *                       ("usbtmc:..." fails with MIO_ERR_NOT_FOUND when
 *                       usbtmc is not listed).
 *   METERIO_SIM_DIR     simulator folder (default $XDG_RUNTIME_DIR/meterio-sim,
 *                       else /tmp/meterio-sim-<uid>). Instrument <serial>
 *                       listens on the socket "<serial>.sock" in it.
 *   METERIO_LAN_HOSTS   the instruments on the LAN (above); unset: none.
 *   METERIO_LAN_LOCK_DIR  folder of the LAN instruments' lock files (default
 *                       $XDG_RUNTIME_DIR/meterio-lan, else
 *                       /tmp/meterio-lan-<uid>); made when missing, and
 *                       held to the simulator folder's privacy rules
 *                       (MIO_ERR_ACCESS and one line on standard error).
 *
 * The simulator folder must be private: a folder itself (not a symbolic
 * link), owned by the process's effective user, not writable by its group
 * or others; otherwise another local user could plant a socket that answers
 * as an instrument. A folder that is not private is left out: the search
 * returns MIO_ERR_ACCESS (after filling the records of the other
 * transports), so do "sim:..." and "usb:..." addresses that no other
 * transport knows, and the library writes one line on standard error
 * saying which folder and why (once, until the folder is private again or
 * another problem appears).
 *
 * Time-out unit: 100 ms (100 = 10 s, 600 = 60 s); new connections start with
 * MIO_DEFAULT_TIMEOUT. The time-out bounds each wait for the instrument (a
 * transfer that makes no progress for that long fails). A time-out is an
 * error (MIO_ERR_TIMEOUT), never a partial read: the reply or block being
 * read is abandoned, and the link clears the instrument (device clear)
 * before the next exchange on that connection. So does any other failure
 * in the middle of an exchange (MIO_ERR_IO, MIO_ERR_PROTOCOL).
 *
 * One connection per instrument: opening a connection takes an exclusive
 * lock on the instrument before anything reaches it (usbtmc: flock() on the
 * device node; sim: flock() on "<serial>.lock" in the simulator folder; LAN:
 * flock() on "host-<host>.lock" in the LAN lock folder, one per host as
 * written in the resource name, whatever the protocol), held until
 * MioFinish. The LAN lock file holds the serial number its holder verified:
 * a search lists a held instrument from there and sends it nothing, so that
 * no *IDN? of ours interleaves with a connection's exchange. A search takes
 * each free host's lock while it asks, so an open at that moment may fail
 * with MIO_ERR_IN_USE naming the searching process. A second connection to the same instrument, from this
 * program or another, fails with MIO_ERR_IN_USE and does not disturb the
 * first; MioDescribeHolder says which process holds it.
 *
 * Device clear (usbtmc): opening a connection clears the instrument, so that
 * nothing an earlier connection left behind (a late reply, the rest of a
 * message) answers the new one. An instrument that refuses the clear gets its bulk
 * endpoints reset instead and the next exchange goes ahead. When that fails
 * too, the call fails with MIO_ERR_IO and so does every later call on the id
 * without touching the device: finish it and open a new connection.
 *
 * Unplugging: the call during which the instrument goes away fails with
 * MIO_ERR_DISCONNECTED, after at most about a second in which the link waits
 * for the kernel to confirm it (a time-out is not waited upon: it may show
 * as MIO_ERR_TIMEOUT and the next call reports MIO_ERR_DISCONNECTED).
 * MIO_ERR_DISCONNECTED is final for the id; the instrument is no longer
 * listed once the kernel has removed it, and can be opened again when it is
 * plugged back in.
 *
 * Signals: while a call waits for the instrument in a read, the calling
 * thread's signals are held back (blocked) and delivered when the read
 * returns, at most one time-out later; a signal never cuts a transfer in
 * two or makes the kernel repeat a request. A read that fails with EINTR
 * all the same is not repeated: the exchange fails with MIO_ERR_IO. Only
 * SIGSTOP cannot be held back: a long reply whose read it interrupts fails
 * with MIO_ERR_PROTOCOL or MIO_ERR_IO.
 *
 * Kernel: the usbtmc transport needs the usbtmc driver of Linux 4.19 or
 * later (MIO_ERR_DRIVER otherwise). With the 4.19 driver, which does not
 * report where a reply ends, a transfer shorter than asked for ends it
 * (inside a block, the announced length does). That driver is asked for at
 * most 2032 bytes at a time (a larger request loses a reply with some
 * instruments), so a reply read with MioReceive into more room than it
 * needs, whose length is a whole multiple of 2032 bytes, cannot be told
 * complete: that MioReceive fails with MIO_ERR_TIMEOUT after the time-out.
 *
 * Messages: a reply is read in one or more MioReceive calls, or as a block
 * with MioReceiveBlockHeader and MioReceiveBlockData. Sending a new message
 * (MioSend, or the first piece of MioSendOnly) first reads and drops what is
 * left of a reply that was begun but not read to its end.
 *
 * Threads: a connection is used by one thread at a time; MioSearchDevices,
 * MioInitialize and MioFinish of other connections may run on other threads
 * while a connection is in use. A call on a connection while another
 * thread is inside a call on the same connection is refused with
 * MIO_ERR_STATE and changes nothing (not even MioGetLastError's status);
 * MioGetLastError itself may be called from any thread at any time.
 * MioFinish while another thread is inside a call on that id succeeds: the
 * id is gone at once (later calls fail with MIO_ERR_UNKNOWN_ID), the call
 * in progress ends as it would have, and the connection closes when it
 * returns.
 */
#ifndef METERIO_H
#define METERIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIO_WIRE_USB 7
#define MIO_WIRE_LAN 6
#define MIO_RECORD_SIZE 64
#define MIO_SERIAL_MAX 48
#define MIO_DEFAULT_TIMEOUT 100
#define MIO_TIMEOUT_UNIT_MS 100
#define MIO_MAX_CONNECTIONS 64

enum MioError {
    MIO_OK = 0,
    MIO_ERR_ARGUMENT = 1,     /* null pointer, negative size, bad value */
    MIO_ERR_WIRE_KIND = 2,    /* wire kind other than MIO_WIRE_USB and MIO_WIRE_LAN */
    MIO_ERR_ADDRESS = 3,      /* malformed address or serial number */
    MIO_ERR_NOT_FOUND = 4,    /* no instrument with that address */
    MIO_ERR_OPEN = 5,         /* instrument found but could not be opened */
    MIO_ERR_UNKNOWN_ID = 6,   /* id is not an open connection */
    MIO_ERR_TIMEOUT = 7,      /* the instrument did not answer in time */
    MIO_ERR_IO = 8,           /* system call failed */
    MIO_ERR_DISCONNECTED = 9, /* the instrument went away (unplugged); final for the id */
    MIO_ERR_PROTOCOL = 10,    /* malformed frame, block header or block */
    MIO_ERR_BUFFER = 11,      /* caller's buffer or table too small for the result */
    MIO_ERR_TOO_MANY = 12,    /* connection table full (MIO_MAX_CONNECTIONS) */
    MIO_ERR_STATE = 13,       /* call out of order (block data without header,
                                 a receive while a message is half sent), or
                                 the connection is in a call on another thread */
    MIO_ERR_NO_MEMORY = 14,   /* the library could not obtain memory */
    MIO_ERR_ACCESS = 15,      /* instrument found but this user may not open it
                                 (device node permissions: install the udev rule),
                                 or the simulator folder is not private */
    MIO_ERR_DRIVER = 16,      /* the kernel's usbtmc driver is too old: Linux 4.19
                                 or later is needed */
    MIO_ERR_DUPLICATE = 17,   /* two USB devices report this serial number */
    MIO_ERR_IN_USE = 18       /* another connection (of this or another program)
                                 has the instrument open; MioDescribeHolder
                                 names it */
};

typedef struct MioDeviceRecord {
    char address[MIO_RECORD_SIZE];
} MioDeviceRecord;

/* Lists the instruments of the enabled transports. Fills at most capacity
 * records, sorted by address, and sets *count to the number filled. When
 * more instruments are present than capacity, the first capacity records
 * are filled and the result is MIO_ERR_BUFFER. A transport that cannot be
 * listed (MIO_ERR_ACCESS for a simulator folder that is not private,
 * MIO_ERR_IO) does not hide the others: their records are filled and the
 * result is that transport's error. When two USB devices report the same
 * serial number, it is listed once, the others as usual, and the result is
 * MIO_ERR_DUPLICATE. option is reserved and may be null. Never opens a
 * USB device, so it is safe while connections are in use; on the LAN it
 * asks only the hosts nobody holds (see the instruments on the LAN above). */
int32_t MioSearchDevices(int32_t wireKind, MioDeviceRecord *table, int32_t capacity, int32_t *count,
                         const char *option);

/* record -> serial number, zero-terminated. When it does not fit in
 * outputSize bytes (terminating zero included) the result is MIO_ERR_BUFFER
 * and output is the empty text. */
int32_t MioDecodeSerialNumber(char *output, int32_t outputSize, const MioDeviceRecord *record);

/* serial number -> "usb:<serial>", zero-terminated; MIO_ERR_BUFFER as above. */
int32_t MioEncodeSerialNumber(char *output, int32_t outputSize, const char *serial);

/* Opens a connection; *id is a positive number, -1 on failure. Ids are not
 * reused soon after MioFinish, so a stale id fails with MIO_ERR_UNKNOWN_ID.
 * An instrument that is listed may still fail: MIO_ERR_ACCESS (this user
 * may not open its node), MIO_ERR_DRIVER (kernel too old), MIO_ERR_DUPLICATE
 * (its serial number is on two devices), MIO_ERR_IN_USE (another connection
 * has it), MIO_ERR_OPEN (anything else). */
int32_t MioInitialize(int32_t wireKind, const char *address, int32_t *id);

/* Who holds the instrument at address open now (after MioInitialize failed
 * with MIO_ERR_IN_USE): "in use by process <pid> (<program name>)",
 * zero-terminated; MIO_ERR_BUFFER as for MioDecodeSerialNumber.
 * MIO_ERR_NOT_FOUND when no holder can be seen (it has let go meanwhile,
 * or it is in another PID namespace). */
int32_t MioDescribeHolder(int32_t wireKind, const char *address, char *output, int32_t outputSize);
int32_t MioFinish(int32_t id);

/* The VISA resource name behind the instrument at address, zero-terminated;
 * MIO_ERR_BUFFER as for MioDecodeSerialNumber. On the LAN, for a record
 * ("vxi11:<serial>", "socket:<serial>"): the configured host that reported
 * that serial number to the last search or open of this process, or whose
 * lock file records it (another connection holds it), written
 * "TCPIP<board>::<host>::<device>::INSTR" or
 * "TCPIP<board>::<host>::<port>::SOCKET" (an IPv6 host in brackets); for a
 * resource name: its canonical form (MIO_ERR_ADDRESS when malformed).
 * Never connects to an instrument. MIO_ERR_NOT_FOUND when unknown (no
 * search has verified that serial number on a host still configured), and
 * for every USB address: the USB side names its instruments by ids
 * (MioGetUsbIds). */
int32_t MioDescribeResource(int32_t wireKind, const char *address, char *output, int32_t outputSize);

/* The USB device behind an instrument: its idVendor and idProduct, and
 * bInterfaceNumber of the interface the link reaches it through (the
 * device's first usbtmc interface; -1 when the kernel does not say). */
typedef struct MioUsbIds {
    uint16_t vendorId;
    uint16_t productId;
    int32_t interfaceNumber;
} MioUsbIds;

/* Fills *ids for the instrument at address, from sysfs, without opening it.
 * MIO_ERR_NOT_FOUND when no USB device is behind the address: a simulated
 * instrument (its socket is not on the USB), or one that has gone. Safe
 * while connections are in use. */
int32_t MioGetUsbIds(int32_t wireKind, const char *address, MioUsbIds *ids);

/* timeout in units of MIO_TIMEOUT_UNIT_MS, 1 or more (larger than about 49
 * days is taken as that). */
int32_t MioSetTimeout(int32_t id, int32_t timeout);

/* One whole command message (the text as given, not empty, end of message
 * set). Any unread rest of an earlier reply is dropped first. Fails with
 * MIO_ERR_STATE while a message of MioSendOnly pieces is unfinished. */
int32_t MioSend(int32_t id, const char *command);

/* Reads one reply message. Places at most size (1 or more) bytes; when the
 * reply is longer, the rest stays for the next MioReceive, which continues
 * the same reply. *length = bytes placed. The buffer is not zero-terminated
 * by the library. After a failed MioReceiveBlockHeader the reply's bytes are
 * still there for MioReceive; during a block, MioReceive returns the rest of
 * the block's message as it stands and ends the block. A reply that ends
 * exactly at the end of the buffer cannot be told apart from a longer one;
 * a further MioReceive then waits for a new reply. */
int32_t MioReceive(int32_t id, char *buffer, int32_t size, int32_t *length);

/* One piece of a message; end != 0 marks the last piece. Pieces sent with
 * end == 0 and the following piece with end != 0 form one message. A piece
 * of length 0 with end == 0 does nothing; the last piece must not be empty. */
int32_t MioSendOnly(int32_t id, const void *data, int32_t length, int32_t end);

/* Reads a definite-length block header "#<n><n digits>" (n from 1 to 9) at
 * the current position of a reply (its start, unless MioReceive took a part
 * of it) and reports its byte count. Bytes after the header stay for the
 * block data. Anything else ("#0", a missing "#", a non-digit, a reply that
 * ends inside the header) fails with MIO_ERR_PROTOCOL. */
int32_t MioReceiveBlockHeader(int32_t id, int32_t *length);

/* Places at most size bytes of the block announced by the last header,
 * filling the buffer unless the block ends first. *end becomes non-zero once
 * all announced bytes have been delivered; the rest of the block's message
 * (its line feed) is consumed then, and the next call needs a new header
 * (MIO_ERR_STATE otherwise). A message that ends before the announced
 * length fails with MIO_ERR_PROTOCOL. */
int32_t MioReceiveBlockData(int32_t id, void *buffer, int32_t size, int32_t *received, int32_t *end);

/* The status of the last call on id (MIO_OK after a success);
 * MIO_ERR_UNKNOWN_ID for an unknown id. */
int32_t MioGetLastError(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
