#pragma once

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fwu {

/// A new pseudo-terminal for a device's end of a serial line: `master` (non-blocking,
/// close-on-exec) and the path of its slave, which the host opens. The slave is set raw and
/// closed again, so that the opens and closes the master sees are the host's alone.
Error open_pty(UniqueFd& master, std::string& slave_path);

/// Sets the pty behind `master` raw again once a host has opened its slave: macOS resets a
/// slave's settings to the cooked defaults whenever it is opened while no one has it open, and
/// there the master shares them. Elsewhere the settings made by open_pty stay and this does
/// nothing.
void keep_pty_raw(int master);

/// Whether the slave of pty `master` is open now: a master reports a hang-up while no slave
/// descriptor is open. True where it cannot tell.
bool pty_slave_open(int master);

}  // namespace fwu
