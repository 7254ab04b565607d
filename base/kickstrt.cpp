// kickstrt.cpp — resume files (kickstrt.h).
#include "base/kickstrt.h"

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/storage.h"
#include "platform/kernel.h"
#include "runtime/base64.h"
#include "runtime/bitfield.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"
#include "runtime/xml.h"

// Saves what a download already has in an XML resume file named after its info hash, and takes it
// back at the next start so the pieces need not be checked again. Saving syncs the data, builds
// the document in memory and replaces the old file in one step. Loading compares the recorded
// path, files, sizes, times and hash with the download and the disk, and adopts the recorded bit
// field only when all of it agrees; otherwise the bit field is cleared. Document, scratch buffer
// and file probe are shared by these operations, so they run under baseMutex. KickStart_SetEnabled
// or KickStart_SetPath should come first, since file names are built from the folder.
static const char OzulModulePath[] = ".\\base\\kickstrt";

// KickStart_Create stores this pointer in the object, and the public functions check it before
// they touch a field.
const char KickStartTag[] = "KickStartStruct:.\\base\\kickstrt";

// A value text in a resume file: a path encoded for XML fits this many bytes.
enum : int32_t { KICKSTART_TEXT_SIZE = 6 * KICKSTART_PATH_SIZE, KICKSTART_DOCUMENT_MAX = 64 << 20 };

// ---- Small helpers ---------------------------------------------------------------

static void Kick_Error(const char *format)
{
    // The message goes through "%s", so a percent sign in it is printed and not taken as a
    // conversion.
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", format);
}

// The writer puts values into the document as they are: names become XML text here.
static void Kick_EncodeText(const char *text, char *out, int32_t size)
{
    // String_Append adds to what is already there, so the output must start as an empty string.
    out[0] = 0;
    // The second byte stays 0, which makes a single ordinary character a string that can be
    // appended like the escapes. The longest escapes have six bytes, hence the factor 6 in
    // KICKSTART_TEXT_SIZE: a"b becomes a&quot;b, 3 characters turned into 8.
    char one[2] = {0, 0};
    for (const char *at = text; *at; at++) {
        const char *piece = one;
        switch (*at) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&apos;"; break;
        default: one[0] = *at; break;
        }
        String_Append(size, out, piece);
    }
}

// The node's text, decoded; "" without one.
static void Kick_Text(XMLNodeStruct *node, char *out, int32_t size)
{
    const char *value = nullptr;
    out[0] = 0;
    if (XML_GetValue(node, &value) && value != nullptr)
        XML_DecodeText(value, out, size);
}

// Compares without regard to case; a node that has no name matches nothing.
static int Kick_NameIs(XMLNodeStruct *node, const char *name)
{
    const char *text = nullptr;
    return XML_GetName(node, &text) && text != nullptr && String_EqualNoCase(text, name);
}

// Reads the writer's form, 0x and eight hex digits, but also shorter hex and plain decimal.
// Returns 0 with minutes 0 when the text is not a number of 32 bits. "0x1F" gives 1, then 1 * 16 +
// 15 = 31.
static int Kick_ParseMinutes(const char *text, uint32_t *minutes)
{
    *minutes = 0;
    if (String_StartsWithNoCase(text, "0x")) {
        text += 2;
        // Refuses a bare "0x" and more than eight digits; eight hex digits fill 32 bits exactly,
        // so the multiplication below cannot overflow.
        if (*text == 0 || String_Length(text) > 8)
            return 0;
        uint32_t value = 0;
        for (; *text; text++) {
            char c = *text;
            // 16 marks a character that is no hex digit, since real digits end at 15.
            uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                             : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                             : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                                    : 16u;
            if (digit > 15)
                return 0;
            value = value * 16 + digit;
        }
        *minutes = value;
        return 1;
    }
    // Parsed in 64 bits so that a number above 32 bits is seen and refused instead of being cut to
    // a wrong time.
    uint64_t value = 0;
    if (!String_ToUInt64(text, &value) || value > 0xFFFFFFFFull)
        return 0;
    *minutes = static_cast<uint32_t>(value);
    return 1;
}

// Modification time of a file on disk in minutes since 1970, UTC.
static int Kick_StatFile(KickStartStruct *kick, const char *path, uint32_t *minutes, uint64_t *size)
{
    *minutes = 0;
    *size = 0;
    // A directory counts as no file: a data file's name must lead to a file. Both results are then
    // 0.
    if (!File_Stat(kick->probe, path) || kick->probe->directory)
        return 0;
    File_GetSize(kick->probe, size);
    // Whole minutes, rounded down: 119 seconds give 1, 120 give 2. A time at or before 1970 gives
    // 0.
    int64_t seconds = kick->probe->status.modifiedTime;
    *minutes = seconds > 0 ? static_cast<uint32_t>(seconds / 60) : 0;
    return 1;
}

