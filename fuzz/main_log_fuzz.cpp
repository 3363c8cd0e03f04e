// camlogcat's reading of a main log: any bytes, as a plain log and as a bugreport, give lines
// whose views stay inside the input, and every line can be written in each of logcat's
// layouts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "merge.h"
#include "output.h"

namespace {

void check(const camlogcat::LogLine& line, std::string_view data) {
    const char* const begin = data.data();
    const char* const end = begin + data.size();
    for (std::string_view view : {line.raw, line.tag, line.text}) {
        if (view.empty()) continue;
        if (view.data() < begin || view.data() + view.size() > end) {
            // The long layout's tag is the parser's own copy; every other view is the input's.
            if (view != line.tag) abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (bool bugreport : {false, true}) {
        camlogcat::LineStream stream(0, true);
        stream.setYearLimit(camlogcat::makeTime(2027, 1, 4, 12, 0, 0, 0));
        if (bugreport) stream.setBugreport();
        stream.setData(input, true);
        camlogcat::IrregularLineCounts irregular;
        std::string sink;
        while (stream.next(&irregular)) {
            check(stream.head(), input);
            camlogcat::Output out(&sink);
            for (camlogcat::Format format :
                 {camlogcat::Format::kCamera, camlogcat::Format::kJson, camlogcat::Format::kLong,
                  camlogcat::Format::kProcess, camlogcat::Format::kThreadtime}) {
                camlogcat::OutputStyle style;
                style.format = format;
                style.uid = style.printable = style.year = format == camlogcat::Format::kLong;
                camlogcat::LineFormatter(style, false).write(out, stream.head(), "fuzz");
            }
            out.flush();
            sink.clear();
        }
    }
    return 0;
}
