/* A small freestanding program linked low in memory, whose image the reader
 * tests turn into S-records with objcopy and srec_cat. Code, read-only data
 * and initialised data land in separate ranges with a gap between them. */

typedef unsigned int u32;

static const u32 crc_table[256] = {
#define C(n) (((n)&1 ? 0xEDB88320u : 0) ^ ((n) >> 1))
#define C2(n) (C(C(n)))
#define C8(n) (C2(C2(C2(C2(n)))))
#define R4(n) C8(n), C8(n + 1), C8(n + 2), C8(n + 3)
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
    R64(0u), R64(64u), R64(128u), R64(192u)};

static const char banner[] = "image reader fixture";
volatile u32 result = 0x5A5AA5A5u;
unsigned char scratch[64] = {1, 2, 3, 4, 5, 6, 7, 8};

static u32 crc32(const unsigned char *data, unsigned long size)
{
    u32 crc = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < size; ++i) {
        crc = crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

void _start(void)
{
    for (unsigned i = 0; i < sizeof scratch; ++i) {
        scratch[i] = (unsigned char)(scratch[i] + banner[i % (sizeof banner - 1)]);
    }
    result = crc32(scratch, sizeof scratch);
    for (;;) {
    }
}
