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
#include "base/bitpeer.h"
#include "base/content.h"
#include "runtime/bitfield.h"
#include "base/piece.h"
#include "base/webbase.h"
#include "base/alert.h"
#include <initializer_list>
#include <cstdint>
#include "client/availbar.h"
#include "client/bitbar.h"
#include "client/speedgraph.h"
#include "client/trafshcl.h"
#include "client/trnthlpr.h"
#include "client/trntcnfg.h"
#include "net/webget.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"
#include "runtime/xml.h"
#include "ui/banim.h"
#include "ui/bbutton.h"
#include "ui/bcontrol.h"
#include "ui/bdialog.h"
#include "platform/display.h"
#include "ui/bitmap.h"
#include "ui/bprogress.h"
#include "ui/colorbox.h"
#include "ui/edit.h"
#include "ui/imagebox.h"
#include "ui/scroll.h"
#include "ui/static.h"
#include "ui/icon.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/wininterface.h"
#include "ui/xmlscript.h"

// Holds the application object behind a skinned download window: it chooses and loads the skin,
// sets up one download on its own thread and answers the skin's questions about it.
// SkinDownload_Create builds the object, SkinDownload_AttachManager gives it a record,
// SkinDownload_LoadSkin reads files and options, and SkinDownload_Start and SkinDownload_Stop
// bracket the download. Scripts reach the object through a handle variable that must match
// SkinDownloadCurrent. Texts and URLs draw their values from SkinDownload_GetValue. The set-up
// thread and the download's callbacks share the record, the failure message and the changed flag
// with the other callers.
static const char OzulModulePath[] = ".\\client\\skindl";

static void SkinDownload_SetCurrent(SkinDownloadStruct *object);
static SkinDownloadStruct *SkinDownloadCurrent = nullptr; // the one object, on the UI thread

// Set after the engine's defaults and before the command line and the skin are imported. The count
// below is taken from the array, so a new row needs no other edit.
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
// Own copies of the keys given to SkinDownload_SetKeys. The pointers in view lead into the two
// buffers beside it, so the caller's strings need not outlive the call.
static struct {
    char archiveKey[SKINDOWNLOAD_SECRET_SIZE];
    char blockKey[SKINDOWNLOAD_SECRET_SIZE];
    int32_t replaced;
    SkinDownloadKeys view;
} SkinDownloadKeysInForce;

// The result points at static storage that a later SkinDownload_SetKeys rewrites. Callers here ask
// again each time they need a key instead of keeping the pointer.
const SkinDownloadKeys *SkinDownload_GetKeys()
{
    if (!SkinDownloadKeysInForce.replaced)
        return &SkinDownloadBuiltInKeys;
    return &SkinDownloadKeysInForce.view;
}

int SkinDownload_SetKeys(const SkinDownloadKeys *keys)
{
    auto &force = SkinDownloadKeysInForce;
    // The old replacement is wiped before anything is tested. A null argument therefore returns to
    // the built-in keys, and so does a call that fails on a key that is too long.
    memset(&force, 0, sizeof force);
    if (keys == nullptr)
        return 1;
    OZUL_CHECK_POINTER(keys->archiveKey);
    // A key of 255 characters still fits with its terminator. A longer one is refused, not cut,
    // since a cut key would be a different key.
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
    // Raised last, once the view is complete, because SkinDownload_GetKeys goes by this flag
    // alone.
    force.replaced = 1;
    return 1;
}

// ---- Life cycle -------------------------------------------------------------------------

static void SkinDownload_FreeIcons(SkinDownloadStruct *object);

// Puts the object's address into the script variable that SkinDownload_FromScript reads back. It
// needs the skin's script, so the skin must exist first. The name has to stay the same in both
// places.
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

// The twelve control types a skin may use, in their order.
static void SkinDownload_RegisterControlTypes(SkinStruct *skin)
{
    static const struct {
        const char *name;
        SkinControlProcedure procedure;
    } types[] = {
        {"Dialog", Dialog_Callback},         {"Static", Static_Callback},
        {"Edit", Edit_Callback},             {"ColorBox", ColorBox_Callback},
        {"ImageBox", ImageBox_Callback},     {"Button", Button_Callback},
        {"Animation", Animation_Callback},   {"Progress", Progress_Callback},
        {"AvailabilityBar", AvailabilityBar_Callback}, {"BitFieldBar", BitFieldBar_Callback},
        {"SpeedGraph", SpeedGraph_Callback}, {"ScrollBox", ScrollBox_Callback},
    };
    for (const auto &type : types)
        Skin_RegisterControlType(skin, type.name, type.procedure);
}

int SkinDownload_Create(SkinDownloadStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *object = static_cast<SkinDownloadStruct *>(Memory_Alloc(sizeof(SkinDownloadStruct), OZUL_HERE));
    // Starts raised, so the first HasStateChanged a skin asks answers yes and the skin shows the
    // initial state without waiting for a change.
    object->stateChanged = 1;
    object->dampedSpeed = 0;
    Mutex_Create(&object->failureLock);
    TrafficShapeClient_Create(&object->trafficClient);
    ConfigEx_Create(&object->options);
    ConfigEx_SetQuiet(object->options);
    // Options are laid down in layers: engine defaults, application defaults, then the command
    // line. SkinDownload_LoadSkin later adds the skin's XML, the command line again and the
    // dynamic options.
    ConfigEx_SetDefaults(object->options, ConfigEx_EngineDefaults, ConfigEx_EngineDefaultCount);
    ConfigEx_SetDefaults(object->options, SkinDownload_ApplicationDefaults, SkinDownload_ApplicationDefaultCount);
    char commandLine[COMMAND_LINE_SIZE];
    CommandLine_Get(commandLine);
    ConfigEx_ImportCommandLine(commandLine, object->options);
    WindowManager_Create(&object->windowManagerRecord);
    WindowManager_GetInterface(object->windowManagerRecord, &object->windowManager);
    Skin_Create(&object->skin);
    Skin_SetWindowManager(object->skin, object->windowManager);
    // Control types and script functions are registered here, before SkinDownload_LoadSkin runs,
    // so that a skin finds them while it loads.
    SkinDownload_RegisterControlTypes(object->skin);
    SkinDownload_RegisterScriptFunctions(object);
    // SkinDownload_FromScript accepts a handle only when it equals the current object. Both this
    // call and SkinDownload_PublishHandle below are needed before a script function can reach the
    // application.
    SkinDownload_SetCurrent(object);
    TorrentHelper_SetTextCallback(SkinDownload_LookupText, object);
    SkinDownload_PublishHandle(object);
    WebGet_SetURLFilter(SkinDownload_ExpandCallback, object);
    *handle = object;
    return 1;
}

