// storage.cpp — the pool of open data files (storage.h).
#include "base/storage.h"

#include <cerrno>

#include "base/alert.h"
#include "platform/kernel.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/thread.h"
#include "runtime/winfw.h"

// Serves reads, writes, flushes, size changes and renames of data files by full path through a
// fixed set of slots. A call checks its arguments, takes the mutex and asks Storage_GetMember for
// a slot: one that already holds the path is reused, otherwise another is closed and reopened for
// it. Storage_Transfer then seeks if the remembered position differs and moves the bytes.
// Storage_Complete closes the slot before it renames the partial file, since the name on disk is
// worked out afresh at each opening. Storage_Init comes before the other calls, Storage_Cleanup
// last, with no thread still inside.
static const char OzulModulePath[] = ".\\base\\storage";

const char StorageTag[] = "StorageStruct:.\\base\\storage";
const char StorageMemberTag[] = "StorageMemberStruct:.\\base\\storage";
const char StorageMemberListTag[] = "StorageMemberStructLinked:.\\base\\storage";

// One transfer call moves at most this many bytes (the file layer counts in 32 bits).
enum : int32_t { STORAGE_TRANSFER_MAX = 1 << 30 };

static uint32_t Storage_Checksum(const char *path)
{
    uint32_t crc = 0;
    Crc32_String(path, 1, &crc);
    return crc;
}

// The slot holds path open. Paths compare exactly: on this system "a" and "A" are two files.
static int Storage_MemberHolds(StorageMemberStruct *member, const char *path, uint32_t checksum)
{
    // A closed slot drops out first, then a differing checksum; the string comparison settles the
    // rest, so two paths with the same CRC-32 are still told apart.
    return member->open && member->checksum == checksum && String_Equal(member->path, path);
}

// Name on disk: the path once it exists (a file keeps its final name), else the path
// with the partial extension. *partial: 1 when the extension was added.
static void Storage_PartialName(StorageStruct *storage, const char *path, char *out, int32_t *partial)
{
    *partial = 0;
    // The plain path is the default answer: both early returns below leave it in out with *partial
    // 0.
    String_Copy(out, STORAGE_PATH_SIZE, path);
    if (storage->partialExtension[0] == 0 || Path_Exists(path))
        return;
    // The sum must stay below 320 to leave room for the terminator: a path of 315 characters with
    // ".part" makes 320 and stays bare, one of 314 makes 319 and takes the extension.
    if (String_Length(path) + String_Length(storage->partialExtension) >= STORAGE_PATH_SIZE)
        return; // a cut name would be another file: File_Open refuses the long one instead
    String_Append(STORAGE_PATH_SIZE, out, storage->partialExtension);
    *partial = 1;
}

// Appends one closed slot. Fields not set here, such as open and lastUse, are relied on to start
// at zero, which makes Storage_GetMember see the slot as closed and never used. The FileStruct
// serves one file after another until Storage_MemberRemove destroys it.
static StorageMemberStruct *Storage_MemberAdd(StorageStruct *storage)
{
    auto *member = static_cast<StorageMemberStruct *>(Memory_Alloc(sizeof(StorageMemberStruct), OZUL_HERE));
    member->tag = StorageMemberTag;
    member->position = -1;
    File_Create(&member->file);
    File_SetVerbose(member->file, 1);
    File_SetShortRetry(member->file);
    Linked_Append(&storage->slots, member);
    return member;
}

// Closes the slot's file but keeps the slot for another path. A slot that is closed already counts
// as success, so callers need not test first. When File_Close fails, path and open flag stay as
// they were, and the 0 stops Storage_GetMember from opening another file in the slot.
static int Storage_MemberClose(StorageStruct *storage, StorageMemberStruct *member)
{
    if (!member->open)
        return 1;
    if (!File_Close(member->file)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to close member (%s) (%d)", member->path,
                    storage->openCount);
        return 0;
    }
    member->checksum = 0;
    member->position = -1;
    // A path handed to Storage_GetMember must not point at a slot's own path: on a reopening it
    // would be blank here before Storage_MemberOpen reads it.
    member->path[0] = 0;
    member->open = 0;
    storage->openCount--;
    return 1;
}

