// Sealing and opening datagrams through PacketEncryptor, next to the raw AEAD calls of OpenSSL's
// EVP interface and of libsodium on the same payload sizes, so the cost of our layer shows as a
// ratio. After the usual table it prints one summary line per operation and size:
//   seal <size>: <ours> GB/s (raw OpenSSL <x> GB/s, raw libsodium <y> GB/s, ratio <ours / max(x, y)>)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "vez/crypto/key_pair.hpp"
#include "vez/crypto/key_store.hpp"
#include "vez/crypto/packet_encryptor.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::int64_t, 3> kSizes{64, 1420, 1500};

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  randombytes_buf(out.data(), out.size());
  return out;
}

// Two nodes that have agreed keys with each other.
struct Pair {
  vez::KeyPair alice_identity = vez::generate_keypair();
  vez::KeyPair bob_identity = vez::generate_keypair();
  vez::PacketEncryptor alice{vez::KeyStore(alice_identity.secret, alice_identity.public_key)};
  vez::PacketEncryptor bob{vez::KeyStore(bob_identity.secret, bob_identity.public_key)};
  vez::PeerId bob_at_alice = vez::PeerId::generate();

  Pair() {
    if (!alice.perform_handshake(bob_at_alice, bob_identity.public_key) ||
        !bob.perform_handshake(vez::PeerId::generate(), alice_identity.public_key)) {
      std::abort();
    }
  }
};

// The payload size of a run; the benchmark's own sizes are small and positive.
std::size_t payload_size(const benchmark::State& state) {
  const std::int64_t size = state.range(0);
  if (size < 0 || size > 65536) std::abort();
  return static_cast<std::size_t>(size);
}

void set_throughput(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// ---- ours ----

void seal_ours(benchmark::State& state) {
  const std::size_t size = payload_size(state);
  Pair pair;
  const Bytes payload = random_bytes(size);
  Bytes datagram(size + vez::kDatagramOverhead);
  for (auto _ : state) {
    auto written = pair.alice.encrypt(pair.bob_at_alice, payload, datagram);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  set_throughput(state, size);
}

// Every datagram is opened once: the receiver refuses one it has opened before (a replay), so the
// datagrams are sealed ahead in rounds, outside the timing.
void open_ours(benchmark::State& state) {
  constexpr std::size_t kSealedAhead = 256;
  const std::size_t size = payload_size(state);
  Pair pair;
  const Bytes payload = random_bytes(size);
  std::vector<Bytes> datagrams(kSealedAhead, Bytes(size + vez::kDatagramOverhead));
  Bytes out(size + vez::kDatagramOverhead);
  std::size_t next = kSealedAhead;
  for (auto _ : state) {
    if (next == kSealedAhead) {
      state.PauseTiming();
      for (Bytes& datagram : datagrams) {
        if (!pair.alice.encrypt(pair.bob_at_alice, payload, datagram)) std::abort();
      }
      next = 0;
      state.ResumeTiming();
    }
    auto opened = pair.bob.decrypt(datagrams[next++], out);
    benchmark::DoNotOptimize(opened);
    benchmark::ClobberMemory();
    if (!opened) state.SkipWithError("open failed");
  }
  set_throughput(state, size);
}

// ---- raw OpenSSL EVP, one context reused ----

struct EvpContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  explicit EvpContext(int encrypt) {
    if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) != 1) std::abort();
  }
  ~EvpContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

