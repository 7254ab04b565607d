// skindl.cpp — the application object, the skin source and its files, and the
// options that come with the skin.
#include "client/skindl.h"

#include <cerrno>
#include <cstring>

#include "base/alert.h"
#include "base/manager.h"
#include "base/metafile.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "client/trafshcl.h"
#include "client/trnthlpr.h"
#include "client/trntcnfg.h"
#include "platform/kernel.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"
#include "runtime/xml.h"
#include "ui/bitmap.h"
#include "ui/icon.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/xmlscript.h"

static const char OzulModulePath[] = ".\\client\\skindl";

const ConfigExDefault SkinDownload_ApplicationDefaults[] = {
    {CONFIGEX_TYPE_INTEGER, "PeerConnectMax", nullptr, 50},
    {CONFIGEX_TYPE_INTEGER, "CacheSize", nullptr, 32000},
    {CONFIGEX_TYPE_BOOLEAN, "PromptOnExit", nullptr, 0},
};
const int32_t SkinDownload_ApplicationDefaultCount =
    sizeof SkinDownload_ApplicationDefaults / sizeof SkinDownload_ApplicationDefaults[0];

// ---- Secrets of a deployment ---------------------------------------------------------------

enum { SKINDOWNLOAD_SECRET_SIZE = 256 };
static const SkinDownloadKeys SkinDownloadBuiltInKeys = {
    "{3B9A41C7-58D2-4E0F-9C61-A7F2D45B8E13}",
    nullptr, // the metainfo reader's own key
};
static struct {
    char archiveKey[SKINDOWNLOAD_SECRET_SIZE];
    char blockKey[SKINDOWNLOAD_SECRET_SIZE];
    int32_t replaced;
    SkinDownloadKeys view;
} SkinDownloadKeysInForce;

const SkinDownloadKeys *SkinDownload_GetKeys()
{
    if (!SkinDownloadKeysInForce.replaced)
        return &SkinDownloadBuiltInKeys;
    return &SkinDownloadKeysInForce.view;
}

int SkinDownload_SetKeys(const SkinDownloadKeys *keys)
{
    auto &force = SkinDownloadKeysInForce;
    memset(&force, 0, sizeof force);
    if (keys == nullptr)
        return 1;
    OZUL_CHECK_POINTER(keys->archiveKey);
    if (String_Length(keys->archiveKey) >= SKINDOWNLOAD_SECRET_SIZE ||
        (keys->blockKey && String_Length(keys->blockKey) >= SKINDOWNLOAD_SECRET_SIZE)) {
        Debug_Log("Key too long (at most %d characters)\n", SKINDOWNLOAD_SECRET_SIZE - 1);
        return 0;
    }
    String_Copy(force.archiveKey, sizeof force.archiveKey, keys->archiveKey);
    if (keys->blockKey)
        String_Copy(force.blockKey, sizeof force.blockKey, keys->blockKey);
    force.view.archiveKey = force.archiveKey;
    force.view.blockKey = keys->blockKey ? force.blockKey : nullptr;
    force.replaced = 1;
    return 1;
}

// ---- Life cycle -------------------------------------------------------------------------

static void SkinDownload_FreeIcons(SkinDownloadStruct *object);

static void SkinDownload_PublishHandle(SkinDownloadStruct *object)
{
    XMLScriptStruct *script = nullptr;
    Skin_GetScript(object->skin, &script);
    PropertyStruct *handle = nullptr;
    Property_Create(&handle);
    Property_SetHandle(handle, object);
    XMLScript_SetVar(script, "SkinDownloadHandle", handle);
    Property_Free(&handle);
}

int SkinDownload_Create(SkinDownloadStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *object = static_cast<SkinDownloadStruct *>(Memory_Alloc(sizeof(SkinDownloadStruct), OZUL_HERE));
    object->stateChanged = 1;
    object->dampedSpeed = 0;
    Mutex_Create(&object->failureLock);
    TrafficShapeClient_Create(&object->trafficClient);
    ConfigEx_Create(&object->options);
    ConfigEx_SetQuiet(object->options);
    ConfigEx_SetDefaults(object->options, ConfigEx_EngineDefaults, ConfigEx_EngineDefaultCount);
    ConfigEx_SetDefaults(object->options, SkinDownload_ApplicationDefaults, SkinDownload_ApplicationDefaultCount);
    char commandLine[COMMAND_LINE_SIZE];
    CommandLine_Get(commandLine);
    ConfigEx_ImportCommandLine(commandLine, object->options);
    WindowManager_Create(&object->windowManagerRecord);
    WindowManager_GetInterface(object->windowManagerRecord, &object->windowManager);
    Skin_Create(&object->skin);
    Skin_SetWindowManager(object->skin, object->windowManager);
    // The control types and the application's script functions join here as their
    // modules arrive.
    SkinDownload_PublishHandle(object);
    *handle = object;
    return 1;
}