// The objects of one download that saving and loading work on. They are borrowed: nothing here
// destroys them.
struct KickParts {
    ContentStruct *content;
    FileListStruct *fileList;
    StorageStruct *storage;
    BitFieldStruct *have;
};

// The content must be fetched first, because the file list and the bit field are asked from it;
// the storage comes from the download's manager.
static void Kick_Parts(BaseStruct *download, KickParts *parts)
{
    Base_GetContent(download, &parts->content);
    Content_GetFileList(parts->content, &parts->fileList);
    Content_GetBitField(parts->content, &parts->have);
    ManagerStruct *manager = nullptr;
    Base_GetManager(download, &manager);
    Manager_GetStorage(manager, &parts->storage);
}

// Makes the scratch hold at least size bytes and one more. It only grows, and growing throws the
// old contents away, so pointers into the scratch must be taken after this call and nothing worth
// keeping may be in it.
static void Kick_ReserveBuffer(KickStartStruct *kick, int32_t size)
{
    if (size < kick->scratchSize)
        return;
    // Memory_Free is told the block's size, so the old block has to go before scratchSize changes.
    if (kick->scratch)
        Memory_Free(kick->scratch, kick->scratchSize, OZUL_HERE);
    kick->scratchSize = size + 1;
    kick->scratch = static_cast<uint8_t *>(Memory_Alloc(kick->scratchSize, OZUL_HERE));
}

// ---- Life cycle ---------------------------------------------------------------

int KickStart_Init(KickStartStruct *kick)
{
    // Expects a zeroed object: Kick_ReserveBuffer reads scratch and scratchSize before anything
    // here has set them, and the folder and the enabled flag are left as they are.
    OZUL_CHECK_POINTER(kick);
    Mutex_Create(&kick->baseMutex);
    Mutex_Create(&kick->managerMutex);
    kick->deleteAfterLoad = 1;
    kick->flags = KICKSTART_FLAG_BASE | KICKSTART_FLAG_MANAGER;
    File_Create(&kick->probe);
    XML_Create(&kick->baseDocument);
    XML_Create(&kick->managerDocument);
    // One less than the constant, because Kick_ReserveBuffer adds a byte: the first block is
    // exactly KICKSTART_SCRATCH_SIZE bytes.
    Kick_ReserveBuffer(kick, KICKSTART_SCRATCH_SIZE - 1);
    return 1;
}

// Takes each mutex once before destroying it, which waits for a save or load still holding it. No
// new call may start on the object from here on, as the buffers and documents go next.
int KickStart_Cleanup(KickStartStruct *kick)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    if (!Mutex_Lock(kick->managerMutex, OZUL_HERE))
        Kick_Error("Unable to lock Kickstart Manager mutex");
    Mutex_Unlock(kick->managerMutex, OZUL_HERE);
    Mutex_Destroy(&kick->managerMutex);
    if (!Mutex_Lock(kick->baseMutex, OZUL_HERE))
        Kick_Error("Unable to lock Kickstart mutex");
    Mutex_Unlock(kick->baseMutex, OZUL_HERE);
    Mutex_Destroy(&kick->baseMutex);
    Memory_Free(kick->scratch, kick->scratchSize, OZUL_HERE);
    kick->scratch = nullptr;
    XML_Destroy(&kick->baseDocument);
    XML_Destroy(&kick->managerDocument);
    File_Destroy(&kick->probe);
    return 1;
}

int KickStart_Create(KickStartStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *kick = static_cast<KickStartStruct *>(Memory_Alloc(sizeof(KickStartStruct), OZUL_HERE));
    kick->tag = KickStartTag;
    KickStart_Init(kick);
    *handle = kick;
    return 1;
}

