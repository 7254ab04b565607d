// storage_world.cpp — the storage test world and fault layer (storage_world.h).
#include "storage_world.h"

#include <algorithm>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

// Runs storage tests against a real manager and download in a scratch folder, and can make chosen
// system calls fail. Layout builds the download on what SetUp prepared, and AllocateAll and the
// read-back helpers work on the result. The replacement calls consult static settings shared by
// the whole process and pass through to the system unless told to fail; they take effect once
// Install has run, and TearDown resets them. Alerts gather in one process-wide string that SetUp
// empties, so a failed step can print its reason.
std::string &StorageAlerts()
{
    static std::string text;
    return text;
}

// Kind 2 with text "full" becomes the line "2:full"; the middle argument is dropped.
static void StorageAlertPrinter(int32_t kind, int32_t, const char *text)
{
    StorageAlerts() += std::to_string(kind) + ":" + text + "\n";
}

void StorageWorld::SetUp()
{
    StorageAlerts().clear();
    // The alert channel is global, so one that already exists is kept and only its printer is
    // replaced.
    if (AlertHandle == nullptr)
        Alert_Create();
    AlertHandle->printer = StorageAlertPrinter;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/storage_test_XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern holds the real folder name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    out = root / "out";
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    Manager_GetStorage(manager, &storage);
    Manager_GetCache(manager, &cacheManager);
    Storage_SetPartialExtension(storage, ".partial");
    CacheManager_SetLimit(cacheManager, 32000 * 1024ull);
    CacheManager_SetEnabled(cacheManager, 1);
}

void StorageWorld::TearDown()
{
    // Faults go first, so that the teardown below runs on the real system calls.
    StorageFaults::Reset();
    // The download was given this manager, so it is destroyed before it; the folder goes last,
    // when both are gone.
    if (base)
        Base_Destroy(&base);
    Manager_Destroy(&manager);
    if (AlertHandle)
        Alert_Destroy();
    std::filesystem::remove_all(root);
}

void StorageWorld::Layout(const std::vector<StorageFile> &files, int32_t pieceLength)
{
    NewDownload();
    for (const StorageFile &file : files) {
        FileListMemberStruct *member = nullptr;
        FileList_AddMember(list, &member);
        FileListMember_SetName(member, file.name.c_str());
        FileListMember_SetPath(member, file.name.c_str());
        FileListMember_SetLength(member, file.length);
    }
    FileList_UpdatePieceRanges(list);
    uint64_t total = 0;
    FileList_GetTotalSize(list, &total);
    Content_SetPieceLength(content, pieceLength);
    ASSERT_EQ(Content_SizePieces(content, static_cast<int64_t>(total)), 1);
    std::string folder = out.string() + "/";
    Content_SetDataPath(content, folder.c_str());
    ASSERT_EQ(FileList_SetActivePath(list, folder.c_str()), 1);
}

// An existing base is kept, and only the handles are fetched again. To start from an empty file
// list, go through Restart.
void StorageWorld::NewDownload()
{
    if (base == nullptr) {
        Base_Create(&base);
        Base_SetManager(base, manager);
    }
    Base_GetContent(base, &content);
    Base_GetCache(base, &cache);
    Content_GetFileList(content, &list);
    Content_DisableHashCheck(content);
}

// On false the member has still been added, and both output pointers are set. The fixture's own
// base and content are not touched.
bool StorageWorld::AddMetainfoMember(const std::string &torrent, ManagerMemberStruct **member,
                                     BaseStruct **download)
{
    Manager_AddMember(manager, member);
    ManagerMember_GetBase(*member, download);
    ContentStruct *loaded = nullptr;
    Base_GetContent(*download, &loaded);
    if (Content_SetSource(loaded, CONTENT_SOURCE_FILE, torrent.c_str()) != 1 || Content_Load(loaded) != 1)
        return false;
    std::string folder = out.string() + "/";
    Content_SetDataPath(loaded, folder.c_str());
    return true;
}

