/* SHA-256 for the launcher: the payload folder is hashed on every start, so
 * the x86 SHA extensions are used where the processor has them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint32_t state[8];
    uint64_t length;
    uint8_t block[64];
    size_t used;
} Sha256;

void sha256_init(Sha256* context);
void sha256_update(Sha256* context, const void* data, size_t size);
void sha256_final(Sha256* context, uint8_t digest[32]);
/* Lower-case hexadecimal, 64 characters and a terminating zero. */
void sha256_hex(const uint8_t digest[32], char text[65]);
