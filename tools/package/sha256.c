/*
 * Computes SHA-256 digests incrementally: sha256_init loads the starting state, sha256_update
 * buffers bytes in the context's 64-byte block and hands each full block, or a run of whole blocks
 * straight from the caller's data, to blocks, and sha256_final appends the padding and bit length
 * through sha256_update before writing the state out big-endian. blocks chooses, once per process,
 * between the x86 SHA-extension routine and the portable loop; both advance the same eight-word
 * state by count blocks, so they must agree.
 */
#include "sha256.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

/* The 64 round constants of the SHA-256 standard, one per round; blocks_x86 reads them four at a
   time, so the table must stay contiguous and in order. */
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void blocks_portable(uint32_t state[8], const uint8_t* data, size_t count)
{
    /* Each pass compresses one 64-byte block; a count of 0 leaves the state untouched. */
    for (; count > 0; --count, data += 64) {
        uint32_t w[64];
        /* The block is read as 16 big-endian words: bytes 01 02 03 04 give 0x01020304. */
        for (int i = 0; i < 16; ++i)
            w[i] = (uint32_t)data[4 * i] << 24 | (uint32_t)data[4 * i + 1] << 16 | (uint32_t)data[4 * i + 2] << 8
                 | (uint32_t)data[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g; g = f; f = e; e = d + t1;
            d = c; c = b; b = a; a = t1 + t2;
        }
        state[0] += a; state[1] += b; state[2] += c; state[3] += d;
        state[4] += e; state[5] += f; state[6] += g; state[7] += h;
    }
}

#if defined(__x86_64__)
/* Built for the SHA and SSE4.1 instructions whatever the build flags, so it may run only after
   blocks has found that the processor has them. */
__attribute__((target("sha,sse4.1")))
static void blocks_x86(uint32_t state[8], const uint8_t* data, size_t count)
{
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    /* Rearranges the eight state words into the two-register layout the sha256rnds2 instruction
       takes, kept as abef and cdgh; the shuffles after the loop undo it before storing. */
    __m128i tmp = _mm_loadu_si128((const __m128i*)&state[0]);
    __m128i state1 = _mm_loadu_si128((const __m128i*)&state[4]);
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    state1 = _mm_shuffle_epi32(state1, 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    for (; count > 0; --count, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        /* Each of the 16 steps runs four rounds; w keeps only the last four message vectors,
           indexed by i & 3, so step i replaces the vector from step i - 4 after reading it. */
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                /* The first four steps load the block's sixteen words, reordered by mask; later
                   steps derive four new schedule words from the previous four vectors with msg1,
                   an alignr add and msg2. */
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(data + 16 * i)), mask);
            } else {
                __m128i next = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                w[i & 3] = _mm_sha256msg2_epu32(next, w[(i + 3) & 3]);
            }
            __m128i message = _mm_add_epi32(w[i & 3], _mm_loadu_si128((const __m128i*)&K[4 * i]));
            state1 = _mm_sha256rnds2_epu32(state1, state0, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, message);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128((__m128i*)&state[0], state0);
    _mm_storeu_si128((__m128i*)&state[4], state1);
}
#endif

static void blocks(uint32_t state[8], const uint8_t* data, size_t count)
{
#if defined(__x86_64__)
    /* -1 means the processor has not been checked yet; the answer is cached for every later call. */
    static int extensions = -1;
    if (extensions < 0) {
        __builtin_cpu_init();
        extensions = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    }
    if (extensions) {
        blocks_x86(state, data, count);
        return;
    }
#endif
    blocks_portable(state, data, count);
}

void sha256_init(Sha256* context)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(context->state, initial, sizeof initial);
    context->length = 0;
    context->used = 0;
}

void sha256_update(Sha256* context, const void* data, size_t size)
{
    const uint8_t* bytes = data;
    /* Every byte given is counted, buffered or not, so sha256_final can write the total. Example:
       with used 10 and 100 new bytes, 54 fill the block, which is compressed, and the other 46 are
       buffered, leaving used at 46. */
    context->length += size;
    if (context->used > 0) {
        size_t take = 64 - context->used;
        if (take > size)
            take = size;
        memcpy(context->block + context->used, bytes, take);
        context->used += take;
        bytes += take;
        size -= take;
        if (context->used < 64)
            return;
        blocks(context->state, context->block, 1);
        context->used = 0;
    }
    /* Whole blocks are hashed directly from the caller's buffer without copying; only the
       remainder, under 64 bytes, is kept. */
    if (size >= 64) {
        blocks(context->state, bytes, size / 64);
        bytes += size / 64 * 64;
        size %= 64;
    }
    memcpy(context->block, bytes, size);
    context->used = size;
}

void sha256_final(Sha256* context, uint8_t digest[32])
{
    /* Taken before padding, because the sha256_update calls below add to length. */
    const uint64_t bits = context->length * 8;
    static const uint8_t pad[64] = {0x80};
    const size_t used = context->used;
    /* One 0x80 byte and zeros bring used to 56, leaving room for the 8-byte length. Example: used
       60 takes 60 pad bytes, 4 to finish the block and 56 in the next; at most 64 are ever taken
       from pad. */
    sha256_update(context, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256_update(context, length, 8);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = (uint8_t)(context->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->state[i];
    }
}

void sha256_hex(const uint8_t digest[32], char text[65])
{
    static const char digits[] = "0123456789abcdef";
    /* High nibble first, so byte 0xa7 gives 'a' then '7'. */
    for (int i = 0; i < 32; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    text[64] = '\0';
}
