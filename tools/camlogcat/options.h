// The command line of camlogcat.
#pragma once

#include <string>
#include <vector>

#include "output.h"

namespace camlogcat {

enum class ColorWhen { kAuto, kAlways, kNever };

struct Options {
    std::vector<std::string> dirs;   // --dir, in order
    std::vector<std::string> files;  // --file, in order
    std::string mainLog;             // --main-log
    bool mainLogGiven = false;
    bool noMainLog = false;
    std::vector<std::string> rules;  // TAG:P operands
    bool silent = false;             // -s
    std::vector<int> pids;
    std::vector<int> tids;
    std::string regex;
    bool hasRegex = false;
    std::string since;
    std::string until;
    Format format = Format::kCamera;
    ColorWhen color = ColorWhen::kAuto;
    bool follow = false;
    bool stats = false;
    bool help = false;
    bool version = false;
};

// False, with *error set, for a malformed command line.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

const char* usageText();

}  // namespace camlogcat
