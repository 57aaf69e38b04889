// Drives every native method of the library from a real JVM: versions and
// status, a start on a thread of its own, sleep and wake-up, the reachability
// check with and without the transport's port, and the stop.
package com.halvorn.brel.pux.server;

import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;

public class NativeLibTest {
    private static int passed = 0;
    private static int failed = 0;

    private static void check(String what, long expected, long actual) {
        if (expected == actual) {
            passed++;
        } else {
            failed++;
            System.out.println("FAILED: " + what + ": expected " + expected + ", got " + actual);
        }
    }

    private static boolean portAccepts(int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress("127.0.0.1", port), 500);
            return true;
        } catch (Exception e) {
            return false;
        }
    }

    private static boolean waitForPort(int port, boolean open, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (System.currentTimeMillis() < end) {
            if (portAccepts(port) == open) return true;
            Thread.sleep(10);
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        VESKServerNativeLib lib = new VESKServerNativeLib();
        check("version number", 229062700L, lib.getVESKServerVersionNumber());
        check("major", 2, lib.getVESKServerMajorVersion());
        check("minor", 29, lib.getVESKServerMinorVersion());
        check("build", 62700, lib.getVESKServerBuildVersion());
        check("status before start", 0x100, lib.getVESKServerStatus());
        check("started before start", 0, lib.isVESKServerStarted());
        check("stop without server", 0, lib.stopServer());
        check("sleep without server", 0, lib.sleepVESKServer());
        check("wake-up without server", 0, lib.wakeupVESKServer());

        // Without the transport's port the check finds the server unreachable and stops it:
        // a socket bound to port 20013 that does not listen keeps the transport from serving it.
        // This runs first: after a run with the transport, port 20013 may linger in TIME_WAIT
        // (the transport closes the connections it accepted) and could not be bound here.
        Socket blocker = new Socket();
        blocker.bind(new InetSocketAddress(20013));
        final int[] again = {-1};
        Thread blocked = new Thread(() -> again[0] = lib.startServer(null));
        blocked.start();
        check("port 20014 opens without port 20013", 1, waitForPort(20014, true, 5000) ? 1 : 0);
        check("started without port 20013", 0, lib.isVESKServerStarted());
        blocked.join(10000);
        blocker.close();
        check("start result without port 20013", 1, again[0]);
        check("status after the check", 0x100, lib.getVESKServerStatus());

        final int[] started = {-1};
        Thread host = new Thread(() -> started[0] = lib.startServer(new Object()));
        host.start();
        check("port 20014 opens", 1, waitForPort(20014, true, 5000) ? 1 : 0);
        check("status while running", 0x300, lib.getVESKServerStatus());
        check("sleep", 0, lib.sleepVESKServer());
        check("wake-up", 0, lib.wakeupVESKServer());
        // The transport's TCP port comes up with the action handler, after port 20014.
        check("port 20013 opens", 1, waitForPort(20013, true, 5000) ? 1 : 0);
        check("started with both ports", 1, lib.isVESKServerStarted());
        check("stop", 1, lib.stopServer());
        host.join(10000);
        check("start returned", 0, host.isAlive() ? 1 : 0);
        check("start result", 1, started[0]);
        check("status after stop", 0x100, lib.getVESKServerStatus());
        check("port 20014 closed", 1, waitForPort(20014, false, 5000) ? 1 : 0);
        check("second stop", 0, lib.stopServer());

        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
