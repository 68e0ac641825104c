// tarvelctl's "ports": every serial port of this machine that could be a unit's, with its driver, by-id
// name, USB serial number and whether it can be opened now; with --write, ConfigKqn.ini listing the
// units' ports by their by-id names.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "link/PortDiscovery.h"

namespace tarvel {

// Whether the command line asks for "ports" (its first word that is no option or value).
bool IsPortsCommand(const std::vector<std::string>& args);
// Runs it; the exit status. `places` says where sysfs, /dev and /proc are (tests use a fake tree); its
// programDir is the default for --dir.
int RunPortsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    const PortSearchPlaces& places);

}  // namespace tarvel
