// skinpack — makes what the program reads its skin and options from: skin archives
// whose entries carry traditional ZIP encryption with the password field 0x8810 (or
// no encryption), trailing options blocks, and program files with both appended.
// A test and demonstration program, not part of the product.
//
//   skinpack zip OUT.zip [--plain] [--field-length N] [--field-claim N]
//                [--archive-key KEY] [--folder DIR] [NAME=FILE]...
//       packs every file below DIR (names relative to it, '/' separated) and the
//       NAME=FILE pairs (any name, as given) into OUT.zip. Entries are enciphered
//       with the password derived from their field data (N bytes, default 32) unless
//       --plain; --field-claim writes another length into the field's header (a
//       broken archive for tests).
//   skinpack block OUT [--key KEY] [--version N] [--pad N] NAME=VALUE...
//       appends a trailing options block to OUT (created when missing): N bytes of
//       padding first, then the tag, the version (default 1: enciphered with KEY,
//       else with the program's built-in block key) and the bencoded dictionary.
//   skinpack append OUT PROGRAM ZIP
//       writes PROGRAM followed by ZIP to OUT (mode 0755).
//
// Exit code 0 on success, 1 on failure, 2 for bad usage.
#include <minizip/zip.h>
#include <zlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "client/skindl.h"
#include "runtime/ozul-core.h"
#include "runtime/sha1.h"
#include "runtime/winfw.h"
#include "unzipper.h"

namespace {

using Bytes = std::vector<uint8_t>;

int Usage()
{
    std::fprintf(stderr, "usage: skinpack zip OUT.zip [--plain] [--field-length N] [--field-claim N] "
                         "[--archive-key KEY] [--folder DIR] [NAME=FILE]...\n"
                         "       skinpack block OUT [--key KEY] [--version N] [--pad N] NAME=VALUE...\n"
                         "       skinpack append OUT PROGRAM ZIP\n");
    return 2;
}

bool ReadFile(const std::string &path, Bytes &out)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    out.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size())));
}

bool SplitPair(const std::string &text, std::string &name, std::string &value)
{
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    return true;
}

// ---- Skin archives -------------------------------------------------------------------

struct ZipOptions {
    bool plain = false;
    int fieldLength = 32;
    int fieldClaim = -1;
    std::string archiveKey;
    std::vector<std::pair<std::string, std::string>> entries; // name, file
};

// Field data that differs per entry yet is the same on every run.
Bytes FieldData(const std::string &name, int length)
{
    uint8_t digest[20];
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    SHA1_Update(sha1, name.data(), static_cast<uint32_t>(name.size()));
    SHA1_Final(sha1);
    SHA1_GetDigest(sha1, digest, sizeof digest);
    SHA1_Destroy(&sha1);
    Bytes field(static_cast<size_t>(length));
    for (int i = 0; i < length; i++)
        field[static_cast<size_t>(i)] = static_cast<uint8_t>(digest[i % 20] + i / 20);
    return field;
}

// Raw deflate, as a ZIP entry stores it.
Bytes Deflate(const Bytes &data)
{
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16);
    stream.next_in = const_cast<Bytef *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The entry's stored bytes under traditional encryption: the 12-byte header (its
// last byte the CRC's high byte), then the deflated data, all enciphered.
Bytes Encipher(const Bytes &packed, const char *password, uint32_t crc)
{
    uint32_t keys[3];
    Unzipper_CryptInit(keys, password);
    Bytes out;
    for (int i = 0; i < UNZIPPER_CRYPT_HEADER_SIZE; i++) {
        uint8_t plain = i == UNZIPPER_CRYPT_HEADER_SIZE - 1 ? static_cast<uint8_t>(crc >> 24)
                                                            : static_cast<uint8_t>(crc * 7 + i * 13);
        out.push_back(Unzipper_CryptEncode(keys, plain));
    }
    for (uint8_t byte : packed)
        out.push_back(Unzipper_CryptEncode(keys, byte));
    return out;
}

