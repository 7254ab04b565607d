// Writing a content set of 16 KiB blocks in random piece order through the disk
// cache, the file list and the storage pool, then committing it, beside
// `dd bs=1M conv=fdatasync` of the same size to the same file system in the same run.
//
// QUENBRY_STORAGE_BENCH_MB: size in MiB (default 1024). QUENBRY_STORAGE_BENCH_DIR:
// folder on the file system to measure (default: the current folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/manager.h"
#include "base/storage.h"
#include "runtime/bitfield.h"

namespace {

// Times random-order piece writes through the cache and file list, and compares them with dd
// writing the same amount. StoragePath builds a new manager, base and four-file layout in each
// iteration with the clock paused, then times the block writes, the closing of each piece and the
// final sync. Both benchmarks work in the folder from Folder() and delete it when finished, so
// they can't run at the same time.
constexpr int32_t kBlock = 16384;
constexpr int32_t kPiece = 1 << 20;
constexpr uint64_t kCacheKiB = 32000; // the default "CacheSize"
constexpr int32_t kFiles = 4;

// Returns MiB, not bytes. Unset means 1024; zero or unparsable text becomes 1, so there is always
// something to write.
uint64_t SizeMiB()
{
    const char *text = std::getenv("QUENBRY_STORAGE_BENCH_MB");
    uint64_t size = text ? std::strtoull(text, nullptr, 10) : 1024;
    return size > 0 ? size : 1;
}

// A subfolder is appended even to a folder given by the user, because the benchmarks call
// remove_all on the result and must not wipe the folder itself.
std::filesystem::path Folder()
{
    const char *text = std::getenv("QUENBRY_STORAGE_BENCH_DIR");
    std::filesystem::path folder = text ? text : std::filesystem::current_path();
    return folder / "storage_bench_data";
}

void Quiet(int32_t, int32_t, const char *) {}

void StoragePath(benchmark::State &state)
{
    const uint64_t total = SizeMiB() << 20;
    const std::filesystem::path folder = Folder();
    if (AlertHandle == nullptr)
        Alert_Create();
    AlertHandle->printer = Quiet;
    std::vector<uint8_t> block(kBlock);
    // The same filler block is written at every position; byte 2, for example, is 2 * 131 + 7 =
    // 269, stored as 13.
    for (int32_t i = 0; i < kBlock; i++)
        block[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        state.PauseTiming();
        // Leftovers of an interrupted run are removed, so each iteration writes new files.
        std::filesystem::remove_all(folder);
        ManagerStruct *manager = nullptr;
        Manager_Create(&manager);
        StorageStruct *storage = nullptr;
        Manager_GetStorage(manager, &storage);
        Storage_SetPartialExtension(storage, ".partial");
        CacheManagerStruct *cacheManager = nullptr;
        Manager_GetCache(manager, &cacheManager);
        CacheManager_SetLimit(cacheManager, kCacheKiB * 1024);
        CacheManager_SetEnabled(cacheManager, 1);
        BaseStruct *base = nullptr;
        Base_Create(&base);
        Base_SetManager(base, manager);
        ContentStruct *content = nullptr;
        Base_GetContent(base, &content);
        Content_DisableHashCheck(content);
        FileListStruct *list = nullptr;
        Content_GetFileList(content, &list);
        // Files of unequal sizes, so that pieces straddle file boundaries.
        uint64_t left = total;
        // The last file takes the remainder, which keeps the sum equal to total. For 1024 MiB the
        // lengths are 268435456, 268447801, 268460146 and 268398421, so the third file begins in
        // the middle of a piece.
        for (int32_t i = 0; i < kFiles; i++) {
            uint64_t length = i + 1 < kFiles ? total / kFiles + 12345 * static_cast<uint64_t>(i) : left;
            left -= length;
            FileListMemberStruct *member = nullptr;
            FileList_AddMember(list, &member);
            std::string name = "file" + std::to_string(i);
            FileListMember_SetName(member, name.c_str());
            FileListMember_SetPath(member, name.c_str());
            FileListMember_SetLength(member, length);
        }
        FileList_UpdatePieceRanges(list);
        Content_SetPieceLength(content, kPiece);
        Content_SizePieces(content, static_cast<int64_t>(total));
        // Joining with an empty name adds the trailing separator.
        std::string path = (folder / "").string();
        Content_SetDataPath(content, path.c_str());
        FileList_SetActivePath(list, path.c_str());
        BitFieldStruct *allocated = nullptr;
        Content_GetAllocatedBitField(content, &allocated);
        // Each pass continues from the number of pieces already allocated; the guard ends the loop
        // if the field doesn't fill.
        for (int32_t guard = 0; !BitField_IsFull(allocated) && guard < 1000; guard++) {
            int32_t count = 0;
            int32_t added = 0;
            BitField_GetSetCount(allocated, &count);
            FileList_Allocate(list, &added, count);
        }
        int32_t pieces = 0;
        Content_GetPieceCount(content, &pieces);
        std::vector<int32_t> order(static_cast<size_t>(pieces));
        for (int32_t i = 0; i < pieces; i++)
            order[static_cast<size_t>(i)] = i;
        // The fixed seed gives the same order in each iteration, so differences in timing don't
        // come from a different shuffle.
        std::shuffle(order.begin(), order.end(), std::mt19937(11));
        state.ResumeTiming();

        int ok = 1;
        for (int32_t piece : order) {
            int32_t size = 0;
            Content_GetPieceSize(content, &size, piece);
            // Widened before multiplying: from piece 2048 on, the offset no longer fits in 32
            // signed bits.
            uint64_t start = static_cast<uint64_t>(piece) * kPiece;
            for (int32_t at = 0; at < size; at += kBlock) {
                int32_t n = std::min(kBlock, size - at);
                // ok collects the results with a bitwise and, so a single 0 sticks. The loop
                // carries on and the failure is reported after the clock stops.
                ok &= FileList_CacheWrite(list, block.data(), start + static_cast<uint64_t>(at), static_cast<uint64_t>(n));
            }
            ok &= FileList_ClosePiece(list, piece);
        }
        // The sync belongs to the timed part, as dd's conv=fdatasync also includes reaching the
        // disk.
        ok &= FileList_Sync(list);

        state.PauseTiming();
        if (!ok)
            state.SkipWithError("a write failed");
        // The cache is reached through the base, so its efficiency is read before Base_Destroy.
        CacheStruct *cache = nullptr;
        Base_GetCache(base, &cache);
        float efficiency = 0;
        Cache_WriteEfficiency(cache, &efficiency);
        state.counters["write_efficiency_%"] = efficiency;
        Base_Destroy(&base);
        Manager_Destroy(&manager);
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["cache_KiB"] = static_cast<double>(kCacheKiB);
    state.counters["piece_KiB"] = kPiece / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetLabel("16 KiB blocks, random piece order, cache " + std::to_string(kCacheKiB) + " KiB");
}

// Runs dd through the shell, so starting the process is part of the measured time. Deleting the
// old target is not, and a non-zero exit status marks the run as failed.
void Dd(benchmark::State &state)
{
    const uint64_t mib = SizeMiB();
    const std::filesystem::path folder = Folder();
    // dd doesn't create missing folders, and StoragePath removes this one when it finishes.
    std::filesystem::create_directories(folder);
    const std::string target = (folder / "dd.out").string();
    const std::string command = "dd if=/dev/zero of='" + target + "' bs=1M count=" + std::to_string(mib) +
                                " conv=fdatasync status=none";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("dd failed");
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
    state.SetLabel("dd bs=1M conv=fdatasync");
}

} // namespace

// Wall time matters here: waiting for the disk uses little CPU, and dd's work happens in another
// process.
BENCHMARK(StoragePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Dd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