int SkinDownload_Destroy(SkinDownloadStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    SkinDownloadStruct *object = *handle;
    if (object == nullptr)
        return 0;
    // The URL filter carries the object pointer, so it is taken out before anything it reads is
    // torn down.
    WebGet_SetURLFilter(nullptr, nullptr);
    // Stopping comes before the skin, the options and the traffic client are freed: it waits for
    // the set-up thread and for running header callbacks, and both of these use them.
    SkinDownload_Stop(object);
    // This also withdraws the handle check from the bars, so a control that is still asked
    // something while the skin goes sees no handle as live.
    SkinDownload_SetCurrent(nullptr);
    TorrentHelper_SetTextCallback(nullptr, nullptr);
    SkinDownload_FreeIcons(object);
    // The skin was given the window manager's interface in SkinDownload_Create, so it is destroyed
    // first and the manager after it.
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
    // The record outlives SkinDownload_Stop, which only empties it. The manager it points to was
    // handed in by the caller and is not freed here.
    if (object->record)
        Memory_Free(object->record, sizeof(SkinDownloadRecord), OZUL_HERE);
    Memory_Free(object, sizeof(SkinDownloadStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

int SkinDownload_SetEventCallback(SkinDownloadStruct *object, SkinDownloadEventCallback callback, void *context)
{
    OZUL_CHECK_POINTER(object);
    // One callback is kept, and a later call replaces it. It receives the window events of the
    // skin, and for close, minimize and restore its answer is passed back to the script.
    object->eventCallback = callback;
    object->eventContext = context;
    return 1;
}

int SkinDownload_SetArchiveReader(SkinDownloadStruct *object, const SkinArchiveTable *table)
{
    OZUL_CHECK_POINTER(object);
    // The table is kept by pointer, not copied, so it must live as long as the object:
    // SkinDownload_Destroy still calls through it. Set it before SkinDownload_LoadSkin; without a
    // table the skin is read from a folder.
    object->archiveTable = table;
    return 1;
}

int SkinDownload_AttachManager(SkinDownloadStruct *object, ManagerStruct *manager)
{
    OZUL_CHECK_POINTER(object);
    // A manager can be attached once. A second call returns 0 and leaves the first record and its
    // download as they are.
    if (manager == nullptr || object->record)
        return 0;
    object->record = static_cast<SkinDownloadRecord *>(Memory_Alloc(sizeof(SkinDownloadRecord), OZUL_HERE));
    object->record->manager = manager;
    // Seven days in seconds (7 * 86400), the time shown until SkinDownload_UpdateEta brings an
    // estimate.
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
    // A variable that is missing or of another type leaves the handle null, which ends quietly in
    // 0. A handle that names something else is logged below.
    if (XMLScript_GetVar(script, "SkinDownloadHandle", value) && value->type == PROPERTY_TYPE_HANDLE)
        Property_GetHandle(value, &handle);
    Property_Free(&value);
    // Only the object this process made: a script that stores another handle under
    // the name reaches nothing.
    *object = handle != nullptr && handle == SkinDownloadCurrent ? static_cast<SkinDownloadStruct *>(handle) : nullptr;
    if (handle != nullptr && *object == nullptr)
        Debug_Log("SkinDownloadHandle does not name the application object\n");
    return *object != nullptr;
}

int SkinDownload_GetBase(SkinDownloadStruct *object, BaseStruct **download)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(download);
    // SkinDownload_ThreadProc stores the download first and the member last. Asking for the member
    // here keeps a half-filled record from being shown, and callers get null until the set-up is
    // complete.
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
    // The first switch found decides; a second "-skin" further on is not looked at.
    for (int32_t n = 1; CommandLine_GetToken(commandLine, n, &start, &end, nullptr); n++) {
        CommandLine_CopyToken(commandLine, start, end, token);
        if (!String_EqualNoCase(token, "-skin") && !String_EqualNoCase(token, "/skin"))
            continue;
        // A switch at the very end of the line has no value. That counts as no switch: value stays
        // empty and the program file remains the source.
        if (!CommandLine_GetToken(commandLine, n + 1, &start, &end, nullptr))
            return 1;
        // end is the index of the last character, so the length is end - start + 1: a token from 5
        // to 7 has three characters. The length is tested before copying because the copy goes
        // into a buffer of fixed size.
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
    // The program file is written into skinSource straight away, so a command line without a skin
    // switch needs nothing more.
    if (!Path_GetModuleDir(folder) || !Path_GetModuleFile(object->skinSource))
        return 0;
    if (!SkinDownload_SkinSwitch(commandLine, value))
        return 0;
    if (!value[0])
        return 1;
    // The length is measured before formatting. "dark.zip" becomes the folder plus "dark.zip",
    // while "dark" becomes the folder plus "dark\". That closing backslash matters later:
    // SkinDownload_OpenableFolders goes by it to tell a skin folder from a file.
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
    // SkinDownload_LoadFile chooses between archive and folder by whether object->archive is set,
    // so a reader that could not open the source must not stay there.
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
    // The archive must be open and the callback set before Skin_Load runs, since the skin fetches
    // its files through SkinDownload_LoadFile.
    SkinDownload_OpenArchive(object);
    Skin_SetLoadCallback(object->skin, SkinDownload_LoadFile, object);
    if (!Skin_Load(object->skin)) {
        // After a failed load the object lives on without a skin. SkinDownload_Destroy and
        // SkinDownload_StringLoad test for that; the object itself still has to be destroyed by
        // the caller.
        Skin_Destroy(&object->skin);
        return 0;
    }
    SkinDownload_LoadIcons(object);
    XMLStruct *document = nullptr;
    Skin_GetXML(object->skin, &document);
    // The skin's XML goes in first, then the command line for a second time, then the dynamic
    // options. SkinDownload_Create read the command line once already, when there was no skin yet.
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
    // Besides being well formed, the document must hold an "Application" element. One that fails
    // is not imported but still gives 1, so its presence alone keeps the trailing block from being
    // looked for.
    int parsed = XML_Parse(document, text) && XML_GetRoot(document, &root) &&
                 XML_Find(document, nullptr, "Application") != nullptr;
    if (parsed)
        ConfigEx_ImportXml(object->options, document);
    XML_Destroy(&document);
    // Copied out because Skin_FreeData is given the address of size, and the message below still
    // has to report it.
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
    // The option comes first and the key table second. With neither, no key is set and the reader
    // keeps the one it has.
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
    // Keys and values alternate in one chain of siblings, so each round moves on two links: from a
    // key over its value to the next key. A key without a value after it ends the walk.
    for (; key && key->links.next; key = key->links.next->links.next)
        if (key->type == METAFILE_TYPE_STRING && key->value)
            Debug_Log("Trailing block option [%s]\n", key->value);
}

static void SkinDownload_ImportBlock(SkinDownloadStruct *object, uint8_t *block, int32_t length)
{
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    // The cipher mode and the key have to be set before MetaFile_LoadBuffer reads the block. A
    // refused key skips the load, and the options stay as they were.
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
    // "dynamic.xml" takes precedence, and a skin that has one never gets its trailing block read.
    if (SkinDownload_ImportDynamicXml(object))
        return 1;
    if (object->archive == nullptr)
        return 1; // a folder holds no block
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetShortRetry(file);
    // This opens the source a second time, as a plain file beside the archive reader, hence the
    // shared reading. Failing here still returns 1, because dynamic options are an extra and the
    // skin works without them.
    if (!File_Open(file, object->skinSource, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
        File_Destroy(&file);
        return 1;
    }
    uint64_t size = 0;
    File_GetSize(file, &size);
    // Only the last part of the file is searched. A file no larger than the window is read from
    // its start, so the offset cannot go below 0.
    int64_t start = size > SKINDOWNLOAD_BLOCK_WINDOW ? static_cast<int64_t>(size) - SKINDOWNLOAD_BLOCK_WINDOW : 0;
    auto *tail = static_cast<uint8_t *>(Memory_Alloc(SKINDOWNLOAD_BLOCK_WINDOW, OZUL_HERE));
    int32_t count = 0;
    if (File_SeekFromStart(file, start) && File_Read(file, tail, SKINDOWNLOAD_BLOCK_WINDOW, &count) && count > 0) {
        static const char tag[8] = {'Z', 'O', 'R', 'V', 'A', 'E', 'M', 'F'};
        const void *found = nullptr;
        if (count >= static_cast<int32_t>(sizeof tag) && Memory_Search(tail, tag, count, sizeof tag, &found)) {
            auto *block = const_cast<uint8_t *>(static_cast<const uint8_t *>(found));
            // The block runs from the tag, which is part of it, to the last byte read. With 1000
            // bytes read and the tag at offset 600, 400 bytes are handed on.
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
    // Written as a subtraction so that adding the lengths cannot overflow. A chunk is taken whole
    // or not at all: with 90 of 100 bytes used, a chunk of 20 is refused and *written stays 0.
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
    // path has SKINDOWNLOAD_FILE_PATH_SIZE bytes, so size must not be larger than that. The test
    // also covers the final append when the entry's name is as long as the one asked for.
    if (String_FormatLength("%s%s", folder, name) >= size)
        return 0;
    String_Format(path, sizeof path, "%s%s", folder, name);
    // The spelling as given is tried first, which saves walking the folder when the case already
    // fits.
    if (Path_Exists(path))
        return String_Copy(folder, size, path);
    KernelFolderWalkStruct *walk = nullptr;
    if (!Kernel_FolderOpen(folder[0] ? folder : ".", &walk))
        return 0;
    KernelFolderEntryStruct entry = {};
    int found = 0, matched = 0;
    // The walk stops at the first entry that fits. Where two names differ only in case, the one
    // the system lists first is taken.
    while (!matched && Kernel_FolderNext(walk, &entry, &found) && found)
        matched = String_EqualNoCase(entry.name, name);
    Kernel_FolderClose(&walk);
    if (!matched)
        return 0;
    // The entry's own spelling is appended, not the one the skin used, because the path must then
    // open on a system that tells case apart.
    return String_Append(size, folder, entry.name);
}

// The file of the skin folder that name names: '\' taken as '/', every component
// matched without case (skins were made on a system that ignores case).
static int SkinDownload_FolderPath(SkinDownloadStruct *object, const char *fileName, char *path)
{
    char relative[SKINDOWNLOAD_FILE_PATH_SIZE];
    if (String_FormatLength("%s%s", object->skinSource, fileName) >= SKINDOWNLOAD_FILE_PATH_SIZE)
        return 0;
    // A working copy, since the loop cuts it into components by writing zeros over the slashes.
    String_Copy(relative, sizeof relative, fileName);
    String_ToForwardSlashes(relative);
    String_Copy(path, SKINDOWNLOAD_FILE_PATH_SIZE, object->skinSource);
    String_ToForwardSlashes(path);
    // Each round adds one real component. For "Img\Logo.png" in "skins/dark/", "Img" may match
    // "img", a slash is added, and then "Logo.png" may match "logo.png", giving
    // "skins/dark/img/logo.png". Empty components, as in "a//b", are stepped over without a second
    // slash.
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

// The skin loads in two calls: with a null buffer it gets the size, and with a buffer of *size
// bytes it gets the contents. Each call finds and opens the file anew.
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
    // Tested while the size is still 64 bits wide, because the code below narrows it to int32_t.
    if (fileSize > SKIN_MAX_FILE_SIZE) {
        Debug_Log("Failed to load (too large) [%s]\n", fileName);
        ok = 0;
    } else if (buffer == nullptr) {
        *size = static_cast<int32_t>(fileSize);
    } else {
        double started = Time_GetPrecise();
        Debug_Log("Loading %s / %dB", fileName, static_cast<int32_t>(fileSize));
        int32_t count = 0;
        // The file may have changed since its size was asked for, so at most *size bytes are read.
        // Fewer bytes than wanted count as a failure.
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
    // Locate makes the entry the reader's current one; GetSize and the steps below work on that
    // entry, so it must come first.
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
    // The capacity is the buffer size the caller passes in. SkinDownload_WriteMemory refuses a
    // chunk beyond it, so an entry that unpacks to more than it announced cannot run past the
    // buffer.
    SkinDownloadWriter writer = {static_cast<uint8_t *>(buffer), *size, 0};
    table->SetCallback(object->archive, SkinDownload_WriteMemory, &writer);
    int success = 0;
    // Step returns 0 while there is more to unpack. When it ends, success says whether it ended
    // well.
    while (!table->Step(object->archive, &success)) {
    }
    // The writer is a local variable, so the archive must forget it before this function returns.
    table->SetCallback(object->archive, nullptr, nullptr);
    Debug_Log(" (%.06f)\n", Time_GetPrecise() - started);
    // Both must hold: the reader reports success, and the bytes written equal the size announced.
    // A shorter entry would leave the end of the caller's buffer unfilled.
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
    // Loading again replaces the icons, so the old bitmaps are freed first. From then on a failure
    // leaves the object without icons, not with stale ones.
    SkinDownload_FreeIcons(object);
    char *data = nullptr;
    int32_t size = 0;
    if (!Skin_LoadData(object->skin, "logo.ico", &data, &size)) {
        Debug_Log("Unable to locate default icon\n");
        return 0;
    }
    IconStruct *icon = nullptr;
    Icon_Create(&icon);
    // A failure is only logged. If the icon then yields no entries, both pointers stay null and
    // the result is 0.
    if (!Icon_LoadBuffer(icon, data, size))
        Debug_Log("Unable to load icon buffer\n");
    Skin_FreeData(&data, &size);
    // The first widest entry becomes the large icon, the first narrowest the small
    // one. Widths are compared in pixels: a stored width byte of 0 means 256 and
    // must not make a 256-pixel picture the small icon.
    IconEntryStruct *entry = nullptr, *large = nullptr, *small = nullptr;
    // The start values let the first entry win both places, and the strict comparisons keep the
    // first among equals. Widths of 16, 48, 32 and 48 give the second entry as large and the first
    // as small. A single entry serves as both.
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

// The recorded main window while it still lives in the window manager's host: the
// control that owns it may have ended it since it was recorded.
static WindowStruct *SkinDownload_LiveMainWindow(SkinDownloadStruct *object)
{
    auto *recorded = static_cast<WindowStruct *>(object->mainWindow);
    if (recorded == nullptr || object->windowManagerRecord == nullptr)
        return nullptr;
    const auto *windows = &object->windowManagerRecord->host.windows;
    // The recorded pointer is compared with the windows in the list and is not followed itself,
    // since it may be stale. A window found but detached counts as gone.
    for (WindowStruct *window = Linked_GetFirst(windows); window; window = Linked_GetNext(windows, window))
        if (window == recorded)
            return window->detached ? nullptr : window;
    return nullptr;
}

int SkinDownload_RecordMainWindow(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    // Cleared first, so a skin without a control or a window leaves no older window on record.
    object->mainWindow = nullptr;
    ControlManagerStruct *manager = nullptr;
    ControlStruct *control = nullptr;
    if (!Skin_GetControlManager(object->skin, &manager) || manager == nullptr ||
        !ControlManager_GetFirstControl(manager, &control) || control == nullptr)
        return 1;
    IWindow *window = nullptr;
    Control_GetWindow(control, &window);
    Control_Release(&control);
    if (window)
        object->mainWindow = Window_FromInterface(window);
    return 1;
}

static void SkinDownload_GiveIcon(DisplayWindowStruct *window, int big, BitmapStruct *icon)
{
    if (icon)
        Display_SetIcon(window, big, icon->pixels, icon->width, icon->height, icon->stride);
}

int SkinDownload_SetWindowIcons(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    WindowStruct *window = SkinDownload_LiveMainWindow(object);
    // Having no window yet, or one without a native handle, is not an error. The call can simply
    // be made again once the window exists.
    if (window == nullptr || window->handle == nullptr)
        return 1;
    SkinDownload_GiveIcon(window->handle, 1, object->largeIcon);
    SkinDownload_GiveIcon(window->handle, 0, object->smallIcon);
    return 1;
}

// ---- The download: callbacks, limits, stop ---------------------------------------------------

static void SkinDownload_StateTrampoline(BaseStruct *download, void *user, int32_t oldState, int32_t newState)
{
    // user is the object that SkinDownload_ThreadProc gave when it set the callback.
    // SkinDownload_Stop removes the callbacks before the object can be freed.
    SkinDownload_OnStateChange(download, static_cast<SkinDownloadStruct *>(user), oldState, newState);
}

static void SkinDownload_HeaderTrampoline(BaseStruct *download, void *user, const char *header, const char *name,
                                          const char *value)
{
    SkinDownload_OnServerEvent(download, static_cast<SkinDownloadStruct *>(user), header, name, value);
}

static int SkinDownload_HasFailureMessage(SkinDownloadStruct *object)
{
    // The message is written by header callbacks and read for the skin, so each access in these
    // helpers holds the lock. None of them calls back into the download while holding it.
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

// The second half of a failure reported by the server. SkinDownload_OnServerEvent stores the
// message and makes the download inactive; when the pause arrives here with a message waiting, it
// is turned into the failure state. A call with equal states changes nothing, not even the flag
// the skin polls.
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
    // SkinDownload_Stop waits for this count to reach 0 before it takes the download apart. Each
    // path from here on must reach the decrement at the end, so do not add a return in between.
    object->headerCallbacks++;
    const int64_t number = String_AtoI64(value);
    SkinDownloadRecord *record = object->record;
    TrafficShapeClientMemberStruct *member = nullptr;
    if (String_EqualNoCase(header, "X-DownloadFailed")) {
        // The failure counts only for the download on record. Before SkinDownload_ThreadProc has
        // stored it, or after SkinDownload_Stop has cleared it, the header is ignored.
        if (record && record->download && download == record->download) {
            SkinDownload_SetFailureMessage(object, value);
            Base_SetActive(download, 0);
        }
    } else if (String_EqualNoCase(name, "PeerOutboundRateLimit")) {
        // The header gives units of 1024 bytes: "200" becomes 204800. The member is looked up by
        // download, so one the shaper does not know is left out.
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
    // Widened before the multiplication: 3000000 * 1024 is 3072000000, too much for int32_t. A
    // limit of -1 does not use this product but takes the shaper's own total for that direction.
    int64_t bytes = static_cast<int64_t>(limit) * 1024;
    if (limit == -1)
        TrafficShapeClient_GetTotal(object->trafficClient, direction, &bytes);
    TrafficShapeClient_SetLimit(object->trafficClient, direction, bytes);
    return 1;
}

int SkinDownload_SetTransferLimit(SkinDownloadStruct *object, int32_t direction, int64_t bytesPerSecond)
{
    OZUL_CHECK_POINTER(object);
    // This limit is in bytes per second, where SkinDownload_SetThrottle takes units of 1024.
    // Without a record nothing is set, yet the result is still 1.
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
    // SkinDownload_GetBase checks the object pointer as well, so this and the similar functions
    // below need no check of their own. Without a finished download they return 0 and change
    // nothing.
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
    // A negative count from a script is taken as 0.
    return BitBase_SetMaxPeers(swarm, count < 0 ? 0 : count);
}

// Takes the download apart in a fixed order: set-up thread, callbacks, shaper, manager member. It
// must not be called from the set-up thread or from within a header callback, because it waits for
// both to end and would wait for itself.
int SkinDownload_Stop(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownloadRecord *record = object->record;
    if (record == nullptr)
        return 0;
    // Raised before the waiting starts and not lowered again here, so SkinDownload_Start refuses
    // from now on.
    object->shuttingDown = 1;
    // The setup thread gives up at its next step and is waited for first: until it
    // has ended it may still be filling the record.
    if (object->setupThread) {
        // The cancel flag belongs to the helper, not to this object. It is lowered again once the
        // thread has ended, so that it does not stop a later set-up.
        TorrentHelper_SetCancel(1);
        Thread_Wait(object->setupThread, THREAD_WAIT_FOREVER);
        object->setupThread = nullptr;
        TorrentHelper_SetCancel(0);
    }
    if (record->member) {
        BaseStruct *download = record->download;
        if (download) {
            Base_SetActive(download, 0);
            // Removing the callbacks keeps new calls from starting, and the loop below lets a
            // running one finish. In the other order a new call could begin after the count was
            // seen at 0.
            Base_SetStateCallback(download, nullptr, nullptr);
            Base_SetHeaderCallback(download, nullptr, nullptr);
        }
        // A header callback that began before the removal finishes first.
        while (object->headerCallbacks.load() > 0)
            Thread_Yield();
        // The shaper's entry refers to the download, so it is removed before the manager's member
        // is given up.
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
    // An old message has to go first; otherwise the next ordinary pause would be turned into a
    // failure by SkinDownload_OnStateChange.
    SkinDownload_SetFailureMessage(object, "");
    // Without a download the set-up thread has to make one, and 1 then means that the set-up is
    // under way, not that it has succeeded. An existing download is simply made active again,
    // which is how a pause ends.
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
    // The record is used without a test here, so a caller must make sure that there is one, as
    // SkinDownload_Start does.
    object->record->eta = 604800.0;
    Thread_Create(&object->setupThread, SkinDownload_SetupProc, object);
    return 1;
}

// A set-up that ends without a download: only the changed flag goes up.
static int SkinDownload_SetupEnded(SkinDownloadStruct *object)
{
    // The states 0 and 1 only need to differ, or the call would return before raising the flag.
    // The null download keeps the failure branch from running.
    SkinDownload_OnStateChange(nullptr, object, 0, 1);
    return 0;
}

// "UpThrottle" / "DownThrottle", from the command line only, when present.
static void SkinDownload_ApplyStartThrottles(SkinDownloadStruct *object)
{
    // Direction 0 is outgoing and 1 incoming, as everywhere the shaper's limits are set in these
    // functions.
    static const struct {
        const char *name;
        int32_t direction;
    } throttles[] = {{"UpThrottle", 0}, {"DownThrottle", 1}};
    for (const auto &throttle : throttles) {
        char text[SKINDOWNLOAD_PATH_SIZE];
        // The text is a number in units of 1024 bytes: "50" ends as a limit of 51200 bytes per
        // second, and "-1" takes the shaper's total. A missing option leaves its direction alone.
        if (ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", throttle.name, CONFIGEX_MASK_START_THROTTLE,
                         text, sizeof text))
            SkinDownload_SetThrottle(object, throttle.direction, String_AtoI(text));
    }
}

// Runs on the set-up thread that SkinDownload_Start creates. It either leaves the record untouched
// and raises the changed flag, or fills the record completely; SkinDownload_Stop waits for it
// before reading the record's download.
int SkinDownload_ThreadProc(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    SkinDownloadRecord *record = object->record;
    char source[TORRENTHELPER_SOURCE_SIZE];
    int32_t type = TORRENTHELPER_SOURCE_METAINFO_URL;
    // "Torrent" is tried first and "URL" only when it is missing, and the type is switched along
    // with it. With neither there is nothing to download and the set-up ends.
    if (!ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", "Torrent", CONFIGEX_MASK_DOWNLOAD_SOURCE, source,
                      sizeof source)) {
        type = TORRENTHELPER_SOURCE_FILE_URL;
        if (!ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", "URL", CONFIGEX_MASK_DOWNLOAD_SOURCE, source,
                          sizeof source))
            return SkinDownload_SetupEnded(object);
    }
    ManagerMemberStruct *member = nullptr;
    // On failure the skin learns the reason through TorrentHelper_GetLastError, which
    // GetLastError, GetState and HasStateChanged all ask.
    if (!TorrentHelper_StartAndActivate(&member, source, type, object->options, record->manager))
        return SkinDownload_SetupEnded(object);
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(member, &download);
    Base_SetStateCallback(download, object, SkinDownload_StateTrampoline);
    Base_SetHeaderCallback(download, object, SkinDownload_HeaderTrampoline);
    TrafficShapeClient_SetManager(object->trafficClient, record->manager);
    // shaperMember is kept in the record so that SkinDownload_Stop can remove this same entry.
    TrafficShapeClient_AddMember(object->trafficClient, download, &record->shaperMember);
    record->download = download;
    record->member = member; // the record shows the download from here on
    SkinDownload_ApplyStartThrottles(object);
    // Made active after the start limits have been applied, so that they are already in place.
    Manager_SetActive(record->manager, 1);
    return 1;
}

// ---- UI values and language texts ------------------------------------------------------------

int SkinDownload_FormatRate(uint64_t bytesPerSecond, char *text, int32_t size)
{
    return String_Format(text, size, "%.02f KB/s", static_cast<double>(bytesPerSecond) / 1024.0);
}

int SkinDownload_FormatSize(uint64_t bytes, char *text, int32_t size)
{
    const double value = static_cast<double>(bytes);
    // The comparisons are strict, so an exact boundary stays in the smaller unit: 1024 gives "1024
    // B" and 1025 gives "1.00 KB".
    if (bytes > 1073741824ull)
        return String_Format(text, size, "%.02f GB", value / 1073741824.0);
    if (bytes > 1048576ull)
        return String_Format(text, size, "%.02f MB", value / 1048576.0);
    if (bytes > 1024ull)
        return String_Format(text, size, "%.02f KB", value / 1024.0);
    return String_Format(text, size, "%I64u B", bytes);
}

int SkinDownload_FormatDuration(double seconds, char *text, int32_t size)
{
    // Durations up to one minute use a different set of format flags from longer ones. The result
    // can carry blanks at either end, which the two trims remove.
    const uint32_t flags = seconds <= 60.0 ? 0xB7C : 0xB3C;
    Time_FormatDuration(text, size, seconds, flags);
    String_TrimLeadingBlanks(text);
    String_TrimRight(text, " ");
    return 1;
}

static int32_t SkinDownload_State(BaseStruct *download)
{
    int32_t state = BASE_STATE_IDLE;
    Base_GetState(download, &state);
    return state;
}

static int SkinDownload_Downloading(int32_t state)
{
    return state == BASE_STATE_DOWNLOADING || state == BASE_STATE_DOWNLOADING_CHECKING;
}

// The current or the average rate of one direction; 0 without a download or once it is complete.
static int SkinDownload_GetSpeed(SkinDownloadStruct *object, int32_t download, int32_t averaged, uint64_t *rate)
{
    OZUL_CHECK_POINTER(rate);
    *rate = 0;
    BaseStruct *base = nullptr;
    if (!SkinDownload_GetBase(object, &base) || SkinDownload_State(base) == BASE_STATE_COMPLETE)
        return 1;
    double current = 0, average = 0, peak = 0;
    if (download)
        Base_GetDownloadSpeeds(base, &current, &average, &peak);
    else
        Base_GetUploadSpeeds(base, &current, &average, &peak);
    // A speed at or below 0 gives 0, since turning a negative double into an unsigned number has
    // no defined result.
    const double speed = averaged ? average : current;
    *rate = speed > 0 ? static_cast<uint64_t>(speed) : 0;
    return 1;
}

int SkinDownload_GetRate(SkinDownloadStruct *object, int32_t download, uint64_t *rate)
{
    return SkinDownload_GetSpeed(object, download, 0, rate);
}

int SkinDownload_GetRateAverage(SkinDownloadStruct *object, int32_t download, uint64_t *rate)
{
    return SkinDownload_GetSpeed(object, download, 1, rate);
}

int SkinDownload_GetDampedSpeed(SkinDownloadStruct *object, uint64_t *rate)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(rate);
    *rate = 0;
    BaseStruct *base = nullptr;
    // From this state on the answer is 0, but the damped value itself is not reset.
    if (!SkinDownload_GetBase(object, &base) || SkinDownload_State(base) >= BASE_STATE_COMPLETE)
        return 1;
    double current = 0, average = 0, peak = 0;
    Base_GetDownloadSpeeds(base, &current, &average, &peak);
    // Each call moves the value a tenth of the way to the average: starting at 0 with an average
    // of 1000 it gives 100, 190, 271. The pace depends on how often it is asked, so an extra
    // caller makes it settle faster.
    object->dampedSpeed = object->dampedSpeed * static_cast<double>(0.9f) + average * static_cast<double>(0.1f);
    *rate = object->dampedSpeed > 0 ? static_cast<uint64_t>(object->dampedSpeed) : 0;
    return 1;
}

int SkinDownload_UpdateEta(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    BaseStruct *base = nullptr;
    if (!SkinDownload_GetBase(object, &base) || !SkinDownload_Downloading(SkinDownload_State(base)))
        return 1;
    double eta = -1.0;
    Base_GetEta(base, &eta);
    // An eta of -1 means that the download has no estimate. That and anything above the limit are
    // stored as SkinDownloadEtaUnknown, so readers have one value to test. While nothing is
    // downloading, the record keeps its previous eta.
    object->record->eta = (eta == -1.0 || eta > SkinDownloadEtaUnknown) ? SkinDownloadEtaUnknown : eta;
    return 1;
}

int SkinDownload_GetTransferTime(SkinDownloadStruct *object, char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    text[0] = 0;
    BaseStruct *base = nullptr;
    if (!SkinDownload_GetBase(object, &base))
        return 1;
    SkinDownload_UpdateEta(object);
    // The text was emptied above, so a download that is idle, paused or done gives an empty string
    // and not a zero time.
    if (!SkinDownload_Downloading(SkinDownload_State(base)) || object->record->eta <= 0)
        return 1;
    return SkinDownload_FormatDuration(object->record->eta, text, size);
}

// Seeds and leeches among the Good peers: a seed has every piece.
static void SkinDownload_CountSeedsLeeches(BaseStruct *download, int32_t *seeds, int32_t *leeches)
{
    *seeds = *leeches = 0;
    BitBaseStruct *swarm = nullptr;
    ContentStruct *content = nullptr;
    BitFieldStruct *have = nullptr;
    int32_t pieces = 0;
    if (!Base_GetBitBase(download, &swarm) || !swarm || !Base_GetContent(download, &content) || !content ||
        !Content_GetBitField(content, &have) || !have)
        return;
    // The piece count comes from our own bit field and is the measure for every peer.
    BitField_GetSize(have, &pieces);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more && member;
         more = BitBase_GetNextMember(swarm, &member)) {
        BitPeerStruct *peer = nullptr;
        BitFieldStruct *theirs = nullptr;
        if (!BitBaseMember_GetPeer(member, &peer) || !peer || BitPeer_GetState(peer) != BITPEER_STATE_GOOD)
            continue;
        // Stays 0 for a peer whose field is not known, which makes it a leech. Of 200 pieces, a
        // peer with 200 is a seed and one with 199 a leech.
        int32_t count = 0;
        if (BitPeer_GetHaveField(peer, &theirs) && theirs)
            BitField_GetSetCount(theirs, &count);
        (count == pieces ? *seeds : *leeches) += 1;
    }
}

// The option's value with character references decoded ("" when missing).
static void SkinDownload_OptionText(SkinDownloadStruct *object, const char *name, char *text, int32_t size)
{
    // Empty from the start, so a missing option decodes to an empty text.
    char raw[SKINDOWNLOAD_FILE_PATH_SIZE] = "";
    ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", name, CONFIGEX_MASK_ANY, raw, sizeof raw);
    String_DecodeCharRefs(raw, text, size);
}

// Returns 0 for a name that is not a speed, which lets SkinDownload_GetValue go on to the next
// group of names. A name it knows must therefore give a nonzero result, even when its text is
// empty.
static int SkinDownload_SpeedValue(SkinDownloadStruct *object, const char *name, char *text, int32_t size)
{
    static const struct {
        const char *name;
        int32_t download;
        int32_t average;
    } speeds[] = {{"SpeedUp", 0, 0},
                  {"SpeedDown", 1, 0},
                  {"SpeedUpAverage", 0, 1},
                  {"SpeedDownAverage", 1, 1}};
    for (const auto &speed : speeds)
        if (String_EqualNoCase(name, speed.name)) {
            uint64_t rate = 0;
            if (speed.average)
                SkinDownload_GetRateAverage(object, speed.download, &rate);
            else
                SkinDownload_GetRate(object, speed.download, &rate);
            return SkinDownload_FormatRate(rate, text, size);
        }
    for (int32_t direction = 0; direction < 2; direction++)
        if (String_EqualNoCase(name, direction == 0 ? "SpeedUpMaximum" : "SpeedDownMaximum")) {
            // Starts at 0 for the case without a record; a limit of 0 or less is shown as "0.00
            // KB/s".
            int64_t limit = 0;
            SkinDownload_GetTransferLimit(object, &limit, direction);
            return SkinDownload_FormatRate(limit > 0 ? static_cast<uint64_t>(limit) : 0, text, size);
        }
    if (String_EqualNoCase(name, "SpeedDamped")) {
        uint64_t rate = 0;
        SkinDownload_GetDampedSpeed(object, &rate);
        // Below 102.4 bytes per second the text stays empty, as SkinDownload_GetValue left it.
        // Asking for this value also advances the damping by one step.
        if (static_cast<double>(rate) > 0.1 * 1024.0)
            SkinDownload_FormatRate(rate, text, size);
        return 1;
    }
    return 0;
}

static int SkinDownload_TransferValue(SkinDownloadStruct *object, BaseStruct *download, const char *name,
                                      char *text, int32_t size)
{
    ContentStruct *content = nullptr;
    if (download)
        Base_GetContent(download, &content);
    if (String_EqualNoCase(name, "TransferLeft") || String_EqualNoCase(name, "TransferTotal")) {
        uint64_t total = 0;
        int64_t left = 0;
        if (content) {
            Content_GetTotalSize(content, &total);
            Content_GetBytesLeft(content, &left);
        }
        // Bytes left can be negative, and are shown as 0 then, because the formatter takes an
        // unsigned number. Without content both values read "0 B".
        const uint64_t value = String_EqualNoCase(name, "TransferTotal") ? total : static_cast<uint64_t>(left < 0 ? 0 : left);
        return SkinDownload_FormatSize(value, text, size);
    }
    if (String_EqualNoCase(name, "TransferRatio")) {
        uint64_t received = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
        if (download)
            Base_GetTransferTotals(download, &received, &sent, &confirmed, &corrupt, &discarded);
        // The ratio is measured against confirmed bytes, not against all bytes received: 50 sent
        // for 200 confirmed gives "0.25". Nothing confirmed yet gives "0.00" instead of a division
        // by zero.
        const double ratio = confirmed ? static_cast<double>(sent) / static_cast<double>(confirmed) : 0.0;
        return String_Format(text, size, "%.2f", ratio);
    }
    if (String_EqualNoCase(name, "TransferTime"))
        return SkinDownload_GetTransferTime(object, text, size);
    if (String_EqualNoCase(name, "TransferTimeClean")) {
        SkinDownload_UpdateEta(object);
        const double eta = object->record ? object->record->eta : SkinDownloadEtaUnknown;
        // The text loaded here may itself contain {TransferTime}, as the default does.
        // SkinDownload_StringLoad expands it, which leads back into SkinDownload_GetValue for the
        // plain time. Without a usable estimate the other text is shown.
        if (download && eta > 0 && eta < SkinDownloadEtaUnknown)
            return SkinDownload_StringLoad(object, "TransferTime", text, size, "{TransferTime} left");
        return SkinDownload_StringLoad(object, "TransferTimeEstimating", text, size, "Estimating Time...");
    }
    return 0;
}

// The one place where a name becomes a value, for language texts, script strings and URLs alike.
// The result tells whether the name is known here; SkinDownload_URLValueProvider turns to the
// download only when it is 0.
int SkinDownload_GetValue(SkinDownloadStruct *object, const char *name, char *text, int32_t size)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(text);
    text[0] = 0;
    BaseStruct *download = nullptr;
    // The result is not needed: without a download the pointer stays null, and the branches below
    // then give zeros or empty texts.
    SkinDownload_GetBase(object, &download);
    if (String_StartsWithNoCase(name, "Options.")) {
        // "Options." has eight characters, so "Options.Language" asks for the option "Language".
        SkinDownload_OptionText(object, name + 8, text, size);
        return 1;
    }
    if (SkinDownload_SpeedValue(object, name, text, size) || SkinDownload_TransferValue(object, download, name, text, size))
        return 1;
    if (String_EqualNoCase(name, "ConnectionsSeed") || String_EqualNoCase(name, "ConnectionsLeech")) {
        int32_t seeds = 0, leeches = 0;
        if (download)
            SkinDownload_CountSeedsLeeches(download, &seeds, &leeches);
        return String_Format(text, size, "%d", String_EqualNoCase(name, "ConnectionsSeed") ? seeds : leeches);
    }
    if (String_EqualNoCase(name, "DownloadPercent") || String_EqualNoCase(name, "ScanningPercent")) {
        double percent = 0;
        if (download)
            Base_GetProgress(download, &percent);
        return String_Format(text, size, "%.1f", percent);
    }
    return 0;
}

static int SkinDownload_ValueProvider(void *context, const char *name, char *value, int32_t size)
{
    return SkinDownload_GetValue(static_cast<SkinDownloadStruct *>(context), name, value, size);
}

int SkinDownload_Expand(char *text, SkinDownloadStruct *object, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(object);
    // Two passes in this order: first the application's values, then the download's variables in
    // whatever text is left. Both work in the same buffer, so size must be its full size.
    String_Expand(text, size, object, SkinDownload_ValueProvider);
    BaseStruct *download = nullptr;
    if (SkinDownload_GetBase(object, &download))
        Base_ExpandVariables(download, text, size);
    return 1;
}

// The application's values, then the download's; the latter percent-encoded.
static int SkinDownload_URLValueProvider(void *context, const char *name, char *value, int32_t size)
{
    auto *object = static_cast<SkinDownloadStruct *>(context);
    // The application's values win over the download's values of the same name, and they go into
    // the URL as they are.
    if (SkinDownload_GetValue(object, name, value, size))
        return 1;
    BaseStruct *download = nullptr;
    char raw[SKINDOWNLOAD_VALUE_SIZE];
    if (!SkinDownload_GetBase(object, &download) || !download || !Base_GetValue(download, name, raw, sizeof raw))
        return 0;
    return WebGet_PercentEncode(raw, String_Length(raw), value, size);
}

int SkinDownload_ExpandCallback(WebGetStruct *web, void *object, char *url, int32_t size)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(url);
    // A request that has left its origin keeps its URL unexpanded, so none of the values above are
    // written into it.
    if (WebGet_IsOutsideOrigin(web))
        return 1;
    // Unlike SkinDownload_Expand, this passes a flag that keeps environment variables out of the
    // URL.
    String_ExpandFlags(url, size, object, SkinDownload_URLValueProvider, STRING_EXPAND_NO_ENVIRONMENT);
    return 1;
}

int SkinDownload_StringLoad(SkinDownloadStruct *object, const char *name, char *text, int32_t size,
                            const char *defaultText)
{
    OZUL_CHECK_POINTER(object);
    OZUL_CHECK_POINTER(text);
    // A missing or empty "Language" option falls back to "English".
    char language[120] = "";
    if (!ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", "Language", CONFIGEX_MASK_ANY, language,
                      sizeof language) ||
        language[0] == 0)
        String_Copy(language, sizeof language, "English");
    char path[SKINDOWNLOAD_FILE_PATH_SIZE];
    XMLStruct *document = nullptr;
    XMLNodeStruct *node = nullptr;
    const char *value = nullptr;
    char *found = static_cast<char *>(Memory_Alloc(CONFIGEX_SKIN_TEXT_SIZE, OZUL_HERE));
    // The default goes in first, and only a text found in the skin overwrites it. Each step of the
    // condition below may fail, a missing skin included, and the default then stands.
    String_Copy(found, CONFIGEX_SKIN_TEXT_SIZE, defaultText ? defaultText : "");
    // For the language "English" and the name "TransferTime" the element looked for is
    // Application.Languages.English.TransferTime.
    if (String_Format(path, sizeof path, "Application.Languages.%s.%s", language, name) > 0 && object->skin &&
        Skin_GetXML(object->skin, &document) && document && (node = XML_Find(document, nullptr, path)) &&
        XML_GetValue(node, &value) && value)
        XML_DecodeText(value, found, CONFIGEX_SKIN_TEXT_SIZE);
    // Character references are decoded before the values are expanded, so a reference inside an
    // expanded value is not decoded here.
    String_DecodeCharRefs(found, text, size);
    Memory_Free(found, CONFIGEX_SKIN_TEXT_SIZE, OZUL_HERE);
    return SkinDownload_Expand(text, object, size);
}

// Adapts SkinDownload_StringLoad to the helper's text callback, which orders its arguments
// differently and passes no size. text must therefore hold TORRENTHELPER_TEXT_SIZE bytes.
int SkinDownload_LookupText(void *object, const char *defaultText, const char *name, char *text)
{
    return SkinDownload_StringLoad(static_cast<SkinDownloadStruct *>(object), name, text, TORRENTHELPER_TEXT_SIZE,
                                   defaultText);
}

// ---- Script functions --------------------------------------------------------------------------
// Each has the interpreter's command form. Those that need the application object
// find it through "SkinDownloadHandle"; without it (or without a download) they give
// their neutral result unless noted.

namespace {

SkinDownloadStruct *SkinDownload_Object(XMLScriptStruct *script)
{
    SkinDownloadStruct *object = nullptr;
    SkinDownload_FromScript(script, &object);
    return object;
}

// Arguments of the given types, freed when the holder goes.
struct ScriptArguments {
    // Three cells are the most a script function here asks for. A longer list of types would need
    // larger arrays here and in the constructor.
    PropertyStruct *cells[3] = {};
    int32_t count = 0;
    int ok = 0;
    ScriptArguments(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                    std::initializer_list<int32_t> types)
        : count(static_cast<int32_t>(types.size()))
    {
        int32_t list[3];
        int32_t i = 0;
        for (int32_t type : types)
            list[i++] = type;
        // The cells may be read only when ok is set, so the handlers test it first and return 0
        // otherwise. The destructor goes by the same flag and frees nothing after a failed parse.
        ok = XMLScript_GetArguments(script, document, node, list, cells, count);
    }
    ~ScriptArguments()
    {
        if (ok)
            XMLScript_FreeArguments(count, cells);
    }
    // The text of a string argument (at most size - 1 characters).
    void Text(int32_t index, char *text, int32_t size) const
    {
        text[0] = 0;
        Property_GetString(cells[index], text, size);
    }
};

// The download of the script's application object, or null.
BaseStruct *SkinDownload_ScriptBase(XMLScriptStruct *script)
{
    BaseStruct *download = nullptr;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    if (object && SkinDownload_GetBase(object, &download))
        return download;
    return nullptr;
}

// A switch or number the skin hands to the application object: the one argument
// of the given type goes to apply, whose success is the script's result.
int SkinDownload_ApplyArgument(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                               PropertyStruct *result, int32_t type, int (*apply)(SkinDownloadStruct *, int32_t))
{
    ScriptArguments args(script, document, node, {type});
    if (!args.ok)
        return 0;
    int32_t value = 0;
    if (type == PROPERTY_TYPE_BOOLEAN)
        Property_GetBoolean(args.cells[0], &value);
    else
        Property_GetInt32(args.cells[0], &value);
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // Two kinds of failure are kept apart: bad arguments fail the call itself, while a missing
    // application object or a refusal by apply gives the script a plain false.
    return Property_SetBoolean(result, object ? apply(object, value) != 0 : 0);
}

} // namespace

// ---- Limits and switches ----

static int Script_GetTransferSpeedMaximum(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                          PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING});
    SkinDownloadStruct *object = SkinDownload_Object(script);
    if (!args.ok || object == nullptr)
        return 0;
    char direction[80];
    args.Text(0, direction, sizeof direction);
    int64_t limit = 0;
    // Anything but "Outgoing" counts as incoming; a misspelt direction is not reported.
    SkinDownload_GetTransferLimit(object, &limit, String_EqualNoCase(direction, "Outgoing") ? 0 : 1);
    return Property_SetUInt64(result, static_cast<uint64_t>(limit < 0 ? 0 : limit));
}

