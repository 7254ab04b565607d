// ozul-strw.cpp — UTF-8 and UTF-16 conversion, character references and paths
// (see ozul-strw.h).
#include "runtime/ozul-strw.h"

#include <cerrno>

#include "platform/kernel.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"

static const char OzulModulePath[] = ".\\ozul-strw";

// ---- UTF-8 ------------------------------------------------------------------------

static int Utf8_LeadLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xC2)
        return 0;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    if (lead < 0xF8)
        return 4;
    if (lead < 0xFC)
        return 5;
    if (lead < 0xFE)
        return 6;
    return 0;
}

// The second-byte test that refuses over-long forms of 3 to 6 bytes.
static int Utf8_SecondByteFits(unsigned char lead, unsigned char second)
{
    switch (lead) {
    case 0xE0:
        return (second & 0x20) != 0;
    case 0xF0:
        return (second & 0x30) != 0;
    case 0xF8:
        return (second & 0x38) != 0;
    case 0xFC:
        return (second & 0x3C) != 0;
    default:
        return (second & 0x80) != 0;
    }
}

// Length of the sequence at source, of which avail bytes may be read.
static int Utf8_SequenceLengthInt(const unsigned char *source, int32_t avail)
{
    if (avail < 1)
        return 0;
    int length = Utf8_LeadLength(source[0]);
    if (length >= 3 && (avail < 2 || !Utf8_SecondByteFits(source[0], source[1])))
        return 0;
    return length;
}

int Utf8_SequenceLength(const char *lead)
{
    OZUL_CHECK_POINTER(lead);
    // A terminated text: the second byte exists (it may be the terminator, which
    // fails the test, so nothing beyond is read).
    return Utf8_SequenceLengthInt(reinterpret_cast<const unsigned char *>(lead), 2);
}

static const unsigned char utf8PayloadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Decodes at most avail bytes; a sequence longer than avail is invalid.
static int Utf8_DecodeCharInt(const unsigned char *source, int32_t avail, char16_t *unit, int32_t *length)
{
    int n = Utf8_SequenceLengthInt(source, avail);
    *length = n;
    if (n == 0)
        return 0;
    if (n > avail)
        return 0;
    uint32_t value = source[0] & utf8PayloadMask[n];
    for (int i = 1; i < n; i++) {
        if ((source[i] & 0xC0) != 0x80)
            return 0;
        value = ((value << 6) | (source[i] & 0x3F)) & 0xFFFF;
    }
    *unit = static_cast<char16_t>(value);
    return 1;
}

int Utf8_DecodeChar(const char *source, char16_t *unit, int32_t *length)
{
    OZUL_CHECK_POINTER(source);
    OZUL_CHECK_POINTER(unit);
    OZUL_CHECK_POINTER(length);
    // A terminator fails every continuation test, so a terminated text is read at
    // most up to its terminator.
    return Utf8_DecodeCharInt(reinterpret_cast<const unsigned char *>(source), 6, unit, length);
}

