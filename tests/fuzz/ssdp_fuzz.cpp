// A gateway's search answer: the first 4 bytes are the answering address, the rest
// the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/upnp.h"
#include "net/webget.h"
#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static WebGetStruct *web = FuzzInput_Keep(WebGet_Create);
    if (size < 4 || size > 4096)
        return 0;
    std::string datagram(reinterpret_cast<const char *>(data + 4), size - 4);
    char location[UPNP_TEXT_SIZE];
    int32_t lifetime = 0;
    if (UPnP_ReadSearchAnswer(web, datagram.c_str(), static_cast<int32_t>(std::strlen(datagram.c_str())), data,
                              location, &lifetime) &&
        std::strlen(location) >= UPNP_TEXT_SIZE)
        __builtin_trap();
    return 0;
}
