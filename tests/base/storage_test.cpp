// The storage pool: partial names and renames, slot recycling, modes, sizes,
// and the failures of renames and full disks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/storage_world.h"

namespace {

// Tests ask the pool for plain paths built by P and then look at the disk, where the name may
// carry the partial extension. Touch needs the test clock, so its caller installs that first.
class StoragePool : public StorageWorld {
protected:
    std::string P(const std::string &name) const { return (root / name).string(); }
    int32_t Open() const { return storage->openCount; }
    void Touch(const std::string &name)
    {
        PlatformTest_ClockAdvance(1000000000); // a second between uses orders the slots
        // A failed ASSERT here leaves only Touch; the calling test carries on.
        ASSERT_EQ(Storage_Write(storage, P(name).c_str(), 0, "x", 1), 1);
    }
};

} // namespace

TEST_F(StoragePool, PartialNameUntilCompleteThenFinal)
{
    // The caller passes the final path throughout. The pool adds the extension on disk by itself
    // until the file is completed.
    ASSERT_EQ(Storage_Write(storage, P("f").c_str(), 0, "abc", 3), 1);
    EXPECT_EQ(ReadDisk("f.partial"), "abc");
    EXPECT_FALSE(std::filesystem::exists(root / "f"));
    EXPECT_EQ(Storage_HasFinalName(storage, P("f").c_str()), 0);
    EXPECT_EQ(Storage_Complete(storage, P("f").c_str(), 1), 1);
    EXPECT_EQ(ReadDisk("f"), "abc");
    EXPECT_FALSE(std::filesystem::exists(root / "f.partial"));
    // A file found under its final name stays under it: no partial twin appears.
    ASSERT_EQ(Storage_Write(storage, P("f").c_str(), 3, "d", 1), 1);
    EXPECT_EQ(Storage_Complete(storage, P("f").c_str(), 1), 1);
    EXPECT_EQ(ReadDisk("f"), "abcd");
    EXPECT_FALSE(std::filesystem::exists(root / "f.partial"));
    // Not open any more: still renames a partial file, and answers 0.
    ASSERT_EQ(Storage_Write(storage, P("g").c_str(), 0, "1", 1), 1);
    // Completing with 0 only takes the file out of the open ones. The next call renames it but
    // answers 0, so that answer does not mean that the rename failed.
    Storage_Complete(storage, P("g").c_str(), 0);
    EXPECT_EQ(Storage_Complete(storage, P("g").c_str(), 1), 0);
    EXPECT_EQ(ReadDisk("g"), "1");
}

TEST_F(StoragePool, ExtensionTakesADotAndEmptyTurnsItOff)
{
    char text[STORAGE_PATH_SIZE];
    // Given without a dot, the extension gets one, so the file name and the extension do not run
    // together.
    Storage_SetPartialExtension(storage, "part");
    Storage_GetPath(storage, text);
    EXPECT_STREQ(text, ".part");
    Storage_SetPartialExtension(storage, "");
    // With the extension off, the file has its final name from the first write, and completing it
    // has nothing to rename.
    ASSERT_EQ(Storage_Write(storage, P("plain").c_str(), 0, "z", 1), 1);
    EXPECT_EQ(ReadDisk("plain"), "z");
    Storage_Complete(storage, P("plain").c_str(), 1);
    EXPECT_EQ(Tree(), std::vector<std::string>{"plain"});
}

// Two open files show that the pool compares paths by case; folding it would send both writes to
// one file. The disk under root must tell case apart as well.
TEST_F(StoragePool, PathsThatDifferInCaseAreTwoFiles)
{
    ASSERT_EQ(Storage_Write(storage, P("Name").c_str(), 0, "A", 1), 1);
    ASSERT_EQ(Storage_Write(storage, P("name").c_str(), 0, "b", 1), 1);
    EXPECT_EQ(ReadDisk("Name.partial"), "A");
    EXPECT_EQ(ReadDisk("name.partial"), "b");
    EXPECT_EQ(Open(), 2);
}

TEST_F(StoragePool, ReusesLeastRecentlyUsedSlot)
{
    PlatformTest_ClockInstall(-1);
    Storage_SetMaxOpenFiles(storage, 3);
    for (const char *name : {"a", "b", "c"})
        Touch(name);
    // The uses are now b, c, a from oldest to newest, so with three slots taken, opening d has to
    // close b.
    Touch("a"); // b is now the least recently used
    Touch("d");
    EXPECT_EQ(Open(), 3);
    EXPECT_EQ(Storage_IsOpen(storage, P("a").c_str()), 1);
    EXPECT_EQ(Storage_IsOpen(storage, P("b").c_str()), 0);
    EXPECT_EQ(Storage_IsOpen(storage, P("c").c_str()), 1);
    EXPECT_EQ(Storage_IsOpen(storage, P("d").c_str()), 1);
    // Lowering the count closes the files of the first slots in list order.
    Storage_SetMaxOpenFiles(storage, 1);
    EXPECT_EQ(Open(), 1);
    // The file d took over the slot of b, so the list order is a, d, c. Going from three slots to
    // one closes a and d and keeps c, although d was used last: lowering the count goes by
    // position, not by use.
    EXPECT_EQ(Storage_IsOpen(storage, P("c").c_str()), 1);
    // A count below one still leaves one slot.
    Storage_SetMaxOpenFiles(storage, 0);
    // With no slot at all the next write would have nowhere to open its file.
    EXPECT_EQ(storage->slotCount, 1);
    Touch("e");
    EXPECT_EQ(ReadDisk("e.partial"), "x");
}

