// The record that a stopping cameralogd leaves for the next one: how much of which live
// buffer it saved, so that the holder's later hand-back saves only the rest. A buffer is
// known by its memory file, its holder by pid and start time (a reused pid differs in
// the latter).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "shared_buffer.h"

namespace cameralogd {

struct SavedPart {
    pid_t pid = 0;
    uint64_t startTime = 0;  // of the holder, in clock ticks since boot
    int32_t saved = 0;       // bytes of text from the start already in the holder's file
};

using SavedParts = std::map<FileKey, SavedPart>;

// The start time of process `pid` (field 22 of /proc/<pid>/stat); 0 when it is gone.
uint64_t processStartTime(pid_t pid);

// The text of a state file and back. parseState returns false, with the reason in
// *error, for anything but a whole, well-formed file.
std::string formatState(const SavedParts& parts);
bool parseState(const std::string& text, SavedParts* parts, std::string* error);

// Reads the state file `name` in folder `dirFd`. A missing file is an empty record; a
// bad one is reported and taken as empty.
SavedParts loadState(int dirFd, const char* name);
// Replaces the state file atomically (a temporary file renamed over it); an empty record
// removes it. False (reported) on failure.
bool storeState(int dirFd, const char* name, const std::string& text);

}  // namespace cameralogd
