// storage_world.h — a download's storage path in a scratch folder for tests: the
// manager's services, one download with its content, file list and cache, alerts
// collected as text, and helpers to lay out files, allocate them and read them back.
// Also the fault layer: system calls that fail on demand, through the kernel seam.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/storage.h"
#include "platform/kernel.h"
#include "runtime/bitfield.h"

// Alert text collected from the channel while a world lives.
std::string &StorageAlerts();

struct StorageFile {
    std::string name;
    uint64_t length;
};

class StorageWorld : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // A download of the manager (when none exists yet), without piece hashes.
    void NewDownload();
    // A member of the manager for the metainfo file torrent, its data in out/; false
    // when the metainfo did not load (StorageAlerts says why). Not started.
    bool AddMetainfoMember(const std::string &torrent, ManagerMemberStruct **member, BaseStruct **download);
    // Lays the files end to end, sizes the pieces and points the list at out/.
    void Layout(const std::vector<StorageFile> &files, int32_t pieceLength);
    // Allocation steps until every piece is allocated (fails the test otherwise).
    void AllocateAll();
    // Bytes of a file on disk ("" when missing).
    std::string ReadDisk(const std::string &relative) const;
    // Every file below root, relative to it ("out/a/b"), sorted.
    std::vector<std::string> Tree() const;
    // A pattern byte for stream offset i (differs between pieces and blocks).
    static uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 14) * 7 + 1) & 0xFF); }
    std::vector<uint8_t> PatternRange(uint64_t offset, uint64_t length) const;
    // Recreates the download (as after a restart), keeping the manager.
    void Restart(const std::vector<StorageFile> &files, int32_t pieceLength);

    std::filesystem::path root;   // scratch folder of the test
    std::filesystem::path out;    // root/out: the download's data folder
    ManagerStruct *manager = nullptr;
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    FileListStruct *list = nullptr;
    CacheStruct *cache = nullptr;
    StorageStruct *storage = nullptr;
    CacheManagerStruct *cacheManager = nullptr;
};

// ---- Fault layer --------------------------------------------------------------
// Each failure mode counts down calls; the system call runs until the count is used.
struct StorageFaults {
    static int writesBeforeFailure; // -1: never fail
    static int writeError;          // errno of a failing write
    static int renameFailures;      // renames that fail before one succeeds
    static int renameAttempts;
    static int truncateError;       // 0: ftruncate runs
    static void Install();          // write, pwrite, renameat2, link, rename, ftruncate
    static void Reset();            // every slot back to the system
};