int SkinDownload_Destroy(SkinDownloadStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    SkinDownloadStruct *object = *handle;
    if (object == nullptr)
        return 0;
    SkinDownload_Stop(object);
    SkinDownload_FreeIcons(object);
    if (object->skin)
        Skin_Destroy(&object->skin);
    if (object->windowManagerRecord)
        WindowManager_Destroy(&object->windowManagerRecord);
    object->windowManager = nullptr;
    if (object->archive)
        object->archiveTable->Destroy(&object->archive);
    ConfigEx_Destroy(&object->options);
    TrafficShapeClient_Destroy(&object->trafficClient);
    Mutex_Destroy(&object->failureLock);
    if (object->record)
        Memory_Free(object->record, sizeof(SkinDownloadRecord), OZUL_HERE);
    Memory_Free(object, sizeof(SkinDownloadStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int SkinDownload_SetEventCallback(SkinDownloadStruct *object, SkinDownloadEventCallback callback, void *context)
{
    OZUL_CHECK_POINTER(object);
    object->eventCallback = callback;
    object->eventContext = context;
    return 1;
}

int SkinDownload_SetArchiveReader(SkinDownloadStruct *object, const SkinArchiveTable *table)
{
    OZUL_CHECK_POINTER(object);
    object->archiveTable = table;
    return 1;
}

int SkinDownload_AttachManager(SkinDownloadStruct *object, ManagerStruct *manager)
{
    OZUL_CHECK_POINTER(object);
    if (manager == nullptr || object->record)
        return 0;
    object->record = static_cast<SkinDownloadRecord *>(Memory_Alloc(sizeof(SkinDownloadRecord), OZUL_HERE));
    object->record->manager = manager;
    object->record->eta = 604800.0;
    TorrentHelper_ApplyManagerOptions(manager, object->options);
    return 1;
}

int SkinDownload_FromScript(XMLScriptStruct *script, SkinDownloadStruct **object)
{
    OZUL_CHECK_POINTER(object);
    *object = nullptr;
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    void *handle = nullptr;
    if (XMLScript_GetVar(script, "SkinDownloadHandle", value) && value->type == PROPERTY_TYPE_HANDLE)
        Property_GetHandle(value, &handle);
    Property_Free(&value);
    *object = static_cast<SkinDownloadStruct *>(handle);
    return *object != nullptr;
}

int SkinDownload_GetBase(SkinDownloadStruct *object, BaseStruct **download)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(download);
    SkinDownloadRecord *record = object->record;
    *download = record && record->manager && record->member ? record->download : nullptr;
    return *download != nullptr;
}

int SkinDownload_GetOptions(SkinDownloadStruct *object, ConfigExStruct **options)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(options);
    *options = object->options;
    return 1;
}

int SkinDownload_GetSkin(SkinDownloadStruct *object, SkinStruct **skin)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(skin);
    *skin = object->skin;
    return *skin != nullptr;
}

// ---- Skin source ---------------------------------------------------------------------------

// The value of the "skin" switch into value (empty without the switch). 0 when the
// value is longer than a token keeps (a cut name would name another skin).
static int SkinDownload_SkinSwitch(const char *commandLine, char *value)
{
    value[0] = 0;
    char token[COMMAND_LINE_TOKEN_SIZE];
    int32_t start = 0, end = 0;
    for (int32_t n = 1; CommandLine_GetToken(commandLine, n, &start, &end, nullptr); n++) {
        CommandLine_CopyToken(commandLine, start, end, token);
        if (!String_EqualNoCase(token, "-skin") && !String_EqualNoCase(token, "/skin"))
            continue;
        if (!CommandLine_GetToken(commandLine, n + 1, &start, &end, nullptr))
            return 1;
        if (end - start + 1 >= COMMAND_LINE_TOKEN_SIZE) {
            Debug_Log("Skin name too long (at most %d characters)\n", COMMAND_LINE_TOKEN_SIZE - 1);
            return 0;
        }
        return CommandLine_CopyToken(commandLine, start, end, value);
    }
    return 1;
}