int KickStart_Destroy(KickStartStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    KickStartStruct *kick = *handle;
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    KickStart_Cleanup(kick);
    // Cleared before the block is given back, so the freed memory no longer carries a valid tag.
    kick->tag = nullptr;
    Memory_Free(kick, sizeof(KickStartStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int KickStart_SetEnabled(KickStartStruct *kick, int32_t flag)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    // Resume files name the user's files: unless a folder was set, they live in the
    // private folder (made now, at start-up), never a shared temporary one or the
    // program's folder.
    char folder[KICKSTART_PATH_SIZE] = "";
    // Only an empty folder is filled in, so a path set earlier survives enabling, and switching
    // off never touches the folder.
    if (flag && kick->folder[0] == 0 && Path_GetTempDir(folder))
        KickStart_SetPath(kick, folder);
    kick->enabled = flag;
    return 1;
}

// KickStart_SaveBase and KickStart_LoadBase do not look at this flag; a caller that wants to
// respect it has to ask here first.
int KickStart_GetEnabled(KickStartStruct *kick, int32_t *flag)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_POINTER(flag);
    *flag = kick->enabled;
    return 1;
}

int KickStart_SetPath(KickStartStruct *kick, const char *folder)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_POINTER(folder);
    // KickStart_BaseFileName puts nothing between folder and hash, so the stored folder must end
    // in a separator. The limit one below KICKSTART_PATH_SIZE keeps a byte free for it.
    String_Copy(kick->folder, KICKSTART_PATH_SIZE - 1, folder);
    Path_Normalize(kick->folder, 1);
    return 1;
}

int KickStart_SetBaseOnly(KickStartStruct *kick)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    // Replaces both flags set by KickStart_Init, so the manager flag is dropped.
    kick->flags = KICKSTART_FLAG_BASE;
    return 1;
}

// The name depends on the folder and the info hash alone: a renamed download still finds its file,
// and two downloads with the same hash share one. The buffer must hold KICKSTART_PATH_SIZE bytes.
int KickStart_BaseFileName(KickStartStruct *kick, BaseStruct *download, char *buffer)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_POINTER(buffer);
    ContentStruct *content = nullptr;
    Base_GetContent(download, &content);
    char hash[80];
    Content_GetInfoHashText(content, hash, sizeof hash);
    String_Format(buffer, KICKSTART_PATH_SIZE, "%s%s.kick", kick->folder, hash);
    return 1;
}

// ---- Saving -----------------------------------------------------------------------

static XMLNodeStruct *Kick_AddText(XMLStruct *xml, XMLNodeStruct *parent, const char *name, const char *text)
{
    // Adds a child element with the text escaped, and returns the node so that the caller can give
    // it attributes, as the bit field does with its Size.
    XMLNodeStruct *node = nullptr;
    XML_AddElement(xml, parent, &node, nullptr, name);
    char encoded[KICKSTART_TEXT_SIZE];
    Kick_EncodeText(text, encoded, KICKSTART_TEXT_SIZE);
    XML_SetValue(node, xml, encoded);
    return node;
}

