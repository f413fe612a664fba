// links: qm_sha256 qm_rand OpenSSL::Crypto
// SHA-256 throughput on 128 KiB blocks, one core: the portable "standard" implementation, the
// "openssl" one behind our Hash interface, and OpenSSL's raw EVP digest for comparison. The
// "openssl" rate should be at least 95% of the raw EVP rate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "rand/rand.h"
#include "sha256/sha256.h"

namespace {

constexpr size_t kBlock = 128 * 1024;

std::vector<uint8_t> Block() {
  std::vector<uint8_t> b(kBlock);
  qm::rand::Read(b);
  return b;
}

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  // MB/s with 1 MB = 2^20 bytes, as the start-up report prints it.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock / 1048576.0, benchmark::Counter::kIsRate);
}

void BM_Standard(benchmark::State& state) {
  auto data = Block();
  for (auto _ : state) {
    auto d = qm::sha256::detail::SumImpl(qm::sha256::detail::Impl::kStandard, data);
    benchmark::DoNotOptimize(d);
  }
  Report(state);
}
BENCHMARK(BM_Standard);

void BM_OpenSSLHash(benchmark::State& state) {
  auto data = Block();
  auto h = qm::sha256::detail::NewImpl(qm::sha256::detail::Impl::kOpenSSL);
  for (auto _ : state) {
    // The block hasher's pattern: reset, write one block, take the sum.
    h->Reset();
    h->Write(data);
    auto d = h->Sum();
    benchmark::DoNotOptimize(d);
  }
  Report(state);
}
BENCHMARK(BM_OpenSSLHash);

void BM_OpenSSLSum256(benchmark::State& state) {
  auto data = Block();
  for (auto _ : state) {
    auto d = qm::sha256::detail::SumImpl(qm::sha256::detail::Impl::kOpenSSL, data);
    benchmark::DoNotOptimize(d);
  }
  Report(state);
}
BENCHMARK(BM_OpenSSLSum256);

void BM_RawEVP(benchmark::State& state) {
  auto data = Block();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  Report(state);
}
BENCHMARK(BM_RawEVP);

}  // namespace