static void Storage_MemberRemove(StorageStruct *storage, StorageMemberStruct *member)
{
    if (!Storage_MemberClose(storage, member))
        File_Reset(member->file); // the descriptor is gone either way: the slot cannot keep it
    Linked_Unlink(&storage->slots, member);
    File_Destroy(&member->file);
    member->tag = nullptr;
    Memory_Free(member, sizeof(StorageMemberStruct), OZUL_HERE);
}

// Opens path in a slot that must be closed. The name on disk is chosen at this moment, so a file
// renamed since its last opening is found under its final name. On failure the slot stays closed
// and openCount unchanged.
static int Storage_MemberOpen(StorageStruct *storage, StorageMemberStruct *member, const char *path, int32_t mode)
{
    char onDisk[STORAGE_PATH_SIZE];
    Storage_PartialName(storage, path, onDisk, &member->partial);
    // A write slot is opened for reading too, which lets Storage_GetMember hand it out for a later
    // read without reopening.
    uint32_t bits = mode == STORAGE_MODE_WRITE ? FILE_MODE_READ | FILE_MODE_WRITE
                                               : FILE_MODE_READ | FILE_MODE_SHARE_READ;
    if (!File_Open(member->file, onDisk, bits)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to open (%d) member (%s [%s]) (%.8X)",
                    storage->openCount, path, onDisk, mode == STORAGE_MODE_WRITE ? 3u : 0x41u);
        return 0;
    }
    // The slot remembers the path without the extension, since look-ups compare it with what
    // callers pass, not with onDisk.
    String_Copy(member->path, STORAGE_PATH_SIZE, path);
    member->checksum = Storage_Checksum(path);
    File_GetSize(member->file, &member->size);
    member->position = -1;
    member->mode = mode;
    member->open = 1;
    storage->openCount++;
    return 1;
}

// The slot for path in at least mode, opened or recycled as needed. Mutex held.
static StorageMemberStruct *Storage_GetMember(StorageStruct *storage, const char *path, int32_t mode)
{
    uint32_t checksum = Storage_Checksum(path);
    // The candidate is the slot to recycle if none holds path. A smaller lastUse wins, which
    // favours a never used slot (0); a closed slot also replaces a candidate that has been used.
    // With lastUse 40, 25 and 0 the choice moves from the first slot to the second, then to the
    // third. The list must not be empty, which Storage_SetMaxOpenFiles sees to by keeping at least
    // one slot.
    StorageMemberStruct *candidate = Linked_GetFirst(&storage->slots);
    StorageMemberStruct *found = nullptr;
    for (StorageMemberStruct *slot = candidate; slot; slot = Linked_GetNext(&storage->slots, slot)) {
        if (slot->lastUse < candidate->lastUse)
            candidate = slot;
        if (!slot->open && candidate->lastUse != 0)
            candidate = slot;
        if (Storage_MemberHolds(slot, path, checksum)) {
            found = slot;
            break;
        }
    }
    if (found == nullptr) {
        // The slot has one FileStruct, so its old file must be closed before the new one is
        // opened. If the opening fails, the slot is left closed and can be picked again.
        if (!Storage_MemberClose(storage, candidate) || !Storage_MemberOpen(storage, candidate, path, mode))
            return nullptr;
        found = candidate;
    } else if (found->mode < mode) {
        // Modes are ordered, read 1 below write 2: a read slot asked for writing is reopened in
        // place, while a write slot serves reads as it is.
        if (!Storage_MemberClose(storage, found) || !Storage_MemberOpen(storage, found, path, mode))
            return nullptr;
    }
    found->lastUse = Time_GetSeconds();
    return found;
}

