// SHA-1, MD5 and RC4 throughput, each beside OpenSSL's EVP interface on the same
// buffers in the same run. SHA-1 runs on the automatically chosen path and on the
// portable one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/md5.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"

#if __has_include(<openssl/evp.h>)
#include <openssl/evp.h>
#include <openssl/provider.h>
// Where the header is absent the macro stays undefined, which #if reads as 0, and the OpenSSL
// functions and their registrations drop out together.
#define HASH_BENCH_OPENSSL 1
#endif

namespace {

// A repeatable pattern, so both libraries get identical input. The cast wraps modulo 256 (7, 138,
// 13, ...), and as 131 is odd, all 256 byte values occur before the pattern repeats.
std::vector<uint8_t> Buffer(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// The path choice belongs to the process, not to a SHA1Struct, so it is made before any hashing
// and put back to automatic at the end.
void Sha1Ours(benchmark::State &state, SHA1Path path)
{
    if (!SHA1_SelectPath(path)) {
        state.SkipWithError("this processor cannot run the path");
        return;
    }
    const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
    SHA1Struct *sha1 = nullptr;
    SHA1_Create(&sha1);
    for (auto _ : state) {
        // Each pass hashes a complete message, so setup and padding are timed too. That weighs
        // most at 64 bytes, where the padding needs a second 64-byte block.
        SHA1_Init(sha1);
        SHA1_Update(sha1, data.data(), static_cast<uint32_t>(data.size()));
        SHA1_Final(sha1);
        benchmark::DoNotOptimize(sha1->digest);
    }
    SHA1_Destroy(&sha1);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // Has to be read before the path is reset below, or the portable rows could be labelled with
    // the automatic choice.
    state.SetLabel(SHA1_GetPath() == SHA1_PATH_SHANI    ? "SHA instructions"
                   : SHA1_GetPath() == SHA1_PATH_VECTOR ? "vector schedule"
                                                        : "portable");
    // Later benchmarks in this process would otherwise inherit the forced path.
    SHA1_SelectPath(SHA1_PATH_AUTO);
}

void BM_Sha1(benchmark::State &state) { Sha1Ours(state, SHA1_PATH_AUTO); }
void BM_Sha1Portable(benchmark::State &state) { Sha1Ours(state, SHA1_PATH_PORTABLE); }

void BM_Md5(benchmark::State &state)
{
    const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
    MD5Struct *md5 = nullptr;
    MD5_Create(&md5);
    for (auto _ : state) {
        MD5_Init(md5);
        MD5_Update(md5, data.data(), static_cast<uint32_t>(data.size()));
        MD5_Final(md5);
        benchmark::DoNotOptimize(md5->digest);
    }
    MD5_Destroy(&md5);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Rc4(benchmark::State &state)
{
    std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    RC4Struct *rc4 = nullptr;
    RC4_Create(&rc4);
    // Keyed once outside the loop, so the figure covers RC4_Crypt alone. The buffer is crypted in
    // place, each pass taking the previous pass's output as input.
    RC4_SetKey(rc4, key, sizeof(key));
    for (auto _ : state) {
        RC4_Crypt(rc4, data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    RC4_Destroy(&rc4);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#if HASH_BENCH_OPENSSL
void OpenSslDigest(benchmark::State &state, const EVP_MD *md)
{
    const std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        // Restarts the same context for every message, mirroring the Init, Update, Final sequence
        // of our side; allocating the context stays untimed.
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, data.data(), data.size());
        EVP_DigestFinal_ex(context, digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslSha1(benchmark::State &state) { OpenSslDigest(state, EVP_sha1()); }
void BM_OpenSslMd5(benchmark::State &state) { OpenSslDigest(state, EVP_md5()); }

// RC4 lives in OpenSSL 3's legacy provider.
void BM_OpenSslRc4(benchmark::State &state)
{
    // Static because the library may call this function several times per size while it settles
    // the iteration count; the providers load once and stay loaded until exit.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading its default one by itself, so that
    // one is requested too.
    static OSSL_PROVIDER *standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER *cipher = legacy && standard ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    if (cipher == nullptr) {
        state.SkipWithError("OpenSSL's legacy provider (RC4) is not available");
        return;
    }
    std::vector<uint8_t> data = Buffer(static_cast<size_t>(state.range(0)));
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    // Passes no IV, as RC4 has none, and relies on the cipher's default key length of 16 bytes,
    // which matches key.
    EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr);
    int written = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(context, data.data(), &written, data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(context);
    // A fetched cipher is owned by the caller and must be freed, unlike the shared objects
    // EVP_sha1() and EVP_md5() return.
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#endif

// 16 KiB is one piece block, 1 MiB a typical piece.
#define HASH_BENCH_SIZES ->Arg(64)->Arg(16384)->Arg(1 << 20)

// The macro appends its ->Arg() calls to the registration; each value arrives as state.range(0),
// giving one row per size.
BENCHMARK(BM_Sha1) HASH_BENCH_SIZES;
#if HASH_BENCH_OPENSSL
BENCHMARK(BM_OpenSslSha1) HASH_BENCH_SIZES;
#endif
BENCHMARK(BM_Sha1Portable) HASH_BENCH_SIZES;
BENCHMARK(BM_Md5) HASH_BENCH_SIZES;
#if HASH_BENCH_OPENSSL
BENCHMARK(BM_OpenSslMd5) HASH_BENCH_SIZES;
#endif
BENCHMARK(BM_Rc4) HASH_BENCH_SIZES;
#if HASH_BENCH_OPENSSL
BENCHMARK(BM_OpenSslRc4) HASH_BENCH_SIZES;
#endif

} // namespace
