// MD5Update throughput over a 64 MiB buffer, against OpenSSL's MD5.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "anchor_report.h"
#include "digest/Digest.h"

namespace {

// Both benchmarks compute one whole digest of the same pseudo-random buffer per iteration and
// report bytes per second. main fills the buffer before the runs, so its cost stays out of the
// timings, then names the two results to compare.
constexpr size_t kSize = 64u << 20;

const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kSize);
        // The xorshift state must start nonzero: zero maps to itself and would fill the buffer
        // with zeros.
        uint32_t x = 2463534242u;
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        return d;
    }();
    return data;
}

void BM_Md5Update(benchmark::State& state) {
    const auto& data = Data();
    unsigned char digest[16];
    for (auto _ : state) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        // The cast keeps the full length only while kSize fits in unsigned; 67,108,864 does.
        MD5Update(&ctx, data.data(), static_cast<unsigned>(data.size()));
        MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OpenSslMd5(benchmark::State& state) {
    const auto& data = Data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Init restarts the digest, so one context serves every iteration.
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Md5Update)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    Data();
    // These names include the MinTime(2.0) suffix, so change both together.
    return benchsupport::RunWithRatios(
        argc, argv,
        {{"MD5Update vs OpenSSL MD5 (bytes/s)", "BM_Md5Update/min_time:2.000",
          "BM_OpenSslMd5/min_time:2.000", "bytes_per_second", 0.9}});
}
