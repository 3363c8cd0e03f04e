// getprop: prints the properties of the host device.
//   getprop                  every property as "[key]: [value]", sorted by key
//   getprop KEY [DEFAULT]    the value of KEY, or DEFAULT (or nothing) when it is unset
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <cutils/properties.h>

#include "kesu/device_dir.h"

namespace {

int listAll() {
    std::vector<std::string> keys;
    const std::string dir = kesu::deviceDir() + "/properties";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') continue;  // ".", ".." and unfinished writes
            keys.emplace_back(entry->d_name);
        }
        closedir(d);
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        char value[PROPERTY_VALUE_MAX];
        property_get(key.c_str(), value, "");
        printf("[%s]: [%s]\n", key.c_str(), value);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return listAll();
    if (argc > 3) {
        fprintf(stderr, "usage: getprop [KEY [DEFAULT]]\n");
        return 1;
    }
    char value[PROPERTY_VALUE_MAX];
    property_get(argv[1], value, argc == 3 ? argv[2] : "");
    printf("%s\n", value);
    return 0;
}