// Fills baseDocument, which the caller must have cleared, with baseMutex held. On 0 the document
// is left half built and must not be written; the next XML_Clear disposes of it.
static int Kick_BuildBaseXml(KickStartStruct *kick, BaseStruct *download)
{
    KickParts parts{};
    Kick_Parts(download, &parts);
    int32_t byteLength = 0;
    BitField_GetByteLength(parts.have, &byteLength);
    int32_t encodedSize = 0;
    Base64_GetEncodedSize(&encodedSize, byteLength);
    // The scratch holds two things in a row: the raw bits, then their Base64 text. With 100 bytes
    // of bits, the bits take 0 to 99 and the text starts at 100. Reserved once for both, since a
    // second call could discard the first part.
    Kick_ReserveBuffer(kick, byteLength + encodedSize + 1);
    XMLStruct *xml = kick->baseDocument;
    XMLNodeStruct *header = nullptr;
    XML_AddElement(xml, nullptr, &header, nullptr, "xml");
    XML_SetProcessingInstruction(header);
    XML_AddAttribute(xml, header, "version", "1.0");
    XMLNodeStruct *base = nullptr;
    // The declaration node is passed along so that Base is placed after it at the top level, as
    // XML requires.
    XML_AddElement(xml, nullptr, &base, header, "Base");
    char text[KICKSTART_PATH_SIZE];
    Content_GetDataPath(parts.content, text);
    Kick_AddText(xml, base, "OutputPath", text);
    FileListMemberStruct *member = nullptr;
    if (!FileList_GetFirstMember(parts.fileList, &member)) {
        Kick_Error("Unable to find any files");
        return 0;
    }
    char documentName[XML_NAME_SIZE];
    XML_GetFileName(xml, documentName);
    for (; member; FileListMember_GetNext(member, &member)) {
        XMLNodeStruct *file = nullptr;
        XML_AddElement(xml, base, &file, nullptr, "File");
        FileListMember_GetPath(member, text);
        Kick_AddText(xml, file, "Name", text);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Add '%s' to '%s'", text, documentName);
        char full[KICKSTART_PATH_SIZE];
        // Starts empty so that a failed path lookup hands Kick_StatFile an empty name and not
        // leftover stack bytes.
        char onDisk[KICKSTART_PATH_SIZE] = "";
        if (FileListMember_GetFullPath(member, parts.fileList, full))
            Storage_GetFileName(parts.storage, onDisk, full);
        uint32_t minutes = 0;
        uint64_t size = 0;
        uint64_t length = 0;
        FileListMember_GetLength(member, &length);
        // A file that is not on disk, such as one not selected, gets no Modified element but is
        // still listed. Loading accepts that for an unselected file, because its time is not
        // compared there.
        if (!Kick_StatFile(kick, onDisk, &minutes, &size)) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to stat [%s]", onDisk);
        } else {
            // Fixed width of eight digits after 0x, the form Kick_ParseMinutes takes back: 31
            // minutes are written as 0x0000001F.
            String_Format(text, KICKSTART_PATH_SIZE, "0x%.8X", minutes);
            Kick_AddText(xml, file, "Modified", text);
            if (size != length)
                Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Filesizes do NOT match (%I64d != %I64d)",
                            static_cast<int64_t>(size), static_cast<int64_t>(length));
        }
        // Records the length the file list expects, not the one found on disk. If a wanted file
        // still differs on disk when loading, Kick_CheckFile refuses the resume file.
        String_Format(text, KICKSTART_PATH_SIZE, "%I64d", static_cast<int64_t>(length));
        Kick_AddText(xml, file, "Size", text);
        int32_t wanted = 0;
        FileListMember_GetWanted(member, &wanted);
        Kick_AddText(xml, file, "Include", wanted ? "TRUE" : "FALSE");
    }
    BitField_Encode(parts.have, kick->scratch, byteLength);
    auto *encoded = reinterpret_cast<char *>(kick->scratch + byteLength);
    int32_t written = 0;
    if (!Base64_Encode(kick->scratch, byteLength, encoded, kick->scratchSize - byteLength, &written)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to encode bitfield (%d / %d / %d)", byteLength,
                    kick->scratchSize - byteLength, written);
        return 0;
    }
    XMLNodeStruct *bits = Kick_AddText(xml, base, "BitField", encoded);
    // The byte count goes along as an attribute, which Kick_CheckBitField compares before it
    // decodes anything.
    String_Format(text, KICKSTART_PATH_SIZE, "%d", byteLength);
    XML_AddAttribute(xml, bits, "Size", text);
    uint8_t hash[CONTENT_HASH_SIZE];
    Content_GetInfoHash(parts.content, hash);
    char hashText[64];
    // A failure here does not stop the save, but a file without InfoHash is refused as incomplete
    // when it is loaded.
    if (!Base64_Encode(hash, CONTENT_HASH_SIZE, hashText, sizeof hashText, &written))
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to encode InfoHash");
    else
        Kick_AddText(xml, base, "InfoHash", hashText);
    return 1;
}

// Writes the document to a temporary file beside name, commits it and renames it
// over name (committing the folder): a crash leaves the old file or the new one.
static int Kick_SaveAtomically(KickStartStruct *kick, const char *name)
{
    // The estimate is only a starting point: when XML_Write fails, the loop tries again with twice
    // the buffer. An estimate of 10000 gives 14096, then 28192, up to KICKSTART_DOCUMENT_MAX.
    // Doubling a size within that limit gives at most 134217728, which still fits 32 bits. An
    // estimate beyond the limit returns 0 without trying.
    int32_t estimate = 0;
    XML_EstimateSize(kick->baseDocument, &estimate);
    int32_t size = estimate + 4096;
    char temporary[KICKSTART_PATH_SIZE];
    String_Format(temporary, KICKSTART_PATH_SIZE, "%s.tmp", name);
    // Detects a name cut off by String_Format. A shortened temporary name could be another file's,
    // or the resume file's own, which would then be overwritten in place.
    if (String_Length(temporary) != String_Length(name) + 4)
        return 0;
    for (; size <= KICKSTART_DOCUMENT_MAX; size *= 2) {
        auto *buffer = static_cast<char *>(Memory_Alloc(size, OZUL_HERE));
        int32_t length = 0;
        // -1 means the document could not be written into the buffer, so a larger one is tried; 0
        // and 1 are the outcome of the file work and end the loop.
        int result = -1;
        if (XML_Write(kick->baseDocument, buffer, size, &length)) {
            FileStruct *file = nullptr;
            File_Create(&file);
            int32_t count = 0;
            // The flush has to come before the rename below; otherwise the new name could reach
            // the disk ahead of the contents.
            result = File_Open(file, temporary, FILE_MODE_WRITE) && File_Write(file, buffer, length, &count) &&
                     File_Flush(file);
            // File_Close stands first so that it runs even when an earlier step failed. A failed
            // close also counts as a failed save and keeps the old file in place.
            result = File_Close(file) && result;
            File_Destroy(&file);
            result = result && Kernel_FileReplace(temporary, name);
            if (!result)
                Kernel_FileDelete(temporary);
        }
        Memory_Free(buffer, size, OZUL_HERE);
        if (result >= 0)
            return result;
    }
    return 0;
}

