// Host stand-in of the platform property API (libcutils).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Keys: 1 to 255 bytes of [A-Za-z0-9._:@-], not starting with '.'.

// Copies the value of `key` into `value` (at most PROPERTY_VALUE_MAX - 1 bytes and a NUL)
// and returns its length. An unset property yields `default_value`, cut to the same bound,
// or the empty string when that is null. An empty value and an invalid key read as unset.
// The store is read at every call, so a change by another process shows at once.
// Returns -1 when `value` is null.
int property_get(const char* key, char* value, const char* default_value);

// Sets `key` to `value` atomically: a reader sees the old or the new value, never a mix.
// Returns 0 on success, -1 with errno set on failure (EINVAL for a bad or null key, a null
// value or one of PROPERTY_VALUE_MAX bytes or more; else the store is not writable).
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
