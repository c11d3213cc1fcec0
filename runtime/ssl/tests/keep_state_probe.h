// A process whose thread keeps using TLS until after every exit handler registered before TLS was
// first initialised has run, which is the order of a library thread that ends while the process
// exits. The probe's main returns ProbeMain(initialise): 0, and the process exits with 0, when the
// thread's work succeeded then, with 3 when it failed (unless the process dies first).
// `initialise` is the process's first initialisation of TLS (null: the first use does it).
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace keep_state_probe {

inline std::mutex mu;
inline std::condition_variable changed;
inline bool started = false;
inline bool exiting = false;
inline std::atomic<bool> succeeded{false};
inline std::thread late;

inline bool UseTLS() {
  unsigned char random[32];
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const bool ok = RAND_bytes(random, sizeof random) == 1 && sha != nullptr &&
                  EVP_Digest(random, sizeof random, digest, &size, sha, nullptr) == 1 && size == 32;
  EVP_MD_free(sha);
  return ok;
}

// Registered before TLS is first initialised, so it runs after TLS's own handler.
inline void FinishLate() {
  {
    std::lock_guard lock(mu);
    exiting = true;
  }
  changed.notify_all();
  late.join();
  if (!succeeded.load()) std::_Exit(3);
}

inline int ProbeMain(void (*initialise)()) {
  std::atexit(FinishLate);
  if (initialise != nullptr) initialise();
  late = std::thread([] {
    const bool before = UseTLS();
    std::unique_lock lock(mu);
    started = true;
    changed.notify_all();
    changed.wait(lock, [] { return exiting; });
    succeeded.store(before && UseTLS());
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [] { return started; });
  return 0;
}

}  // namespace keep_state_probe
