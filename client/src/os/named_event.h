// Named events: events that parts of the program find by name. The registry lives in
// the process; an event exists while any of its creators or openers has not closed it.
#pragma once
#include <string>

#include "os/sync.h"

namespace pwr::os {

// Creates the event of that name, or gives the existing one (last error 183; its reset
// mode and state stay as they are). Every successful call is matched by one
// closeNamedEvent. Null (last error 87) for an empty name.
Event* createNamedEvent(const std::string& name, bool manualReset, bool initialState);
// The existing event of that name, or null (last error 2).
Event* openNamedEvent(const std::string& name);
// Gives back one reference; the event is deleted with the last one. False (last error 6)
// for an event that the registry does not hold.
bool closeNamedEvent(Event* event);

}  // namespace pwr::os
