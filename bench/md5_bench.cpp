// MD5 throughput of our implementation against OpenSSL's on one 256 MiB buffer.
#include "engine/Md5.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Runs the function three times and returns the shortest time in seconds, so a single slow run
// does not count; 1e9 only seeds the minimum.
template <typename Function>
double bestSeconds(Function function)
{
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        function();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

} // namespace

int main()
{
    // 256 MiB is 2048 whole blocks of 131072 bytes, so both loops below feed every byte with no
    // remainder.
    constexpr std::size_t size = 256u << 20;
    std::vector<unsigned char> buffer(size);
    // Filled from each byte's index, so both digests read the same varied data.
    for (std::size_t i = 0; i < size; ++i)
        buffer[i] = static_cast<unsigned char>(i * 2654435761u >> 13);

    // Assigned in each of the three runs; the last run's text is the one compared.
    QString ours;
    const double oursSeconds = bestSeconds([&] {
        dlm::engine::Md5Context context;
        dlm::engine::Md5Init(context);
        // Feed in 128 KiB blocks, as the engine does.
        for (std::size_t offset = 0; offset < size; offset += 131072)
            dlm::engine::Md5Update(context, buffer.data() + offset, 131072);
        ours = dlm::engine::Md5FinalText(context);
    });

    unsigned char digest[16];
    const double opensslSeconds = bestSeconds([&] {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        for (std::size_t offset = 0; offset < size; offset += 131072)
            EVP_DigestUpdate(context, buffer.data() + offset, 131072);
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
    });

    // 32 hexadecimal digits and a terminator; each snprintf writes two uppercase digits and a zero
    // that the next pair overwrites, and the comparison expects the same uppercase form.
    char theirs[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(theirs + 2 * i, 3, "%02X", digest[i]);
    // A mismatch ends with 1 before any speed is printed, so a wrong digest never reports a
    // throughput.
    if (ours != QLatin1String(theirs)) {
        std::printf("digest mismatch: %s vs %s\n", qPrintable(ours), theirs);
        return 1;
    }
    const double mib = double(size) / (1 << 20);
    std::printf("md5 ours    %8.1f MiB/s\n", mib / oursSeconds);
    std::printf("md5 openssl %8.1f MiB/s\n", mib / opensslSeconds);
    // OpenSSL's time over ours: 0.50 s against 0.55 s gives 0.91, which meets the goal.
    std::printf("md5 throughput ratio ours/openssl: %.2f (goal >= 0.90)\n", opensslSeconds / oursSeconds);
    return 0;
}
