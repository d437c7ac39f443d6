/*
 * Computes MD5 digests incrementally and lets the running state be saved as raw bytes and picked
 * up again later. Md5Init sets the starting state, Md5Update gathers bytes into 64-byte blocks
 * that transformBlocks compresses, and Md5FinalText pads the data, appends the bit length, prints
 * upper-case hex and wipes the context. Md5SaveState and Md5RestoreState convert a context to and
 * from its stored byte layout. The stored bit count tells how many bytes a saved state has taken
 * in. Two file helpers digest a whole file or put trailing zero bytes back until a file's digest
 * matches.
 */
#include "engine/Md5.h"

#include <QFile>

#include <cstring>
#include <vector>

namespace dlm::engine {
namespace {

// Rotates left by n. Callers pass only shift amounts from 4 to 23, so n is never 0 and the right
// shift by 32 - n never reaches 32.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads four bytes as a little-endian word whatever the host byte order, so a saved state reads
// the same on any host.
inline std::uint32_t loadLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

inline void storeLe32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// The four rounds, written out so the compiler keeps everything in registers.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One MD5 operation: add to a the round function of the other three words, the message word and
// the constant, rotate, then add b.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + std::uint32_t(t); \
    (a) = rotl((a), (s)) + (b)
// Round two split into two independent terms, which shortens the dependency chain.
#define MD5_STEP_G(a, b, c, d, x, t, s) \
    (a) += (x) + std::uint32_t(t) + ((c) & ~(d)); \
    (a) += (b) & (d); \
    (a) = rotl((a), (s)) + (b)

// Compresses `blocks` consecutive 64-byte blocks into state. With blocks equal to 0, state is
// written back unchanged.
void transformBlocks(std::uint32_t state[4], const std::uint8_t* data, std::size_t blocks)
{
    // The words are worked on in locals, and state is written back once after the last block.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t x[16];
        // MD5 takes its sixteen message words little-endian.
        for (int i = 0; i < 16; ++i)
            x[i] = loadLe32(data + 4 * i);
        // The values at the start of the block are kept so they can be added back once its four
        // rounds are done.
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding back the starting values, with 32-bit wrap-around, completes the block.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_STEP_G

} // namespace

void Md5Init(Md5Context& context)
{
    // A zero bit count and the standard MD5 starting words. The buffer is zeroed so that a freshly
    // saved state has predictable bytes.
    context.bitCount[0] = context.bitCount[1] = 0;
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void Md5Update(Md5Context& context, const void* data, std::int64_t count)
{
    if (count <= 0)
        return;
    const auto* input = static_cast<const std::uint8_t*>(data);
    auto length = static_cast<std::uint64_t>(count);

    // Bytes waiting in the buffer are the bit count divided by 8, modulo 64. After 100 bytes the
    // count is 800 bits; 800 >> 3 = 100, and 100 & 0x3f = 36 bytes waiting.
    std::size_t used = (context.bitCount[0] >> 3) & 0x3f;
    // The 64-bit bit count is rebuilt from its two halves, increased and split again, so a low
    // word that wraps carries into the high word.
    const std::uint64_t bits = (std::uint64_t(context.bitCount[1]) << 32 | context.bitCount[0])
        + (length << 3);
    context.bitCount[0] = std::uint32_t(bits);
    context.bitCount[1] = std::uint32_t(bits >> 32);

    // A partial block is topped up first. If the new bytes don't fill it they are only buffered:
    // with 36 waiting and 10 new, room is 28 and the 10 go to offsets 36 to 45.
    if (used > 0) {
        const std::size_t room = 64 - used;
        if (length < room) {
            std::memcpy(context.buffer + used, input, length);
            return;
        }
        std::memcpy(context.buffer + used, input, room);
        transformBlocks(context.state, context.buffer, 1);
        input += room;
        length -= room;
    }
    // Whole blocks are then hashed straight from the input, and the remainder of under 64 bytes is
    // buffered from offset 0. For example, 150 bytes with an empty buffer give 2 blocks and 22
    // buffered bytes.
    const std::size_t blocks = length / 64;
    transformBlocks(context.state, input, blocks);
    input += blocks * 64;
    length -= blocks * 64;
    std::memcpy(context.buffer, input, length);
}

QString Md5FinalText(Md5Context& context)
{
    // The length is captured before padding, because the Md5Update calls below raise the bit
    // count.
    std::uint8_t lengthBytes[8];
    storeLe32(lengthBytes, context.bitCount[0]);
    storeLe32(lengthBytes + 4, context.bitCount[1]);
    const std::size_t used = (context.bitCount[0] >> 3) & 0x3f;
    // Padding brings the byte count to 56 modulo 64, so the 8 length bytes end a block. With 36
    // waiting, 20 pad bytes are added. With 60 waiting, 120 - 60 = 60 are added, and 60 + 60 = 120
    // = 56 + 64. With exactly 56 waiting, 64 are added and never 0.
    const std::size_t padLength = used < 56 ? 56 - used : 120 - used;
    // A 0x80 byte followed by zeros. padLength runs from 1 to 64, so the table is always long
    // enough.
    static const std::uint8_t padding[64] = {0x80};
    Md5Update(context, padding, std::int64_t(padLength));
    Md5Update(context, lengthBytes, 8);

    static const char hex[] = "0123456789ABCDEF";
    // Each state word is printed as its four little-endian bytes, with the high nibble first.
    QString text(32, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i) {
        std::uint8_t word[4];
        storeLe32(word, context.state[i]);
        for (int j = 0; j < 4; ++j) {
            text[(i * 4 + j) * 2] = QLatin1Char(hex[word[j] >> 4]);
            text[(i * 4 + j) * 2 + 1] = QLatin1Char(hex[word[j] & 0xf]);
        }
    }
    // The wiped context must be set up again with Md5Init before any further use.
    std::memset(&context, 0, sizeof context);
    return text;
}

Md5State Md5SaveState(const Md5Context& context)
{
    // Bytes 0 to 7 hold the bit count, low word first; bytes 8 to 23 the four state words; bytes
    // 24 to 87 the 64-byte buffer. That makes 24 + 64 = 88 bytes.
    Md5State raw{};
    storeLe32(raw.data(), context.bitCount[0]);
    storeLe32(raw.data() + 4, context.bitCount[1]);
    for (int i = 0; i < 4; ++i)
        storeLe32(raw.data() + 8 + 4 * i, context.state[i]);
    std::memcpy(raw.data() + 24, context.buffer, 64);
    return raw;
}

void Md5RestoreState(Md5Context& context, const Md5State& raw)
{
    // This is the inverse of Md5SaveState. The bytes are taken as given, and Md5StateCovers is the
    // check on how much they have hashed.
    context.bitCount[0] = loadLe32(raw.data());
    context.bitCount[1] = loadLe32(raw.data() + 4);
    for (int i = 0; i < 4; ++i)
        context.state[i] = loadLe32(raw.data() + 8 + 4 * i);
    std::memcpy(context.buffer, raw.data() + 24, 64);
}

bool Md5StateCovers(const Md5State& state, std::int64_t size)
{
    Md5Context context;
    Md5RestoreState(context, state);
    const std::uint64_t bits = (std::uint64_t(context.bitCount[1]) << 32) | context.bitCount[0];
    // A state that took in 1000 bytes stores 8000 bits and covers only size 1000. A negative size
    // never matches.
    return size >= 0 && bits == std::uint64_t(size) * 8;
}

QString Md5DigestOfState(const Md5State& state, std::int64_t size)
{
    // A state that covers any other size yields an empty string rather than a wrong digest.
    if (!Md5StateCovers(state, size))
        return QString();
    // A restored copy is what gets finished, so the caller's saved state is never consumed.
    Md5Context context;
    Md5RestoreState(context, state);
    return Md5FinalText(context);
}

bool Md5TextEquals(const QString& left, const QString& right)
{
    return left.compare(right, Qt::CaseInsensitive) == 0;
}

int Md5OfFile(const QString& path, QString& digestText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    Md5Context context;
    Md5Init(context);
    // The file is read in 131072-byte blocks, and a read of 0 bytes means end of file.
    std::vector<char> block(131072);
    for (;;) {
        const qint64 got = file.read(block.data(), qint64(block.size()));
        if (got < 0)
            return -1;  // the digest of a part of the file must never pass for the file's
        if (got == 0)
            break;
        Md5Update(context, block.data(), got);
    }
    // digestText is written only after the whole file has been read.
    digestText = Md5FinalText(context);
    return 1;
}

void Md5RepairTrailingZeros(const QString& path, const QString& expectedDigest)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadWrite))
        return;
    // Only the last 16 bytes at most are examined, so at most 16 trailing zeros are taken off. A
    // 5-byte file has all 5 bytes examined.
    const qint64 size = file.size();
    const qint64 tailLength = qMin<qint64>(16, size);
    // An empty file reads an empty tail and returns at the zero check below.
    if (!file.seek(size - tailLength))
        return;
    const QByteArray tail = file.read(tailLength);
    qint64 zeros = 0;
    // Zero bytes are counted backwards from the end of the tail, stopping at the first non-zero
    // byte.
    while (zeros < tail.size() && tail.at(tail.size() - 1 - zeros) == '\0')
        ++zeros;
    if (zeros == 0)
        return;

