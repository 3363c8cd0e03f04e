// The comparison's own cameralogd.
#pragma once

#include <string>
#include <vector>

#include "compare_runs.h"

namespace kesu::bench {

// Starts cameralogd from `binDir` with its standard error in `errPath` and waits until it
// serves; false (with the daemon gone) when it does not become ready.
// `bufferSize` > 0 is given as its --buffer-size.
bool startDaemon(const std::string& binDir, const std::string& errPath, long bufferSize,
                 Daemon* daemon);
// Stops it with SIGTERM; a failure line when it does not end cleanly.
void stopDaemon(Daemon* daemon, bool endedBefore, std::vector<std::string>* failures);

}  // namespace kesu::bench