bool AddEntry(zipFile zip, const ZipOptions &options, const std::string &name, const Bytes &data)
{
    zip_fileinfo info = {};
    info.tmz_date = {0, 0, 12, 1, 0, 2024};
    uint32_t crc = Crc32_Buffer(data.data(), static_cast<int32_t>(data.size()));
    int status = ZIP_OK;
    if (options.plain) {
        status = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0);
        if (status == ZIP_OK && !data.empty())
            status = zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        if (status == ZIP_OK)
            status = zipCloseFileInZip(zip);
    } else {
        Bytes field = FieldData(name, options.fieldLength);
        int claim = options.fieldClaim >= 0 ? options.fieldClaim : options.fieldLength;
        Bytes extra = {0x10, 0x88, static_cast<uint8_t>(claim & 0xFF), static_cast<uint8_t>(claim >> 8)};
        extra.insert(extra.end(), field.begin(), field.end());
        char password[UNZIPPER_PASSWORD_SIZE] = "";
        // Over-long fields derive from their first bytes, as the reader keeps them.
        Unzipper_DerivePassword(field.data(), static_cast<int32_t>(field.size()), options.archiveKey.c_str(),
                                password);
        Bytes stored = Encipher(Deflate(data), password, crc);
        std::memset(password, 0, sizeof password);
        // Written raw: the bytes are packed and enciphered already; the flag base
        // marks the entry as enciphered (bit 0).
        status = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, extra.data(),
                                         static_cast<uInt>(extra.size()), nullptr, Z_DEFLATED, 9, 1, -MAX_WBITS,
                                         DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, crc, 0, 0x1, 0);
        if (status == ZIP_OK && !stored.empty())
            status = zipWriteInFileInZip(zip, stored.data(), static_cast<unsigned>(stored.size()));
        if (status == ZIP_OK)
            status = zipCloseFileInZipRaw64(zip, data.size(), crc);
    }
    if (status != ZIP_OK)
        std::fprintf(stderr, "skinpack: entry %s not written (%d)\n", name.c_str(), status);
    return status == ZIP_OK;
}

int PackZip(const std::string &out, const ZipOptions &options)
{
    zipFile zip = zipOpen64(out.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr)
        return std::fprintf(stderr, "skinpack: cannot create %s\n", out.c_str()), 1;
    bool ok = true;
    for (const auto &[name, file] : options.entries) {
        Bytes data;
        if (!ReadFile(file, data)) {
            std::fprintf(stderr, "skinpack: cannot read %s\n", file.c_str());
            ok = false;
            break;
        }
        ok = ok && AddEntry(zip, options, name, data);
    }
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    return ok ? 0 : 1;
}

// ---- Trailing options blocks ------------------------------------------------------------

bool BuildBlock(const std::vector<std::pair<std::string, std::string>> &pairs, Bytes &bencoded)
{
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    MetaFileMemberStruct *dictionary = nullptr, *member = nullptr;
    MetaFile_AddContainer(meta, nullptr, nullptr, &dictionary, METAFILE_TYPE_DICTIONARY);
    for (const auto &[name, value] : pairs) {
        MetaFile_AddString(meta, dictionary, nullptr, &member, name.c_str());
        MetaFile_AddString(meta, dictionary, nullptr, &member, value.c_str());
    }
    uint8_t buffer[METAFILE_WRITE_SIZE];
    int32_t length = 0;
    bool ok = MetaFile_WriteBuffer(meta, buffer, &length) == 1;
    MetaFile_Destroy(&meta);
    if (ok)
        bencoded.assign(buffer, buffer + length);
    return ok;
}