// Looks up a slot that already holds path, opening nothing. Mutex held.
static StorageMemberStruct *Storage_FindOpen(StorageStruct *storage, const char *path)
{
    // lastUse stays untouched here, so asking about a path does not keep its slot from being
    // recycled.
    uint32_t checksum = Storage_Checksum(path);
    for (StorageMemberStruct *slot = Linked_GetFirst(&storage->slots); slot; slot = Linked_GetNext(&storage->slots, slot))
        if (Storage_MemberHolds(slot, path, checksum))
            return slot;
    return nullptr;
}

static void Storage_Lock(StorageStruct *storage)
{
    Mutex_Lock(storage->mutex, OZUL_HERE);
}

static void Storage_Unlock(StorageStruct *storage)
{
    Mutex_Unlock(storage->mutex, OZUL_HERE);
}

// Takes a void pointer so that paths, buffers and out-parameters can all be checked. Callers run
// it before locking, because the mutex is read from the handle being checked.
static void Storage_CheckArguments(StorageStruct *storage, const void *path)
{
    OZUL_CHECK_OBJECT(storage, StorageTag);
    OZUL_CHECK_POINTER(path);
}

// The tag must be in place already, since Storage_SetMaxOpenFiles checks it, and slotCount is
// expected to start at zero. The mutex is created before that call because the call locks it.
int Storage_Init(StorageStruct *storage)
{
    OZUL_CHECK_POINTER(storage);
    Linked_Init(&storage->slots);
    storage->sparseMode = 1;
    Mutex_Create(&storage->mutex);
    File_Create(&storage->probe);
    Storage_SetMaxOpenFiles(storage, STORAGE_DEFAULT_SLOTS);
    return 1;
}

int Storage_Cleanup(StorageStruct *storage)
{
    OZUL_CHECK_OBJECT(storage, StorageTag);
    Storage_Lock(storage);
    while (StorageMemberStruct *slot = Linked_GetFirst(&storage->slots))
        Storage_MemberRemove(storage, slot);
    storage->slotCount = 0;
    Storage_Unlock(storage);
    File_Destroy(&storage->probe);
    Mutex_Destroy(&storage->mutex);
    return 1;
}

int Storage_Create(StorageStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *storage = static_cast<StorageStruct *>(Memory_Alloc(sizeof(StorageStruct), OZUL_HERE));
    storage->tag = StorageTag;
    Storage_Init(storage);
    *handle = storage;
    return 1;
}