static int Script_SetTransferSpeedMaximum(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                          PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING, PROPERTY_TYPE_UINT64});
    SkinDownloadStruct *object = SkinDownload_Object(script);
    if (!args.ok || object == nullptr)
        return 0;
    char direction[80];
    args.Text(0, direction, sizeof direction);
    uint64_t limit = 0;
    Property_GetUInt64(args.cells[1], &limit);
    // Kept within the signed range the shaper counts in.
    const int64_t bytes = limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit);
    // The script's number is in bytes per second and goes on unscaled.
    SkinDownload_SetTransferLimit(object, String_EqualNoCase(direction, "Outgoing") ? 0 : 1, bytes);
    return Property_SetBoolean(result, 1);
}

static BitBaseStruct *SkinDownload_Swarm(XMLScriptStruct *script)
{
    BitBaseStruct *swarm = nullptr;
    if (BaseStruct *download = SkinDownload_ScriptBase(script))
        Base_GetBitBase(download, &swarm);
    return swarm;
}

static WebBaseStruct *SkinDownload_WebSwarm(XMLScriptStruct *script)
{
    WebBaseStruct *swarm = nullptr;
    if (BaseStruct *download = SkinDownload_ScriptBase(script))
        Base_GetWebBase(download, &swarm);
    return swarm;
}

