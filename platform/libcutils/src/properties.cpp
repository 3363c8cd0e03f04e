// The host property store: one file per property, <device dir>/properties/<key>, that
// holds exactly the value bytes. A change writes a temporary file beside it and renames
// it over the old one, so that a reader sees the old or the new value, never a mix.
#include <cutils/properties.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kesu/device_dir.h"
#include "kesu/fd_io.h"

namespace {

// A key names a file in the store, so it may name nothing else: no '/', no leading '.'
// (which also keeps it apart from the temporary files), at most a file name long.
constexpr size_t kMaxKeyLength = 255;

bool validKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '@' || c == '-';
}

bool validKey(const char* key) {
    if (key == nullptr || key[0] == '\0' || key[0] == '.') return false;
    size_t len = 0;
    for (; key[len] != '\0'; ++len) {
        if (len >= kMaxKeyLength || !validKeyChar(key[len])) return false;
    }
    return true;
}

std::string storeDir() {
    return kesu::deviceDir() + "/properties";
}

// Reads the stored value of a valid key into `out` (PROPERTY_VALUE_MAX bytes, cut to fit).
// Returns its length; 0 when the property is unset or cannot be read.
size_t readStored(const char* key, char* out) {
    const std::string path = storeDir() + "/" + key;
    // O_NONBLOCK and the regular file check: whatever else sits there cannot stall a read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st {};
    size_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < PROPERTY_VALUE_MAX - 1) {
            ssize_t n = read(fd, out + got, PROPERTY_VALUE_MAX - 1 - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                got = 0;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    out[got] = '\0';
    return strnlen(out, got);
}

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    if (value == nullptr) return -1;
    char stored[PROPERTY_VALUE_MAX];
    size_t len = validKey(key) ? readStored(key, stored) : 0;
    // As on a device, an empty value reads as unset.
    const char* source = stored;
    if (len == 0) {
        source = default_value != nullptr ? default_value : "";
        len = strnlen(source, PROPERTY_VALUE_MAX - 1);
    }
    memmove(value, source, len);  // the default may be the caller's own buffer
    value[len] = '\0';
    return static_cast<int>(len);
}

extern "C" int property_set(const char* key, const char* value) {
    if (!validKey(key) || value == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const size_t len = strnlen(value, PROPERTY_VALUE_MAX);
    if (len >= PROPERTY_VALUE_MAX) {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = kesu::deviceSubdir("properties");
    if (dir.empty()) return -1;

    std::string temp = dir + "/.set.XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = kesu::writeAll(fd, value, len);
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), (dir + "/" + key).c_str()) == 0) return 0;
    const int err = errno;
    unlink(temp.c_str());
    errno = err;
    return -1;
}
