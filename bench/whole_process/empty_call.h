// An empty out-of-line call with printCamLog's parameters: what a call that does nothing
// costs, the reference for printCamLog dropped at its level check.
#pragma once

__attribute__((noinline)) void benchEmptyCall(int priority, const char* tag, const char* file,
                                              int line, const char* function, const char* format,
                                              ...);
