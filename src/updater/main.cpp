/*
 * Ignores broken pipes and hangups, then returns the update run's status.
 */
#include "base/console.h"
#include "updater/driver.h"

int main() {
  fwu::ignore_broken_pipes();
  fwu::ignore_hangups();
  return fwu::run_update(fwu::program_inputs());
}
