// The probe of keep_state_probe.h with the TLS state kept or not:
//
//   keep_state_probe           keeps the TLS state until exit first, as the plugin does
//   keep_state_probe --plain   leaves TLS to its own clean-up at exit
#include "runtime/ssl/tests/keep_state_probe.h"

#include <cstring>

#include "runtime/ssl/keep_state.h"

int main(int argc, char** argv) {
  const bool plain = argc >= 2 && std::strcmp(argv[1], "--plain") == 0;
  return keep_state_probe::ProbeMain(plain ? nullptr : ovrt::ssl::KeepStateUntilExit);
}