TEST_F(StoragePool, ReadingSlotReopensForWritingAndWritingSlotServesReads)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the pool opens the file.
    std::ofstream(root / "r") << "hello";
    // Zeroed so that the three bytes read below end in a terminator for the string comparison.
    char buffer[8] = {};
    ASSERT_EQ(Storage_Read(storage, P("r").c_str(), 1, buffer, 3), 1);
    EXPECT_STREQ(buffer, "ell");
    // The pointer is kept over the calls below to show that one and the same slot changes its
    // mode. Once open for writing it serves reads too and does not fall back to read mode.
    StorageMemberStruct *slot = Linked_GetFirst(&storage->slots);
    EXPECT_EQ(slot->mode, STORAGE_MODE_READ);
    ASSERT_EQ(Storage_Write(storage, P("r").c_str(), 0, "J", 1), 1);
    EXPECT_EQ(slot->mode, STORAGE_MODE_WRITE);
    ASSERT_EQ(Storage_Read(storage, P("r").c_str(), 0, buffer, 5), 1);
    EXPECT_EQ(std::string(buffer, 5), "Jello");
    EXPECT_EQ(slot->mode, STORAGE_MODE_WRITE);
    // Reading past the end is a failure, not a short success.
    EXPECT_EQ(Storage_Read(storage, P("r").c_str(), 3, buffer, 5), 0);
    // A read of a file that does not exist fails and must not create it, unlike a write.
    EXPECT_EQ(Storage_Read(storage, P("missing").c_str(), 0, buffer, 1), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "missing.partial"));
}

TEST_F(StoragePool, SizesTruncatesAndSparseMode)
{
    // The file is marked as sparse before it is given its size, while it is still empty.
    ASSERT_EQ(Storage_SetSparse(storage, P("s").c_str()), 1);
    ASSERT_EQ(Storage_SetSize(storage, P("s").c_str(), 1 << 20), 1);
    EXPECT_EQ(std::filesystem::file_size(root / "s.partial"), 1u << 20);
    ASSERT_EQ(Storage_Write(storage, P("s").c_str(), 10, "q", 1), 1);
    // 11 bytes keep the one written at offset 10 as the last of the file.
    ASSERT_EQ(Storage_Truncate(storage, P("s").c_str(), 11), 1);
    EXPECT_EQ(std::filesystem::file_size(root / "s.partial"), 11u);
    // After a size change the next write seeks: it lands where it is asked to.
    ASSERT_EQ(Storage_Write(storage, P("s").c_str(), 0, "p", 1), 1);
    EXPECT_EQ(ReadDisk("s.partial")[0], 'p');
    Storage_SetSparseMode(storage, 0);
    // With sparse mode off the call answers 0 and does not create the file on the way.
    EXPECT_EQ(Storage_SetSparse(storage, P("t").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "t.partial"));
}

TEST_F(StoragePool, FailingRenameRetriesThenKeepsThePartialName)
{
    PlatformTest_ClockInstall(-1); // the waits between attempts pass at once
    ASSERT_EQ(Storage_Write(storage, P("f").c_str(), 0, "abc", 3), 1);
    StorageFaults::Install();
    // More failures than the pool has attempts, so the call has to give up. It must then leave the
    // data under the partial name, where a later call can pick it up.
    StorageFaults::renameFailures = 100;
    Storage_Complete(storage, P("f").c_str(), 1);
    // The first attempt is not a retry, hence the extra one.
    EXPECT_EQ(StorageFaults::renameAttempts, 1 + STORAGE_RENAME_RETRIES);
    EXPECT_NE(StorageAlerts().find("Rename " + P("f") + ".partial to " + P("f") + " failed, retrying [4/5]"),
              std::string::npos);
    EXPECT_NE(StorageAlerts().find("2:Unable to give"), std::string::npos);
    EXPECT_EQ(Storage_HasFinalName(storage, P("f").c_str()), 0);
    EXPECT_EQ(ReadDisk("f.partial"), "abc");
    // Retried later, it succeeds.
    StorageFaults::renameFailures = 2;
    // Two failures are fewer than the retries allowed, so this single call gets the file to its
    // final name.
    Storage_Complete(storage, P("f").c_str(), 1);
    EXPECT_EQ(Storage_HasFinalName(storage, P("f").c_str()), 1);
    EXPECT_EQ(ReadDisk("f"), "abc");
}

TEST_F(StoragePool, FullDiskFailsTheWriteWithItsError)
{
    StorageFaults::Install();
    // No write is let through, so the very first one fails with the error set below.
    StorageFaults::writesBeforeFailure = 0;
    StorageFaults::writeError = ENOSPC;
    EXPECT_EQ(Storage_Write(storage, P("f").c_str(), 0, "abc", 3), 0);
    int32_t error = 0;
    Storage_GetLastError(storage, &error);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_NE(StorageAlerts().find("Write failed (" + P("f") + ") (3 / 0)"), std::string::npos);
    StorageFaults::Reset();
    // The same write goes through once the faults are gone, so a failure does not leave the path
    // unusable. The last error goes back to 0 with the success, so it must be read before the next
    // call.
    EXPECT_EQ(Storage_Write(storage, P("f").c_str(), 0, "abc", 3), 1);
    Storage_GetLastError(storage, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ReadDisk("f.partial"), "abc");
}

// The fatal call runs in a child process, so the storage of this process is untouched by it and is
// destroyed as usual.
TEST(StoragePoolDeath, NullPathIsFatal)
{
    StorageStruct *storage = nullptr;
    Storage_Create(&storage);
    EXPECT_DEATH(Storage_Write(storage, nullptr, 0, "x", 1), "Pointer is NULL");
    Storage_Destroy(&storage);
}
