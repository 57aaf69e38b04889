// The process's one pseudo-random generator, the lrand48 family, which the
// discovery protocol's random delays and the back-off of acknowledged
// datagrams share. lrand48 keeps one hidden state and is not safe to draw
// from several threads at once, so every seed and draw goes through here,
// under one lock. Nothing else in the process may call srand48 or lrand48.
#pragma once

namespace zU {
namespace Common {

// srand48(seed). Any thread.
void seedSharedRandom(long seed);

// lrand48(): a value in 0 .. 2^31 - 1. Any thread.
long drawSharedRandom();

}  // namespace Common
}  // namespace zU
