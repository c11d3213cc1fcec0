// A supply of fresh result-encryption key pairs, generated ahead of demand.
//
// Generating an RSA-4096 pair costs about a CPU-second, which is most of the latency of a small
// script query. The supply keeps a few pairs ready so that a query takes one at once, and makes
// them again in the background at a low priority: the background generators run at a raised nice
// value, and they start refilling only once a burst of takes is over, so that the queries of the
// burst have the cores to themselves.
//
// Public API (namespace ovapi::utils):
//
//   struct KeySupplyConfig { Capacity, Generators, Niceness, LiftableNiceness, IdleClass,
//                            UrgentGenerators, RefillDelay, Generate }
//       Capacity: pairs kept ready. Generators: threads that generate ahead of demand (each runs at
//       most one generation at a time), their nice value raised by Niceness (Linux, per thread; 0
//       leaves it), or by LiftableNiceness (0: unused) where the process may take that back
//       (CAP_SYS_NICE, or an RLIMIT_NICE that allows it), as whatever ends the process then does;
//       there, with IdleClass, each generation also runs in the idle class (SCHED_IDLE), which the
//       generator leaves before it takes the supply's lock again. Each records itself, then lowers
//       itself (runtime/lowered_threads.h). They start
//       no thread: a generation's key check runs a step on another thread (see
//       GenerateEncryptionOptions), the supply's helper, started with them at the process's
//       priority. UrgentGenerators: threads at the process's own priority that generate only while
//       callers wait, one generation per waiting caller: a caller is never left to low-priority
//       threads on a busy machine (no slower than generating itself). RefillDelay: the quiet period
//       after the last Take before the background generators refill the supply; the takes of a
//       burst come within it, and the burst's queries run without the generators. Callers that wait
//       for a pair do not wait for it. Generate: makes one pair; its argument becomes true when the
//       supply shuts down (it may then give up with an error). Default: GenerateEncryptionOptions,
//       whose pairs are handed out with their keys' one-time set-up done (see encryption.h).
//
//   KeySupply(KeySupplyConfig)
//       A supply that does nothing until Start or the first Take.
//   void Start()
//       Starts the generator threads (once), which fill the supply at once. The background
//       generators generate while the ready pairs and their generations in progress are fewer
//       than Capacity plus the callers waiting, from RefillDelay after the last Take on (at once
//       while callers wait), and sleep otherwise: a full supply uses no CPU.
//   ovrt::Result<KeyPairOptions> Take(const ovrt::Context& ctx = {})
//       A pair of the caller's own. With ctx already ended, ctx's error and no pair is taken. A
//       ready pair when there is one; otherwise the caller waits, in arrival order, for the next
//       pair that any generator finishes, while the other generators carry on for the callers
//       after it, and ends with whichever comes first: a pair, a failed generation's error, or
//       ctx's error (cancelled, or its deadline passed). Nothing is generated twice for one
//       caller and no finished pair is thrown away: a generation started for a caller who has
//       gone fills the supply.
//       A failed generation's error goes to the caller first in line, as a generation of its own
//       would have failed; the supply goes on generating for the callers after it, each of whom
//       ends with a pair or the error of another generation (a caller is never failed by a
//       generation that ended before it came, and never left waiting on one that will not
//       come). A generation that fails while nobody waits pauses the refill until the next Take,
//       so that a failing generator does not spin; that Take is served as any other.
//   size_t Ready() const; size_t Waiting() const; size_t InProgress() const;
//       Counters, for benchmarks and tests.
//   std::vector<pid_t> GeneratorThreadIds() const
//       The kernel's ids of the generator threads that have started, for tests.
//   ~KeySupply()
//       Stops the generators, gives waiting callers ErrKeyGeneration, and destroys the ready
//       pairs, which wipes their private keys. A generation in progress is taken out of the idle
//       class and abandoned at its next look at the stop, after a few milliseconds of its CPU time
//       at its lowered nice value
//       (Niceness), which an unprivileged process cannot take back, so beside busy threads of the normal class on its core the stop can take some hundreds of
//       milliseconds (0.2-0.5 s seen beside three busy threads on one core).
//
//   static KeySupply& KeySupply::UntilExit(KeySupplyConfig)
//       A supply that is never destroyed and that leaves at process exit without waiting for a
//       generation: a busy machine can give a low-priority generation in progress no CPU for
//       seconds, longer than a host lets its plugin take to exit. At exit (at the point where a
//       static object made at the call would be destroyed), it gives waiting callers
//       ErrKeyGeneration, as later Takes do, destroys the ready pairs, which wipes their private
//       keys, and starts no generation more; a generation in progress is not told to stop and
//       runs on until the process ends around it, and one that finishes meanwhile is destroyed,
//       which wipes its pair, and delivered to nobody. Where the process may raise a thread's
//       priority (CAP_SYS_NICE, or an RLIMIT_NICE that allows it), its generators get back the nice
//       value they started with (ovrt::LiftLoweredThreads; no other thread is touched): a process
//       ends only once each of its threads has had the CPU to end (and a leak checker at exit
//       first stops each in turn), which a busy machine may not give a thread at nice 10 for long.
//       A SIGTERM that ends the plugin lifts the same threads from its handler (host/backend). A
//       child process (fork) leaves the supply alone at its exit.
//       Its threads are never joined, and everything that they, a caller still waiting and a Take
//       during or after the exit reach lasts until the process ends: the supply, its lock and the
//       error it gives, the predefined errors (runtime/error.h) and a context's shared empty
//       metadata, and OpenSSL's state, which every supply keeps until then (see the constructor);
//       and a leak check at exit finds what a running thread holds on its stack. One supply per
//       call.
//   static void KeySupply::LeaveAtExit()
//       What the exit handler that UntilExit registers does, once per supply: the newest supply
//       not yet left leaves, as above. In a child process (fork) it does nothing, and asks only the
//       process's id to know it, as a child of a process with threads may do.
//   static KeySupply& KeySupply::Process()
//       The process's supply, which CreateEncryptionOptions takes from: UntilExit(ProcessConfig()),
//       made on first use.
//   KeySupplyConfig KeySupply::ProcessConfig()
//       Capacity 10 (a dashboard of ten script panels refreshed after an idle minute finds a
//       ready pair for each), one generator per core, 2 to 16 (a caller on an empty supply gets
//       the first of several generations to finish; under sustained load every core generates
//       and the rate is what the CPU allows), niceness 10, or nice 19 where the process may lift
//       them back (there the lowest priority costs the exit nothing; elsewhere they keep their
//       value through the exit, and nice 19 beside busy threads held it past the host's grace),
//       their generations in the idle class there too (queries beside running generations cost
//       less than beside nice 19 alone), as many urgent generators, and a refill delay of 150 ms (a dashboard's panels ask within a
//       few milliseconds of each other, and their queries are done well within it). Sleeping threads
//       cost no CPU; a full supply holds ten pairs (about 30 KiB).
//
//   size_t UsableCores()
//       The cores this process may run on (its CPU affinity), at least 1.
//
// Pairs leave the supply by move: the supply keeps no copy of a pair it has handed out. A pair's
// private key is wiped when its DecryptionOptions is destroyed (see encryption.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ovapi/utils/encryption.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace ovapi::utils {

