// A STUN server's response to the transaction 01..10.
#include <cstddef>
#include <cstdint>

#include "net/stunc.h"

// Parses the whole input as the answer to one fixed transaction and ignores the outcome, so only a
// crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    static const uint8_t transaction[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    StunResponse response;
    StunClient_ParseResponse(data, static_cast<int32_t>(size), transaction, &response);
    return 0;
}