// The source named by the "skin" switch, or the program file. 0 when a path would
// not fit (a cut path would name another file).
static int SkinDownload_ChooseSource(SkinDownloadStruct *object, const char *commandLine)
{
    char folder[SKINDOWNLOAD_PATH_SIZE], value[COMMAND_LINE_TOKEN_SIZE];
    if (!Path_GetModuleDir(folder) || !Path_GetModuleFile(object->skinSource))
        return 0;
    if (!SkinDownload_SkinSwitch(commandLine, value))
        return 0;
    if (!value[0])
        return 1;
    int fits = String_EndsWithNoCase(value, ".zip")
                   ? String_FormatLength("%s%s", folder, value) < SKINDOWNLOAD_PATH_SIZE
                   : String_FormatLength("%s%s\\", folder, value) < SKINDOWNLOAD_PATH_SIZE;
    if (!fits) {
        Debug_Log("Skin source too long [%s%s]\n", folder, value);
        return 0;
    }
    if (String_EndsWithNoCase(value, ".zip"))
        String_Format(object->skinSource, SKINDOWNLOAD_PATH_SIZE, "%s%s", folder, value);
    else
        String_Format(object->skinSource, SKINDOWNLOAD_PATH_SIZE, "%s%s\\", folder, value);
    return 1;
}

// Opens the source as an archive; folder mode when it holds none.
static void SkinDownload_OpenArchive(SkinDownloadStruct *object)
{
    if (object->archiveTable == nullptr)
        return;
    const SkinArchiveTable *table = object->archiveTable;
    table->Create(&object->archive);
    table->SetPasswordKey(object->archive, SkinDownload_GetKeys()->archiveKey);
    if (!table->OpenBuffered(object->archive, object->skinSource))
        table->Destroy(&object->archive);
}

int SkinDownload_LoadSkin(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    char commandLine[COMMAND_LINE_SIZE];
    CommandLine_Get(commandLine);
    if (!SkinDownload_ChooseSource(object, commandLine))
        return 0;
    Debug_Log("Loading skin from source [%s]\n", object->skinSource);
    SkinDownload_OpenArchive(object);
    Skin_SetLoadCallback(object->skin, SkinDownload_LoadFile, object);
    if (!Skin_Load(object->skin)) {
        Skin_Destroy(&object->skin);
        return 0;
    }
    SkinDownload_LoadIcons(object);
    XMLStruct *document = nullptr;
    Skin_GetXML(object->skin, &document);
    ConfigEx_ImportXml(object->options, document);
    ConfigEx_ImportCommandLine(commandLine, object->options);
    SkinDownload_LoadDynamicOptions(object);
    return 1;
}

// ---- Dynamic options --------------------------------------------------------------------------

// "dynamic.xml" of the skin: 1 when the skin has one (parsed or not).
static int SkinDownload_ImportDynamicXml(SkinDownloadStruct *object)
{
    char *text = nullptr;
    int32_t size = 0;
    if (!Skin_LoadData(object->skin, "dynamic.xml", &text, &size))
        return 0;
    XMLStruct *document = nullptr;
    XML_Create(&document);
    XMLNodeStruct *root = nullptr;
    int parsed = XML_Parse(document, text) && XML_GetRoot(document, &root) &&
                 XML_Find(document, nullptr, "Application") != nullptr;
    if (parsed)
        ConfigEx_ImportXml(object->options, document);
    XML_Destroy(&document);
    int64_t fileSize = size;
    Skin_FreeData(&text, &size);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Dynamic xml detected [Size: %I64d Loaded: %d]", fileSize, parsed);
    return 1;
}

// The key the block is deciphered with: "DynamicMetaKey", else the table's. 0 when
// the option is too long to be used whole.
static int SkinDownload_BlockKey(SkinDownloadStruct *object, MetaFileStruct *meta)
{
    const char *key = nullptr;
    if (ConfigEx_Get(object->options, CONFIGEX_TYPE_POINTER, "Value", "DynamicMetaKey", CONFIGEX_MASK_ANY, &key, 0) &&
        key && key[0]) {
        if (String_Length(key) >= SKINDOWNLOAD_KEY_SIZE) {
            Debug_Log("Option DynamicMetaKey too long (at most %d characters): block not read\n",
                      SKINDOWNLOAD_KEY_SIZE - 1);
            return 0;
        }
        return MetaFile_SetKey(meta, key);
    }
    if (const char *blockKey = SkinDownload_GetKeys()->blockKey)
        MetaFile_SetKey(meta, blockKey);
    return 1;
}

