// --stats: counts of the shown lines per priority, tag, pid and second, as a table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "log_line.h"
#include "output.h"

namespace camlogcat {

class Stats {
  public:
    void add(const LogLine& line);
    void print(Output& out) const;

  private:
    uint64_t mTotal = 0;
    Micros mFirst = 0;
    Micros mLast = 0;
    uint64_t mByPriority[256] = {};
    std::unordered_map<std::string, uint64_t> mByTag;
    std::unordered_map<int, uint64_t> mByPid;
    std::unordered_map<int64_t, uint64_t> mBySecond;
    std::string mKey;  // reused lookup key
};

}  // namespace camlogcat
