/*
 * Converts event records between memory and their one-line text form. formatEventRecord escapes
 * each value with appendEscaped, so a blank can only separate fields and a line feed can only end
 * the record; parseEventRecord splits on those blanks and undoes the escapes with unescape. The
 * kind travels as the "event" field but lives apart from the other fields in an EventRecord. Field
 * values are kept unescaped as text, and number() converts them when asked.
 */
#include "kesu/daemon_events.h"

#include <cstdlib>
#include <cstring>

namespace kesu {

namespace {

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and pass
// for control bytes. As it is, UTF-8 text stays unescaped.
bool needsEscape(unsigned char c) {
    return c <= ' ' || c == '%' || c == 0x7f;
}

// "disk full 5%" becomes "disk%20full%205%25". Escaping '%' itself is what lets unescape tell a
// literal percent sign from an escape.
void appendEscaped(std::string* out, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!needsEscape(c)) {
            out->push_back(ch);
            continue;
        }
        out->push_back('%');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 15]);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// False for a '%' not followed by two hex digits.
bool unescape(std::string_view value, std::string* out) {
    out->clear();
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out->push_back(value[i]);
            continue;
        }
        // Both digits are checked against the end of the value, so a cut escape such as "%4"
        // fails. In "a%20b" the digits 2 and 0 give byte 32, and skipping two more characters lets
        // the loop go on at 'b'.
        const int high = i + 1 < value.size() ? hexValue(value[i + 1]) : -1;
        const int low = i + 2 < value.size() ? hexValue(value[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

}  // namespace

// Appends without looking for an earlier field of the same key; with duplicates, text() and
// number() see the first one.
EventRecord& EventRecord::add(const char* key, std::string_view value) {
    mFields.emplace_back(key, std::string(value));
    return *this;
}

EventRecord& EventRecord::add(const char* key, int64_t value) {
    return add(key, std::string_view(std::to_string(value)));
}

// For unsigned values: through the int64_t overload, one above INT64_MAX would be written as
// negative.
EventRecord& EventRecord::addNumber(const char* key, uint64_t value) {
    return add(key, std::string_view(std::to_string(value)));
}

bool EventRecord::text(std::string_view key, std::string* value) const {
    for (const auto& field : mFields) {
        if (field.first == key) {
            *value = field.second;
            return true;
        }
    }
    return false;
}

// Accepts plain decimal digits only: a sign, a blank or an empty value makes it false, and `value`
// is then left as it was.
bool EventRecord::number(std::string_view key, uint64_t* value) const {
    std::string text;
    if (!this->text(key, &text) || text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

// A field that is present but not a number also yields the fallback, so the caller cannot tell it
// from a missing one.
uint64_t EventRecord::numberOr(std::string_view key, uint64_t fallback) const {
    uint64_t value = 0;
    return number(key, &value) ? value : fallback;
}

std::string formatEventRecord(const EventRecord& record, std::string_view time,
                              std::string_view run, uint64_t seq) {
    std::string line;
    line.reserve(160);
    line += event::kTime;
    line += '=';
    appendEscaped(&line, time);
    line += ' ';
    line += event::kRun;
    line += '=';
    appendEscaped(&line, run);
    line += ' ';
    line += event::kSeq;
    line += '=';
    line += std::to_string(seq);
    line += ' ';
    line += event::kEvent;
    line += '=';
    appendEscaped(&line, record.kind());
    // Keys are written as they are, unlike values, so a key must hold no blank, '=' or line feed,
    // or the line will not parse back to the same fields.
    for (const auto& field : record.fields()) {
        line += ' ';
        line += field.first;
        line += '=';
        appendEscaped(&line, field.second);
    }
    line += '\n';
    return line;
}

bool parseEventRecord(std::string_view line, EventRecord* out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Fields are gathered here first, so a line that fails halfway leaves `out` untouched.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string kind;
    bool hasTime = false;
    while (!line.empty()) {
        const size_t end = std::min(line.find(' '), line.size());
        const std::string_view field = line.substr(0, end);
        // Drops the field and its blank; the bound covers the last field, which has no blank after
        // it.
        line.remove_prefix(std::min(end + 1, line.size()));
        const size_t equals = field.find('=');
        // The first '=' ends the key, so "why=a=b" has the value "a=b". An empty field, as two
        // blanks in a row produce, has no '=' and fails the whole line.
        if (equals == 0 || equals == std::string_view::npos) return false;
        std::string value;
        if (!unescape(field.substr(equals + 1), &value)) return false;
        const std::string key(field.substr(0, equals));
        if (key == event::kEvent) {
            kind = std::move(value);
            continue;
        }
        if (key == event::kTime) hasTime = true;
        fields.emplace_back(key, std::move(value));
    }
    // Only a kind and a time are required; run and seq may be missing, and a caller that needs
    // them must check.
    if (kind.empty() || !hasTime) return false;
    *out = EventRecord(std::move(kind));
    for (const auto& field : fields)
        out->add(field.first.c_str(), field.second);
    return true;
}

// Only the first blank changes, the one between date and time; without this the value would be
// written with "%20" in it.
std::string eventTime(std::string_view cameraTime) {
    std::string time(cameraTime);
    const size_t blank = time.find(' ');
    if (blank != std::string::npos) time[blank] = 'T';
    return time;
}

std::string cameraTimeOfEvent(std::string_view eventTime) {
    std::string time(eventTime);
    const size_t t = time.find('T');
    if (t != std::string::npos) time[t] = ' ';
    return time;
}

}  // namespace kesu
