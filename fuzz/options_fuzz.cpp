// cameralogd's command line: any arguments give run, help or an error with its reason,
// and the options of a run stay within what the service can serve.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The arguments: the input split at NUL bytes.
    std::vector<std::string> words(1, "cameralogd");
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty() || size == 0) words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);

    cameralogd::Options options;
    std::string error;
    const cameralogd::ParseResult result =
            cameralogd::parseOptions(static_cast<int>(words.size()), argv.data(), &options, &error);
    if (result == cameralogd::ParseResult::kError && error.empty()) {
        fprintf(stderr, "an error without its reason\n");
        abort();
    }
    if (result == cameralogd::ParseResult::kRun &&
        (options.bufferSize < cameralogd::kSmallestBuffer || options.bufferSize > (1 << 30) ||
         options.maxBytes <= static_cast<uint64_t>(options.bufferSize))) {
        fprintf(stderr, "a run with buffers of %d bytes in a folder of %llu bytes\n",
                options.bufferSize, static_cast<unsigned long long>(options.maxBytes));
        abort();
    }
    return 0;
}
