// net/url.cpp — URL resolution against a base (see url.h).
static const char OzulModulePath[] = ".\\url";

#include "net/url.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

static const char URLTag[] = "URLStruct:.\\url";

// The handle is written only after the defaults are in place, so a failed allocation leaves it as
// it was. With the base still "/", a relative link combined before URL_SetBase gives a bare path:
// "x" becomes "/x".
int URL_Create(URLStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *url = static_cast<URLStruct *>(Memory_Alloc(sizeof(URLStruct), OZUL_HERE));
    if (!url)
        return 0;
    url->tag = URLTag;
    url->fragmentCut = 1;
    String_Copy(url->scheme, sizeof url->scheme, "http");
    String_Copy(url->baseURL, sizeof url->baseURL, "/");
    *handle = url;
    return 1;
}

// Frees the object and nulls the caller's handle. Other copies of the pointer are not touched and
// must not be used afterwards.
int URL_Destroy(URLStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    OZUL_CHECK_OBJECT(*handle, URLTag);
    (*handle)->tag = nullptr;
    Memory_Free(*handle, sizeof(URLStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Is the segment starting at p (just behind a "/") "." or ".." up to a "/" or the end?
static int URL_DotSegment(const char *p, int trailingDots)
{
    if (p[0] == '.' && p[1] == '/')
        return 1;
    if (p[0] == '.' && p[1] == '.' && p[2] == '/')
        return 2;
    // Dots that end the text or stand right before "?" count only on request, since no "/" closes
    // them.
    if (!trailingDots)
        return 0;
    if (p[0] == '.' && (p[1] == '\0' || p[1] == '?'))
        return 1;
    if (p[0] == '.' && p[1] == '.' && (p[2] == '\0' || p[2] == '?'))
        return 2;
    return 0;
}

int URL_NormalizePathInt(char *text, int32_t size, int trailingDots)
{
    if (size <= 0)
        return 0;
    char *start = std::strstr(text, "://");
    start = start ? start + 3 : text;
    char *root = std::strchr(start, '/');
    if (!root)
        return 1;
    // Dots before the path's root (inside the host) are left alone.
    char *query = std::strchr(start, '?');
    if (query && query < root)
        return 1;
    char *out = root + 1, *in = root + 1;
    while (*in) {
        if (*in == '?') {
            // From "?" on the text is moved unread, so dots and ";" inside a query survive. The
            // ranges may overlap, hence memmove; the extra byte carries the terminator.
            std::memmove(out, in, std::strlen(in) + 1);
            return 1;
        }
        // Parameters are dropped from ";" up to the query, or to the end when there is none:
        // "/a;x=1?q" becomes "/a?q".
        if (*in == ';') {
            char *next = std::strchr(in, '?');
            if (!next)
                break;
            in = next;
            continue;
        }
        // Dot segments are recognised only where a segment starts.
        int dots = out[-1] == '/' ? URL_DotSegment(in, trailingDots) : 0;
        if (dots == 1) {
            in += in[1] == '/' ? 2 : 1;
            continue;
        }
        if (dots == 2) {
            in += in[2] == '/' ? 3 : 2;
            // Back to just behind the "/" that begins the previous segment.
            char *back = out - 1;
            while (back > root && back[-1] != '/')
                --back;
            // A ".." at the root has nothing to remove and is swallowed, so out never moves in
            // front of the path's first character.
            out = back > root ? back : root + 1;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
    return 1;
}

// Cuts text at the path's last "/" behind the host part: file gets what follows,
// text keeps the "/" (one is added behind the host when there is no path).
static void URL_SplitBase(char *text, int32_t size, char *file, int32_t fileSize)
{
    char *host = std::strstr(text, "://");
    host = host ? host + 3 : text;
    char *slash = std::strchr(host, '/');
    file[0] = '\0';
    if (!slash) {
        String_Append(size, text, "/");
        return;
    }
    char *last = std::strrchr(slash, '/');
    String_Copy(file, fileSize, last + 1);
    last[1] = '\0';
}

// Stores the base in three pieces for URL_Combine: the directory with its closing "/", the file
// name behind it, and the host. A base without "://" gets the object's current scheme.
int URL_SetBase(URLStruct *url, const char *base)
{
    OZUL_CHECK_OBJECT(url, URLTag);
    OZUL_CHECK_POINTER(base);
    char work[URL_TEXT_SIZE];
    String_Copy(work, sizeof work, base);
    // The query has to go before the split, or a "/" inside it would be taken for the path's last
    // one.
    if (char *q = std::strchr(work, '?'))
        *q = '\0';
    URL_SplitBase(work, sizeof work, url->baseFile, sizeof url->baseFile);
    if (!std::strstr(work, "://"))
        String_FormatC(url->baseURL, sizeof url->baseURL, "%s://%s", url->scheme, work);
    else
        String_Copy(url->baseURL, sizeof url->baseURL, work);
    const char *host = std::strstr(url->baseURL, "://") + 3;
    size_t hostLength = std::strcspn(host, "/");
    if (hostLength > sizeof url->host - 1)
        hostLength = sizeof url->host - 1;
    std::memcpy(url->host, host, hostLength);
    url->host[hostLength] = '\0';
    if (url->verbose)
        Debug_Log("Base [%s][%s] (%s)\n", url->baseURL, url->baseFile, url->host);
    return 1;
}

// Cuts text where a quote closes it (a quote last or before ">"), then at ">" and "<".
static void URL_CutMarkup(char *text)
{
    for (char quote : {'"', '\''}) {
        for (char *p = std::strchr(text, quote); p; p = std::strchr(p + 1, quote)) {
            // Other quotes are stepped over, so an apostrophe in the middle of a link does not cut
            // it. The link in a.html">text ends up as a.html.
            if (p[1] == '\0' || p[1] == '>') {
                *p = '\0';
                break;
            }
        }
    }
    text[std::strcspn(text, ">")] = '\0';
    text[std::strcspn(text, "<")] = '\0';
}

// A "mailto:"-like link: its ":" comes before any ".", any "?", and before a first
// "/" that is not the start of "//".
static int URL_IsOpaque(const char *text)
{
    const char *colon = std::strchr(text, ':');
    if (!colon)
        return 0;
    size_t at = static_cast<size_t>(colon - text);
    // A "." or "?" ahead of the colon marks a host with a port or a query, as in "h.com:80", not a
    // scheme.
    if (std::strcspn(text, ".?") < at)
        return 0;
    const char *slash = std::strchr(text, '/');
    return !slash || (slash > colon && slash[1] != '/');
}

// Step 7: the cleaned copy of the link.
static void URL_CleanCopy(URLStruct *url, const char *text, char *clean, int32_t size)
{
    while (*text && static_cast<unsigned char>(*text) <= 0x20)
        ++text;
    size_t length = 0;
    // The link ends at the first control character, the terminator included, so a line break cuts
    // off everything behind it.
    while (static_cast<unsigned char>(text[length]) >= 0x20)
        ++length;
    while (length > 0 && text[length - 1] == ' ')
        --length;
    int32_t o = 0;
    int inQuery = 0;
    for (size_t i = 0; i < length && o < size - 1; ++i) {
        char c = text[i];
        if (c == '?')
            inQuery = 1;
        if (c == ':' && text[i + 1] == '/' && i + 2 <= length && o < size - 3) {
            clean[o++] = ':';
            clean[o++] = '/';
            if (i + 2 < length)
                clean[o++] = text[i + 2];
            i += 2;
            continue;
        }
        // Runs of "/" shrink to one outside the query. The exception at o == 1 keeps a leading
        // "//", which URL_Combine reads as a host without a scheme: "a//b" becomes "a/b", "//h"
        // stays.
        if (!inQuery && c == '/' && o > 0 && clean[o - 1] == '/' && !(o == 1))
            continue;
        if (c == ' ') {
            if (url->plusForSpace) {
                clean[o++] = '+';
            } else if (o < size - 3) {
                std::memcpy(clean + o, "%20", 3);
                o += 3;
            } else {
                // When "%20" no longer fits, the copy ends here rather than with half an escape.
                break;
            }
            continue;
        }
        clean[o++] = c;
    }
    clean[o] = '\0';
}

// Turns a link as found in a page into a full address. Output must hold URL_OUTPUT_SIZE bytes and
// is emptied first, so it is an empty string whenever 0 comes back for a script link or an empty
// one.
int URL_Combine(URLStruct *url, const char *link, char *output)
{
    OZUL_CHECK_OBJECT(url, URLTag);
    OZUL_CHECK_POINTER(link);
    OZUL_CHECK_POINTER(output);
    if (url->verbose)
        Debug_Log("In URL     : %s\n", link);
    output[0] = '\0';
    char work[URL_TEXT_SIZE];
    if (url->host[0] && String_StartsWithNoCase(link, url->host))
        String_FormatC(work, sizeof work, "%s://%s", url->scheme, link);
    else
        String_Copy(work, sizeof work, link);
    // Backslashes become slashes only ahead of the query, whose text is left alone.
    for (char *p = work; static_cast<unsigned char>(*p) >= 0x20 && *p != '?'; ++p)
        if (*p == '\\')
            *p = '/';
    if (String_StartsWithNoCase(work, "javascript:"))
        return 0;
    URL_CutMarkup(work);
    if (URL_IsOpaque(work)) {
        String_Copy(output, URL_OUTPUT_SIZE, work);
        URL_Normalize(url, output);
        if (url->verbose)
            Debug_Log("Out URL (c): %s\n", output);
        return 1;
    }
    if (url->fragmentCut) {
        if (char *hash = std::strchr(work, '#')) {
            *hash = '\0';
            // A link that was only a fragment points at the base document itself, so directory and
            // file are joined again, without the query URL_SetBase removed.
            if (work[0] == '\0') {
                String_FormatC(output, URL_OUTPUT_SIZE, "%s%s", url->baseURL, url->baseFile);
                return 1;
            }
        }
    }
    if (work[0] == '\0')
        return 0;
    char clean[URL_TEXT_SIZE];
    URL_CleanCopy(url, work, clean, sizeof clean);
    if (clean[0] == '\0')
        return 0;
    const char *doubled = std::strstr(clean, "//");
    if (doubled) {
        if (doubled[2] == '\0' || doubled[2] == '/')
            return 1;
        if (std::strcspn(clean, "/.?") >= static_cast<size_t>(doubled - clean)) {
            if (doubled == clean)
                String_FormatC(output, URL_OUTPUT_SIZE, "http:%s", clean);
            else
                String_Copy(output, URL_OUTPUT_SIZE, clean);
            // A long link may have lost its "//" to the cut.
            const char *behind = std::strstr(output, "//");
            if (behind && !std::strchr(behind + 2, '/'))
                String_Append(URL_OUTPUT_SIZE, output, "/");
            URL_Normalize(url, output);
            if (url->verbose)
                Debug_Log("Out URL (a): %s\n", output);
            return 1;
        }
    }
    String_Copy(output, URL_OUTPUT_SIZE, url->baseURL);
    const char *scheme = std::strstr(output, "://");
    if (clean[0] == '/' && scheme) {
        char *slash = std::strchr(const_cast<char *>(scheme) + 3, '/');
        if (slash && slash > scheme + 3)
            *slash = '\0';
    }
    if (clean[0] == '?' || clean[0] == '#')
        String_Append(URL_OUTPUT_SIZE, output, url->baseFile);
    String_Append(URL_OUTPUT_SIZE, output, clean);
    URL_Normalize(url, output);
    if (url->verbose)
        Debug_Log("Out URL (b): %s\n", output);
    return 1;
}

int URL_Resolve(URLStruct *url, const char *link, char *output)
{
    return URL_Combine(url, link, output);
}

int URL_Normalize(URLStruct *url, char *text)
{
    OZUL_CHECK_OBJECT(url, URLTag);
    OZUL_CHECK_POINTER(text);
    if (url->verbose)
        Debug_Log("Rel In URL : %s\n", text);
    URL_NormalizePathInt(text, URL_OUTPUT_SIZE, 1);
    if (url->verbose)
        Debug_Log("Rel Out URL: %s\n", text);
    return 1;
}

// ---- Source patterns ----------------------------------------------------------------

struct URLSourceParts {
    char scheme[16];
    char host[URL_TEXT_SIZE];
    int32_t port;
    // Points into the parsed string, which must outlive this record.
    const char *path; // from the first '/' after the authority ("" when none)
    int32_t userInfo; // 1 when the authority names a user
};

// Any scheme other than https and ftp gets 80, an unknown one too.
static int32_t URL_DefaultPort(const char *scheme)
{
    if (String_EqualNoCase(scheme, "https"))
        return 443;
    if (String_EqualNoCase(scheme, "ftp"))
        return 21;
    return 80;
}

// scheme "://" [userinfo "@"] host [":" port] path. 0 when it has no scheme or host,
// or a port that is no number.
static int URL_ParseSource(const char *url, URLSourceParts *parts)
{
    *parts = {};
    const char *separator = nullptr;
    if (!String_Find(url, "://", &separator) || separator == nullptr || separator == url ||
        separator - url >= static_cast<ptrdiff_t>(sizeof parts->scheme))
        return 0;
    // No terminator is written here or for the host: the record was zeroed and the length checks
    // leave at least one byte over.
    for (int32_t i = 0; url + i < separator; i++)
        parts->scheme[i] = url[i];
    const char *authority = separator + 3;
    const char *end = authority;
    while (*end && *end != '/' && *end != '?' && *end != '#')
        end++;
    // An address without a "/" can leave a path that starts with "?" or "#".
    parts->path = end;
    const char *hostStart = authority;
    for (const char *c = authority; c < end; c++)
        if (*c == '@') {
            parts->userInfo = 1;
            hostStart = c + 1;
        }
    const char *hostEnd = end;
    for (const char *c = hostStart; c < end; c++)
        if (*c == ':') {
            hostEnd = c;
            break;
        }
    const int32_t hostLength = static_cast<int32_t>(hostEnd - hostStart);
    if (hostLength <= 0 || hostLength >= static_cast<int32_t>(sizeof parts->host))
        return 0;
    for (int32_t i = 0; i < hostLength; i++)
        parts->host[i] = hostStart[i];
    parts->port = URL_DefaultPort(parts->scheme);
    if (hostEnd < end) {
        int32_t port = 0;
        for (const char *c = hostEnd + 1; c < end; c++) {
            // Testing the running value before each new digit keeps it at 655359 or below, so the
            // number cannot overflow.
            if (*c < '0' || *c > '9' || port > 65535)
                return 0;
            port = port * 10 + (*c - '0');
        }
        if (hostEnd + 1 < end)
            parts->port = port;
    }
    return 1;
}

int URL_MatchesSourcePattern(const char *pattern, const char *source)
{
    OZUL_CHECK_POINTER(pattern);
    OZUL_CHECK_POINTER(source);
    URLSourceParts want, have;
    if (!URL_ParseSource(pattern, &want) || !URL_ParseSource(source, &have))
        return 0;
    if (have.userInfo || !String_EqualNoCase(want.scheme, have.scheme) ||
        !String_WildcardMatchNoCase(have.host, want.host) || want.port != have.port)
        return 0;
    // The path: a prefix unless the pattern ends in '*' already.
    char pathPattern[URL_TEXT_SIZE + 2];
    // The copy is bounded two bytes short of the buffer, which leaves room for the "*" even after
    // a path of full length.
    String_Copy(pathPattern, URL_TEXT_SIZE, want.path[0] ? want.path : "/");
    if (!String_EndsWithNoCase(pathPattern, "*"))
        String_Append(sizeof pathPattern, pathPattern, "*");
    return String_WildcardMatchNoCase(have.path[0] ? have.path : "/", pathPattern);
}
