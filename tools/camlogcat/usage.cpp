// camlogcat's usage text.
#include "options.h"

namespace camlogcat {

// Returns the whole help text as one string literal: what the tool shows, then its options in
// three groups, for sources, filters and output. Nothing is parsed, formatted or looked up here,
// so the text is the same on every call and only describes options that are handled elsewhere. The
// string has static storage: a caller must neither free nor change it, and may keep the pointer
// for as long as the program runs.
const char* usageText() {
    // The compiler joins the adjacent literals into one, so each must end in its own \n or two
    // lines of help run together. Names such as $KESU_MAIN_LOG are printed as written, not
    // replaced by their values. Descriptions start after 21 characters: two spaces, then 18 for
    // the option and at least one space. "-b camera|main|all" takes exactly 18, so a longer option
    // would push its description out of the column.
    return "usage: camlogcat [OPTION]... [FILTERSPEC]...\n"
           "Shows the camera log files and the main log merged into one time order.\n"
           "\n"
           "Sources (default: every camera log file in $KESU_DEVICE_DIR/cameralog and the\n"
           "main log at $KESU_MAIN_LOG when it is set):\n"
           "  --dir DIR          read every camera log file in DIR (cameralog-PID.log and its\n"
           "                     pieces cameralog-PID.pNNNNNN.log, in order; repeatable)\n"
           "  --file FILE        read FILE as a camera log file (repeatable; - or an\n"
           "                     operand - is standard input)\n"
           "  --main-log FILE    read FILE as the main log (- is standard input)\n"
           "  --no-main-log      do not read the main log\n"
           "  -b camera|main|all read only the camera log, only the main log, or both\n"
           "Filters:\n"
           "  TAG:P, *:P         show TAG (or every tag) at priority P and above;\n"
           "                     P is one of V D I W E F S (S: nothing)\n"
           "  -s                 the same as *:S\n"
           "                     ANDROID_LOG_TAGS holds the tag filters used when none is given\n"
           "  --pid N, --tid N   only these processes or threads (repeatable)\n"
           "  -e REGEX           only lines whose text matches REGEX (extended POSIX)\n"
           "  --since TIME       only lines at or after TIME\n"
           "  --until TIME       only lines at or before TIME\n"
           "                     TIME: 'YYYY-MM-DD HH:MM:SS[.ffffff]' or\n"
           "                     'MM-DD HH:MM:SS[.ffffff]' (1 to 6 fraction digits)\n"
           "  -t N, -t TIME      only the last N lines, or the lines from TIME on\n"
           "  -T N, -T TIME      the same, then keep reading (-f)\n"
           "  -m N               end after N lines\n"
           "  --around TIME      the lines of every source from 5 s before TIME to 5 s after\n"
           "Output:\n"
           "  -v FORMAT          camera (the saved lines, default), threadtime or json\n"
           "  --color[=WHEN]     auto (when standard output is a terminal), always (the\n"
           "                     default of a bare --color) or never\n"
           "  -d                 show what is there and end (the default)\n"
           "  -f, --follow       keep reading as the files grow and new ones appear\n"
           "  --stats, -S        a table of lines per priority, tag and pid instead of\n"
           "                     lines, and the health view\n"
           "  --health           per camera process: what is in the camera log, what fell\n"
           "                     back to the main log and when, and a verdict\n"
           "  --daemon-log FILE  cameralogd's own log (its stderr), for --health (repeatable)\n"
           "  -h, --help         this text\n"
           "  --version          the version\n";
}

}  // namespace camlogcat