// The options of a loaded block, by name only: values may be secrets.
static void SkinDownload_LogBlockNames(MetaFileStruct *meta)
{
    MetaFileMemberStruct *root = nullptr, *key = nullptr;
    if (!MetaFile_GetRoot(meta, &root) || !MetaFile_GetChild(root, &key))
        return;
    for (; key && key->links.next; key = key->links.next->links.next)
        if (key->type == METAFILE_TYPE_STRING && key->value)
            Debug_Log("Trailing block option [%s]\n", key->value);
}

static void SkinDownload_ImportBlock(SkinDownloadStruct *object, uint8_t *block, int32_t length)
{
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    MetaFile_SetEnciphered(meta);
    if (SkinDownload_BlockKey(object, meta) && MetaFile_LoadBuffer(meta, block, static_cast<uint32_t>(length))) {
        SkinDownload_LogBlockNames(meta);
        ConfigEx_ImportDictionary(object->options, meta);
    }
    MetaFile_Destroy(&meta);
}

int SkinDownload_LoadDynamicOptions(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    if (SkinDownload_ImportDynamicXml(object))
        return 1;
    if (object->archive == nullptr)
        return 1; // a folder holds no block
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetShortRetry(file);
    if (!File_Open(file, object->skinSource, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        File_Destroy(&file);
        return 1;
    }
    uint64_t size = 0;
    File_GetSize(file, &size);
    int64_t start = size > SKINDOWNLOAD_BLOCK_WINDOW ? static_cast<int64_t>(size) - SKINDOWNLOAD_BLOCK_WINDOW : 0;
    auto *tail = static_cast<uint8_t *>(Memory_Alloc(SKINDOWNLOAD_BLOCK_WINDOW, OZUL_HERE));
    int32_t count = 0;
    if (File_SeekFromStart(file, start) && File_Read(file, tail, SKINDOWNLOAD_BLOCK_WINDOW, &count) && count > 0) {
        static const char tag[8] = {'Z', 'O', 'R', 'V', 'A', 'E', 'M', 'F'};
        const void *found = nullptr;
        if (count >= static_cast<int32_t>(sizeof tag) && Memory_Search(tail, tag, count, sizeof tag, &found)) {
            auto *block = const_cast<uint8_t *>(static_cast<const uint8_t *>(found));
            int32_t length = count - static_cast<int32_t>(block - tail);
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL,
                        "Dynamic meta detected [Size: %I64d BytesRead: %d MetafileSize: %d]\n",
                        static_cast<int64_t>(size), count, length);
            SkinDownload_ImportBlock(object, block, length);
        }
    }
    // The deciphered block held option values: nothing of it stays in memory.
    memset(tail, 0, SKINDOWNLOAD_BLOCK_WINDOW);
    Memory_Free(tail, SKINDOWNLOAD_BLOCK_WINDOW, OZUL_HERE);
    File_Close(file);
    File_Destroy(&file);
    return 1;
}

// ---- The file loader ------------------------------------------------------------------------

int SkinDownload_WriteMemory(void *writer, const void *data, int32_t length, int32_t *written)
{
    OZUL_CHECK_POINTER(writer);
    OZUL_CHECK_POINTER(written);
    auto *memory = static_cast<SkinDownloadWriter *>(writer);
    *written = 0;
    if (data == nullptr || length <= 0 || length > memory->capacity - memory->written)
        return 0;
    memcpy(memory->buffer + memory->written, data, static_cast<size_t>(length));
    memory->written += length;
    *written = length;
    return 1;
}

// The component of folder (a path ending in '/') named like name without case
// appended to folder. 1 when one exists.
static int SkinDownload_MatchComponent(char *folder, int32_t size, const char *name)
{
    char path[SKINDOWNLOAD_FILE_PATH_SIZE];
    if (String_FormatLength("%s%s", folder, name) >= size)
        return 0;
    String_Format(path, sizeof path, "%s%s", folder, name);
    if (Path_Exists(path))
        return String_Copy(folder, size, path);
    KernelFolderWalkStruct *walk = nullptr;
    if (!Kernel_FolderOpen(folder[0] ? folder : ".", &walk))
        return 0;
    KernelFolderEntryStruct entry = {};
    int found = 0, matched = 0;
    while (!matched && Kernel_FolderNext(walk, &entry, &found) && found)
        matched = String_EqualNoCase(entry.name, name);
    Kernel_FolderClose(&walk);
    if (!matched)
        return 0;
    return String_Append(size, folder, entry.name);
}

