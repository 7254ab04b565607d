// Modular exponentiation of the stream-encryption key exchange (768-bit prime,
// 160-bit exponent), beside GMP's mpz_powm in the same run.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include "base/bigint.h"
#include "runtime/ozul-core.h"

namespace {

// Times 2 raised to one fixed exponent modulo one fixed prime, by two routines of the engine and
// by GMP. Each benchmark parses the same hex strings before its loop and frees its numbers after
// it, so the loop holds little but the exponentiation.
const char *const Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A4"
    "31B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
// 40 hex digits of 4 bits make 160 bits, and the leading c (1100) sets the top one, so the
// exponent has its full length.
const char *const Exponent = "c3a5f7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1";

void BigIntModExp(benchmark::State &state, bool montgomery)
{
    BigIntStruct *prime = nullptr, *generator = nullptr, *exponent = nullptr, *result = nullptr;
    BigInt_Create(&prime);
    BigInt_Create(&generator);
    BigInt_Create(&exponent);
    BigInt_Create(&result);
    BigInt_FromHex(prime, Prime);
    BigInt_FromHex(generator, "2");
    BigInt_FromHex(exponent, Exponent);
    for (auto _ : state) {
        if (montgomery)
            BigInt_ModExp(result, generator, exponent, prime);
        else
            BigInt_ModExpSchoolbook(result, generator, exponent, prime);
        // Marks the result as used, so the compiler cannot drop the work as dead.
        benchmark::DoNotOptimize(result->words);
    }
    BigInt_Destroy(&result);
    BigInt_Destroy(&exponent);
    BigInt_Destroy(&generator);
    BigInt_Destroy(&prime);
}

void BM_BigIntModExp(benchmark::State &state) { BigIntModExp(state, true); }
void BM_BigIntModExpSchoolbook(benchmark::State &state) { BigIntModExp(state, false); }

void BM_GmpPowm(benchmark::State &state)
{
    mpz_t p, g, e, r;
    // The string has no 0x prefix, so base 16 must be named.
    mpz_init_set_str(p, Prime, 16);
    mpz_init_set_ui(g, 2);
    mpz_init_set_str(e, Exponent, 16);
    mpz_init(r);
    for (auto _ : state) {
        mpz_powm(r, g, e, p);
        benchmark::DoNotOptimize(r);
    }
    // The null ends the variadic list; without it mpz_clears would read past its arguments.
    mpz_clears(p, g, e, r, nullptr);
}

} // namespace

BENCHMARK(BM_BigIntModExp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BigIntModExpSchoolbook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GmpPowm)->Unit(benchmark::kMicrosecond);
