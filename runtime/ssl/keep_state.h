// The TLS library's process-wide state, kept until the process ends.
#pragma once

namespace ovrt::ssl {

// Keeps OpenSSL's process-wide state until the process has ended, in place of the clean-up that
// OpenSSL otherwise runs at exit. gRPC's threads are never stopped and can end while the process
// exits. One that ends while that clean-up runs tears its thread state down against freed state
// and kills a process that had stopped cleanly; one that ends after it never frees its thread
// state, which a leak check then reports. Only OpenSSL's first initialisation decides, so a
// process calls this before its first use of OpenSSL. The plugin, the stand-in cloud's program and
// the demo do first thing in main (and a program that serves through the host layer does before it
// serves), and the test executables that ov_test builds do before main. The benchmark programs do
// not, though some run gRPC (e2e_bench runs the stand-in cloud and the host harness in-process): a
// gRPC thread that ends while one of them exits can still kill it. The key supply's own
// initialisation of OpenSSL keeps the state too, so the plugin's does whichever of the two comes
// first.
void KeepStateUntilExit();

}  // namespace ovrt::ssl
