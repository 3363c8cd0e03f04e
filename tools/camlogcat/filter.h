// Which lines are shown: logcat's TAG:P rules, ids, a regular expression on the text and a
// time window. All tests of one line read only its parsed fields and allocate nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log_line.h"

#if KESU_CAMLOGCAT_PCRE2
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#else
#include <regex>
#endif

namespace camlogcat {

class Filter {
  public:
    Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter();

    // "TAG:P", "*:P" or "TAG" (as "TAG:V"), P one of V D I W E F S (or lowercase, as
    // logcat takes it). The priority follows
    // the last ':', so a tag may itself hold ':' and blanks. False, with *error set, for
    // a malformed rule.
    bool addRule(std::string_view rule, std::string* error);
    // -s: the default for tags without a rule becomes S (nothing).
    void silenceByDefault() { mDefaultRank = priorityRank('S'); }
    void addPid(int pid) { mPids.push_back(pid); }
    void addTid(int tid) { mTids.push_back(tid); }
    void addUid(int uid) { mUids.push_back(uid); }
    // A regular expression that the text must contain a match of: ECMAScript-like syntax
    // as logcat's -e takes it (\\d, lookahead; (?i) too), matched by PCRE2 with its JIT;
    // in a build without PCRE2, by std::regex's ECMAScript, as logcat does.
    bool setRegex(const std::string& pattern, std::string* error);
    void setSince(Micros time) {
        mSince = time;
        mHasSince = true;
    }
    void setUntil(Micros time) {
        mUntil = time;
        mHasUntil = true;
    }

    bool accepts(const LogLine& line) const;

  private:
    int mDefaultRank = 0;
    std::unordered_map<std::string, int> mTagRanks;
    std::vector<int> mPids;
    std::vector<int> mTids;
    std::vector<int> mUids;
    bool mHasRegex = false;
#if KESU_CAMLOGCAT_PCRE2
    pcre2_code* mRegex = nullptr;
    pcre2_match_data* mMatch = nullptr;
#else
    std::regex mRegex;
#endif
    bool mHasSince = false;
    bool mHasUntil = false;
    Micros mSince = 0;
    Micros mUntil = 0;
};

}  // namespace camlogcat
