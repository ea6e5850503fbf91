/*
 * Counts open scopes per thread, so ending an inner scope leaves the thread marked by the outer
 * one.
 */
#include "lib/client_call.h"

namespace pwr::lib {

namespace {

thread_local int t_clientCallDepth = 0;

}  // namespace

ClientCallScope::ClientCallScope() {
    ++t_clientCallDepth;
}

ClientCallScope::~ClientCallScope() {
    --t_clientCallDepth;
}

bool ClientCallScope::active() {
    return t_clientCallDepth > 0;
}

}  // namespace pwr::lib
