// Network transport layer (its workers are added module by module).