// The file of the skin folder that name names: '\' taken as '/', every component
// matched without case (skins were made on a system that ignores case).
static int SkinDownload_FolderPath(SkinDownloadStruct *object, const char *fileName, char *path)
{
    char relative[SKINDOWNLOAD_FILE_PATH_SIZE];
    if (String_FormatLength("%s%s", object->skinSource, fileName) >= SKINDOWNLOAD_FILE_PATH_SIZE)
        return 0;
    String_Copy(relative, sizeof relative, fileName);
    String_ToForwardSlashes(relative);
    String_Copy(path, SKINDOWNLOAD_FILE_PATH_SIZE, object->skinSource);
    String_ToForwardSlashes(path);
    for (char *component = relative; *component;) {
        char *end = strchr(component, '/');
        if (end)
            *end = 0;
        if (component[0] && !SkinDownload_MatchComponent(path, SKINDOWNLOAD_FILE_PATH_SIZE, component))
            return 0;
        if (!end)
            break;
        if (component[0])
            String_Append(SKINDOWNLOAD_FILE_PATH_SIZE, path, "/");
        component = end + 1;
    }
    return 1;
}

static int SkinDownload_LoadFromFolder(SkinDownloadStruct *object, const char *fileName, void *buffer,
                                       int32_t *size)
{
    char path[SKINDOWNLOAD_FILE_PATH_SIZE];
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetShortRetry(file);
    if (!SkinDownload_FolderPath(object, fileName, path) || !File_Open(file, path, FILE_MODE_READ)) {
        Debug_Log("Failed to load (disk) [%s]\n", fileName);
        File_Destroy(&file);
        return 0;
    }
    uint64_t fileSize = 0;
    File_GetSize(file, &fileSize);
    int ok = 1;
    if (fileSize > SKIN_MAX_FILE_SIZE) {
        Debug_Log("Failed to load (too large) [%s]\n", fileName);
        ok = 0;
    } else if (buffer == nullptr) {
        *size = static_cast<int32_t>(fileSize);
    } else {
        double started = Time_GetPrecise();
        Debug_Log("Loading %s / %dB", fileName, static_cast<int32_t>(fileSize));
        int32_t count = 0;
        int32_t wanted = static_cast<int32_t>(fileSize) < *size ? static_cast<int32_t>(fileSize) : *size;
        ok = File_Read(file, buffer, wanted, &count) && count == wanted;
        Debug_Log(" (%.06f)\n", Time_GetPrecise() - started);
        if (!ok)
            Debug_Log("Failed to load (read failed) [%s]\n", fileName);
        *size = count;
    }
    File_Close(file);
    File_Destroy(&file);
    return ok;
}

static int SkinDownload_LoadFromArchive(SkinDownloadStruct *object, const char *fileName, void *buffer,
                                        int32_t *size)
{
    const SkinArchiveTable *table = object->archiveTable;
    uint64_t entrySize = 0;
    if (!table->Locate(object->archive, fileName) || !table->GetSize(object->archive, &entrySize)) {
        Debug_Log("Failed to load (not found in zip) [%s]\n", fileName);
        return 0;
    }
    // The size is the archive's word: the skin allocates it, so it must stay small.
    if (entrySize > SKIN_MAX_FILE_SIZE) {
        Debug_Log("Failed to load (entry too large: %I64d bytes) [%s]\n", static_cast<int64_t>(entrySize), fileName);
        return 0;
    }
    if (buffer == nullptr) {
        *size = static_cast<int32_t>(entrySize);
        return 1;
    }
    double started = Time_GetPrecise();
    Debug_Log("Loading %s / %dB", fileName, static_cast<int32_t>(entrySize));
    SkinDownloadWriter writer = {static_cast<uint8_t *>(buffer), *size, 0};
    table->SetCallback(object->archive, SkinDownload_WriteMemory, &writer);
    int success = 0;
    while (!table->Step(object->archive, &success)) {
    }
    table->SetCallback(object->archive, nullptr, nullptr);
    Debug_Log(" (%.06f)\n", Time_GetPrecise() - started);
    if (!success || static_cast<uint64_t>(writer.written) != entrySize) {
        Debug_Log("Failed to load (unzip failed) [%s]\n", fileName);
        return 0;
    }
    *size = writer.written;
    return 1;
}

