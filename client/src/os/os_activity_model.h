// Reading the "osActivity" section of a machine model. Internal to libPVOS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "os/model_reader.h"
#include "os/os_activity.h"
#include "os/symbols.h"

namespace pwr::os::model {

// images: the model's "images" section, which gives the size of an activity image that
// does not state its own.
OsActivityModel readOsActivity(const Json& section, const std::string& path, uint32_t processorCount,
                               const std::vector<ModelImage>& images);

// An event's "provider" (by its name: one this system records) and its "data" (fields of
// one member each, laid out in order; none when the member is missing), read as the
// activity's provider events have them; other writers of events read theirs with these.
Guid readEventProvider(const Json& entry, const std::string& at);
std::vector<uint8_t> readEventData(const Json& entry, const std::string& at);

}  // namespace pwr::os::model
