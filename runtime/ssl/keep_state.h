// The TLS library's process-wide state, kept until the process ends.
#pragma once

namespace ovrt::ssl {

// Keeps OpenSSL's process-wide state until the process has ended, in place of the clean-up that
// OpenSSL otherwise runs at exit. gRPC's threads are never stopped and can end while the process
// exits. One that ends while that clean-up runs tears its thread state down against freed state
// and kills a process that had stopped cleanly; one that ends after it never frees its thread
// state, which a leak check then reports. Only OpenSSL's first initialisation decides, so a
// process calls this before its first use of OpenSSL. Every process of ours that runs gRPC does:
// the plugin, the stand-in cloud and the demo first thing in main, the test executables before
// main. The key supply's own initialisation of OpenSSL keeps the state too, so the plugin's does
// whichever of the two comes first.
void KeepStateUntilExit();

}  // namespace ovrt::ssl