int Utf8_EncodeChar(int32_t room, char *destination, uint32_t codePoint, int32_t *length)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(length);
    *length = 0;
    static const uint32_t limits[6] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000, 0x80000000u};
    static const unsigned char leads[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    int n = 0;
    while (n < 6 && codePoint >= limits[n])
        n++;
    if (n == 6)
        return 0;
    n++;
    if (room < n)
        return 1;
    for (int i = n - 1; i > 0; i--) {
        destination[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    destination[0] = static_cast<char>(leads[n] | codePoint);
    *length = n;
    return 1;
}

// ---- Conversions ------------------------------------------------------------------

static void String_Utf8ToWideInt(char16_t *destination, int32_t units, const unsigned char *source, int32_t avail)
{
    int32_t w = 0, r = 0;
    while (w < units - 1 && r < avail) {
        char16_t unit = 0;
        int32_t length = 0;
        if (!Utf8_DecodeCharInt(source + r, avail - r, &unit, &length) || unit == 0)
            break;
        destination[w++] = unit;
        r += length;
    }
    destination[w] = 0;
}

int String_Utf8ToWide(const char *source, char16_t *destination, int32_t units)
{
    OZUL_CHECK_POINTER(source);
    OZUL_CHECK_POINTER(destination);
    if (units < 1)
        return 0;
    String_Utf8ToWideInt(destination, units, reinterpret_cast<const unsigned char *>(source),
                         String_Length(source));
    return 1;
}

int String_Utf8ToWideN(char16_t *destination, int32_t units, const char *source, int32_t lastIndex)
{
    OZUL_CHECK_POINTER(source);
    OZUL_CHECK_POINTER(destination);
    if (units < 1)
        return 0;
    String_Utf8ToWideInt(destination, units, reinterpret_cast<const unsigned char *>(source),
                         lastIndex < 0 ? 0 : lastIndex + 1);
    return 1;
}

int32_t String_WideLength(const char16_t *text)
{
    OZUL_CHECK_POINTER(text);
    int32_t n = 0;
    while (text[n])
        n++;
    return n;
}

int String_WideToUtf8N(char *destination, const char16_t *source, int32_t size, int32_t units)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    if (size < 1)
        return 0;
    int32_t w = 0;
    for (int32_t i = 0; i < units && source[i]; i++) {
        int32_t length = 0;
        Utf8_EncodeChar(size - 1 - w, destination + w, source[i], &length);
        // A character that does not fit ends the text there, rather than leaving
        // a hole in the middle of it.
        if (length == 0)
            break;
        w += length;
    }
    destination[w] = 0;
    return 1;
}

int String_WideToUtf8(char *destination, const char16_t *source, int32_t size)
{
    OZUL_CHECK_POINTER(source);
    return String_WideToUtf8N(destination, source, size, String_WideLength(source) + 1);
}

// ---- Character references ---------------------------------------------------------

int String_DecodeCharRefs(const char *source, char *destination, int32_t size)
{
    OZUL_CHECK_POINTER(source);
    OZUL_CHECK_POINTER(destination);
    if (size < 1)
        return 0;
    int32_t w = 0;
    const char *p = source;
    while (*p && w < size - 1) {
        if ((p[0] == '&' || p[0] == '#') && p[1] == '#') {
            uint32_t code = static_cast<uint32_t>(String_AtoI(p + 2)) & 0xFFFF;
            const char *end = nullptr;
            p = String_FindChar(p + 2, &end, ';') ? end + 1 : p + String_Length(p);
            int32_t length = 0;
            if (code != 0) {
                Utf8_EncodeChar(size - 1 - w, destination + w, code, &length);
                if (length == 0)
                    break;
            }
            w += length;
            continue;
        }
        destination[w++] = *p++;
    }
    destination[w] = 0;
    return 1;
}

// ---- Paths ------------------------------------------------------------------------

static int Path_IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

int Path_Exists(const char *path)
{
    OZUL_CHECK_POINTER(path);
    char copy[PATH_SIZE];
    if (String_Length(path) >= PATH_SIZE)
        return 0;
    String_Copy(copy, sizeof copy, path);
    int32_t length = String_Length(copy);
    if (length > 1 && Path_IsSeparator(copy[length - 1]))
        copy[length - 1] = 0;
    KernelStatStruct status;
    return Kernel_FileStat(copy, &status);
}

// "" and "X:" need no creating.
static int Path_IsDriveOrEmpty(const char *path)
{
    return path[0] == 0 || (path[1] == ':' && path[2] == 0);
}

// Creates the folder of path[0..length) once its parents exist. Lock-free; the
// text is cut and restored in place.
static int Path_CreateOneInt(char *path, int verbose)
{
    if (verbose)
        Debug_Log("Check dir [%s]\n", path);
    if (Path_IsDriveOrEmpty(path) || Path_Exists(path))
        return 1;
    if (!Kernel_FolderCreate(path)) {
        int error = errno;
        if (error == EEXIST)
            return 1; // made meanwhile by someone else: the folder exists
        Debug_Log("Unable to create [%d:%.8X] Dir = %s\n", error, error, path);
        return 0;
    }
    if (verbose)
        Debug_Log("Create Dir = %s\n", path);
    return 1;
}

int Path_CreateDirectories(const char *path, int verbose)
{
    OZUL_CHECK_POINTER(path);
    if (String_Length(path) >= PATH_SIZE) {
        Debug_Log("Unable to create [path too long] Dir = %s\n", path);
        return 0;
    }
    char work[PATH_SIZE];
    String_Copy(work, sizeof work, path);
    if (verbose)
        Debug_Log("Check dir [%s]\n", work);
    if (Path_IsDriveOrEmpty(work) || Path_Exists(work))
        return 1;
    // Each parent from the top down, then the folder itself.
    for (int32_t i = 1; work[i]; i++) {
        if (!Path_IsSeparator(work[i]) || Path_IsSeparator(work[i - 1]))
            continue;
        char separator = work[i];
        work[i] = 0;
        int made = Path_CreateOneInt(work, verbose);
        work[i] = separator;
        if (!made)
            return 0;
    }
    int32_t length = String_Length(work);
    if (Path_IsSeparator(work[length - 1]))
        return Path_Exists(work) ? 1 : 0;
    return Path_CreateOneInt(work, 0);
}

// The part of a path that ".." never removes: "\\", "\\\\" or "X:\\" (or "X:").
static int32_t Path_RootLength(const char *path)
{
    if (path[0] == '\\')
        return path[1] == '\\' ? 2 : 1;
    if (path[0] && path[1] == ':')
        return path[2] == '\\' ? 3 : 2;
    return 0;
}

// One component: path[start..end).
static int Path_IsComponent(const char *start, const char *end, const char *name)
{
    int32_t length = static_cast<int32_t>(end - start);
    int32_t nameLength = String_Length(name);
    return length == nameLength && Memory_Compare(start, name, length);
}

// Whether a ".." reaching the output written so far (path..w) stays: a relative
// path keeps the ones that lead out of its start ("..\\..\\x" names a real place);
// an absolute one clamps them at its root.
static int Path_KeepsParentStep(const char *path, const char *w, int32_t root)
{
    if (root != 0)
        return 0;
    if (w == path)
        return 1;
    int32_t written = static_cast<int32_t>(w - path);
    return written >= 3 && Memory_Compare(w - 3, "..\\", 3) && (written == 3 || w[-4] == '\\');
}

int Path_Normalize(char *path, int trailingSeparator)
{
    OZUL_CHECK_POINTER(path);
    for (char *p = path; *p; p++)
        if (*p == '/')
            *p = '\\';
    int32_t root = Path_RootLength(path);
    // Walk the components after the root, writing back in place; w never passes r.
    char *w = path + root;
    const char *r = path + root;
    while (*r) {
        const char *end = r;
        while (*end && *end != '\\')
            end++;
        const char *next = *end ? end + 1 : end;
        if (Path_IsComponent(r, end, ".")) {
            r = next;
            continue;
        }
        if (Path_IsComponent(r, end, "..") && !Path_KeepsParentStep(path, w, root)) {
            // Back up over the previous component and its separator, not past the root.
            if (w > path + root)
                w--;
            while (w > path + root && w[-1] != '\\')
                w--;
            r = next;
            continue;
        }
        while (r < next)
            *w++ = *r++;
    }
    *w = 0;
    int32_t length = static_cast<int32_t>(w - path);
    if (trailingSeparator == 1) {
        if (length > 0 && path[length - 1] != '\\') {
            path[length] = '\\';
            path[length + 1] = 0;
        }
    } else if (length > root && path[length - 1] == '\\') {
        path[length - 1] = 0;
    }
    return 1;
}

int Path_GetFileName(char *out, const char *path, int withoutExtension)
{
    OZUL_CHECK_POINTER(out);
    OZUL_CHECK_POINTER(path);
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':')
            name = p + 1;
    String_Copy(out, PATH_SIZE, name);
    if (withoutExtension == 1) {
        const char *dot = nullptr;
        if (String_FindLastChar(out, '.', &dot))
            out[dot - out] = 0;
    }
    return 1;
}