    // The file is cut to its size without those zeros before hashing. For example, 1000 bytes
    // ending in 3 zeros become 997.
    const qint64 truncated = size - zeros;
    if (!file.resize(truncated))
        return;
    Md5Context state;
    Md5Init(state);
    std::vector<char> block(131072);
    file.seek(0);
    // The truncated content is hashed once, and the loop stops at the first read that returns
    // nothing.
    for (qint64 left = truncated; left > 0;) {
        const qint64 got = file.read(block.data(), qMin<qint64>(left, qint64(block.size())));
        if (got <= 0)
            break;
        Md5Update(state, block.data(), got);
        left -= got;
    }
    // Try the truncated file followed by 0, 1, ... zeros; stop at the first match.
    const char zero = '\0';
    for (qint64 candidate = 0; candidate <= zeros; ++candidate) {
        // Each candidate finishes a copy, because Md5FinalText wipes the context it finishes. The
        // running state then takes one more zero, matching the byte appended to the file.
        Md5Context copy = state;
        if (Md5TextEquals(Md5FinalText(copy), expectedDigest))
            break;
        // After the last candidate, which has as many zeros as were removed, nothing more is
        // appended. A file that never matches therefore ends with all its zeros put back.
        if (candidate == zeros)
            break;
        file.seek(file.size());
        file.write(&zero, 1);
        Md5Update(state, &zero, 1);
    }
}

} // namespace dlm::engine