static int Script_GetConnectedPeerMaximum(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node,
                                          PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    // The answer is -1 when there is no download, so a script can tell that from a real maximum of
    // 0.
    int32_t count = -1;
    if (BitBaseStruct *swarm = SkinDownload_Swarm(script))
        BitBase_GetMaxPeers(swarm, &count);
    return Property_SetInt32(result, count);
}

static int Script_SetConnectedPeerMaximum(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                          PropertyStruct *result)
{
    return SkinDownload_ApplyArgument(script, document, node, result, PROPERTY_TYPE_INT32,
                                      SkinDownload_SetPeerMaximum);
}

static int Script_GetReliableConnectionCount(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node,
                                             PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    // What is returned is the limit on connections, not the number open at the moment; -1 again
    // stands for no download.
    int32_t count = -1;
    if (WebBaseStruct *swarm = SkinDownload_WebSwarm(script))
        WebBase_GetConnectionLimit(swarm, &count);
    return Property_SetInt32(result, count);
}

static int Script_SetReliableConnectionCount(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                             PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_INT32});
    if (!args.ok)
        return 0;
    int32_t count = 0;
    Property_GetInt32(args.cells[0], &count);
    WebBaseStruct *swarm = SkinDownload_WebSwarm(script);
    // Stricter than the other setters: a missing download makes the call itself fail, besides
    // setting the result to false.
    if (swarm == nullptr) {
        Property_SetBoolean(result, 0);
        Debug_Log("SetReliableConnectionCount: no download\n");
        return 0;
    }
    WebBase_SetConnectionLimit(swarm, count);
    return Property_SetBoolean(result, 1);
}

