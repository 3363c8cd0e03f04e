#include "docs/docs_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace kesu::test::docs {
namespace {

bool isFence(const std::string& line) {
    const size_t start = line.find_first_not_of(' ');
    return start != std::string::npos && line.compare(start, 3, "```") == 0;
}

// Splits a command or code line into words at blanks and the characters that join words
// in shell and compiler arguments.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        while (!word.empty() && std::string(",;:.").find(word.back()) != std::string::npos) {
            word.pop_back();
        }
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::string("=,()'\"|;[]{}`").find(c) != std::string::npos) {
            flush();
        } else {
            word += c;
        }
    }
    flush();
    return words;
}

// A code block line without its shell comment: from a '#' that begins the line or a word.
std::string withoutComment(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ')) return line.substr(0, i);
    }
    return line;
}

int lineAt(const std::string& text, size_t offset) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// `path` up to its first placeholder: a component holding <, $ or *, or one in upper case
// (DIR, TARGET).
std::string beforePlaceholder(const std::string& path) {
    std::string kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        const std::string part =
                path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const bool upper = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) || c == '_';
        });
        if (part.find_first_of("<$*") != std::string::npos || upper) break;
        kept += part;
        if (end == std::string::npos) break;
        kept += '/';
        start = end + 1;
    }
    return kept;
}

}  // namespace

bool isProgram(const std::string& name, const std::string& root, const std::string& binaryDir) {
    if (fs::exists(binaryDir + "/bin/" + name)) return true;
    static std::map<std::string, std::set<std::string>> defined;
    auto [it, fresh] = defined.try_emplace(root);
    if (fresh) {
        static const Pattern executable(R"(add_executable\([[:space:]]*([A-Za-z0-9_.-]+))");
        for (auto f = fs::recursive_directory_iterator(root);
             f != fs::recursive_directory_iterator(); ++f) {
            const std::string file = f->path().filename().string();
            if (f->is_directory() && (file[0] == '.' || file.rfind("build", 0) == 0)) {
                f.disable_recursion_pending();
            } else if (file == "CMakeLists.txt") {
                std::ifstream in(f->path());
                std::stringstream text;
                text << in.rdbuf();
                const std::string s = text.str();
                for (const auto& match : executable.all(s, 1))
                    it->second.insert(match.second);
            }
        }
    }
    return it->second.count(name) > 0;
}

Pattern::Pattern(const std::string& expression)
    : mValid(regcomp(&mRegex, expression.c_str(), REG_EXTENDED) == 0) {}

Pattern::~Pattern() {
    if (mValid) regfree(&mRegex);
}

bool Pattern::search(const std::string& text) const {
    return mValid && regexec(&mRegex, text.c_str(), 0, nullptr, 0) == 0;
}

std::vector<std::pair<size_t, std::string>> Pattern::all(const std::string& text, int group) const {
    std::vector<std::pair<size_t, std::string>> found;
    if (!mValid) return found;
    std::vector<regmatch_t> groups(static_cast<size_t>(group) + 1);
    size_t at = 0;
    while (at < text.size() && regexec(&mRegex, text.c_str() + at, groups.size(), groups.data(),
                                       at == 0 ? 0 : REG_NOTBOL) == 0) {
        const regmatch_t& whole = groups[0];
        const regmatch_t& part = groups[static_cast<size_t>(group)];
        if (part.rm_so >= 0) {
            found.emplace_back(at + static_cast<size_t>(whole.rm_so),
                               text.substr(at + static_cast<size_t>(part.rm_so),
                                           static_cast<size_t>(part.rm_eo - part.rm_so)));
        }
        at += static_cast<size_t>(whole.rm_eo > whole.rm_so ? whole.rm_eo : whole.rm_so + 1);
    }
    return found;
}

