// The host device directory: the folder that plays the device for every stand-in and
// tool (properties, registered services, collected camera logs).
#pragma once

#include <string>

namespace kesu {

// The device directory: $KESU_DEVICE_DIR, or a per-user default when it is unset. Read
// afresh at every call, so that a process may point it elsewhere before it starts work.
std::string deviceDir();

// Makes sure `path` exists as a directory with mode 0700 that belongs to this user and
// that nobody else can write to; creates missing parents. False, with errno set, when it
// cannot be made or is not safe to use.
bool ensurePrivateDir(const std::string& path);

// deviceDir() + "/" + sub, made sure of with ensurePrivateDir (and the device directory
// itself). Empty on failure.
std::string deviceSubdir(const std::string& sub);

}  // namespace kesu