// Returns 0 and leaves an existing resume file as it was when data writes have failed, the data
// cannot be synced, or the document cannot be built or written.
int KickStart_SaveBase(KickStartStruct *kick, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_OBJECT(download, BaseTag);
    char name[KICKSTART_PATH_SIZE];
    KickStart_BaseFileName(kick, download, name);
    KickParts parts{};
    Kick_Parts(download, &parts);
    int32_t failures = 0;
    // After a failed write the bit field may claim pieces that are not on disk, and a resume file
    // would carry that claim into the next start.
    FileList_GetErrorCount(parts.fileList, &failures);
    if (failures > 0) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Acceleration skipped due to write failures (%d)", failures);
        return 0;
    }
    // The file will vouch for the data: the data must be on the disk first.
    if (!FileList_Sync(parts.fileList)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to commit the data, base file %s not saved", name);
        return 0;
    }
    // Held from clearing the document until the file is written, because document, scratch and
    // probe are shared with loading.
    Mutex_Lock(kick->baseMutex, OZUL_HERE);
    XML_Clear(kick->baseDocument);
    int result = Kick_BuildBaseXml(kick, download);
    if (result) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Save '%s'", name);
        result = Kick_SaveAtomically(kick, name);
        if (result)
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Base accelerator saved");
        else
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to save base file %s", name);
    }
    Mutex_Unlock(kick->baseMutex, OZUL_HERE);
    return result;
}

// ---- Loading ----------------------------------------------------------------------

struct KickLoad {
    KickParts parts;
    int32_t memberCount;
    // One byte is enough: a second mention already ends the load, so a count never passes 2.
    uint8_t *seen;        // per file of the list: how often the resume file named it
    int sawOutputPath;
    int sawBitField;
    int sawInfoHash;
    int32_t bitsLength;   // decoded bit field bytes in the scratch
};

// The member's position in list order, which is its slot in KickLoad's seen array; -1 when it is
// not in the list. Kick_CheckFile indexes with the result directly, so the member must come from
// the same list.
static int32_t Kick_MemberIndex(FileListStruct *list, FileListMemberStruct *wanted)
{
    FileListMemberStruct *member = nullptr;
    int32_t index = 0;
    for (FileList_GetFirstMember(list, &member); member; FileListMember_GetNext(member, &member), index++)
        if (member == wanted)
            return index;
    return -1;
}

