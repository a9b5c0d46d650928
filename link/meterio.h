/*
 * meterio: the instrument link.
 *
 * Every function returns a signed 32-bit status: MIO_OK (0) on success, one of
 * enum MioError otherwise. After a failure on an open connection,
 * MioGetLastError(id) returns the same code until the next call on that id.
 *
 * Wire kind: only MIO_WIRE_USB (7) is supported; other kinds fail with
 * MIO_ERR_WIRE_KIND.
 *
 * Addresses and search records
 *   An address is "<transport>:<serial>", where transport is "sim" (a
 *   simulated instrument listening on a UNIX socket in the simulator folder)
 *   or "usbtmc" (a device of the Linux kernel usbtmc driver), or "usb" (any
 *   transport: the first one enabled that knows the serial number wins, sim
 *   first). A search record is MIO_RECORD_SIZE bytes and holds the address
 *   text of one instrument, zero-terminated. MioDecodeSerialNumber turns a
 *   record into the serial number the user sees; MioEncodeSerialNumber turns
 *   a serial number into a "usb:" address for MioInitialize.
 *   Serial numbers are 1 to MIO_SERIAL_MAX bytes of printable ASCII without
 *   blanks, '/', '\\' or ':'; anything else is refused (MIO_ERR_ADDRESS).
 *
 * Environment
 *   METERIO_TRANSPORTS  "sim", "usbtmc" or "sim,usbtmc" (default: both);
 *                       narrows the search and the "usb:" address.
 *   METERIO_SIM_DIR     simulator folder (default $XDG_RUNTIME_DIR/meterio-sim,
 *                       else /tmp/meterio-sim-<uid>).
 *
 * Time-out unit: 100 ms (100 = 10 s, 600 = 60 s); new connections start with
 * MIO_DEFAULT_TIMEOUT. A time-out is an error (MIO_ERR_TIMEOUT), never a
 * partial read.
 *
 * Threads: a connection is used by one thread at a time; MioSearchDevices may
 * run on another thread while a connection is in use.
 */
#ifndef METERIO_H
#define METERIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIO_WIRE_USB 7
#define MIO_RECORD_SIZE 64
#define MIO_SERIAL_MAX 48
#define MIO_DEFAULT_TIMEOUT 100
#define MIO_TIMEOUT_UNIT_MS 100

enum MioError {
    MIO_OK = 0,
    MIO_ERR_ARGUMENT = 1,      /* null pointer, negative size, bad value */
    MIO_ERR_WIRE_KIND = 2,     /* wire kind other than MIO_WIRE_USB */
    MIO_ERR_ADDRESS = 3,       /* malformed address or serial number */
    MIO_ERR_NOT_FOUND = 4,     /* no instrument with that address */
    MIO_ERR_OPEN = 5,          /* instrument found but could not be opened */
    MIO_ERR_UNKNOWN_ID = 6,    /* id is not an open connection */
    MIO_ERR_TIMEOUT = 7,       /* the instrument did not answer in time */
    MIO_ERR_IO = 8,            /* system call failed */
    MIO_ERR_DISCONNECTED = 9,  /* the instrument went away (unplugged) */
    MIO_ERR_PROTOCOL = 10,     /* malformed frame, block header or block */
    MIO_ERR_BUFFER = 11,       /* caller's buffer too small for the result */
    MIO_ERR_TOO_MANY = 12,     /* connection table full */
    MIO_ERR_STATE = 13         /* call out of order (block data without header) */
};

typedef struct MioDeviceRecord {
    char address[MIO_RECORD_SIZE];
} MioDeviceRecord;

/* Fills at most capacity records and sets *count. Records are sorted by
 * address. option is reserved and may be null. */
int32_t MioSearchDevices(int32_t wireKind, MioDeviceRecord *table, int32_t capacity,
                         int32_t *count, const char *option);

/* record -> serial number (zero-terminated, cut to outputSize - 1 bytes is an error:
 * MIO_ERR_BUFFER). */
int32_t MioDecodeSerialNumber(char *output, int32_t outputSize, const MioDeviceRecord *record);

/* serial number -> "usb:<serial>". */
int32_t MioEncodeSerialNumber(char *output, int32_t outputSize, const char *serial);

int32_t MioInitialize(int32_t wireKind, const char *address, int32_t *id);
int32_t MioFinish(int32_t id);

/* timeout in units of MIO_TIMEOUT_UNIT_MS, 1 or more. */
int32_t MioSetTimeout(int32_t id, int32_t timeout);

/* One whole command message (the text as given, end of message set). Any
 * unread rest of an earlier reply is dropped first. */
int32_t MioSend(int32_t id, const char *command);

/* Reads one reply message. Places at most size bytes; when the reply is longer,
 * the rest stays for the next MioReceive. *length = bytes placed. The buffer is
 * not zero-terminated by the library. */
int32_t MioReceive(int32_t id, char *buffer, int32_t size, int32_t *length);

/* One piece of a message; end != 0 marks the last piece. Pieces sent with
 * end == 0 and the following piece with end != 0 form one message. */
int32_t MioSendOnly(int32_t id, const void *data, int32_t length, int32_t end);

/* Reads a definite-length block header "#<n><n digits>" at the start of a reply
 * and reports its byte count. Bytes after the header stay for the block data. */
int32_t MioReceiveBlockHeader(int32_t id, int32_t *length);

/* Places at most size bytes of the block announced by the last header.
 * *end becomes non-zero once all announced bytes have been delivered; the
 * line feed that ends the block's message is consumed then. */
int32_t MioReceiveBlockData(int32_t id, void *buffer, int32_t size, int32_t *received,
                            int32_t *end);

/* The code of the last failed call on id; MIO_ERR_UNKNOWN_ID for an unknown id. */
int32_t MioGetLastError(int32_t id);

#ifdef __cplusplus
}
#endif

#endif
