#include "updater/driver.h"

int main() { return fwu::run_update(fwu::program_inputs()); }
