// The managed side of libVESKServer.so as a host application declares it.
package com.halvorn.brel.pux.server;

public class VESKServerNativeLib {
    static {
        // The test names the library file; a host application would use loadLibrary.
        String path = System.getProperty("vesk.lib");
        if (path != null) {
            System.load(path);
        } else {
            System.loadLibrary("VESKServer");
        }
    }

    // Blocks while the server runs: 1 it ran and has stopped, 0 it did not start.
    public native int startServer(Object context);
    public native int stopServer();
    public native int sleepVESKServer();
    public native int wakeupVESKServer();
    public native int getVESKServerStatus();
    public native int isVESKServerStarted();
    public native long getVESKServerVersionNumber();
    public native int getVESKServerMajorVersion();
    public native int getVESKServerMinorVersion();
    public native int getVESKServerBuildVersion();
}