// RC4 is its own inverse: the reader's deciphering step, run over plain bytes behind
// the header, enciphers them in place with the reader's key (the parse that follows
// fails on the enciphered bytes, as it should).
void Encipher(Bytes &block, const std::string *key)
{
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    if (key)
        MetaFile_SetKey(meta, key->c_str());
    else if (const char *builtIn = SkinDownload_GetKeys()->blockKey)
        MetaFile_SetKey(meta, builtIn);
    MetaFile_LoadBuffer(meta, block.data(), static_cast<uint32_t>(block.size()));
    MetaFile_Destroy(&meta);
}

int AppendBlock(const std::string &out, const std::string *key, int version, int pad,
                const std::vector<std::pair<std::string, std::string>> &pairs)
{
    Bytes bencoded;
    if (!BuildBlock(pairs, bencoded))
        return std::fprintf(stderr, "skinpack: options do not fit one block\n"), 1;
    Bytes block = {'Z', 'O', 'R', 'V', 'A', 'E', 'M', 'F', static_cast<uint8_t>(version & 0xFF),
                   static_cast<uint8_t>(version >> 8)};
    block.insert(block.end(), bencoded.begin(), bencoded.end());
    if (version == 1)
        Encipher(block, key);
    std::ofstream file(out, std::ios::binary | std::ios::app);
    Bytes padding(static_cast<size_t>(pad), 0);
    file.write(reinterpret_cast<const char *>(padding.data()), static_cast<std::streamsize>(padding.size()));
    file.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    return file.good() ? 0 : 1;
}

int AppendProgram(const std::string &out, const std::string &program, const std::string &zip)
{
    Bytes a, b;
    if (!ReadFile(program, a) || !ReadFile(zip, b))
        return std::fprintf(stderr, "skinpack: cannot read %s or %s\n", program.c_str(), zip.c_str()), 1;
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(a.data()), static_cast<std::streamsize>(a.size()));
    file.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    file.close();
    chmod(out.c_str(), 0755);
    return file.good() ? 0 : 1;
}

int Run(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    std::string mode = argv[1], out = argv[2];
    if (mode == "append")
        return argc == 5 ? AppendProgram(out, argv[3], argv[4]) : Usage();
    ZipOptions zip;
    zip.archiveKey = SkinDownload_GetKeys()->archiveKey;
    std::string key;
    bool haveKey = false;
    int version = 1, pad = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        std::string name, value;
        if (arg == "--plain")
            zip.plain = true;
        else if (arg == "--field-length" && hasValue)
            zip.fieldLength = std::atoi(argv[++i]);
        else if (arg == "--field-claim" && hasValue)
            zip.fieldClaim = std::atoi(argv[++i]);
        else if (arg == "--archive-key" && hasValue)
            zip.archiveKey = argv[++i];
        else if (arg == "--key" && hasValue)
            key = argv[++i], haveKey = true;
        else if (arg == "--version" && hasValue)
            version = std::atoi(argv[++i]);
        else if (arg == "--pad" && hasValue)
            pad = std::atoi(argv[++i]);
        else if (arg == "--folder" && hasValue) {
            std::filesystem::path folder = argv[++i];
            for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
                if (entry.is_regular_file())
                    zip.entries.emplace_back(std::filesystem::relative(entry.path(), folder).generic_string(),
                                             entry.path().string());
        } else if (SplitPair(arg, name, value))
            pairs.emplace_back(name, value);
        else
            return Usage();
    }
    if (zip.fieldLength < 0 || zip.fieldLength > 4000 || pad < 0)
        return Usage();
    if (mode == "zip") {
        zip.entries.insert(zip.entries.end(), pairs.begin(), pairs.end());
        return PackZip(out, zip);
    }
    if (mode == "block")
        return AppendBlock(out, haveKey ? &key : nullptr, version, pad, pairs);
    return Usage();
}

} // namespace

int main(int argc, char **argv)
{
    OzulCore_Init(DEBUG_FLAG_NO_MESSAGE_BOX);
    int result = Run(argc, argv);
    OzulCore_Remove();
    return result;
}