int Storage_Destroy(StorageStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    StorageStruct *storage = *handle;
    OZUL_CHECK_OBJECT(storage, StorageTag);
    // Storage_Cleanup still checks the tag, so the tag is cleared after it.
    Storage_Cleanup(storage);
    storage->tag = nullptr;
    Memory_Free(storage, sizeof(StorageStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Shrinking takes slots from the front of the list whatever their last use, closing their files:
// going from 10 to 4 removes the first six. Those files are opened again when next asked for.
int Storage_SetMaxOpenFiles(StorageStruct *storage, int32_t count)
{
    OZUL_CHECK_OBJECT(storage, StorageTag);
    if (count < 1)
        count = 1;
    if (count == storage->slotCount)
        return 1;
    Storage_Lock(storage);
    while (Linked_GetCount(&storage->slots) > count)
        Storage_MemberRemove(storage, Linked_GetFirst(&storage->slots));
    while (Linked_GetCount(&storage->slots) < count)
        Storage_MemberAdd(storage);
    storage->slotCount = count;
    Storage_Unlock(storage);
    return 1;
}

int Storage_SetSparseMode(StorageStruct *storage, int32_t flag)
{
    OZUL_CHECK_OBJECT(storage, StorageTag);
    storage->sparseMode = flag;
    return 1;
}

// The stored text is empty or begins with a dot: "part" becomes ".part", while ".part" and "" are
// copied as they are. Files already open keep the name they were opened under, so set the
// extension before the first file is used.
int Storage_SetPartialExtension(StorageStruct *storage, const char *text)
{
    Storage_CheckArguments(storage, text);
    if (text[0] == 0 || text[0] == '.') {
        String_Copy(storage->partialExtension, STORAGE_EXTENSION_SIZE, text);
        return 1;
    }
    storage->partialExtension[0] = '.';
    String_Copy(storage->partialExtension + 1, STORAGE_EXTENSION_SIZE - 1, text);
    return 1;
}

int Storage_GetPath(StorageStruct *storage, char *buffer)
{
    Storage_CheckArguments(storage, buffer);
    String_Copy(buffer, STORAGE_PATH_SIZE, storage->partialExtension);
    return 1;
}

// The answer comes from a look at the disk and changes once Storage_Complete has renamed the file,
// so ask again rather than keep it.
int Storage_GetFileName(StorageStruct *storage, char *buffer, const char *path)
{
    Storage_CheckArguments(storage, buffer);
    OZUL_CHECK_POINTER(path);
    int32_t partial = 0;
    Storage_PartialName(storage, path, buffer, &partial);
    return 1;
}

int Storage_HasFinalName(StorageStruct *storage, const char *path)
{
    Storage_CheckArguments(storage, path);
    return storage->partialExtension[0] == 0 || Path_Exists(path) ? 1 : 0;
}

// Seeks the slot to offset unless it stands there already. Mutex held.
static int Storage_SeekInt(StorageMemberStruct *member, const char *path, uint64_t offset)
{
    // Sequential transfers leave here: after 16384 bytes at offset 0 the position is 16384, and a
    // transfer at that offset needs no seek. After a failure the position is -1, which forces one.
    if (member->position == static_cast<int64_t>(offset))
        return 1;
    if (!File_SeekFromStart(member->file, static_cast<int64_t>(offset))) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to seek to position (%s) (%I64d)", path,
                    static_cast<int64_t>(offset));
        member->position = -1;
        return 0;
    }
    member->position = static_cast<int64_t>(offset);
    return 1;
}

// Moves length bytes in pieces the file layer can count; *moved: bytes moved.
static int Storage_TransferInt(StorageMemberStruct *member, int write, void *data, uint64_t length, uint64_t *moved)
{
    *moved = 0;
    auto *cursor = static_cast<uint8_t *>(data);
    while (*moved < length) {
        uint64_t left = length - *moved;
        // A transfer of 2684354560 bytes goes out as two chunks of 1073741824 and one of
        // 536870912.
        int32_t n = left > STORAGE_TRANSFER_MAX ? STORAGE_TRANSFER_MAX : static_cast<int32_t>(left);
        int32_t count = 0;
        int ok = write ? File_Write(member->file, cursor, n, &count) : File_Read(member->file, cursor, n, &count);
        // A call may move fewer bytes than asked, and the loop goes on with the rest. Zero bytes
        // count as failure, which ends the loop at the end of a file instead of repeating the read
        // forever.
        if (!ok || count <= 0)
            return 0;
        *moved += static_cast<uint64_t>(count);
        cursor += count;
        member->position += count;
    }
    return 1;
}

static int Storage_Transfer(StorageStruct *storage, const char *path, uint64_t offset, void *data, uint64_t length,
                            int write)
{
    // Held from the look-up to the last byte: otherwise another thread could recycle the slot or
    // move its file pointer between seek and transfer.
    Storage_Lock(storage);
    int result = 0;
    StorageMemberStruct *member = Storage_GetMember(storage, path, write ? STORAGE_MODE_WRITE : STORAGE_MODE_READ);
    if (member == nullptr) {
        storage->lastError = errno ? errno : EIO;
    } else if (Storage_SeekInt(member, path, offset)) {
        uint64_t moved = 0;
        // Cleared after the seek, so that a nonzero errno after a failure stems from the transfer
        // itself.
        errno = 0;
        if (Storage_TransferInt(member, write, data, length, &moved)) {
            // A length of 0 gets here as well: the file is opened, nothing is moved and the call
            // succeeds.
            storage->lastError = 0;
            result = 1;
        } else {
            // A short read leaves errno 0: the file ends early, which is an I/O failure here.
            storage->lastError = errno ? errno : EIO;
            member->position = -1;
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, write ? "Write failed (%s) (%I64d / %d)" : "Read failed (%s) (%I64d / %d)",
                        path, static_cast<int64_t>(length), static_cast<int32_t>(moved));
        }
    } else {
        storage->lastError = errno ? errno : EIO;
    }
    Storage_Unlock(storage);
    return result;
}

