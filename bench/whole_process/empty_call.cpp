// Kept in a unit of its own so that the caller cannot see through the call.
#include "empty_call.h"

void benchEmptyCall(int, const char*, const char*, int, const char*, const char*, ...) {}
