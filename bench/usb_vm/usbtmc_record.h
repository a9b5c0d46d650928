/* The calls on a usbtmc node that usbtmc_recorder.c writes down and the
 * benchmark's bare loop makes again. Shared by C and C++. */
#ifndef USBTMC_RECORD_H
#define USBTMC_RECORD_H

#include <stdint.h>

#define USBTMC_RECORD_MAJOR 180 /* USB character devices, usbtmc among them */

enum { USBTMC_RECORD_WRITE = 1, USBTMC_RECORD_READ = 2, USBTMC_RECORD_IOCTL = 3 };

struct usbtmc_record {
    uint32_t kind;
    uint32_t bytes; /* payload that follows the record */
    uint64_t what;  /* ioctl request, or the size given to write/read */
    int64_t result;
    int32_t error;  /* errno of a failed call, else 0 */
    uint32_t at_us; /* when the call returned, microseconds after the recorder began */
};

#endif