int Storage_Write(StorageStruct *storage, const char *path, uint64_t offset, const void *data, uint64_t length)
{
    Storage_CheckArguments(storage, path);
    OZUL_CHECK_POINTER(data);
    return Storage_Transfer(storage, path, offset, const_cast<void *>(data), length, 1);
}

int Storage_Read(StorageStruct *storage, const char *path, uint64_t offset, void *buffer, uint64_t length)
{
    Storage_CheckArguments(storage, path);
    OZUL_CHECK_POINTER(buffer);
    return Storage_Transfer(storage, path, offset, buffer, length, 0);
}

int Storage_Flush(StorageStruct *storage, const char *path)
{
    Storage_CheckArguments(storage, path);
    Storage_Lock(storage);
    StorageMemberStruct *member = Storage_GetMember(storage, path, STORAGE_MODE_WRITE);
    int result = member != nullptr && File_Flush(member->file) ? 1 : 0;
    if (member != nullptr && !result)
        storage->lastError = errno ? errno : EIO;
    Storage_Unlock(storage);
    return result;
}

int Storage_Truncate(StorageStruct *storage, const char *path, uint64_t length)
{
    Storage_CheckArguments(storage, path);
    Storage_Lock(storage);
    int result = 0;
    // File_Truncate takes no length and works from the file pointer, which is why a seek comes
    // first. That seek bypasses Storage_SeekInt, so the position is set to -1 afterwards.
    StorageMemberStruct *member = Storage_GetMember(storage, path, STORAGE_MODE_WRITE);
    if (member == nullptr) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to open member (%s) (%I64d)", path, static_cast<int64_t>(length));
    } else if (!File_SeekFromStart(member->file, static_cast<int64_t>(length))) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to seek to position for truncation (%s) (%I64d)", path,
                    static_cast<int64_t>(length));
        member->position = -1;
    } else {
        // Unlike the original form, the outcome counts: a file left too long would be
        // counted as allocated with bytes that belong to nothing.
        result = File_Truncate(member->file);
        if (result)
            member->size = length;
        else
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to seek to truncate (%s)", path);
        member->position = -1;
    }
    Storage_Unlock(storage);
    return result;
}

int Storage_SetSize(StorageStruct *storage, const char *path, uint64_t size)
{
    Storage_CheckArguments(storage, path);
    Storage_Lock(storage);
    int result = 0;
    StorageMemberStruct *member = Storage_GetMember(storage, path, STORAGE_MODE_WRITE);
    if (member == nullptr) {
        result = 0;
    } else if (member->size == size) {
        result = 1;
    } else if (!File_SeekFromStart(member->file, static_cast<int64_t>(size))) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to seek to position (%s) (%I64d)", path, static_cast<int64_t>(size));
        member->position = -1;
    } else if (!File_Truncate(member->file)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to seek to truncate (%s)", path);
        member->position = -1;
    } else {
        // The size is recorded after a successful flush. Set earlier, it would make a repeated
        // call match and return 1 although the flush had failed.
        result = File_Flush(member->file);
        if (result)
            member->size = size;
        member->position = -1;
    }
    Storage_Unlock(storage);
    return result;
}

