// Private keys leave nothing readable behind in freed memory: the private JSON Web Key text of a
// pair is wiped before its memory goes back to the allocator, whether a caller drops the pair or a
// key supply destroys the pairs it still holds when it stops; and making a pair frees no block that
// holds one of its private integers, as text or as bytes.
//
// A test binary of its own: it replaces the global operator new and delete (with malloc and free,
// as the standard library does) so that it can look at each block as it is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovapi/utils/encryption.h"
#include "ovapi/utils/key_supply.h"
#include "ovapi/utils/tests/jwe_encryptor.h"

namespace {

// Blocks whose freeing is watched: where they start, how many bytes must be zero, and what was
// seen when they were freed.
enum : int { kWatching = 0, kFreedWiped = 1, kFreedReadable = 2 };
struct Watch {
  std::atomic<bool> claimed{false};
  std::atomic<const void*> start{nullptr};
  std::atomic<size_t> len{0};
  std::atomic<int> seen{kWatching};
};
std::array<Watch, 16> watches;

// While `recording`, the bytes of every freed block are appended to `captured` (a static buffer:
// recording must not allocate).
std::atomic<bool> recording{false};
constexpr size_t kCaptureBytes = size_t{32} << 20;
char captured[kCaptureBytes];
std::atomic<size_t> capturedLen{0};
std::atomic<bool> captureOverflow{false};

void inspect(void* p, size_t size) noexcept {
  if (p == nullptr) return;
  for (Watch& w : watches) {
    if (w.start.load() != p) continue;
    const auto* bytes = static_cast<const unsigned char*>(p);
    const bool wiped = std::all_of(bytes, bytes + w.len.load(), [](unsigned char c) { return c == 0; });
    w.seen.store(wiped ? kFreedWiped : kFreedReadable);
    w.start.store(nullptr);
  }
  if (recording.load()) {
    if (size == 0) size = malloc_usable_size(p);
    const size_t at = capturedLen.fetch_add(size);
    if (at + size <= kCaptureBytes) {
      std::memcpy(captured + at, p, size);
    } else {
      captureOverflow.store(true);
    }
  }
}

void* allocate(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { inspect(p, 0), std::free(p); }
void operator delete[](void* p) noexcept { inspect(p, 0), std::free(p); }
void operator delete(void* p, size_t n) noexcept { inspect(p, n), std::free(p); }
void operator delete[](void* p, size_t n) noexcept { inspect(p, n), std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { inspect(p, 0), std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { inspect(p, 0), std::free(p); }

namespace ovapi::utils {
namespace {

using namespace std::chrono_literals;

// Watches the heap block of a key text (long enough never to be held inline).
Watch& WatchText(const std::string& s) {
  for (Watch& w : watches) {
    if (w.claimed.exchange(true)) continue;
    w.len.store(s.size());
    w.seen.store(kWatching);
    w.start.store(s.data());
    return w;
  }
  std::abort();
}

bool Captured(std::string_view needle) {
  const std::string_view all(captured, std::min(capturedLen.load(), kCaptureBytes));
  return all.find(needle) != std::string_view::npos;
}

TEST(KeyWipe, MakingAPairFreesNoCopyOfItsPrivateIntegersAndDroppingItWipesItsKeyText) {
  capturedLen.store(0);
  recording.store(true);
  {
    // Shows that freed blocks are seen: this one is not wiped.
    std::string control = "a marker that is freed as it is, without wiping";
    control.append(64, 'm');
    asm volatile("" : : "r"(control.data()) : "memory");
  }
  auto [pair, err] = GenerateEncryptionOptions();
  recording.store(false);
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  ASSERT_FALSE(captureOverflow.load());
  ASSERT_TRUE(Captured("a marker that is freed as it is"));

  const auto jwk = nlohmann::json::parse(pair.DecOpts->PrivateJwk());
  for (const char* name : {"d", "p", "q", "dp", "dq", "qi"}) {
    SCOPED_TRACE(name);
    const std::string text = jwk.at(name).get<std::string>();
    const std::vector<uint8_t> bytes = jwetest::UnB64(text);
    ASSERT_GE(text.size(), 300u);
    EXPECT_FALSE(Captured(std::string_view(text).substr(0, 24))) << "as base64url text";
    EXPECT_FALSE(Captured(std::string_view(text).substr(text.size() / 2, 24))) << "as base64url text";
    EXPECT_FALSE(Captured(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16))) << "as bytes";
  }

  Watch& w = WatchText(pair.DecOpts->PrivateJwk());
  pair = KeyPairOptions{};
  EXPECT_EQ(w.seen.load(), kFreedWiped);
}

TEST(KeyWipe, ASupplyWipesThePairsItHandsOutWhenDroppedAndThoseItHoldsWhenItStops) {
  std::mutex mu;
  std::vector<Watch*> made;
  KeySupplyConfig c;
  c.Capacity = 2;
  c.Generators = 2;
  c.Niceness = 0;
  c.Generate = [&](const std::atomic<bool>& stop) {
    auto r = GenerateEncryptionOptions(&stop);
    if (!r.second) {
      std::lock_guard lock(mu);
      made.push_back(&WatchText(r.first.DecOpts->PrivateJwk()));
    }
    return r;
  };
  {
    KeySupply supply(std::move(c));
    supply.Start();
    for (auto end = std::chrono::steady_clock::now() + 120s; supply.Ready() < 2;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the supply did not fill";
      std::this_thread::sleep_for(10ms);
    }
    auto [taken, err] = supply.Take();  // a refill starts: abandoned or kept when the supply stops
    ASSERT_EQ(err, nullptr);
    Watch* w = nullptr;
    {
      std::lock_guard lock(mu);
      for (Watch* m : made) {
        if (m->start.load() == taken.DecOpts->PrivateJwk().data()) w = m;
      }
    }
    ASSERT_NE(w, nullptr);
    taken = KeyPairOptions{};
    EXPECT_EQ(w->seen.load(), kFreedWiped) << "a pair dropped by its caller";
  }
  std::lock_guard lock(mu);
  ASSERT_GE(made.size(), 2u);
  for (Watch* m : made) EXPECT_EQ(m->seen.load(), kFreedWiped) << "a pair destroyed by the stopping supply";
}

}  // namespace
}  // namespace ovapi::utils