int SkinDownload_LoadFile(SkinStruct *skin, void *handle, const char *fileName, void *buffer, int32_t *size)
{
    (void)skin;
    OZUL_CHECK_POINTER(handle);
    OZUL_CHECK_POINTER(fileName);
    OZUL_CHECK_POINTER(size);
    auto *object = static_cast<SkinDownloadStruct *>(handle);
    if (object->archive)
        return SkinDownload_LoadFromArchive(object, fileName, buffer, size);
    return SkinDownload_LoadFromFolder(object, fileName, buffer, size);
}

// ---- Window icons -------------------------------------------------------------------------------

static void SkinDownload_FreeIcons(SkinDownloadStruct *object)
{
    if (object->largeIcon)
        Bitmap_Destroy(&object->largeIcon);
    if (object->smallIcon)
        Bitmap_Destroy(&object->smallIcon);
}

// The entry's picture as a new bitmap, or null when it cannot be shown.
static BitmapStruct *SkinDownload_MakeIcon(IconStruct *icon, IconEntryStruct *entry)
{
    if (entry == nullptr)
        return nullptr;
    BitmapStruct *bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (!Icon_CreateImage(icon, entry, bitmap))
        Bitmap_Destroy(&bitmap);
    return bitmap;
}

int SkinDownload_LoadIcons(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownload_FreeIcons(object);
    char *data = nullptr;
    int32_t size = 0;
    if (!Skin_LoadData(object->skin, "logo.ico", &data, &size)) {
        Debug_Log("Unable to locate default icon\n");
        return 0;
    }
    IconStruct *icon = nullptr;
    Icon_Create(&icon);
    if (!Icon_LoadBuffer(icon, data, size))
        Debug_Log("Unable to load icon buffer\n");
    Skin_FreeData(&data, &size);
    // The first widest entry becomes the large icon, the first narrowest the small
    // one. Widths are compared in pixels: a stored width byte of 0 means 256 and
    // must not make a 256-pixel picture the small icon.
    IconEntryStruct *entry = nullptr, *large = nullptr, *small = nullptr;
    int32_t largest = -1, smallest = 9999999;
    for (int more = Icon_GetFirstEntry(icon, &entry); more; more = Icon_GetNextEntry(icon, &entry)) {
        if (entry->width > largest)
            largest = entry->width, large = entry;
        if (entry->width < smallest)
            smallest = entry->width, small = entry;
    }
    object->largeIcon = SkinDownload_MakeIcon(icon, large);
    object->smallIcon = SkinDownload_MakeIcon(icon, small);
    Icon_Destroy(&icon);
    return object->largeIcon != nullptr;
}

// ---- The download: callbacks, limits, stop ---------------------------------------------------

static void SkinDownload_StateTrampoline(BaseStruct *download, void *user, int32_t oldState, int32_t newState)
{
    SkinDownload_OnStateChange(download, static_cast<SkinDownloadStruct *>(user), oldState, newState);
}

static void SkinDownload_HeaderTrampoline(BaseStruct *download, void *user, const char *header, const char *name,
                                          const char *value)
{
    SkinDownload_OnServerEvent(download, static_cast<SkinDownloadStruct *>(user), header, name, value);
}

static int SkinDownload_HasFailureMessage(SkinDownloadStruct *object)
{
    Mutex_Lock(object->failureLock, OZUL_HERE);
    const int pending = object->failureMessage[0] != 0;
    Mutex_Unlock(object->failureLock, OZUL_HERE);
    return pending;
}

static void SkinDownload_SetFailureMessage(SkinDownloadStruct *object, const char *text)
{
    Mutex_Lock(object->failureLock, OZUL_HERE);
    // A longer text is cut to what the message holds: it is only shown.
    int32_t i = 0;
    for (; text[i] && i < SKINDOWNLOAD_PATH_SIZE - 1; i++)
        object->failureMessage[i] = text[i];
    object->failureMessage[i] = 0;
    Mutex_Unlock(object->failureLock, OZUL_HERE);
}

int SkinDownload_GetFailureMessage(SkinDownloadStruct *object, char *text)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(text);
    Mutex_Lock(object->failureLock, OZUL_HERE);
    String_Copy(text, SKINDOWNLOAD_PATH_SIZE, object->failureMessage);
    Mutex_Unlock(object->failureLock, OZUL_HERE);
    return 1;
}

