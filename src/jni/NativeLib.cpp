// Native glue of libVESKServer.so (the entry points come with the server).
