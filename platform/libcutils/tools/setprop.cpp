// setprop KEY VALUE: sets a property of the host device.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cutils/properties.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: setprop KEY VALUE\n");
        return 1;
    }
    // property_set answers EINVAL for a bad key and for a long value alike, so the length is ruled
    // out first and EINVAL below is left to mean the key. 91 bytes pass, 92 do not.
    if (strlen(argv[2]) >= PROPERTY_VALUE_MAX) {
        fprintf(stderr, "setprop: value of '%s' is longer than %d bytes\n", argv[1],
                PROPERTY_VALUE_MAX - 1);
        return 1;
    }
    errno = 0;
    if (property_set(argv[1], argv[2]) != 0) {
        // Copied before fprintf, which may change errno.
        const int err = errno;
        if (err == EINVAL) {
            fprintf(stderr, "setprop: invalid property name '%s'\n", argv[1]);
        } else {
            fprintf(stderr, "setprop: failed to set property '%s' to '%s': %s\n", argv[1], argv[2],
                    strerror(err));
        }
        return 1;
    }
    return 0;
}
