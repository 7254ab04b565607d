// Fuzz target: bencoded metainfo through the file list's reader and the output-path
// check. Every file the list accepts must have a full path inside the output folder
// made of plain components; any crash, sanitizer report, fatal stop or escaping
// path is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/base.h"
#include "base/content.h"
#include "base/filelist.h"
#include "base/metafile.h"

static const char FuzzFolder[] = "\\nonexistent\\fuzz\\out\\";

// A full path of the folder followed by non-empty components other than "." and "..".
static bool FileListFuzz_Contained(const std::string &path)
{
    if (path.compare(0, sizeof FuzzFolder - 1, FuzzFolder) != 0)
        return false;
    std::string rest = path.substr(sizeof FuzzFolder - 1);
    size_t start = 0;
    for (;;) {
        size_t end = rest.find_first_of("\\/", start);
        std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos)
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    BaseStruct *base = nullptr;
    Base_Create(&base);
    ContentStruct *content = nullptr;
    Base_GetContent(base, &content);
    FileListStruct *list = nullptr;
    Content_GetFileList(content, &list);
    uint64_t total = 0;
    if (MetaFile_LoadBuffer(meta, copy.get(), static_cast<uint32_t>(size)) && FileList_LoadMetaInfo(list, meta) &&
        FileList_GetTotalSize(list, &total)) {
        Content_DisableHashCheck(content);
        Content_SetPieceLength(content, 16384);
        if (Content_SizePieces(content, static_cast<int64_t>(total)) && FileList_SetActivePath(list, FuzzFolder)) {
            FileListMemberStruct *member = nullptr;
            char full[FILELIST_PATH_SIZE];
            for (FileList_GetFirstMember(list, &member); member; FileListMember_GetNext(member, &member))
                if (!FileListMember_GetFullPath(member, list, full) || !FileListFuzz_Contained(full))
                    abort();
        }
    }
    Base_Destroy(&base);
    MetaFile_Destroy(&meta);
    return 0;
}