void seal_openssl(benchmark::State& state) {
  const std::size_t size = payload_size(state);
  EvpContext evp(1);
  const Bytes key = random_bytes(32), payload = random_bytes(size);
  std::array<std::uint8_t, 12> nonce{};
  Bytes out(size + 16);
  int length = 0;
  for (auto _ : state) {
    ++nonce[0];
    if (EVP_CipherInit_ex2(evp.ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1 ||
        EVP_EncryptUpdate(evp.ctx, out.data(), &length, payload.data(), static_cast<int>(size)) != 1 ||
        EVP_EncryptFinal_ex(evp.ctx, out.data() + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size) != 1) {
      state.SkipWithError("seal failed");
    }
    benchmark::ClobberMemory();
  }
  set_throughput(state, size);
}

void open_openssl(benchmark::State& state) {
  const std::size_t size = payload_size(state);
  const Bytes key = random_bytes(32), payload = random_bytes(size);
  const std::array<std::uint8_t, 12> nonce{7};
  Bytes sealed(size + 16), out(size);
  unsigned long long sealed_length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, payload.data(), size, nullptr, 0,
                                            nullptr, nonce.data(), key.data());
  EvpContext evp(0);
  int length = 0;
  for (auto _ : state) {
    if (EVP_CipherInit_ex2(evp.ctx, nullptr, key.data(), nonce.data(), 0, nullptr) != 1 ||
        EVP_DecryptUpdate(evp.ctx, out.data(), &length, sealed.data(), static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size) != 1 ||
        EVP_DecryptFinal_ex(evp.ctx, out.data() + length, &length) != 1) {
      state.SkipWithError("open failed");
    }
    benchmark::ClobberMemory();
  }
  set_throughput(state, size);
}

// ---- raw libsodium ----

void seal_libsodium(benchmark::State& state) {
  const std::size_t size = payload_size(state);
  const Bytes key = random_bytes(32), payload = random_bytes(size);
  std::array<std::uint8_t, 12> nonce{};
  Bytes out(size + 16);
  unsigned long long length = 0;
  for (auto _ : state) {
    ++nonce[0];
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &length, payload.data(), size, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
    benchmark::ClobberMemory();
  }
  set_throughput(state, size);
}

void open_libsodium(benchmark::State& state) {
  const std::size_t size = payload_size(state);
  const Bytes key = random_bytes(32), payload = random_bytes(size);
  const std::array<std::uint8_t, 12> nonce{7};
  Bytes sealed(size + 16), out(size);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, payload.data(), size, nullptr, 0, nullptr,
                                            nonce.data(), key.data());
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed.data(), sealed.size(), nullptr,
                                                  0, nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::ClobberMemory();
  }
  set_throughput(state, size);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto size : kSizes) b->Arg(size);
}

BENCHMARK(seal_ours)->Apply(sizes);
BENCHMARK(seal_openssl)->Apply(sizes);
BENCHMARK(seal_libsodium)->Apply(sizes);
BENCHMARK(open_ours)->Apply(sizes);
BENCHMARK(open_openssl)->Apply(sizes);
BENCHMARK(open_libsodium)->Apply(sizes);

// The usual console table, plus the median (or single) throughput of every benchmark and size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      // A median replaces the single repetitions it summarises.
      if (aggregate || !medians_.contains(key)) throughput_[key] = it->second.value;
      if (aggregate) medians_[key] = true;
    }
  }

  double gbps(const std::string& function, std::int64_t size) const {
    const auto it = throughput_.find(function + "/" + std::to_string(size));
    return it == throughput_.end() ? 0.0 : it->second / 1e9;
  }

 private:
  std::map<std::string, double> throughput_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const char* op : {"seal", "open"}) {
    for (auto size : kSizes) {
      const double ours = reporter.gbps(std::string(op) + "_ours", size);
      const double openssl = reporter.gbps(std::string(op) + "_openssl", size);
      const double libsodium = reporter.gbps(std::string(op) + "_libsodium", size);
      const double fastest = std::max(openssl, libsodium);
      if (ours == 0.0) continue;  // filtered out
      std::printf("%s %lld: %.2f GB/s (raw OpenSSL %.2f GB/s, raw libsodium %.2f GB/s, ratio %.2f)\n", op,
                  static_cast<long long>(size), ours, openssl, libsodium, fastest > 0 ? ours / fastest : 0.0);
    }
  }
  return 0;
}
