// The probe of runtime/ssl/tests/keep_state_probe.h whose first initialisation of TLS is the
// process key supply's, made before anything else uses TLS, as in the plugin's start.
#include "ovapi/utils/key_supply.h"
#include "runtime/ssl/tests/keep_state_probe.h"

int main() {
  return keep_state_probe::ProbeMain([] { (void)ovapi::utils::KeySupply::Process(); });
}