int Storage_SetSparse(StorageStruct *storage, const char *path)
{
    Storage_CheckArguments(storage, path);
    // Tested before the lock, so with sparse mode off no slot is opened or recycled for this call.
    if (!storage->sparseMode)
        return 0;
    Storage_Lock(storage);
    StorageMemberStruct *member = Storage_GetMember(storage, path, STORAGE_MODE_WRITE);
    int result = member != nullptr && File_SetSparse(member->file) ? 1 : 0;
    Storage_Unlock(storage);
    return result;
}

// Renames the partial file to its final name, retrying while the system refuses.
// Mutex held (a failing rename blocks the pool for the retries). 1 when the file
// bears its final name afterwards.
static int Storage_RenameInt(StorageStruct *storage, const char *path)
{
    char onDisk[STORAGE_PATH_SIZE];
    int32_t partial = 0;
    Storage_PartialName(storage, path, onDisk, &partial);
    int renamed = 1;
    if (partial) {
        renamed = File_Rename(storage->probe, onDisk, path);
        // One attempt plus up to five retries a second apart makes six renames and about 5 seconds
        // of waiting at worst. The alert counts from 0, so it runs from [0/5] to [4/5].
        for (int32_t retry = 0; !renamed && retry < STORAGE_RENAME_RETRIES; retry++) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Rename %s to %s failed, retrying [%d/%d]", onDisk, path, retry,
                        static_cast<int32_t>(STORAGE_RENAME_RETRIES));
            Kernel_Sleep(STORAGE_RENAME_WAIT_MS);
            renamed = File_Rename(storage->probe, onDisk, path);
        }
    }
    // Written after success and failure alike; the error below tells them apart.
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Rename %s to %s [Partial: %d]", onDisk, path, partial);
    if (!renamed)
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to give %s its final name, keeping %s", path, onDisk);
    return renamed;
}

int Storage_Complete(StorageStruct *storage, const char *path, int32_t rename)
{
    Storage_CheckArguments(storage, path);
    Storage_Lock(storage);
    // Looks up without opening, since a file needs no slot to be renamed. The result says whether
    // a slot was found, not whether the rename worked; Storage_HasFinalName answers that.
    StorageMemberStruct *member = Storage_FindOpen(storage, path);
    int result = 0;
    if (member != nullptr) {
        result = 1;
        Storage_MemberClose(storage, member);
    }
    if (rename == 1 && storage->partialExtension[0] != 0)
        Storage_RenameInt(storage, path);
    Storage_Unlock(storage);
    return result;
}

int Storage_IsOpen(StorageStruct *storage, const char *path)
{
    Storage_CheckArguments(storage, path);
    Storage_Lock(storage);
    int result = Storage_FindOpen(storage, path) != nullptr ? 1 : 0;
    Storage_Unlock(storage);
    return result;
}

int Storage_GetLastError(StorageStruct *storage, int32_t *error)
{
    // One value serves the whole pool and the next transfer overwrites it, so read it straight
    // after the failed call.
    Storage_CheckArguments(storage, error);
    *error = storage->lastError;
    return 1;
}

int Storage_Print(StorageStruct *storage)
{
    OZUL_CHECK_OBJECT(storage, StorageTag);
    Storage_Lock(storage);
    Debug_Log("Storage active (%d/%d):\n", storage->openCount, storage->slotCount);
    double now = Time_GetSeconds();
    for (StorageMemberStruct *slot = Linked_GetFirst(&storage->slots); slot; slot = Linked_GetNext(&storage->slots, slot)) {
        // Storage_MemberClose sets the checksum to 0, so closed slots are listed as unused.
        if (slot->checksum == 0) {
            Debug_Log(" -- Member Unused\n");
            continue;
        }
        Debug_Log(" -- Member [%c:%c] (%.8X:%s) %I64d (%.2f)\n", slot->open ? 'O' : 'C',
                  slot->mode == STORAGE_MODE_READ ? 'R' : 'W', slot->checksum, slot->path, slot->position,
                  now - slot->lastUse);
    }
    Storage_Unlock(storage);
    return 1;
}