std::string headingAnchor(const std::string& heading) {
    std::string anchor;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
            anchor += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

PageFacts readPage(const Page& page) {
    PageFacts facts;
    // The page with its code blocks blanked (line count kept) for spans, links and headings;
    // the code blocks' lines go to words and commands.
    std::string prose;
    std::map<std::string, int> seen;
    std::istringstream in(page.text);
    std::string line;
    int number = 0;
    bool fenced = false;
    while (std::getline(in, line)) {
        ++number;
        if (isFence(line)) {
            fenced = !fenced;
            prose += '\n';
            continue;
        }
        if (fenced) {
            const std::string code = withoutComment(line);
            for (auto& w : splitWords(code))
                facts.words.push_back({number, w});
            if (code.find_first_not_of(' ') != std::string::npos) {
                facts.commands.push_back({number, code});
            }
            prose += '\n';
            continue;
        }
        if (line.rfind('#', 0) == 0) {
            const size_t text = line.find_first_not_of('#');
            if (text != std::string::npos && line[text] == ' ') {
                std::string anchor = headingAnchor(line.substr(text + 1));
                const int n = seen[anchor]++;
                facts.anchors.push_back(n ? anchor + "-" + std::to_string(n) : anchor);
            }
        }
        prose += line + '\n';
    }

    // Code spans; a span may run over a line break.
    std::string outside = prose;
    for (size_t i = 0; i < prose.size(); ++i) {
        if (prose[i] != '`') continue;
        size_t ticks = prose.find_first_not_of('`', i) - i;
        const std::string fence(ticks, '`');
        const size_t end = prose.find(fence, i + ticks);
        if (end == std::string::npos) break;
        std::string span = prose.substr(i + ticks, end - i - ticks);
        std::replace(span.begin(), span.end(), '\n', ' ');
        const int at = lineAt(prose, i);
        facts.codeSpans.push_back({at, span});
        facts.commands.push_back({at, span});
        for (auto& w : splitWords(span))
            facts.words.push_back({at, w});
        std::fill(outside.begin() + i, outside.begin() + end + ticks, ' ');
        i = end + ticks - 1;
    }

    static const Pattern link(R"(\[[^]]*\]\(([^)[:space:]]+)\))");
    for (const auto& match : link.all(outside, 1))
        facts.links.push_back({lineAt(outside, match.first), match.second});
    static const Pattern named(R"re(<a[[:space:]]+(id|name)="([^"]+)")re");
    for (const auto& match : named.all(outside, 2))
        facts.anchors.push_back(match.second);
    return facts;
}

std::vector<Page> findPages(const std::string& root) {
    std::vector<Page> pages;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name[0] == '.' || name.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".md") continue;
        std::ifstream file(it->path());
        std::stringstream text;
        text << file.rdbuf();
        pages.push_back({fs::relative(it->path(), root).generic_string(), text.str()});
    }
    std::sort(pages.begin(), pages.end(),
              [](const Page& a, const Page& b) { return a.path < b.path; });
    return pages;
}

std::vector<std::string> linkProblems(const Page& page, const std::vector<Page>& pages,
                                      const std::string& root) {
    std::vector<std::string> problems;
    for (const auto& link : readPage(page).links) {
        const std::string& target = link.text;
        if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
        const size_t hash = target.find('#');
        const std::string file = target.substr(0, hash);
        const std::string where = page.path + ":" + std::to_string(link.line) + ": " + target;
        std::string resolved = page.path;
        if (!file.empty()) {
            resolved = (fs::path(folderOf(page.path)) / file).lexically_normal().generic_string();
            if (!fs::exists(fs::path(root) / resolved)) {
                problems.push_back(where + ": no such file " + resolved);
                continue;
            }
        }
        if (hash == std::string::npos) continue;
        const std::string anchor = target.substr(hash + 1);
        auto other = std::find_if(pages.begin(), pages.end(),
                                  [&](const Page& p) { return p.path == resolved; });
        if (other == pages.end()) {
            problems.push_back(where + ": " + resolved + " is not a page with anchors");
            continue;
        }
        const auto anchors = readPage(*other).anchors;
        if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end()) {
            problems.push_back(where + ": " + resolved + " has no anchor #" + anchor);
        }
    }
    return problems;
}

std::vector<std::string> pathProblems(const Page& page, const std::string& root,
                                      const std::string& binaryDir) {
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name != ".git" && name.rfind("build", 0) != 0) entries.insert(name);
    }
    std::vector<std::string> problems;
    std::set<std::string> checked;
    for (const auto& word : readPage(page).words) {
        const std::string path = beforePlaceholder(word.text);
        const std::string at = page.path + ":" + std::to_string(word.line) + ": " + word.text;
        std::string program;
        if (path.rfind("build/bin/", 0) == 0) {
            program = path.substr(10);
        } else if (path.rfind("build-demo/bin/", 0) == 0) {
            program = path.substr(15);
        }
        if (!program.empty()) {
            if (checked.insert("program " + program).second && !isProgram(program, root, binaryDir))
                problems.push_back(at + ": no program " + program + " in the build");
            continue;
        }
        std::string where;
        if (path == "build" || path.rfind("build/lib", 0) == 0 || path == "build/bin" ||
            path == "build/bin/" || path == "build/") {
            where = binaryDir + path.substr(5);
        } else if (path.rfind("build", 0) == 0) {
            continue;  // outputs of a run (build/bench-results/) and other build folders
        } else {
            const size_t slash = path.find('/');
            if (slash == std::string::npos || !entries.count(path.substr(0, slash))) continue;
            where = root + "/" + path;
        }
        if (!checked.insert(where).second) continue;
        if (!fs::exists(where)) problems.push_back(at + ": " + where + " does not exist");
    }
    return problems;
}

}  // namespace kesu::test::docs
