// The functions that libVESKServer.so exports for native callers (under
// their C++ names), besides the native methods and the library hooks.
#pragma once

#include <jni.h>

#include <cstdint>

#define VESK_EXPORT __attribute__((visibility("default")))

// Blocks while the server runs: 1 it ran and has stopped, 0 it did not start.
VESK_EXPORT int StartVESKServer();
// Starts the server on a thread of its own: 1 started, 0 refused.
VESK_EXPORT int StartVESKServerInThread();
// 1 stopped, 0 no server was running.
VESK_EXPORT int StopVESKServer();
// Stops on a thread of its own: 1 the thread was created.
VESK_EXPORT int StopVESKServerInThread();
// 1 when the request port and the transport's TCP port serve local connections.
VESK_EXPORT int CheckVESKServerStarted();
// 0x100 stopped, 0x200 starting, 0x300 started, 0x600 stopping.
VESK_EXPORT int GetVESKServerStatus();
VESK_EXPORT int SleepVESKServer();
VESK_EXPORT int WakeupVESKServer();
VESK_EXPORT int64_t GetVESKServerVersionNumber();
VESK_EXPORT int GetVESKServerMajorVersion();
VESK_EXPORT int GetVESKServerMinorVersion();
VESK_EXPORT int GetVESKServerBuildVersion();
// A hook the start native calls first; does nothing.
VESK_EXPORT void SetAndroidEnv(JNIEnv* env, jobject object);
