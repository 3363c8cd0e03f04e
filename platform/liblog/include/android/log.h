// Host stand-in of the platform logging API (liblog): priorities, log buffers, the
// message record, logger dispatch and the print forms.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

typedef enum log_id {
    LOG_ID_MIN = 0,
    LOG_ID_MAIN = 0,
    LOG_ID_RADIO = 1,
    LOG_ID_EVENTS = 2,
    LOG_ID_SYSTEM = 3,
    LOG_ID_CRASH = 4,
    LOG_ID_STATS = 5,
    LOG_ID_SECURITY = 6,
    LOG_ID_KERNEL = 7,
    LOG_ID_MAX,
    LOG_ID_DEFAULT = 0x7FFFFFFF
} log_id_t;

// One log message as it travels from the writer to the current logger.
struct __android_log_message {
    size_t struct_size;  // sizeof(__android_log_message), for versioning
    int32_t buffer_id;   // a log_id_t
    int32_t priority;    // an android_LogPriority
    const char* tag;
    const char* file;
    uint32_t line;
    const char* message;
};

typedef void (*__android_logger_function)(const struct __android_log_message* log_message);

// Makes `logger` the process-wide logger; null restores the default logger.
void __android_log_set_logger(__android_logger_function logger);
// The default logger: writes to the main log, the file named by $KESU_MAIN_LOG (appended;
// resolved at the first message) or stderr when that is unset. Each line of the text
// becomes a line "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text" (local time, P one of
// V D I W E F S, '?' for other priorities); all lines of one message go out in a single
// write, so that messages of several threads and processes never interleave. One message
// writes at most 8 KiB: a longer text is cut there. Null tag or text print as empty.
void __android_log_logd_logger(const struct __android_log_message* log_message);
// Writes the same lines as the default logger to stderr.
void __android_log_stderr_logger(const struct __android_log_message* log_message);
// Hands the message to the current logger when its priority is loggable (against
// ANDROID_LOG_VERBOSE as the default priority). A LOG_ID_DEFAULT buffer id is changed to
// LOG_ID_MAIN in the record. Null does nothing.
void __android_log_write_log_message(struct __android_log_message* log_message);

// 1 when `prio` reaches the process-wide minimum priority or, while none is set,
// `default_prio`; else 0. The host stand-in keeps no per-tag levels.
int __android_log_is_loggable(int prio, const char* tag, int default_prio);
int __android_log_is_loggable_len(int prio, const char* tag, size_t len, int default_prio);
// Sets the process-wide minimum priority; returns the previous one. ANDROID_LOG_DEFAULT
// means no minimum of its own: the default priority of each check applies.
int32_t __android_log_set_minimum_priority(int32_t priority);
int32_t __android_log_get_minimum_priority(void);

// The write and print forms build a message (main buffer unless one is given, file null,
// line 0) and hand it to __android_log_write_log_message. The print forms format into a
// buffer of 1024 bytes, cutting longer text; the write forms pass the text as it is. A
// null text or format logs an empty text. They return 1 when the message was handed on,
// 0 when its priority is not loggable (then nothing is formatted).
int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
        __attribute__((__format__(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
        __attribute__((__format__(printf, 3, 0)));
int __android_log_buf_write(int bufID, int prio, const char* tag, const char* text);
int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...)
        __attribute__((__format__(printf, 4, 5)));

#ifdef __cplusplus
}
#endif