// Collects the element's children in whatever order they stand, then compares them with the list
// and the disk. Returns 0 when something contradicts the download, which refuses the whole resume
// file.
static int Kick_CheckFile(KickStartStruct *kick, KickLoad *load, XMLNodeStruct *file)
{
    XMLNodeStruct *child = nullptr;
    if (!XML_GetFirstChild(file, &child)) {
        Kick_Error("Unable to child for file");
        return 1; // skipped, as before; a wanted file it should have named is missed below
    }
    char name[KICKSTART_PATH_SIZE] = "";
    char text[KICKSTART_TEXT_SIZE];
    // The values that stand when an element is absent: time 0, size 0, included. A wanted file
    // without Size therefore passes only if its length is 0.
    uint32_t modified = 0;
    int64_t size = 0;
    int include = 1;
    for (; child; XML_GetNext(child, &child)) {
        Kick_Text(child, text, KICKSTART_TEXT_SIZE);
        if (Kick_NameIs(child, "Name")) {
            String_Copy(name, KICKSTART_PATH_SIZE, text);
        } else if (Kick_NameIs(child, "Modified")) {
            if (!Kick_ParseMinutes(text, &modified)) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Bad modification time [%s]", text);
                return 0;
            }
        } else if (Kick_NameIs(child, "Size")) {
            if (!String_ToInt64(text, &size) || size < 0) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Bad file size [%s]", text);
                return 0;
            }
        } else if (Kick_NameIs(child, "Include")) {
            if (!String_ToBool(text, 1, &include)) {
                Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Bad inclusion [%s]", text);
                return 0;
            }
        } else {
            const char *unknown = "";
            XML_GetName(child, &unknown);
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unknown base accelerator member [%s]", unknown);
        }
    }
    // Looked up after the loop, because Name need not be the first child. A name the download does
    // not have means the file describes other content.
    FileListMemberStruct *member = nullptr;
    if (!FileList_FindMember(load->parts.fileList, name, &member)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to find list member for [%s]", name);
        return 0;
    }
    int32_t index = Kick_MemberIndex(load->parts.fileList, member);
    // The count before the increment is tested: 0 for the first mention, 1 for a second, which is
    // refused.
    if (load->seen[index]++ != 0) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "File [%s] appears twice", name);
        return 0;
    }
    int32_t wanted = 0;
    FileListMember_GetWanted(member, &wanted);
    // A selection changed since the save, in either direction, refuses the file.
    if (wanted != (include ? 1 : 0)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Include does not match on [%s] [%d != %d]", name, wanted, include ? 1 : 0);
        return 0;
    }
    // An unselected file may be missing or incomplete on disk, so its size and time are not
    // compared.
    if (!include)
        return 1;
    uint64_t length = 0;
    FileListMember_GetLength(member, &length);
    if (length != static_cast<uint64_t>(size)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Filesizes do not match [%s] (%I64d != %I64d)", name,
                    static_cast<int64_t>(length), size);
        return 0;
    }
    char full[KICKSTART_PATH_SIZE];
    char onDisk[KICKSTART_PATH_SIZE] = "";
    if (FileListMember_GetFullPath(member, load->parts.fileList, full))
        Storage_GetFileName(load->parts.storage, onDisk, full);
    uint32_t minutes = 0;
    uint64_t sizeOnDisk = 0;
    if (!Kick_StatFile(kick, onDisk, &minutes, &sizeOnDisk)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to stat [%s]", onDisk);
        return 0;
    }
    // Subtracted as signed 64-bit numbers: 100 - 102 gives -2, while unsigned 32-bit arithmetic
    // would give 4294967294 and fail the slack test.
    int64_t apart = static_cast<int64_t>(minutes) - static_cast<int64_t>(modified);
    if (apart > KICKSTART_MINUTES_SLACK || apart < -KICKSTART_MINUTES_SLACK) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Last modified does not match on [%s] [%.8X != %.8X]", name, minutes, modified);
        return 0;
    }
    // The recorded size already equals the list's length here, so this makes all three agree:
    // list, resume file and disk.
    if (sizeOnDisk != static_cast<uint64_t>(size)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Actual filesizes don't match [%s] (%I64d != %I64d)", name,
                    static_cast<int64_t>(sizeOnDisk), size);
        return 0;
    }
    return 1;
}

// Decodes the recorded bits into the front of the scratch and leaves them there for
// Kick_ApplyBaseXml; the download's own bit field is not touched. Until then nothing may reserve
// or write the scratch, so checks of later elements use stack buffers.
static int Kick_CheckBitField(KickStartStruct *kick, KickLoad *load, XMLNodeStruct *node)
{
    const char *size = nullptr;
    if (!XML_GetAttributeValue(node, "Size", &size) || size == nullptr) {
        Kick_Error("Unable to locate BitField size");
        return 0;
    }
    int32_t byteLength = 0;
    BitField_GetByteLength(load->parts.have, &byteLength);
    int64_t recorded = 0;
    // A different byte count means a different number of pieces, so the bits could not be laid
    // over this download's field.
    if (!String_ToInt64(size, &recorded) || recorded != byteLength) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Bit sizes do not match (%d != %d)", byteLength,
                    static_cast<int32_t>(recorded));
        return 0;
    }
    int32_t encodedSize = 0;
    Base64_GetEncodedSize(&encodedSize, byteLength);
    // The decoder wants room for a whole group beyond what it has decoded.
    int32_t room = byteLength + 8;
    // The decoded bytes come first and the Base64 text behind them. With 100 bytes of bits, room
    // is 108 and the text starts at 108, so the decoder's output cannot run into the text it is
    // still reading.
    Kick_ReserveBuffer(kick, room + encodedSize + 1);
    auto *text = reinterpret_cast<char *>(kick->scratch + room);
    Kick_Text(node, text, kick->scratchSize - room);
    int32_t decoded = 0;
    // Too short a result is refused as well, or the last pieces would be taken from old scratch
    // contents.
    if (!Base64_Decode(text, room, kick->scratch, &decoded) || decoded != byteLength) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to decode bitfield (%d / %d)", room, decoded);
        return 0;
    }
    load->bitsLength = byteLength;
    return 1;
}

