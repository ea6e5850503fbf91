// Calls of the client's callback object. The library marks, on the calling thread, while it
// is inside onLog or onData, so that a handle operation that would wait for the library's
// own threads can see that the client called it from a callback.
#pragma once

namespace pwr::lib {

class ClientCallScope {
  public:
    ClientCallScope();
    ~ClientCallScope();
    ClientCallScope(const ClientCallScope&) = delete;
    ClientCallScope& operator=(const ClientCallScope&) = delete;

    // Whether the calling thread is inside a call of the client's callback.
    static bool active();
};

}  // namespace pwr::lib
