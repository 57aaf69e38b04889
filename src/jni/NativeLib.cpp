// Native glue of libVESKServer.so: the library hooks, the native methods of
// com.halvorn.brel.pux.server.VESKServerNativeLib and the exported entry
// points. Everything else in the library stays hidden.
#include "jni/VESKServerExports.h"

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "server/ServerManager.h"
#include "server/ServerVersion.h"

using VESK::Common::OSAbstractLayer;
using VESK::Server::ServerManager;

// Stored by JNI_OnLoad; nothing else reads it.
static JavaVM* g_jvm = nullptr;

int StartVESKServer() { return ServerManager::getInstance()->startVESKServer(); }

int StartVESKServerInThread() { return ServerManager::getInstance()->startVESKServerInThread(); }

int StopVESKServer() { return ServerManager::getInstance()->stopVESKServer(); }

// For a caller that must not block: Thread_stopServer gets the ServerManager as its argument and
// does the work. The result 1 says only that the thread was created, not that the server has
// stopped; GetVESKServerStatus tells how far the stop has come.
int StopVESKServerInThread() {
    long thread = 0;
    if (OSAbstractLayer::osal_create_thread(&thread, &ServerManager::Thread_stopServer, ServerManager::getInstance()) !=
        0) {
        ZULOGE("Cannot create thread!");
        return 0;
    }
    OSAbstractLayer::osal_destroy_thread(&thread);
    return 1;
}

int CheckVESKServerStarted() { return ServerManager::getInstance()->checkVESKServerStarted(); }

int GetVESKServerStatus() { return ServerManager::getInstance()->status(); }

int SleepVESKServer() { return ServerManager::getInstance()->sleepVESKServer(); }

int WakeupVESKServer() { return ServerManager::getInstance()->wakeupVESKServer(); }

// Like the three getters below it reads a version constant without going through ServerManager, so
// it can be asked before any start.
int64_t GetVESKServerVersionNumber() { return VESK::Server::kVersionNumber; }

int GetVESKServerMajorVersion() { return VESK::Server::kVersionMajor; }

int GetVESKServerMinorVersion() { return VESK::Server::kVersionMinor; }

int GetVESKServerBuildVersion() { return VESK::Server::kVersionBuild; }

// env belongs to the calling thread and object is a local reference that ends with the native
// call, so neither may be stored here for later use.
void SetAndroidEnv(JNIEnv*, jobject) {}

extern "C" {

// Called by the virtual machine when the library is loaded. The result must be a JNI version the
// machine knows; -1 is none, so a missing JavaVM makes the load fail.
JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
    ZULOGD("JNI_OnLoad: JNI_OnLoad");
    if (vm == nullptr) {
        ZULOGD("JNI_OnLoad: jvm == NULL");
        return -1;
    }
    g_jvm = vm;
    ZULOGI("JNI_OnLoad: Successful!!!!!!!!");
    return JNI_VERSION_1_6;
}

JNIEXPORT void JNI_OnUnload(JavaVM*, void*) { ZULOGD("JNI_OnUnload: JNI_OnUnload"); }

// The virtual machine finds this and the following natives by their names, which spell out
// package, class and method with underscores for dots; renaming one side alone breaks the link.
// The calling Java thread is held until the server has stopped, so it must not be the UI thread.
JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_startServer(JNIEnv* env, jobject,
                                                                                       jobject object) {
    SetAndroidEnv(env, object);
    return StartVESKServer();
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_stopServer(JNIEnv*, jobject) {
    return StopVESKServer();
}

// The result of SleepVESKServer is dropped: Java gets 0 whatever happened, and the same holds for
// wakeupVESKServer.
JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_sleepVESKServer(JNIEnv*, jobject) {
    SleepVESKServer();
    return 0;
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_wakeupVESKServer(JNIEnv*, jobject) {
    WakeupVESKServer();
    return 0;
}

// Java gets the raw status code: the 0x300 of a started server arrives as 768.
JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_getVESKServerStatus(JNIEnv*, jobject) {
    return GetVESKServerStatus();
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_isVESKServerStarted(JNIEnv*, jobject) {
    return CheckVESKServerStarted();
}

JNIEXPORT jlong JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_getVESKServerVersionNumber(JNIEnv*,
                                                                                                      jobject) {
    return static_cast<jlong>(GetVESKServerVersionNumber());
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_getVESKServerMajorVersion(JNIEnv*,
                                                                                                     jobject) {
    return GetVESKServerMajorVersion();
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_getVESKServerMinorVersion(JNIEnv*,
                                                                                                     jobject) {
    return GetVESKServerMinorVersion();
}

JNIEXPORT jint JNICALL Java_com_halvorn_brel_pux_server_VESKServerNativeLib_getVESKServerBuildVersion(JNIEnv*,
                                                                                                     jobject) {
    return GetVESKServerBuildVersion();
}

}  // extern "C"
