// Reads the project's Markdown pages for what they name: links with their anchors, paths of
// the source tree and the build, commands, and test names. The checks in docs_test.cpp
// compare these with the tree, the build and the registered tests.
#pragma once

#include <regex.h>

#include <string>
#include <utility>
#include <vector>

namespace kesu::test::docs {

// A POSIX extended regular expression (as CMake's and ctest's -R patterns are, near enough).
class Pattern {
  public:
    explicit Pattern(const std::string& expression);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool valid() const { return mValid; }
    // Whether it matches somewhere in `text`.
    bool search(const std::string& text) const;
    // Each match in `text`: where it starts, and its group `group`.
    std::vector<std::pair<size_t, std::string>> all(const std::string& text, int group) const;

  private:
    regex_t mRegex;
    bool mValid;
};

// One Markdown page: its path relative to the source tree and its text.
struct Page {
    std::string path;
    std::string text;
};

// Something a page names, with the line it stands on (1-based).
struct Mention {
    int line;
    std::string text;
};

// What a page names, read once.
struct PageFacts {
    std::vector<std::string> anchors;  // its headings' anchors and its <a id/name> targets
    std::vector<Mention> links;        // link targets, as written: "docs/x.md#a", "#a"
    std::vector<Mention> words;        // the words of its code spans and code blocks
    std::vector<Mention> codeSpans;    // each code span whole
    std::vector<Mention> commands;     // each code block line and each code span, as words
};

// The anchor a heading gets: lower case, punctuation but '-' and '_' dropped, blanks as '-'.
std::string headingAnchor(const std::string& heading);

PageFacts readPage(const Page& page);

// A program of the build: built in `binaryDir`, or an executable that a CMakeLists.txt of
// the source tree under `root` defines (a build may leave some out: the benchmarks, say).
bool isProgram(const std::string& name, const std::string& root, const std::string& binaryDir);

// Every *.md under `root`, except build folders (build*) and hidden ones.
std::vector<Page> findPages(const std::string& root);

// The problems of each link of `page`: a file that does not exist (relative to the page's
// folder) or an anchor the target page does not have. `pages` are every page by path.
std::vector<std::string> linkProblems(const Page& page, const std::vector<Page>& pages,
                                      const std::string& root);

// The problems of each path that `page` names in its code: a path into the source tree
// (a word that starts with one of its top-level entries and a '/') that does not exist; a
// program under build/bin/ or build-demo/bin/ that is neither in `binaryDir` nor defined
// by the tree's CMake files; build/ itself or a path under build/lib missing from
// `binaryDir`. Other paths under build/ are outputs of a run and not checked. A path is
// checked up to its first placeholder (<...>, $VAR, *, or an upper-case word).
std::vector<std::string> pathProblems(const Page& page, const std::string& root,
                                      const std::string& binaryDir);

}  // namespace kesu::test::docs