void StorageWorld::AllocateAll()
{
    BitFieldStruct *allocated = nullptr;
    Content_GetAllocatedBitField(content, &allocated);
    // The step limit ends the loop if allocation stops making progress. A failed ASSERT returns
    // from this method only, not from the calling test.
    for (int step = 0; step < 10000 && !BitField_IsFull(allocated); step++) {
        int32_t count = 0;
        BitField_GetSetCount(allocated, &count);
        int32_t added = 0;
        ASSERT_EQ(FileList_Allocate(list, &added, count), 1) << StorageAlerts();
    }
    ASSERT_TRUE(BitField_IsFull(allocated));
}

// An empty file and a missing one both give "", so use Tree to tell them apart.
std::string StorageWorld::ReadDisk(const std::string &relative) const
{
    std::ifstream in(root / relative, std::ios::binary);
    if (!in)
        return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> StorageWorld::Tree() const
{
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            found.push_back(std::filesystem::relative(entry.path(), root).string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(found.begin(), found.end());
    return found;
}

// Bytes depend on the stream offset, not on the file: offset 0 and length 3 give 1, 132, 7.
std::vector<uint8_t> StorageWorld::PatternRange(uint64_t offset, uint64_t length) const
{
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; i++)
        bytes[i] = Pattern(offset + i);
    return bytes;
}

// Relies on Base_Destroy clearing base, since NewDownload creates a download only when it is null.
void StorageWorld::Restart(const std::vector<StorageFile> &files, int32_t pieceLength)
{
    if (base)
        Base_Destroy(&base);
    Layout(files, pieceLength);
}

// ---- Fault layer --------------------------------------------------------------

int StorageFaults::writesBeforeFailure = -1;
int StorageFaults::writeError = EIO;
int StorageFaults::renameFailures = 0;
int StorageFaults::renameAttempts = 0;
int StorageFaults::truncateError = 0;

// write and pwrite share this count. With 2, two calls pass, and the third and all later ones
// fail, as the count stays at 0.
static bool StorageFaults_WriteFails()
{
    if (StorageFaults::writesBeforeFailure < 0)
        return false;
    if (StorageFaults::writesBeforeFailure == 0) {
        errno = StorageFaults::writeError;
        return true;
    }
    StorageFaults::writesBeforeFailure--;
    return false;
}

static ssize_t StorageFaults_Write(int fd, const void *buffer, size_t n)
{
    if (StorageFaults_WriteFails())
        return -1;
    return PlatformTest_SystemCall<ssize_t(int, const void *, size_t)>("write")(fd, buffer, n);
}

static ssize_t StorageFaults_PWrite(int fd, const void *buffer, size_t n, off_t offset)
{
    if (StorageFaults_WriteFails())
        return -1;
    return PlatformTest_SystemCall<ssize_t(int, const void *, size_t, off_t)>("pwrite")(fd, buffer, n, offset);
}

// Attempts are counted whether they fail or not: with renameFailures at 2, the third rename goes
// through and renameAttempts is 3.
static bool StorageFaults_RenameFails()
{
    StorageFaults::renameAttempts++;
    if (StorageFaults::renameFailures > 0) {
        StorageFaults::renameFailures--;
        errno = EBUSY;
        return true;
    }
    return false;
}

static int StorageFaults_RenameAt2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    if (StorageFaults_RenameFails())
        return -1;
    return PlatformTest_SystemCall<int(int, const char *, int, const char *, unsigned int)>("renameat2")(fromDir, from,
                                                                                                        toDir, to, flags);
}

// This is a switch, not a countdown: every call fails until truncateError is 0 again.
static int StorageFaults_Ftruncate(int fd, off_t size)
{
    if (StorageFaults::truncateError != 0) {
        errno = StorageFaults::truncateError;
        return -1;
    }
    return PlatformTest_SystemCall<int(int, off_t)>("ftruncate")(fd, size);
}

void StorageFaults::Install()
{
    PlatformTest_Override("write", StorageFaults_Write);
    PlatformTest_Override("pwrite", StorageFaults_PWrite);
    PlatformTest_Override("renameat2", StorageFaults_RenameAt2);
    PlatformTest_Override("ftruncate", StorageFaults_Ftruncate);
}

void StorageFaults::Reset()
{
    PlatformTest_RestoreAll();
    writesBeforeFailure = -1;
    writeError = EIO;
    renameFailures = 0;
    renameAttempts = 0;
    truncateError = 0;
}
