// Loads and unloads the product again and again as a camera process may: dlopen,
// redirectLog, unRedirectLog, dlclose. Links none of the product's libraries itself, so
// that each dlclose unloads them too. Prints "first=N last=M": the open descriptors after
// the first cycle and after the last.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/open_descriptors.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: cycle_probe PRODUCT CYCLES\n");
        return 2;
    }
    const int cycles = atoi(argv[2]);
    int first = -1;
    for (int i = 0; i < cycles; ++i) {
        void* product = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (product == nullptr) {
            fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        auto redirect = reinterpret_cast<void (*)()>(dlsym(product, "_Z11redirectLogv"));
        auto unredirect = reinterpret_cast<void (*)()>(dlsym(product, "_Z13unRedirectLogv"));
        if (redirect == nullptr || unredirect == nullptr) return 1;
        redirect();
        unredirect();
        dlclose(product);
        if (i == 0) first = kesu::test::openDescriptors();
    }
    printf("first=%d last=%d\n", first, kesu::test::openDescriptors());
    return 0;
}
