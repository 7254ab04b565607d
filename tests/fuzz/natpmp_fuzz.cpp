// A gateway's NAT-PMP reply: the first byte picks the request it answers (its value
// mod 3 is the opcode).
#include <cstddef>
#include <cstdint>

#include "net/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    const char *why = nullptr;
    if (NATPMP_CheckReply(data + 1, static_cast<int32_t>(size - 1), data[0] % 3, &why) &&
        size - 1 != (data[0] % 3 == 0 ? 12u : 16u))
        __builtin_trap();
    return 0;
}
