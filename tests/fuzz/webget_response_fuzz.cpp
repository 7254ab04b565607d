// Response headers from a server: the header parser, cookies, file names, ranges and
// the header walkers.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/webget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static WebGetStruct *web = [] {
        WebGetStruct *w = nullptr;
        WebGet_Create(&w);
        return w;
    }();
    if (size > 20000)
        return 0;
    // The first byte asks for a byte range, so that the range check runs as well.
    if (size > 0 && (data[0] & 1))
        WebGet_SetRange(web, data[0], data[0] * 3);
    WebGet_SetCurrentURL(web, "http://fuzz.host:8080/dir/file.bin?q=1");
    std::string text(reinterpret_cast<const char *>(data), size);
    if (WebGet_ParseResponseHeader(web, text.c_str(), static_cast<int64_t>(text.size()))) {
        char value[WEBGET_TEXT_SIZE], name[1024], item[1024];
        WebGet_GetHeader(web, "Location", value);
        WebGet_FindMaxAge(value, name);
        for (const char *line = WebGet_GetFirstHeaderLine(web); line;) {
            WebGet_SplitHeaderLine(line, name, item);
            if (!WebGet_NextHeaderLine(&line))
                break;
        }
        char target[WEBGET_URL_SIZE];
        WebGet_ResolveLocation(target, web, sizeof target, value);
        WebGet_BuildCookieHeader(web, name, sizeof name);
    }
    // Stored cookies stay on the object; keep the store from filling up for good.
    if (web->cookieCount > 200) {
        WebGet_Destroy(&web);
        WebGet_Create(&web);
    }
    return 0;
}