static int Kick_CheckInfoHash(KickLoad *load, XMLNodeStruct *node)
{
    char text[KICKSTART_PATH_SIZE];
    Kick_Text(node, text, KICKSTART_PATH_SIZE);
    // Eight bytes more than a hash, the same spare room for the decoder as with the bit field; the
    // exact length is tested afterwards.
    uint8_t recorded[CONTENT_HASH_SIZE + 8];
    int32_t decoded = 0;
    if (!Base64_Decode(text, sizeof recorded, recorded, &decoded) || decoded != CONTENT_HASH_SIZE) {
        Kick_Error("Unable to decode hash - skipping accelerator");
        return 0;
    }
    uint8_t hash[CONTENT_HASH_SIZE];
    Content_GetInfoHash(load->parts.content, hash);
    // Non-zero means equal here, the reverse of memcmp.
    if (!Memory_Compare(hash, recorded, CONTENT_HASH_SIZE)) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Info hash mismatch - skipping accelerator");
        return 0;
    }
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Hash check passed on accelerator");
    return 1;
}

// The recorded data path must be the current one, ignoring case as Windows paths do. Data saved
// under another folder makes the resume file unusable.
static int Kick_CheckOutputPath(KickLoad *load, XMLNodeStruct *node)
{
    char recorded[KICKSTART_OUTPUT_PATH_SIZE];
    Kick_Text(node, recorded, KICKSTART_OUTPUT_PATH_SIZE);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Accelerator Save Path [%s]", recorded);
    char current[KICKSTART_PATH_SIZE];
    Content_GetDataPath(load->parts.content, current);
    if (!String_EqualNoCase(recorded, current)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Save path mismatch [%s != %s] - skipping accelerator", recorded, current);
        return 0;
    }
    return 1;
}

// Every check first (document order), then, only when all passed, the bit field.
static int Kick_CheckAll(KickStartStruct *kick, KickLoad *load, XMLNodeStruct *base)
{
    XMLNodeStruct *child = nullptr;
    if (base == nullptr || !XML_GetFirstChild(base, &child)) {
        Kick_Error("Unable to locate base member");
        return 0;
    }
    // Stops at the first failed check. Unknown elements only cause a warning, so extra elements do
    // not spoil a file.
    for (; child; XML_GetNext(child, &child)) {
        int ok = 1;
        if (Kick_NameIs(child, "OutputPath")) {
            ok = Kick_CheckOutputPath(load, child);
            load->sawOutputPath = 1;
        } else if (Kick_NameIs(child, "File")) {
            ok = Kick_CheckFile(kick, load, child);
        } else if (Kick_NameIs(child, "BitField")) {
            // A second BitField is refused before it is decoded, so it cannot replace the bits
            // already waiting in the scratch.
            ok = !load->sawBitField && Kick_CheckBitField(kick, load, child);
            load->sawBitField = 1;
        } else if (Kick_NameIs(child, "InfoHash")) {
            ok = !load->sawInfoHash && Kick_CheckInfoHash(load, child);
            load->sawInfoHash = 1;
        } else {
            const char *unknown = "";
            XML_GetName(child, &unknown);
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unknown base accelerator member [%s]", unknown);
        }
        if (!ok)
            return 0;
    }
    // Every element present may have passed while one of these is missing, for example in a file
    // that never had its hash recorded; each of the three is required.
    if (!load->sawOutputPath || !load->sawBitField || !load->sawInfoHash) {
        Kick_Error("Incomplete base accelerator - skipping accelerator");
        return 0;
    }
    FileListMemberStruct *member = nullptr;
    int32_t index = 0;
    // Kick_CheckFile sees only the files the document names; this pass finds wanted files it
    // leaves out. The index counts in the same list order as Kick_MemberIndex. Unselected files
    // may be absent.
    for (FileList_GetFirstMember(load->parts.fileList, &member); member; FileListMember_GetNext(member, &member), index++) {
        int32_t wanted = 0;
        FileListMember_GetWanted(member, &wanted);
        if (wanted && load->seen[index] != 1) {
            char name[KICKSTART_PATH_SIZE];
            FileListMember_GetPath(member, name);
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to find accelerator entry for [%s]", name);
            return 0;
        }
    }
    return 1;
}

