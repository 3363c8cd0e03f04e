// The record that cameralogd keeps for the next run: every buffer it handed out that may
// still come back, with its holder, its size and how much of its text is saved, so that a
// later run takes a buffer back only from its holder at its size and saves only the rest.
// A buffer is known by its memory file, its holder by pid and start time (a reused pid
// differs in the latter).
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
    int32_t size = 0;        // of the buffer as handed out; 0 in a record that did not say
};

using SavedParts = std::map<FileKey, SavedPart>;

// The start time of process `pid` (field 22 of /proc/<pid>/stat); 0 when it is gone.
uint64_t processStartTime(pid_t pid);

// The text of a state file and back. parseState returns false, with the reason in
// *error, for anything but a whole, well-formed file; it also reads the older form whose
// lines carry no size.
std::string formatState(const SavedParts& parts);
bool parseState(const std::string& text, SavedParts* parts, std::string* error);

// Reads the state file `name` in folder `dirFd`. A missing file is an empty record; a
// bad one is reported and taken as empty.
SavedParts loadState(int dirFd, const char* name);
// Replaces the state file atomically (a temporary file renamed over it); an empty record
// removes it. False on failure: with the reason in *error when it is given (the caller
// reports it), else reported here.
bool storeState(int dirFd, const char* name, const std::string& text, std::string* error = nullptr);

}  // namespace cameralogd