static int Script_GetListenPort(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    uint32_t port = 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    if (object && object->record && object->record->manager)
        Manager_GetLocalAddress(object->record->manager, &port);
    return Property_SetInt32(result, static_cast<int32_t>(port));
}

static int Script_SetListenActive(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                  PropertyStruct *result)
{
    return SkinDownload_ApplyArgument(script, document, node, result, PROPERTY_TYPE_BOOLEAN,
                                      SkinDownload_SetListenActive);
}

static int Script_GetBitBaseActive(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    int32_t on = 0;
    if (SkinDownloadStruct *object = SkinDownload_Object(script))
        SkinDownload_GetBitBaseActive(object, &on);
    return Property_SetBoolean(result, on != 0);
}

static int Script_SetBitBaseActive(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                   PropertyStruct *result)
{
    return SkinDownload_ApplyArgument(script, document, node, result, PROPERTY_TYPE_BOOLEAN,
                                      SkinDownload_SetBitBaseActive);
}

// ---- State ----

int SkinDownload_GetStateText(SkinDownloadStruct *object, char *text)
{
    OZUL_CHECK_POINTER(text);
    // text must hold 80 bytes. The answers are layered: "Initializing" at first, "Failure" as soon
    // as the helper has an error, and the download's own state name once there is a download.
    String_Copy(text, 80, "Initializing");
    if (object == nullptr)
        return 1;
    int32_t code = 0;
    TorrentHelper_GetLastError(&code);
    BaseStruct *download = nullptr;
    if (code != 0)
        return String_Copy(text, 80, "Failure");
    if (SkinDownload_GetBase(object, &download))
        Base_GetCurrentStateName(download, text);
    return 1;
}

