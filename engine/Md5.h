// MD5 (RFC 1321) with a raw 88-byte state that resume records store, so a
// digest computed over an interrupted transfer continues where it stopped.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace dlm::engine {

inline constexpr int Md5StateSize = 88;
using Md5State = std::array<std::uint8_t, Md5StateSize>;

// Layout as stored: bit count low and high words, the four state words, the
// partial block; all numbers little-endian.
struct Md5Context {
    std::uint32_t bitCount[2];
    std::uint32_t state[4];
    std::uint8_t buffer[64];
};
static_assert(sizeof(Md5Context) == Md5StateSize);

void Md5Init(Md5Context& context);
// A count of 0 or less leaves the context unchanged.
void Md5Update(Md5Context& context, const void* data, std::int64_t count);
// Pads and finishes; the context is consumed. Returns 32 upper-case hex digits.
QString Md5FinalText(Md5Context& context);

Md5State Md5SaveState(const Md5Context& context);
void Md5RestoreState(Md5Context& context, const Md5State& state);
// Whether a saved state has taken in exactly `size` bytes.
bool Md5StateCovers(const Md5State& state, std::int64_t size);
// The digest a saved state gives when finished, if it covers exactly `size`
// bytes; empty otherwise.
QString Md5DigestOfState(const Md5State& state, std::int64_t size);

// Case-insensitive comparison of digest texts.
bool Md5TextEquals(const QString& left, const QString& right);

// Digest of a whole file, read in 128 KiB blocks. Returns 1, or -1 when the
// file cannot be opened or read to its end (digestText then stays untouched).
int Md5OfFile(const QString& path, QString& digestText);

// For a file whose last block was padded with zero bytes: takes the trailing
// zeros off and puts back as many as make the digest match. A file that
// cannot be opened or has no trailing zero is left alone.
void Md5RepairTrailingZeros(const QString& path, const QString& expectedDigest);

} // namespace dlm::engine
