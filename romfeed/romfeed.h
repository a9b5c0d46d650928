/*
 * romfeed: writes a file into an instrument's flash memory or file storage
 * over an open meterio connection and verifies it by reading it back.
 *
 * The caller owns the connection: open it with MioInitialize, call one export
 * at a time on it (from any thread), close it with MioFinish. Nothing is kept
 * between calls. Texts are UTF-8, zero-terminated, owned by the caller and
 * only read during the call.
 *
 * Every failing step shows a message box (through the platform presenter,
 * caption "romfeed") before its negative code is returned; -32 to -36 show
 * none. Nothing is retried or undone.
 *
 * Progress: while an export runs it sends WM_DOWNLOAD_PROGRESS synchronously
 * (pf_send_message) to the window passed in, code in wparam, value in lparam.
 * A null window gets nothing; everything else stays the same. When the window
 * belongs to another thread, that thread must keep processing its messages
 * for the whole call.
 *
 *   downloadFile:
 *     PROGRESS_PREPARE 50, PROGRESS_FILE_READ 50,
 *     PROGRESS_WRITE 300/blocks after each direct-write block,
 *     PROGRESS_READ 120/chunks after each read-back receive (120 when the
 *       read-back announces 0 bytes; a chunk is up to 1 MiB),
 *     PROGRESS_VERIFY 50.
 *   downloadFileEx, downloadFPGAFile:
 *     PROGRESS_PREPARE 0, PROGRESS_PREPARE 50,
 *     PROGRESS_FILE_READ  (const char16_t *) local path, zero-terminated,
 *     PROGRESS_WRITE      bytes read from the local file,
 *     PROGRESS_READ       (const char *) storage name written,
 *     PROGRESS_VERIFY     (TransferProgressRecord *) kind 1 after each
 *                         131072-byte piece but the last, when the block is
 *                         longer than 131072 bytes; then one of kind 0,
 *     PROGRESS_STORED     (const char *) storage name,
 *     PROGRESS_READ_REQUESTED (const char *) storage name,
 *     PROGRESS_READ 120/chunks per read-back receive, PROGRESS_VERIFY 50.
 *   downloadBootFile, FlashWrite: nothing.
 * Text pointers are valid only while the message is handled; copy to keep.
 */
#ifndef ROMFEED_H
#define ROMFEED_H

#include <stdint.h>

#include "platform/window.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WM_DOWNLOAD_PROGRESS 0x1402u

enum RomfeedProgressCode {
    PROGRESS_FILE_COUNT = 0,
    PROGRESS_PREPARE = 1,
    PROGRESS_FILE_READ = 2,
    PROGRESS_WRITE = 3,
    PROGRESS_READ = 4,
    PROGRESS_VERIFY = 5,
    PROGRESS_STORED = 6,
    PROGRESS_READ_REQUESTED = 7,
    PROGRESS_FILE_KIND = 99
};

/*
 * Results. Each failure but -32 to -36 has shown its message (number in
 * brackets, the library's string table) before it is returned.
 */
enum RomfeedResult {
    ROMFEED_OK = 0,
    ROMFEED_PREPARE_SEND = -1,            /* [3000] set-up command not sent */
    ROMFEED_PREPARE_STATUS = -2,          /* [3001] set-up status not 0 */
    ROMFEED_FILE_OPEN = -3,               /* [3002] local file not opened */
    ROMFEED_MEMORY = -4,                  /* [3003] buffer not obtained (file, block,
                                             or the read-back buffer) */
    ROMFEED_FILE_READ = -5,               /* [3004] fewer bytes read than the length */
    ROMFEED_COMMAND_SEND = -6,            /* [3005] command before the data not sent */
    ROMFEED_COMMAND_STATUS = -7,          /* [3006] its status not 0 */
    ROMFEED_LAST_PIECE = -8,              /* [3007] last piece of data not sent */
    ROMFEED_EARLIER_PIECE = -9,           /* [3007] an earlier piece not sent */
    ROMFEED_FORMAT_OR_SINGLE_PIECE = -10, /* [3019] image format error (downloadFile);
                                             [3007] single piece not sent (storage) */
    ROMFEED_DATA_STATUS = -11,            /* [3008] status after the data not "0,\"No error\"" */
    ROMFEED_READBACK_PREPARE = -12,       /* [3009] read-back preparation failed */
    ROMFEED_READBACK_REQUEST = -13,       /* [3010] read-back request not sent */
    ROMFEED_READBACK_HEADER = -14,        /* [3011] block header not received */
    ROMFEED_READBACK_LENGTH = -15,        /* [3012] announced length differs */
    ROMFEED_READBACK_DATA = -16,          /* [3013] block data not received */
    ROMFEED_VERIFY = -17,                 /* [3014] data read back differs */
    ROMFEED_MODE_SEND = -18,              /* [3005] ":FILE:MODE" not sent */
    ROMFEED_MODE_STATUS = -19,            /* [3006] its status not 0 */
    ROMFEED_DELETE_SEND = -20,            /* [3005] ":FILE:DELETE" */
    ROMFEED_DELETE_STATUS = -21,          /* [3006] */
    ROMFEED_RENAME_TARGET_SEND = -22,     /* [3005] ":FILE:RENAME" of the target */
    ROMFEED_RENAME_TARGET_STATUS = -23,   /* [3006] */
    ROMFEED_COPY_SEND = -24,              /* [3005] ":FILE:COPY" */
    ROMFEED_COPY_STATUS = -25,            /* [3006] */
    ROMFEED_RENAME_COPY_SEND = -26,       /* [3005] ":FILE:RENAME" of the copy */
    ROMFEED_RENAME_COPY_STATUS = -27,     /* [3006] */
    ROMFEED_FLASH_NAME_SEND = -28,        /* [3015] */
    ROMFEED_FLASH_NAME_STATUS = -29,      /* [3016] */
    ROMFEED_FLASH_EXECUTE_SEND = -30,     /* [3017] */
    ROMFEED_FLASH_EXECUTE_STATUS = -31,   /* [3018] */
    ROMFEED_FPGA_STORAGE_EXTENSION = -32, /* storage name does not end with the extension */
    ROMFEED_FPGA_LOCAL_EXTENSION = -33,   /* local path does not end with it */
    ROMFEED_STORAGE_EXTENSION = -34,      /* storage name's extension is not the first item */
    ROMFEED_LOCAL_NO_EXTENSION = -35,     /* it is, but the local path has none */
    ROMFEED_LOCAL_EXTENSION = -36,        /* local path's extension is not the first item */
    ROMFEED_PARAMETER = -37               /* [3020] argument refused before anything was sent */
};

