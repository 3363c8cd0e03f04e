/*
 * Decides line by line what is shown. Rules, ids, times and the expression are set up first;
 * accepts then requires a line to pass every test that was set. A tag's own rule replaces the
 * default rank rather than adding to it. The expression has two builds, PCRE2 or std::regex, which
 * share the mHasRegex flag and the same error reporting.
 */
#include "filter.h"

#include <algorithm>

namespace camlogcat {

Filter::~Filter() {
#if KESU_CAMLOGCAT_PCRE2
    // Both calls accept null, so a filter that never had an expression needs no check.
    pcre2_match_data_free(mMatch);
    pcre2_code_free(mRegex);
#endif
}

bool Filter::addRule(std::string_view rule, std::string* error) {
    std::string_view tag = rule;
    char letter = 'V';
    // The last colon splits the rule: "My:Tag:w" is tag "My:Tag" at priority W.
    const size_t colon = rule.rfind(':');
    if (colon != std::string_view::npos) {
        tag = rule.substr(0, colon);
        const std::string_view level = rule.substr(colon + 1);
        const char upper = level.size() == 1 && level[0] >= 'a' && level[0] <= 'z'
                                   ? static_cast<char>(level[0] - 'a' + 'A')
                           : level.empty() ? '\0'
                                           : level[0];
        // The length is tested as well as the letter: "Warn" begins with a valid one but is
        // refused. "TAG:" with nothing after the colon is refused too.
        if (level.size() != 1 ||
            std::string_view("VDIWEFS").find(upper) == std::string_view::npos) {
            *error = "bad filter rule '" + std::string(rule) +
                     "': the priority after ':' is one of V D I W E F S";
            return false;
        }
        letter = upper;
    }
    if (tag.empty()) {
        *error = "bad filter rule '" + std::string(rule) + "': no tag (use * for every tag)";
        return false;
    }
    // V lets every line through, also the rare U and M ones.
    const int rank = letter == 'V' ? 0 : priorityRank(letter);
    // A later rule for the same tag, or for "*", replaces the earlier one.
    if (tag == "*") {
        mDefaultRank = rank;
    } else {
        mTagRanks[std::string(tag)] = rank;
    }
    return true;
}

#if KESU_CAMLOGCAT_PCRE2
bool Filter::setRegex(const std::string& pattern, std::string* error) {
    // The old expression goes first, and the pointers are cleared so that a failed compile leaves
    // nothing to be freed twice. mHasRegex stays false until all steps have succeeded, so after an
    // error accepts does not use the expression.
    pcre2_match_data_free(mMatch);
    pcre2_code_free(mRegex);
    mMatch = nullptr;
    mRegex = nullptr;
    mHasRegex = false;
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UTF-8 text, with bytes that are not UTF-8 matched as no character; $ only at the end.
    mRegex = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &code,
                           &offset, nullptr);
    if (mRegex == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof(message));
        *error = "bad regular expression '" + pattern + "' at offset " + std::to_string(offset) +
                 ": " + reinterpret_cast<const char*>(message);
        return false;
    }
    pcre2_jit_compile(mRegex, PCRE2_JIT_COMPLETE);  // interpreted when JIT is not available
    // Made once and reused for each line, so that matching needs no new block. accepts writes into
    // it although it is const, so one Filter serves one thread at a time.
    mMatch = pcre2_match_data_create_from_pattern(mRegex, nullptr);
    if (mMatch == nullptr) {
        *error = "bad regular expression '" + pattern + "': out of memory";
        return false;
    }
    mHasRegex = true;
    return true;
}
#else
bool Filter::setRegex(const std::string& pattern, std::string* error) {
    mHasRegex = false;
    try {
        mRegex = std::regex(pattern, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& e) {
        *error = "bad regular expression '" + pattern + "': " + e.what();
        return false;
    }
    mHasRegex = true;
    return true;
}
#endif

// The regular expression, the costliest test, comes last, so that lines refused by the others
// never reach it.
bool Filter::accepts(const LogLine& line) const {
    // Both ends of the window belong to it: a line exactly at mSince or mUntil passes.
    if (mHasSince && line.time < mSince) return false;
    if (mHasUntil && line.time > mUntil) return false;
    // An empty list sets no limit; otherwise one equal id is enough.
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
        if (it != mTagRanks.end()) rank = it->second;
    }
    if (rank > 0 && priorityRank(line.priority) < rank) return false;
    if (!mUids.empty() && std::find(mUids.begin(), mUids.end(), line.uid) == mUids.end())
        return false;
#if KESU_CAMLOGCAT_PCRE2
    // An empty text may have a null data pointer; "" gives PCRE2 a real one, so that a pattern
    // such as ^$ can still match. A negative result is either no match or an error, and both
    // refuse the line.
    if (mHasRegex &&
        pcre2_match(mRegex, reinterpret_cast<PCRE2_SPTR>(line.text.empty() ? "" : line.text.data()),
                    line.text.size(), 0, 0, mMatch, nullptr) < 0) {
        return false;
    }
#else
    // Searched as a range, because the text is not known to end in a null byte.
    if (mHasRegex &&
        !std::regex_search(line.text.data(), line.text.data() + line.text.size(), mRegex)) {
        return false;
    }
#endif
    return true;
}

}  // namespace camlogcat
