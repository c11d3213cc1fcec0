// A process whose thread keeps using TLS until after every exit handler registered before TLS was
// first initialised has run, which is the order of a library thread that ends while the process
// exits. Exits with 0 when the thread's work succeeded then, with 3 when it failed (unless the
// process dies first).
//
//   keep_state_probe           keeps the TLS state until exit first, as the plugin does
//   keep_state_probe --plain   leaves TLS to its own clean-up at exit
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/ssl/keep_state.h"

namespace {

std::mutex mu;
std::condition_variable changed;
bool started = false;
bool exiting = false;
std::atomic<bool> succeeded{false};
std::thread late;

bool UseTLS() {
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
void FinishLate() {
  {
    std::lock_guard lock(mu);
    exiting = true;
  }
  changed.notify_all();
  late.join();
  if (!succeeded.load()) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(FinishLate);
  if (argc < 2 || std::strcmp(argv[1], "--plain") != 0) ovrt::ssl::KeepStateUntilExit();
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