int SkinDownload_OnStateChange(BaseStruct *download, SkinDownloadStruct *object, int32_t oldState, int32_t newState)
{
    OZUL_CHECK_POINTER(object);
    if (oldState == newState)
        return 1;
    // Base_SetState does not take the download's lock: safe from inside its callback.
    if (download && newState == BASE_STATE_PAUSED && SkinDownload_HasFailureMessage(object))
        Base_SetState(download, BASE_STATE_FAILURE);
    object->stateChanged = 1;
    return 1;
}

int SkinDownload_OnServerEvent(BaseStruct *download, SkinDownloadStruct *object, const char *header,
                               const char *name, const char *value)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(header);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(value);
    object->headerCallbacks++;
    const int64_t number = String_AtoI64(value);
    SkinDownloadRecord *record = object->record;
    TrafficShapeClientMemberStruct *member = nullptr;
    if (String_EqualNoCase(header, "X-DownloadFailed")) {
        if (record && record->download && download == record->download) {
            SkinDownload_SetFailureMessage(object, value);
            Base_SetActive(download, 0);
        }
    } else if (String_EqualNoCase(name, "PeerOutboundRateLimit")) {
        if (object->trafficClient && TrafficShapeClient_FindMember(object->trafficClient, &member, download))
            TrafficShapeClient_SetMemberLimitOut(object->trafficClient, member, number * 1024);
    } else if (String_EqualNoCase(name, "ReliableSourceRateLimit")) {
        if (object->trafficClient && TrafficShapeClient_FindMember(object->trafficClient, &member, download))
            TrafficShapeClient_SetMemberLimitIn(object->trafficClient, member, number * 1024);
    }
    object->headerCallbacks--;
    return 1;
}

int SkinDownload_SetThrottle(SkinDownloadStruct *object, int32_t direction, int32_t limit)
{
    OZUL_CHECK_POINTER(object);
    if (object->record == nullptr)
        return 0;
    int64_t bytes = static_cast<int64_t>(limit) * 1024;
    if (limit == -1)
        TrafficShapeClient_GetTotal(object->trafficClient, direction, &bytes);
    TrafficShapeClient_SetLimit(object->trafficClient, direction, bytes);
    return 1;
}

int SkinDownload_SetTransferLimit(SkinDownloadStruct *object, int32_t direction, int64_t bytesPerSecond)
{
    OZUL_CHECK_POINTER(object);
    if (object->record)
        TrafficShapeClient_SetLimit(object->trafficClient, direction, bytesPerSecond);
    return 1;
}

int SkinDownload_GetTransferLimit(SkinDownloadStruct *object, int64_t *bytesPerSecond, int32_t direction)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(bytesPerSecond);
    *bytesPerSecond = 0;
    if (object->record)
        TrafficShapeClient_GetLimit(object->trafficClient, direction, bytesPerSecond);
    return 1;
}

int SkinDownload_SetListenActive(SkinDownloadStruct *object, int32_t on)
{
    OZUL_CHECK_POINTER(object);
    if (object->record == nullptr || object->record->manager == nullptr)
        return 0;
    return Manager_SetListenActive(object->record->manager, on);
}

int SkinDownload_SetBitBaseActive(SkinDownloadStruct *object, int32_t on)
{
    BaseStruct *download = nullptr;
    if (!SkinDownload_GetBase(object, &download))
        return 0;
    return Base_SetAllowBitBase(download, on);
}

int SkinDownload_GetBitBaseActive(SkinDownloadStruct *object, int32_t *on)
{
    OZUL_CHECK_POINTER(on);
    *on = 0;
    BaseStruct *download = nullptr;
    if (!SkinDownload_GetBase(object, &download))
        return 0;
    return Base_GetAllowBitBase(download, on);
}

int SkinDownload_SetActive(SkinDownloadStruct *object, int32_t on)
{
    BaseStruct *download = nullptr;
    if (!SkinDownload_GetBase(object, &download))
        return 0;
    Base_SetActive(download, on);
    return 1;
}

int SkinDownload_SetPeerMaximum(SkinDownloadStruct *object, int32_t count)
{
    BaseStruct *download = nullptr;
    BitBaseStruct *swarm = nullptr;
    if (!SkinDownload_GetBase(object, &download) || !Base_GetBitBase(download, &swarm) || swarm == nullptr)
        return 0;
    return BitBase_SetMaxPeers(swarm, count < 0 ? 0 : count);
}