static int Script_GetState(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    char text[80];
    SkinDownload_GetStateText(SkinDownload_Object(script), text);
    return Property_SetString(result, text);
}

static int Script_GetStateProgress(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    double percent = 0;
    if (BaseStruct *download = SkinDownload_ScriptBase(script))
        Base_GetProgress(download, &percent);
    // Progress is given in tenths of a percent, cut rather than rounded: 45.67 percent gives 456.
    // The result is held between 0 and 1000.
    int32_t tenths = static_cast<int32_t>(percent * 10.0);
    return Property_SetInt32(result, tenths < 0 ? 0 : (tenths > 1000 ? 1000 : tenths));
}

static int Script_HasStateChanged(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    int32_t code = 0;
    TorrentHelper_GetLastError(&code);
    int32_t changed = code != 0;
    if (object) {
        changed = changed || object->stateChanged;
        // Asking clears the flag, so a change is reported once and two scripts that both poll
        // would take it from each other. A helper error is not cleared here and makes the answer
        // true each time.
        object->stateChanged = 0;
    }
    return Property_SetBoolean(result, changed);
}

static int Script_GetLastError(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    int32_t code = 0;
    TorrentHelper_GetLastError(&code);
    return Property_SetInt32(result, code);
}

static int Script_GetFailureMessage(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    char text[SKINDOWNLOAD_PATH_SIZE] = "";
    if (SkinDownloadStruct *object = SkinDownload_Object(script))
        SkinDownload_GetFailureMessage(object, text);
    return Property_SetString(result, text);
}

static int Script_IsActive(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    int32_t active = 0;
    if (BaseStruct *download = SkinDownload_ScriptBase(script))
        Base_IsActive(download, &active);
    return Property_SetBoolean(result, active != 0);
}

static int Script_StartDownload(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // The record is tested here because SkinDownload_Start treats a missing one as fatal, and a
    // script call must not end the program.
    return Property_SetBoolean(result, object && object->record ? SkinDownload_Start(object) : 0);
}

static int Script_StopDownload(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // This only makes the download inactive, so StartDownload can resume it. SkinDownload_Stop,
    // which takes it apart, is not involved.
    return Property_SetBoolean(result, object ? SkinDownload_SetActive(object, 0) : 0);
}

