/*
 * Decides whether a parsed log line is shown, from rules collected beforehand. The setters turn
 * the rules into numeric ranks, id lists and a compiled expression; accepts then requires a line
 * to pass the time window, the ids, the priority rule and the expression, and stops at the first
 * that fails. A test that was not configured lets every line through. The object owns the compiled
 * expression and frees it when it is replaced or the filter is destroyed.
 */
#include "filter.h"

#include <algorithm>

namespace camlogcat {

Filter::~Filter() {
    if (mHasRegex) regfree(&mRegex);
}

bool Filter::addRule(std::string_view rule, std::string* error) {
    std::string_view tag = rule;
    char letter = 'V';
    // Splits at the last colon: "a:b:W" gives tag "a:b" and W, while "a:b" fails because "b" is no
    // priority.
    const size_t colon = rule.rfind(':');
    if (colon != std::string_view::npos) {
        tag = rule.substr(0, colon);
        const std::string_view level = rule.substr(colon + 1);
        if (level.size() != 1 ||
            std::string_view("VDIWEFS").find(level[0]) == std::string_view::npos) {
            *error = "bad filter rule '" + std::string(rule) +
                     "': the priority after ':' is one of V D I W E F S";
            return false;
        }
        letter = level[0];
    }
    if (tag.empty()) {
        *error = "bad filter rule '" + std::string(rule) + "': no tag (use * for every tag)";
        return false;
    }
    // V lets every line through, also the rare U and M ones.
    const int rank = letter == 'V' ? 0 : priorityRank(letter);
    if (tag == "*") {
        mDefaultRank = rank;
    } else {
        // A later rule for the same tag replaces the earlier one.
        mTagRanks[std::string(tag)] = rank;
    }
    return true;
}

bool Filter::setRegex(const std::string& pattern, std::string* error) {
    if (mHasRegex) {
        regfree(&mRegex);
        // Cleared before compiling, so that after a failure the destructor doesn't free the
        // expression a second time.
        mHasRegex = false;
    }
    const int rc = regcomp(&mRegex, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char message[256];
        regerror(rc, &mRegex, message, sizeof(message));
        *error = "bad regular expression '" + pattern + "': " + message;
        return false;
    }
    mHasRegex = true;
    return true;
}

bool Filter::accepts(const LogLine& line) const {
    if (mHasSince && line.time < mSince) return false;
    if (mHasUntil && line.time > mUntil) return false;
    if (!mPids.empty() && std::find(mPids.begin(), mPids.end(), line.pid) == mPids.end())
        return false;
    if (!mTids.empty() && std::find(mTids.begin(), mTids.end(), line.tid) == mTids.end())
        return false;
    int rank = mDefaultRank;
    if (!mTagRanks.empty()) {
        // C++17 maps have no lookup by string_view: a reused key keeps this free of
        // allocation once it has grown to the longest tag.
        thread_local std::string key;
        key.assign(line.tag.data(), line.tag.size());
        const auto it = mTagRanks.find(key);
        // A tag's own rule replaces the default rather than adding to it, so it can be looser or
        // stricter.
        if (it != mTagRanks.end()) rank = it->second;
    }
    if (rank > 0 && priorityRank(line.priority) < rank) return false;
    if (mHasRegex) {
        // REG_STARTEND: match within the view, no NUL-terminated copy needed.
        regmatch_t range[1];
        range[0].rm_so = 0;
        range[0].rm_eo = static_cast<regoff_t>(line.text.size());
        if (regexec(&mRegex, line.text.data(), 1, range, REG_STARTEND) != 0) return false;
    }
    return true;
}

}  // namespace camlogcat
