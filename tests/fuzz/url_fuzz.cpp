// URL resolution against a base and the HTTP client's URL handling: the first line
// is the base, the rest the link.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/url.h"
#include "net/webget.h"

// Resolves the link against the base twice, through the URL object and through the HTTP client,
// then builds a request and runs path normalisation and form encoding on the link. Both objects
// live across runs, so each run sets its base first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static URLStruct *url = [] {
        URLStruct *u = nullptr;
        URL_Create(&u);
        return u;
    }();
    static WebGetStruct *web = [] {
        WebGetStruct *w = nullptr;
        WebGet_Create(&w);
        return w;
    }();
    if (size > 6000)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    size_t newline = text.find('\n');
    // Without a newline the whole text is the base and the link is empty.
    std::string base = newline == std::string::npos ? text : text.substr(0, newline);
    std::string link = newline == std::string::npos ? "" : text.substr(newline + 1);
    URL_SetBase(url, base.c_str());
    char out[URL_OUTPUT_SIZE];
    URL_Resolve(url, link.c_str(), out);
    if (std::strlen(out) >= URL_OUTPUT_SIZE)
        __builtin_trap();
    WebGet_SetCurrentURL(web, base.c_str());
    char target[WEBGET_URL_SIZE];
    WebGet_ResolveLocation(target, web, sizeof target, link.c_str());
    WebGet_SetCurrentURL(web, target);
    WebGet_BuildRequest(web, web->url, WEBGET_METHOD_GET);
    char work[WEBGET_URL_SIZE];
    std::strncpy(work, link.c_str(), sizeof work - 1);
    // strncpy writes no terminator when the link has at least sizeof work - 1 bytes, so the last
    // byte is set by hand.
    work[sizeof work - 1] = '\0';
    WebGet_NormalizePath(work, sizeof work);
    char encoded[256];
    WebGet_FormEncode(link.data(), static_cast<int32_t>(link.size()), encoded, sizeof encoded);
    return 0;
}