// ---- Options, texts, handles ----

static int Script_GetOption(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    char name[80], type[80], value[SKINDOWNLOAD_FILE_PATH_SIZE] = "";
    args.Text(0, name, sizeof name);
    args.Text(1, type, sizeof type);
    if (SkinDownloadStruct *object = SkinDownload_Object(script))
        ConfigEx_Get(object->options, CONFIGEX_TYPE_TEXT, "Value", name, CONFIGEX_MASK_ANY, value, sizeof value);
    // Only the text "TRUE", in any case, is true; "1" and "yes" are false, and so is a missing
    // option.
    if (String_EqualNoCase(type, "Boolean"))
        return Property_SetBoolean(result, String_EqualNoCase(value, "TRUE"));
    if (String_EqualNoCase(type, "String")) {
        char decoded[SKINDOWNLOAD_FILE_PATH_SIZE];
        String_DecodeCharRefs(value, decoded, sizeof decoded);
        return Property_SetString(result, decoded);
    }
    if (String_EqualNoCase(type, "Int"))
        return Property_SetInt32(result, String_AtoI(value));
    // A type that is none of the three leaves the result as it was, and the call still counts as
    // successful.
    return 1;
}

static int Script_StringLoad(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    char name[SKINDOWNLOAD_PATH_SIZE];
    args.Text(0, name, sizeof name);
    char *text = static_cast<char *>(Memory_Alloc(SKINDOWNLOAD_VALUE_SIZE, OZUL_HERE));
    if (SkinDownloadStruct *object = SkinDownload_Object(script))
        SkinDownload_StringLoad(object, name, text, SKINDOWNLOAD_VALUE_SIZE, "");
    const int set = Property_SetString(result, text);
    Memory_Free(text, SKINDOWNLOAD_VALUE_SIZE, OZUL_HERE);
    return set;
}

static int Script_StringExpand(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                               PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    char text[SKINDOWNLOAD_FILE_PATH_SIZE] = "";
    if (SkinDownloadStruct *object = SkinDownload_Object(script)) {
        // The text is read only when there is an application object; otherwise the script gets an
        // empty string back, not its own text.
        args.Text(0, text, sizeof text);
        SkinDownload_Expand(text, object, sizeof text);
    }
    return Property_SetString(result, text);
}

enum { SKINDOWNLOAD_HANDLE_BASE = 0, SKINDOWNLOAD_HANDLE_HAVE = 1, SKINDOWNLOAD_HANDLE_RESERVED = 2 };

// The three handles given out here are the ones SkinDownload_IsLiveHandle recognises. A new kind
// must be added there too, or the bars will refuse it.
static void *SkinDownload_Handle(XMLScriptStruct *script, int32_t which)
{
    BaseStruct *download = SkinDownload_ScriptBase(script);
    if (download == nullptr)
        return nullptr;
    if (which == SKINDOWNLOAD_HANDLE_BASE)
        return download;
    BitFieldStruct *field = nullptr;
    if (which == SKINDOWNLOAD_HANDLE_HAVE) {
        ContentStruct *content = nullptr;
        if (Base_GetContent(download, &content) && content)
            Content_GetBitField(content, &field);
    } else {
        PieceStruct *picker = nullptr;
        if (Base_GetPiecePicker(download, &picker) && picker)
            Piece_GetBitField(picker, &field);
    }
    return field;
}

static int Script_GetBaseHandle(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    return XMLScript_CheckNoArguments(node) &&
           Property_SetHandle(result, SkinDownload_Handle(script, SKINDOWNLOAD_HANDLE_BASE));
}

static int Script_GetDownloadBitFieldHandle(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node,
                                            PropertyStruct *result)
{
    return XMLScript_CheckNoArguments(node) &&
           Property_SetHandle(result, SkinDownload_Handle(script, SKINDOWNLOAD_HANDLE_HAVE));
}

static int Script_GetReservedBitFieldHandle(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node,
                                            PropertyStruct *result)
{
    return XMLScript_CheckNoArguments(node) &&
           Property_SetHandle(result, SkinDownload_Handle(script, SKINDOWNLOAD_HANDLE_RESERVED));
}

// ---- Window events ----

static int SkinDownload_WindowEvent(XMLScriptStruct *script, XMLNodeStruct *node, PropertyStruct *result,
                                    int32_t event)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // The answer is yes unless a callback says otherwise, so without one a window event goes
    // ahead.
    int answer = 1;
    if (object && object->eventCallback)
        answer = object->eventCallback(object, object->eventContext, event);
    return Property_SetBoolean(result, answer != 0);
}

static int Script_OnClose(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    return SkinDownload_WindowEvent(script, node, result, SKINDOWNLOAD_EVENT_CLOSE);
}

static int Script_OnMinimize(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    return SkinDownload_WindowEvent(script, node, result, SKINDOWNLOAD_EVENT_MINIMIZE);
}

static int Script_OnRestore(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    return SkinDownload_WindowEvent(script, node, result, SKINDOWNLOAD_EVENT_RESTORE);
}

static int Script_OnInitialized(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *, PropertyStruct *result)
{
    // The skin calls this once its first dialog exists: the window the icons go to.
    SkinDownloadStruct *object = SkinDownload_Object(script);
    if (object == nullptr)
        return Property_SetBoolean(result, 1);
    // The window is recorded before the event is passed on, so the callback can already set the
    // window's icons. Its answer is not used here.
    SkinDownload_RecordMainWindow(object);
    if (object->eventCallback)
        object->eventCallback(object, object->eventContext, SKINDOWNLOAD_EVENT_INITIALIZED);
    return Property_SetBoolean(result, 1);
}

// ---- Boxes, programs, log ----

static int Script_MessageBox(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                             PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // Without the application no box is shown, and no answer is made up either.
    if (object == nullptr)
        return Property_SetString(result, "Null");
    char text[SKINDOWNLOAD_FILE_PATH_SIZE], caption[SKINDOWNLOAD_PATH_SIZE], type[80];
    args.Text(0, text, sizeof text);
    args.Text(1, caption, sizeof caption);
    args.Text(2, type, sizeof type);
    // Each backslash in the message becomes a slash, not just those in paths.
    String_ToForwardSlashes(text);
    // Any type other than the three below, "Ok" included, keeps style 0.
    uint32_t style = 0;
    if (String_EqualNoCase(type, "OkCancel"))
        style = 1;
    else if (String_EqualNoCase(type, "YesNo"))
        style = 4;
    else if (String_EqualNoCase(type, "YesNoCancel"))
        style = 3;
    const int32_t button = TorrentHelper_ShowMessage(text, caption, style | 0x1030);
    const char *answer = "Null";
    switch (button) {
    case OS_ID_OK: answer = "Ok"; break;
    case OS_ID_CANCEL: answer = "Cancel"; break;
    case OS_ID_YES: answer = "Yes"; break;
    case OS_ID_NO: answer = "No"; break;
    default: break;
    }
    return Property_SetString(result, answer);
}

static int Script_DebugPrint(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                             PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    char text[SKINDOWNLOAD_FILE_PATH_SIZE];
    args.Text(0, text, sizeof text);
    // The script's text is passed as an argument and not as the format, so a percent sign in it is
    // printed as it is.
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%s", text);
    return Property_SetBoolean(result, 1);
}

// The folders a skin may open local files in: the skin's own folder (in folder mode),
// the program's folder and the download's output folder (the "OutputPath" option
// before a download exists), each resolved as the file system finds it now. The
// count found; a folder that does not exist is left out.
static int32_t SkinDownload_OpenableFolders(SkinDownloadStruct *object, char folders[3][SKINDOWNLOAD_FILE_PATH_SIZE])
{
    char candidates[3][SKINDOWNLOAD_FILE_PATH_SIZE] = {};
    // skinSource ends in a separator only when the skin is a folder. An archive or the program
    // file adds no folder here.
    if (String_EndsWithNoCase(object->skinSource, "\\") || String_EndsWithNoCase(object->skinSource, "/"))
        String_Copy(candidates[0], SKINDOWNLOAD_FILE_PATH_SIZE, object->skinSource);
    Path_GetModulePath(candidates[1], SKINDOWNLOAD_FILE_PATH_SIZE);
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    char dataPath[CONTENT_TEXT_SIZE] = "";
    if (SkinDownload_GetBase(object, &download) && download && Base_GetContent(download, &content) && content)
        Content_GetDataPath(content, dataPath);
    else
        SkinDownload_OptionText(object, "OutputPath", dataPath, sizeof dataPath);
    String_Copy(candidates[2], SKINDOWNLOAD_FILE_PATH_SIZE, dataPath);
    int32_t count = 0;
    // Resolved folders are packed to the front of the array. The size passed is one less than the
    // buffer, which leaves room for the slash added below.
    for (const auto &candidate : candidates)
        if (candidate[0] && Shell_ResolvePath(candidate, folders[count], SKINDOWNLOAD_FILE_PATH_SIZE - 1)) {
            // The closing slash makes the prefix test respect whole names: "/data/skin/" does not
            // fit "/data/skin2/a.txt".
            if (!String_EndsWithNoCase(folders[count], "/"))
                String_Append(SKINDOWNLOAD_FILE_PATH_SIZE, folders[count], "/");
            count++;
        }
    return count;
}