// Returns 0 with the download's bit field unchanged when a check fails; clearing it is left to
// KickStart_LoadBase. Must run with baseMutex held, as the decoded bits wait in the shared
// scratch.
static int Kick_ApplyBaseXml(KickStartStruct *kick, BaseStruct *download)
{
    KickLoad load{};
    Kick_Parts(download, &load.parts);
    FileList_GetCount(load.parts.fileList, &load.memberCount);
    // At least one byte, so that an empty file list does not ask for a block of size 0.
    int32_t seenSize = load.memberCount > 0 ? load.memberCount : 1;
    load.seen = static_cast<uint8_t *>(Memory_Alloc(seenSize, OZUL_HERE));
    XMLNodeStruct *base = XML_Find(kick->baseDocument, nullptr, "Base");
    int result = Kick_CheckAll(kick, &load, base);
    // Freed before the result is looked at, so both ways out release it.
    Memory_Free(load.seen, seenSize, OZUL_HERE);
    if (!result)
        return 0;
    // The first change to the download, after all checks; the file list is synced afterwards so
    // that it works from the new bits.
    BitField_Decode(load.parts.have, kick->scratch, load.bitsLength);
    Content_SyncFileList(load.parts.content);
    return 1;
}

// Returns 1 when the recorded bits were adopted. A missing, unreadable or refused file gives 0
// with every bit cleared, so bits set before the call do not survive a failure.
int KickStart_LoadBase(KickStartStruct *kick, BaseStruct *download)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_OBJECT(download, BaseTag);
    char name[KICKSTART_PATH_SIZE];
    KickStart_BaseFileName(kick, download, name);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Load accelerator '%s'", name);
    KickParts parts{};
    Kick_Parts(download, &parts);
    Mutex_Lock(kick->baseMutex, OZUL_HERE);
    XML_Clear(kick->baseDocument);
    int result = 0;
    if (!XML_Load(kick->baseDocument, name))
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to load base file %s - skipping accelerator", name);
    else
        result = Kick_ApplyBaseXml(kick, download);
    if (result) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Base accelerator used");
        int32_t missing = 0;
        // Counted after the bits were adopted, so this is what the download still lacks.
        BitField_GetClearCount(parts.have, &missing);
        // With pieces missing, the download will write more data and the recorded times and bits
        // go out of date, so the used file is erased. For complete content it stays and can serve
        // the next start too.
        if (kick->deleteAfterLoad == 1) {
            if (missing == 0)
                Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Autodeletion skipped due to completed content");
            else if (File_Erase(name, kick->probe))
                Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Base accelerator cleared (%d pieces remaining)", missing);
        }
    } else {
        // Nothing of a refused file may stand: every piece is checked again.
        BitField_ClearAll(parts.have);
    }
    Mutex_Unlock(kick->baseMutex, OZUL_HERE);
    return result;
}

// Reads just the recorded data path, without comparing hash, files or disk. The resume file is not
// erased, so KickStart_LoadBase can still use it afterwards. The buffer must hold
// KICKSTART_OUTPUT_PATH_SIZE bytes and is an empty string on failure.
int KickStart_GetBaseOutputPath(KickStartStruct *kick, BaseStruct *download, char *buffer)
{
    OZUL_CHECK_OBJECT(kick, KickStartTag);
    OZUL_CHECK_POINTER(buffer);
    buffer[0] = 0;
    char name[KICKSTART_PATH_SIZE];
    KickStart_BaseFileName(kick, download, name);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Load accelerator output path '%s'", name);
    Mutex_Lock(kick->baseMutex, OZUL_HERE);
    // Replaces whatever document the last save or load left, which is why this reader needs
    // baseMutex too.
    XML_Clear(kick->baseDocument);
    int result = 0;
    if (!XML_Load(kick->baseDocument, name)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load base file %s - skipping accelerator", name);
    } else if (XMLNodeStruct *node = XML_Find(kick->baseDocument, nullptr, "Base.OutputPath")) {
        Kick_Text(node, buffer, KICKSTART_OUTPUT_PATH_SIZE);
        result = 1;
    } else {
        Kick_Error("Unable to locate base member");
    }
    Mutex_Unlock(kick->baseMutex, OZUL_HERE);
    return result;
}