class HelperThread;

size_t UsableCores();

struct KeySupplyConfig {
  size_t Capacity = 10;
  int Generators = 2;
  int Niceness = 10;
  int LiftableNiceness = 0;
  bool IdleClass = false;
  int UrgentGenerators = 0;
  std::chrono::milliseconds RefillDelay{150};
  std::function<ovrt::Result<KeyPairOptions>(const std::atomic<bool>& stop)> Generate;
};

class KeySupply {
 public:
  explicit KeySupply(KeySupplyConfig cfg);
  ~KeySupply();
  KeySupply(const KeySupply&) = delete;
  KeySupply& operator=(const KeySupply&) = delete;

  void Start();
  ovrt::Result<KeyPairOptions> Take(const ovrt::Context& ctx = {});
  size_t Ready() const;
  size_t Waiting() const;
  size_t InProgress() const;
  std::vector<pid_t> GeneratorThreadIds() const;

  static KeySupply& UntilExit(KeySupplyConfig cfg);
  static void LeaveAtExit();
  static KeySupply& Process();
  static KeySupplyConfig ProcessConfig();

 private:
  using Clock = std::chrono::steady_clock;

  // A caller waiting for a pair; shared with its context's cancellation callback.
  struct waiter {
    std::condition_variable wake;  // with *mu
    bool served = false;           // result is set
    bool cancelled = false;        // its context was cancelled
    ovrt::Result<KeyPairOptions> result;
  };

  ovrt::Result<KeyPairOptions> generate(const std::atomic<bool>& stop) const;
  ovrt::Result<KeyPairOptions> generateHere(const ovrt::Context& ctx) const;
  ovrt::Result<KeyPairOptions> await(std::unique_lock<std::mutex>& lock, const ovrt::Context& ctx);
  void startLocked();
  bool backgroundWorkLocked(Clock::time_point now, Clock::time_point* due) const;
  bool awaitWorkLocked(std::unique_lock<std::mutex>& lock, bool urgent);
  void deliverLocked(ovrt::Result<KeyPairOptions> made);
  void generatorLoop(bool urgent);
  void leaveAtExit();

  const KeySupplyConfig cfg;
  const pid_t process;  // that made the supply; a child process (fork) leaves it alone at exit
  // What a caller gets once the supply has stopped; made with the supply, so that a supply that
  // lasts until the process ends never reaches for an error that exit may have destroyed.
  const ovrt::Error stopped;
  // Shared with the cancellation callbacks of waiting callers, which may run after the supply
  // has gone.
  const std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::condition_variable work;        // background generators: more to do, or stop
  std::condition_variable urgentWork;  // urgent generators: a caller waits, or stop
  std::deque<KeyPairOptions> ready;
  std::deque<std::shared_ptr<waiter>> waiters;  // oldest first
  size_t inProgress = 0;        // every generation running
  size_t urgentInProgress = 0;  // those of urgent generators
  Clock::time_point lastTake;   // the clock's epoch before the first
  bool paused = false;          // a generation failed with nobody waiting: no refill until a Take
  bool started = false;
  bool leaving = false;         // the process exits: no more generations, no more pairs
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Runs a step of each generation's key check; started with the generators, ended after them.
  std::unique_ptr<HelperThread> helper;
  std::vector<pid_t> threadIds;        // of the generator threads, as they start
};

}  // namespace ovapi::utils
