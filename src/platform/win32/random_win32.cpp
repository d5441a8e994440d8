/*
 * Fills a buffer from the system's preferred random generator, in pieces of at most 256 MiB
 * because BCryptGenRandom takes a 32-bit length; size 0 succeeds.
 */
#include "platform/random.h"

#include "platform/win32/win32_util.h"

#include <bcrypt.h>

namespace platform {

bool RandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace platform