int SkinDownload_Stop(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownloadRecord *record = object->record;
    if (record == nullptr)
        return 0;
    object->shuttingDown = 1;
    // The setup thread gives up at its next step and is waited for first: until it
    // has ended it may still be filling the record.
    if (object->setupThread) {
        TorrentHelper_SetCancel(1);
        Thread_Wait(object->setupThread, THREAD_WAIT_FOREVER);
        object->setupThread = nullptr;
        TorrentHelper_SetCancel(0);
    }
    if (record->member) {
        BaseStruct *download = record->download;
        if (download) {
            Base_SetActive(download, 0);
            Base_SetStateCallback(download, nullptr, nullptr);
            Base_SetHeaderCallback(download, nullptr, nullptr);
        }
        // A header callback that began before the removal finishes first.
        while (object->headerCallbacks.load() > 0)
            Thread_Yield();
        if (record->shaperMember)
            TrafficShapeClient_RemoveMember(object->trafficClient, &record->shaperMember);
        TorrentHelper_ApplyAutoDelete(&record->member, object->options, record->manager);
        record->download = nullptr;
    }
    return 1;
}

// ---- The download: set-up ---------------------------------------------------------------------

static void SkinDownload_SetupProc(void *argument)
{
    SkinDownload_ThreadProc(static_cast<SkinDownloadStruct *>(argument));
}

int SkinDownload_Start(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownloadRecord *record = object->record;
    if (record == nullptr)
        OZUL_FATAL("No download record\n");
    if (record->manager == nullptr || object->shuttingDown)
        return 0;
    SkinDownload_SetFailureMessage(object, "");
    if (record->download == nullptr) {
        // One setup thread per object: while it runs, nothing more is started.
        if (object->setupThread == nullptr)
            SkinDownload_StartThread(object);
        return 1;
    }
    SkinDownload_SetActive(object, 1);
    return 1;
}

int SkinDownload_StartThread(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    object->record->eta = 604800.0;
    Thread_Create(&object->setupThread, SkinDownload_SetupProc, object);
    return 1;
}

// A set-up that ends without a download: only the changed flag goes up.
static int SkinDownload_SetupEnded(SkinDownloadStruct *object)
{
    SkinDownload_OnStateChange(nullptr, object, 0, 1);
    return 0;
}

// "UpThrottle" / "DownThrottle", from the command line only, when present.
static void SkinDownload_ApplyStartThrottles(SkinDownloadStruct *object)
{
    static const struct {
        const char *name;
        int32_t direction;
    } throttles[] = {{"UpThrottle", 0}, {"DownThrottle", 1}};
    for (const auto &throttle : throttles) {
        char text[SKINDOWNLOAD_PATH_SIZE];
        if (ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", throttle.name, CONFIGEX_MASK_START_THROTTLE,
                         text, sizeof text))
            SkinDownload_SetThrottle(object, throttle.direction, String_AtoI(text));
    }
}

int SkinDownload_ThreadProc(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownloadRecord *record = object->record;
    char source[TORRENTHELPER_SOURCE_SIZE];
    int32_t type = TORRENTHELPER_SOURCE_METAINFO_URL;
    if (!ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", "Torrent", CONFIGEX_MASK_DOWNLOAD_SOURCE, source,
                      sizeof source)) {
        type = TORRENTHELPER_SOURCE_FILE_URL;
        if (!ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", "URL", CONFIGEX_MASK_DOWNLOAD_SOURCE, source,
                          sizeof source))
            return SkinDownload_SetupEnded(object);
    }
    ManagerMemberStruct *member = nullptr;
    if (!TorrentHelper_StartAndActivate(&member, source, type, object->options, record->manager))
        return SkinDownload_SetupEnded(object);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    Base_SetStateCallback(download, object, SkinDownload_StateTrampoline);
    Base_SetHeaderCallback(download, object, SkinDownload_HeaderTrampoline);
    TrafficShapeClient_SetManager(object->trafficClient, record->manager);
    TrafficShapeClient_AddMember(object->trafficClient, download, &record->shaperMember);
    record->download = download;
    record->member = member; // the record shows the download from here on
    SkinDownload_ApplyStartThrottles(object);
    Manager_SetActive(record->manager, 1);
    return 1;
}
