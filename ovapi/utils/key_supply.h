// A supply of fresh result-encryption key pairs, generated ahead of demand.
//
// Generating an RSA-4096 pair costs about a CPU-second, which is most of the latency of a small
// script query. The supply keeps a few pairs ready so that a query takes one at once, and makes
// them again in the background, at low scheduling priority, while nobody needs the CPU for
// anything else.
//
// Public API (namespace ovapi::utils):
//
//   struct KeySupplyConfig { Capacity, Generators, Niceness, UrgentGenerators, Generate }
//       Capacity: pairs kept ready. Generators: threads that generate ahead of demand (each runs
//       at most one generation at a time). Niceness: added to their nice value (Linux, per
//       thread), 0 to leave it. UrgentGenerators: threads at the process's own priority that
//       generate only while callers wait, one generation per waiting caller: a caller is never
//       left to low-priority threads on a busy machine (no slower than generating itself).
//       Generate: makes one pair; its argument becomes true when the supply shuts down (it may
//       then give up with an error). Default: GenerateEncryptionOptions.
//
//   KeySupply(KeySupplyConfig)
//       A supply that does nothing until Start or the first Take.
//   void Start()
//       Starts the generator threads (once). They generate while the ready pairs and the
//       generations in progress are fewer than Capacity plus the callers waiting, and sleep
//       otherwise: a full supply uses no CPU.
//   ovrt::Result<KeyPairOptions> Take()
//       A pair of the caller's own. A ready pair when there is one; otherwise the caller waits,
//       in arrival order, for the next pair that any generator finishes, while the other
//       generators carry on for the callers after it. Nothing is generated twice for one caller
//       and no finished pair is thrown away. A failed generation is given to the caller first
//       in line (as a direct generation would fail); with nobody waiting the generators pause
//       until the next Take.
//   size_t Ready() const; size_t Waiting() const;
//       Counters, for benchmarks and tests.
//   ~KeySupply()
//       Stops the generators (a generation in progress is abandoned within milliseconds), gives
//       waiting callers ErrKeyGeneration, and destroys the ready pairs, which wipes their
//       private keys.
//
//   KeySupply& KeySupply::Process()
//       The process's supply, which CreateEncryptionOptions takes from: ProcessConfig(), made on
//       first use and shut down at process exit.
//   KeySupplyConfig KeySupply::ProcessConfig()
//       Capacity 10 (a dashboard of ten script panels refreshed after an idle minute finds a
//       ready pair for each), one generator per core, 2 to 16 (a caller on an empty supply gets
//       the first of several generations to finish; under sustained load every core generates
//       and the rate is what the CPU allows), niceness 10, and as many urgent generators.
//       Sleeping threads cost no CPU; a full supply holds ten pairs (about 30 KiB).
//
//   size_t UsableCores()
//       The cores this process may run on (its CPU affinity), at least 1.
//
// Pairs leave the supply by move: the supply keeps no copy of a pair it has handed out. A pair's
// private key is wiped when its DecryptionOptions is destroyed (see encryption.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ovapi/utils/encryption.h"
#include "runtime/error.h"

namespace ovapi::utils {

size_t UsableCores();

struct KeySupplyConfig {
  size_t Capacity = 10;
  int Generators = 2;
  int Niceness = 10;
  int UrgentGenerators = 0;
  std::function<ovrt::Result<KeyPairOptions>(const std::atomic<bool>& stop)> Generate;
};

class KeySupply {
 public:
  explicit KeySupply(KeySupplyConfig cfg);
  ~KeySupply();
  KeySupply(const KeySupply&) = delete;
  KeySupply& operator=(const KeySupply&) = delete;

  void Start();
  ovrt::Result<KeyPairOptions> Take();
  size_t Ready() const;
  size_t Waiting() const;

  static KeySupply& Process();
  static KeySupplyConfig ProcessConfig();

 private:
  struct waiter {
    bool served = false;
    ovrt::Result<KeyPairOptions> result;
  };

  void startLocked();
  bool needMoreLocked(bool urgent) const;
  void generatorLoop(bool urgent);

  const KeySupplyConfig cfg;
  mutable std::mutex mu;
  std::condition_variable work;        // background generators: more to do, or stop
  std::condition_variable urgentWork;  // urgent generators: a caller waits, or stop
  std::condition_variable served;  // callers: a waiter was served
  std::deque<KeyPairOptions> ready;
  std::deque<waiter*> waiters;     // oldest first
  size_t inProgress = 0;        // every generation running
  size_t urgentInProgress = 0;  // those of urgent generators
  bool paused = false;             // a generation failed with nobody waiting
  bool started = false;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

}  // namespace ovapi::utils
