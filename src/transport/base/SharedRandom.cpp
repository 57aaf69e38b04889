// The shared lrand48 generator behind one lock.
#include "transport/base/SharedRandom.h"

#include <pthread.h>
#include <stdlib.h>

namespace zU {
namespace Common {
namespace {

pthread_mutex_t g_randomMutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void seedSharedRandom(long seed) {
    pthread_mutex_lock(&g_randomMutex);
    srand48(seed);
    pthread_mutex_unlock(&g_randomMutex);
}

long drawSharedRandom() {
    pthread_mutex_lock(&g_randomMutex);
    const long value = lrand48();
    pthread_mutex_unlock(&g_randomMutex);
    return value;
}

}  // namespace Common
}  // namespace zU
