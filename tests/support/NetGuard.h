// Refusal to open sockets outside a test-made network.
//
// Tests that open the transport's or the server's sockets run only in a
// network namespace that the test run made: not the machine's own, and with
// no interface but lo and those the test itself created.
#pragma once

#include <string>
#include <vector>

namespace vesk_test {

// True when this process is in a network namespace other than the
// machine's own and every interface is lo or named in madeByTest; otherwise
// false with the reason in *why.
bool networkIsIsolated(const std::vector<std::string>& madeByTest, std::string* why);

}  // namespace vesk_test