/*
 * The record sent with PROGRESS_VERIFY by the storage exports. It is malloc'ed
 * (zero-filled) by the library and belongs to the receiver from the moment
 * the message arrives: free(record), and for kind 1 also free(piece.fraction)
 * first. The name points into the export's or caller's text and is valid only
 * while the message is handled.
 *
 * Layout on LP64 (x86-64, AArch64), both forms beginning with the kind:
 *   kind 1 (TransferProgressPiece), 24 bytes:
 *     0  int32_t kind = 1   4  padding
 *     8  float *fraction    (its own malloc'ed 4-byte block: bytes of the
 *                            block sent so far / block length, 0 < f < 1)
 *     16 const char *name   storage name
 *   kind 0 (TransferProgressDone), 16 bytes:
 *     0  int32_t kind = 0   4  padding
 *     8  const char *name   storage name
 */
typedef struct TransferProgressPiece {
    int32_t kind;
    float *fraction;
    const char *name;
} TransferProgressPiece;

typedef struct TransferProgressDone {
    int32_t kind;
    const char *name;
} TransferProgressDone;

typedef union TransferProgressRecord {
    int32_t kind;
    TransferProgressPiece piece;
    TransferProgressDone done;
} TransferProgressRecord;

#define TRANSFER_PROGRESS_PIECE 1
#define TRANSFER_PROGRESS_DONE 0

/*
 * Writes localPath into flash from offset `address` in direct-write blocks of
 * writeSize data bytes (1 to 999999999), reads the range back and compares.
 * address 0 reads the file as a binary S-record image written from offset 0;
 * any other address takes the file byte for byte. Backslashes in localPath
 * are taken as "/".
 * Results: 0, -1 to -17, -37.
 */
int32_t downloadFile(int32_t id, const char *localPath, uint32_t address, uint32_t writeSize, pf_window *window);

/*
 * Replaces storagePath ("dir/name") in the instrument's storage by localPath:
 * writes dir/temp.bin, verifies it, then rotates: dir/backup2.bin deleted,
 * the target renamed backup2.bin, temp.bin copied to the target and renamed
 * backup1.bin. extensions: comma-separated accepted extensions without dots,
 * compared without regard to case.
 * Results: 0, -1 to -27, -34 to -37.
 */
int32_t downloadFileEx(int32_t id, const char *localPath, const char *storagePath, const char *extensions,
                       pf_window *window);

/*
 * Writes localPath into the storage as storagePath and verifies it. Both
 * names must end with the three characters of `extension` (case ignored).
 * Results: 0, -1 to -17, -32, -33, -37.
 */
int32_t downloadFPGAFile(int32_t id, const char *localPath, const char *storagePath, const char *extension,
                         pf_window *window);

/* Reads none of its arguments, sends nothing, returns 0. */
int32_t downloadBootFile(int32_t id, const char *localPath, uint32_t address, uint32_t writeSize, pf_window *window);

/*
 * Names a stored file for the instrument's own flash write and starts it.
 * Sends no progress. Results: 0, -28 to -31, -37.
 */
int32_t FlashWrite(int32_t id, const char *storagePath);

#ifdef __cplusplus
}
#endif

#endif
