/*
 * A C caller of libromfeed.so: loads it at run time, finds the five exports by
 * name and writes a file into the simulated instrument's flash.
 *   romfeed_dlopen_caller LIBRARY SERIAL FILE ADDRESS
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "link/meterio.h"
#include "romfeed/romfeed.h"

typedef int32_t (*download_file_fn)(int32_t, const char *, uint32_t, uint32_t, pf_window *);
typedef int32_t (*download_storage_fn)(int32_t, const char *, const char *, const char *, pf_window *);
typedef int32_t (*flash_write_fn)(int32_t, const char *);

/* dlsym gives an object pointer; POSIX guarantees it converts to the
 * function's pointer, which ISO C spells as a copy of its bytes. */
static void find(void *library, const char *name, void *function, size_t size)
{
    void *symbol = dlsym(library, name);
    if (symbol == NULL || size != sizeof symbol) {
        fprintf(stderr, "export %s not found: %s\n", name, dlerror());
        exit(2);
    }
    memcpy(function, &symbol, size);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s LIBRARY SERIAL FILE ADDRESS\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    download_file_fn download_file;
    download_storage_fn download_file_ex;
    download_storage_fn download_fpga_file;
    download_file_fn download_boot_file;
    flash_write_fn flash_write;
    find(library, "downloadFile", &download_file, sizeof download_file);
    find(library, "downloadFileEx", &download_file_ex, sizeof download_file_ex);
    find(library, "downloadFPGAFile", &download_fpga_file, sizeof download_fpga_file);
    find(library, "downloadBootFile", &download_boot_file, sizeof download_boot_file);
    find(library, "FlashWrite", &flash_write, sizeof flash_write);
    (void)download_file_ex;
    (void)download_fpga_file;
    (void)flash_write;

    char address[MIO_RECORD_SIZE + 8];
    snprintf(address, sizeof address, "sim:%s", argv[2]);
    int32_t id = -1;
    if (MioInitialize(MIO_WIRE_USB, address, &id) != MIO_OK) {
        fprintf(stderr, "MioInitialize %s failed\n", address);
        return 2;
    }
    int status = 0;
    if (download_boot_file(id, NULL, 0, 0, NULL) != 0) {
        fprintf(stderr, "downloadBootFile did not return 0\n");
        status = 1;
    }
    const uint32_t flash_offset = (uint32_t)strtoul(argv[4], NULL, 0);
    const int32_t result = download_file(id, argv[3], flash_offset, 1024, NULL);
    if (result != 0) {
        fprintf(stderr, "downloadFile returned %d\n", (int)result);
        status = 1;
    }
    MioFinish(id);
    dlclose(library);
    return status;
}