// The local file a skin names, resolved (links, "." and ".." as the file system has
// them) and lying inside one of the openable folders; a relative name is read
// against the working folder given, else against the skin's folder. 0 otherwise.
static int SkinDownload_OpenablePath(SkinDownloadStruct *object, const char *file, const char *directory,
                                     char *resolved)
{
    char path[SKINDOWNLOAD_FILE_PATH_SIZE];
    String_Copy(path, sizeof path, file);
    String_ToForwardSlashes(path);
    // Only a leading slash, or a backslash turned into one, makes a path absolute. Anything else
    // is joined to the given working folder or to the skin's source.
    if (path[0] != '/') {
        const char *base = directory[0] ? directory : object->skinSource;
        if (!base[0] || String_FormatLength("%s/%s", base, file) >= SKINDOWNLOAD_FILE_PATH_SIZE)
            return 0;
        String_Format(path, sizeof path, "%s/%s", base, file);
    }
    // Resolved before the comparison, because a path with ".." or a link could begin like an
    // allowed folder and still lead out of it. A file that cannot be resolved is turned down.
    if (!Shell_ResolvePath(path, resolved, SKINDOWNLOAD_FILE_PATH_SIZE))
        return 0;
    char folders[3][SKINDOWNLOAD_FILE_PATH_SIZE];
    const int32_t count = SkinDownload_OpenableFolders(object, folders);
    for (int32_t i = 0; i < count; i++)
        if (String_StartsWith(resolved, folders[i]))
            return 1;
    return 0;
}

// Web and mail addresses, and local files inside the skin's, the program's or the
// output folder, are opened, each as the one argument of the desktop's opener: a
// skin's text never reaches a shell, nor starts a program of its choice elsewhere.
static int Script_ShellExecute(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                               PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING});
    if (!args.ok)
        return 0;
    char file[SKINDOWNLOAD_PATH_SIZE], parameters[SKINDOWNLOAD_PATH_SIZE], directory[SKINDOWNLOAD_PATH_SIZE];
    args.Text(0, file, sizeof file);
    args.Text(1, parameters, sizeof parameters);
    args.Text(2, directory, sizeof directory);
    SkinDownloadStruct *object = SkinDownload_Object(script);
    // Expanded before any test, so the tests judge the text that is really opened. Without the
    // application object nothing is expanded and only web and mail addresses can be opened.
    if (object) {
        SkinDownload_Expand(file, object, sizeof file);
        SkinDownload_Expand(directory, object, sizeof directory);
    }
    int started = 0;
    char resolved[SKINDOWNLOAD_FILE_PATH_SIZE];
    // A text that fills its buffer may have been cut on the way in, and a cut address or path
    // would name something else.
    if (String_Length(file) >= SKINDOWNLOAD_PATH_SIZE - 1 || String_Length(directory) >= SKINDOWNLOAD_PATH_SIZE - 1) {
        Debug_Log("ShellExecute: text too long, refused\n");
    } else if (String_StartsWithNoCase(file, "http://") || String_StartsWithNoCase(file, "https://") ||
               String_StartsWithNoCase(file, "mailto:")) {
        // parameters are not handed over, neither here nor for local files; they only appear in
        // the log line at the end.
        ShellExecuteBlock block = {nullptr, "open", file, nullptr, nullptr, 1, 0};
        started = Shell_Execute(&block);
    } else if (file[0] && object && SkinDownload_OpenablePath(object, file, directory, resolved)) {
        ShellExecuteBlock block = {nullptr, "open", resolved, nullptr, nullptr, 1, 0};
        started = Shell_Execute(&block);
    } else if (file[0]) {
        Debug_Log("ShellExecute: only web and mail addresses and files inside the skin's, the program's or the "
                  "output folder are opened\n");
    }
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Execute process [%s %s (%d)]", file, parameters, started);
    // The script gets a null handle whether or not something was started, and IsProcessOpen relies
    // on that.
    return Property_SetHandle(result, nullptr);
}

static int Script_IsProcessOpen(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_HANDLE});
    if (!args.ok)
        return 0;
    // No process handle is ever handed to a skin (ShellExecute keeps none), so any
    // handle a script passes is not one of ours.
    return Property_SetBoolean(result, 0);
}

// The control behind a script object (NULL for a NULL object); 0 when the object is
// not a control.
static int SkinDownload_CastControl(PropertyStruct *cell, ControlStruct **control)
{
    *control = nullptr;
    IScriptingObject *object = nullptr;
    Property_GetObject(cell, &object);
    if (object == nullptr)
        return 1;
    void *record = nullptr;
    const int cast = ScriptingObject_Cast(object, "Control", &record);
    ScriptingObject_Release(object);
    *control = static_cast<ControlStruct *>(record);
    return cast && record != nullptr;
}

int SkinDownload_CenterInParent(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                 PropertyStruct *result)
{
    ScriptArguments args(script, document, node, {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_OBJECT});
    if (!args.ok)
        return 0;
    ControlStruct *control = nullptr, *parent = nullptr;
    if (!SkinDownload_CastControl(args.cells[0], &control) || !SkinDownload_CastControl(args.cells[1], &parent)) {
        Debug_Log("CenterInParent: not a control\n");
        return 0;
    }
    // Without a parent the position stays 0, 0 and the size becomes the screen's. If there is no
    // display either, the size stays 0 as well.
    int32_t px = 0, py = 0, pw = 0, ph = 0;
    if (parent) {
        Control_GetPosition(parent, &px, &py);
        Control_GetSize(parent, &pw, &ph);
    } else if (SkinDownloadStruct *object = SkinDownload_Object(script);
               object && object->windowManagerRecord && object->windowManagerRecord->display) {
        Display_GetScreenSize(object->windowManagerRecord->display, &pw, &ph);
    }
    if (control) {
        int32_t w = 0, h = 0;
        Control_GetSize(control, &w, &h);
        // Half of the spare room goes on each side: a 200 by 100 control in an 800 by 600 parent
        // at 100, 50 lands at 400, 300. A control larger than its parent extends beyond it on both
        // sides.
        Control_SetPosition(control, px + (pw - w) / 2, py + (ph - h) / 2);
    }
    return Property_SetBoolean(result, 1);
}

// The names are what skins write in their scripts, so renaming one breaks the skins that use it. A
// new function needs a row here, and the registration loop takes care of the rest.
static const struct {
    const char *name;
    XMLScriptCommand handler;
} SkinDownloadScriptFunctions[] = {
    {"GetTransferSpeedMaximum", Script_GetTransferSpeedMaximum},
    {"SetTransferSpeedMaximum", Script_SetTransferSpeedMaximum},
    {"GetConnectedPeerMaximum", Script_GetConnectedPeerMaximum},
    {"SetConnectedPeerMaximum", Script_SetConnectedPeerMaximum},
    {"GetReliableConnectionCount", Script_GetReliableConnectionCount},
    {"SetReliableConnectionCount", Script_SetReliableConnectionCount},
    {"GetListenPort", Script_GetListenPort},
    {"SetListenActive", Script_SetListenActive},
    {"GetBitBaseActive", Script_GetBitBaseActive},
    {"SetBitBaseActive", Script_SetBitBaseActive},
    {"GetState", Script_GetState},
    {"GetStateProgress", Script_GetStateProgress},
    {"HasStateChanged", Script_HasStateChanged},
    {"GetLastError", Script_GetLastError},
    {"GetFailureMessage", Script_GetFailureMessage},
    {"GetOption", Script_GetOption},
    {"GetBaseHandle", Script_GetBaseHandle},
    {"GetDownloadBitFieldHandle", Script_GetDownloadBitFieldHandle},
    {"GetReservedBitFieldHandle", Script_GetReservedBitFieldHandle},
    {"StringLoad", Script_StringLoad},
    {"StringExpand", Script_StringExpand},
    {"OnClose", Script_OnClose},
    {"OnMinimize", Script_OnMinimize},
    {"OnRestore", Script_OnRestore},
    {"OnInitialized", Script_OnInitialized},
    {"IsActive", Script_IsActive},
    {"IsProcessOpen", Script_IsProcessOpen},
    {"StartDownload", Script_StartDownload},
    {"StopDownload", Script_StopDownload},
    {"ShellExecute", Script_ShellExecute},
    {"MessageBox", Script_MessageBox},
    {"CenterInParent", SkinDownload_CenterInParent},
    {"Debug_Print", Script_DebugPrint},
};

int SkinDownload_RegisterScriptFunctions(SkinDownloadStruct *object)
{
    OZUL_CHECK_POINTER(object);
    XMLScriptStruct *script = nullptr;
    Skin_GetScript(object->skin, &script);
    for (const auto &function : SkinDownloadScriptFunctions)
        XMLScript_RegisterCommand(script, function.name, function.handler);
    return 1;
}

// ---- Handles the skin hands to engine-bound controls ------------------------------------------

int SkinDownload_IsLiveHandle(const void *handle)
{
    // The check the bars use before they touch a pointer a script gave them. The handle is only
    // compared with the addresses the current download has now, so a stale one is turned down
    // without being read. Without a finished download no handle is live.
    SkinDownloadStruct *object = SkinDownloadCurrent;
    BaseStruct *download = nullptr;
    if (handle == nullptr || object == nullptr || !SkinDownload_GetBase(object, &download))
        return 0;
    if (handle == download)
        return 1;
    ContentStruct *content = nullptr;
    PieceStruct *picker = nullptr;
    BitFieldStruct *field = nullptr;
    if (Base_GetContent(download, &content) && content && Content_GetBitField(content, &field) && field == handle)
        return 1;
    // Cleared so that the picker's answer is compared and not the field left over from the
    // content.
    field = nullptr;
    return Base_GetPiecePicker(download, &picker) && picker && Piece_GetBitField(picker, &field) && field == handle;
}

static void SkinDownload_SetCurrent(SkinDownloadStruct *object)
{
    // The object and the bars' handle check change together, so the check is not left in place
    // once the object is gone.
    SkinDownloadCurrent = object;
    Bar_SetHandleCheck(object ? SkinDownload_IsLiveHandle : nullptr);
}
