// Compressed inputs: a gzip file, or a zip archive (a bugreport) whose log text is taken
// out. Each is unpacked into an unnamed temporary file that is then read like any other,
// so the lines of its text are mapped, not held in the heap.
#pragma once

#include <string>

namespace camlogcat {

enum class Packing { kNone, kGzip, kZip };

// What the first bytes of `fd` (a regular file) say.
Packing packingOf(int fd);

// Unpacks `fd` into a new unnamed temporary file; its descriptor, or -1 with *error set.
// A zip's entry is its "main_entry.txt"'s, or else its largest ".txt" entry. `path`
// names the input in messages. Unpacking stops at a run of kMaxUnpackedWithoutLine bytes
// without a line feed: what came before is kept and *note says so.
int unpackToTemporary(int fd, Packing packing, const std::string& path, std::string* error,
                      std::string* note);

}  // namespace camlogcat
