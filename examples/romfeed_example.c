/*
 * A caller of the installed download library, in C:
 *
 *   romfeed-example                          lists the instruments
 *   romfeed-example SERIAL FILE [ADDRESS]    writes FILE into the flash of the
 *                                            instrument SERIAL from ADDRESS
 *                                            (default 0: FILE is a binary
 *                                            S-record boot image) and verifies it
 *
 * The progress goes to a window created on this thread, so the library calls
 * its handler directly; the handler draws a bar on standard error.
 *
 * Build against an installed library:
 *   cc -std=c99 romfeed_example.c $(pkg-config --cflags --libs romfeed) -o romfeed-example
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <meterio.h>
#include <romfeed.h>

#define MAX_INSTRUMENTS 16
#define WRITE_SIZE 65536u

struct progress {
    const char *stage;
    int percent; /* of the stage: write 0-300, read-back 0-120 scaled */
    int written; /* PROGRESS_WRITE steps summed */
    int read;    /* PROGRESS_READ steps summed */
};

static void draw(const struct progress *p)
{
    char bar[41];
    int filled = p->percent * 40 / 100;
    int i;
    for (i = 0; i < 40; ++i) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[40] = '\0';
    fprintf(stderr, "\r%-10s [%s] %3d%%", p->stage, bar, p->percent);
    fflush(stderr);
}

/* downloadFile reports: PREPARE 50, FILE_READ 50, WRITE 300/blocks per block,
 * READ 120/chunks per chunk, VERIFY 50. */
static intptr_t on_message(void *context, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    struct progress *p = context;
    if (message != WM_DOWNLOAD_PROGRESS) {
        return 0;
    }
    switch ((enum RomfeedProgressCode)wparam) {
    case PROGRESS_PREPARE:
        p->stage = "prepare";
        p->percent = 100;
        break;
    case PROGRESS_FILE_READ:
        p->stage = "read file";
        p->percent = 100;
        break;
    case PROGRESS_WRITE:
        p->written += (int)lparam;
        p->stage = "write";
        p->percent = p->written >= 300 ? 100 : p->written / 3;
        break;
    case PROGRESS_READ:
        p->read += (int)lparam;
        p->stage = "read back";
        p->percent = p->read >= 120 ? 100 : p->read * 100 / 120;
        break;
    case PROGRESS_VERIFY:
        p->stage = "verify";
        p->percent = 100;
        break;
    default:
        return 0;
    }
    draw(p);
    return 0;
}

static int list_instruments(void)
{
    MioDeviceRecord records[MAX_INSTRUMENTS];
    int32_t count = 0;
    int32_t i;
    int32_t status = MioSearchDevices(MIO_WIRE_USB, records, MAX_INSTRUMENTS, &count, NULL);
    if (status != MIO_OK && status != MIO_ERR_BUFFER) {
        fprintf(stderr, "romfeed-example: search failed (%" PRId32 ")\n", status);
        return 1;
    }
    for (i = 0; i < count; ++i) {
        char serial[MIO_SERIAL_MAX + 1];
        if (MioDecodeSerialNumber(serial, (int32_t)sizeof serial, &records[i]) == MIO_OK) {
            printf("%s\t%s\n", serial, records[i].address);
        }
    }
    if (count == 0) {
        fprintf(stderr, "romfeed-example: no instrument found\n");
        return 4;
    }
    return 0;
}

static int download(const char *serial, const char *path, uint32_t address)
{
    char encoded[MIO_RECORD_SIZE];
    struct progress progress = {"", 0, 0, 0};
    pf_window *window;
    int32_t id = -1;
    int32_t status;
    int32_t result;

    status = MioEncodeSerialNumber(encoded, (int32_t)sizeof encoded, serial);
    if (status != MIO_OK) {
        fprintf(stderr, "romfeed-example: not a serial number: %s (%" PRId32 ")\n", serial, status);
        return 2;
    }
    status = MioInitialize(MIO_WIRE_USB, encoded, &id);
    if (status != MIO_OK) {
        fprintf(stderr, "romfeed-example: cannot open %s (%" PRId32 ")\n", serial, status);
        return 4;
    }
    window = pf_window_create(on_message, &progress);
    if (window == NULL) {
        fprintf(stderr, "romfeed-example: out of memory\n");
        MioFinish(id);
        return 3;
    }
    result = downloadFile(id, path, address, WRITE_SIZE, window);
    fputc('\n', stderr);
    pf_window_destroy(window);
    MioFinish(id);
    if (result != ROMFEED_OK) {
        fprintf(stderr, "romfeed-example: download failed (%" PRId32 ")\n", result);
        return 3;
    }
    printf("%s written to %s at 0x%08" PRIX32 " and verified\n", path, serial, address);
    return 0;
}

int main(int argc, char **argv)
{
    uint32_t address = 0;
    if (argc == 1) {
        return list_instruments();
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: romfeed-example [SERIAL FILE [ADDRESS]]\n");
        return 2;
    }
    if (argc == 4) {
        char *end = NULL;
        unsigned long value;
        errno = 0;
        value = strtoul(argv[3], &end, 0);
        if (errno != 0 || end == argv[3] || *end != '\0' || value > UINT32_MAX) {
            fprintf(stderr, "romfeed-example: not an address: %s\n", argv[3]);
            return 2;
        }
        address = (uint32_t)value;
    }
    return download(argv[1], argv[2], address);
}
