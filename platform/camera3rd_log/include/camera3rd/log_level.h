// The log level of the camera libraries, shared by every library of the process.
#pragma once

// The lowest priority (an android_LogPriority, 2 VERBOSE to 8 SILENT) that the camera
// libraries log. ANDROID_LOG_VERBOSE (2) by default; when the library loads, the property
// "vendor.kesu.camera3rd.loglevel" may set another: a decimal number, or one of the
// letters V D I W E F S (either case) for 2 to 8. A process may assign it at any time,
// and readers read it afresh each time; when that can happen while other threads read it,
// write and read it with __atomic_store_n / __atomic_load_n (relaxed).
extern int gTEQCtrlLogLevel;
